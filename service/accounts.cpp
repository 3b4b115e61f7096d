// The SQLite account store, and the choice between it and PostgreSQL. Every statement takes its
// values as bound parameters, so no login or password ever becomes part of SQL text.
#include "service/accounts.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "foundation/md5.h"

namespace qvs {

namespace {

// Finalizes a statement on every way out of a function.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

class SqliteStore : public AccountStore {
 public:
  ~SqliteStore() override {
    // A statement left unfinalized would keep the connection open.
    sqlite3_finalize(std::exchange(charge_.s, nullptr));
    sqlite3_close(db_);
  }

  bool Open(const std::string& path, std::string* error) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      *error = db_ ? sqlite3_errmsg(db_) : "out of memory";
      return false;
    }
    // Several processes (the service and an "accounts add") may use the file at once.
    sqlite3_busy_timeout(db_, 5000);
    char* msg = nullptr;
    const char* schema =
        "CREATE TABLE IF NOT EXISTS accounts ("
        " login INTEGER PRIMARY KEY,"
        " digest TEXT NOT NULL,"
        " balance INTEGER NOT NULL,"
        " carry INTEGER NOT NULL DEFAULT 0)";
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &msg) != SQLITE_OK) {
      *error = msg ? msg : "cannot create the accounts table";
      sqlite3_free(msg);
      return false;
    }
    // Write-ahead logging: readers never wait for a charge, and a commit is one append to the log.
    // Synchronous NORMAL syncs that log at checkpoints rather than at each commit: a crash of the
    // process loses nothing, a power cut at most the last moments' charges, and a charge no longer
    // waits for the disk, which would cap the whole service at a few hundred answers a second.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // A file from before the carry was kept gets the column; on a current file this fails harmlessly.
    sqlite3_exec(db_, "ALTER TABLE accounts ADD COLUMN carry INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    return true;
  }

  bool Put(std::int32_t login, const std::string& password, std::int64_t balance, std::string* error) override {
    char digest[33];
    md5str(digest, password.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt st;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO accounts (login, digest, balance, carry) VALUES (?1, ?2, ?3, 0) "
                           "ON CONFLICT(login) DO UPDATE SET digest = excluded.digest, balance = excluded.balance, "
                           "carry = 0",
                           -1, &st.s, nullptr) != SQLITE_OK ||
        sqlite3_bind_int(st.s, 1, login) != SQLITE_OK ||
        sqlite3_bind_text(st.s, 2, digest, 32, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int64(st.s, 3, balance) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }

  std::optional<Account> Find(std::int32_t login, bool* failed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *failed = false;
    Stmt st;
    if (sqlite3_prepare_v2(db_, "SELECT digest, balance, carry FROM accounts WHERE login = ?1", -1, &st.s,
                           nullptr) != SQLITE_OK ||
        sqlite3_bind_int(st.s, 1, login) != SQLITE_OK) {
      *failed = true;
      return std::nullopt;
    }
    const int rc = sqlite3_step(st.s);
    if (rc != SQLITE_ROW) {
      *failed = rc != SQLITE_DONE;
      return std::nullopt;
    }
    Account a;
    a.login = login;
    const unsigned char* d = sqlite3_column_text(st.s, 0);
    a.sDigest = d ? reinterpret_cast<const char*>(d) : "";
    a.iBalance = sqlite3_column_int64(st.s, 1);
    a.iCarry = sqlite3_column_int64(st.s, 2);
    return a;
  }

  std::vector<Account> List() override {
    std::vector<Account> out;
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt st;
    if (sqlite3_prepare_v2(db_, "SELECT login, balance, carry FROM accounts ORDER BY login", -1, &st.s, nullptr) !=
        SQLITE_OK)
      return out;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      Account a;
      a.login = sqlite3_column_int(st.s, 0);
      a.iBalance = sqlite3_column_int64(st.s, 1);
      a.iCarry = sqlite3_column_int64(st.s, 2);
      out.push_back(a);
    }
    return out;
  }

  std::optional<Charged> Charge(std::int32_t login, std::int64_t units) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Prepared once: an answer is charged as it goes, many times a second.
    if (!charge_.s &&
        sqlite3_prepare_v2(db_,
                           "UPDATE accounts SET balance = balance - ((carry + ?2) >> 20), "
                           "carry = (carry + ?2) & 1048575 WHERE login = ?1 RETURNING balance, carry",
                           -1, &charge_.s, nullptr) != SQLITE_OK)
      return std::nullopt;
    // Every expression of SET reads the row as it was, so balance and carry move together.
    sqlite3_stmt* st = charge_.s;
    std::optional<Charged> held;
    if (sqlite3_bind_int(st, 1, login) == SQLITE_OK && sqlite3_bind_int64(st, 2, units) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      held = Charged{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
    // Run to its end, so that the change is committed and the statement free for the next charge.
    while (held && sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    return held;
  }

 private:
  std::mutex mutex_;  // one connection object shared by all threads
  sqlite3* db_ = nullptr;
  Stmt charge_;       // the charge, prepared at its first use
};

}  // namespace

std::unique_ptr<AccountStore> OpenSqliteStore(const std::string& path, std::string* error) {
  auto store = std::make_unique<SqliteStore>();
  if (!store->Open(path, error)) return nullptr;
  return store;
}

std::unique_ptr<AccountStore> OpenAccountStore(const std::string& where, std::string* error) {
  if (where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0)
    return OpenPostgresStore(where, error);
  return OpenSqliteStore(where, error);
}

bool ParseBalance(const std::string& text, std::int64_t* hundredths) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t whole = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    whole = whole * 10 + (text[i] - '0');
    if (whole > 1000000000000LL) return false;
  }
  std::int64_t cents = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int places = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++places) {
      if (places >= 2) return false;
      cents = cents * 10 + (text[i] - '0');
    }
    if (places == 1) cents *= 10;
    digits += places;
  }
  if (i != text.size() || digits == 0) return false;
  *hundredths = (whole * 100 + cents) * (negative ? -1 : 1);
  return true;
}

std::string FormatBalance(std::int64_t hundredths) {
  const bool negative = hundredths < 0;
  const std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(hundredths) : static_cast<std::uint64_t>(hundredths);
  char text[32];
  std::snprintf(text, sizeof text, "%s%llu.%02llu", negative ? "-" : "",
                static_cast<unsigned long long>(v / 100), static_cast<unsigned long long>(v % 100));
  return text;
}

}  // namespace qvs
