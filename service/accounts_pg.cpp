// The PostgreSQL account store, for several service instances that share their accounts. A few
// connections are pooled so that exchanges do not queue behind one; each charge is one atomic
// UPDATE … RETURNING, so concurrent charges from any instance never lose or repeat one. Values
// travel as parameters, never as SQL text.
#include <libpq-fe.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "service/accounts.h"
#include "service/log.h"

namespace qvs {

namespace {

constexpr int kPoolSize = 8;

struct Result {
  PGresult* r = nullptr;
  explicit Result(PGresult* x) : r(x) {}
  ~Result() { PQclear(r); }
  bool Tuples() const { return PQresultStatus(r) == PGRES_TUPLES_OK; }
  bool Command() const { return PQresultStatus(r) == PGRES_COMMAND_OK; }
};

std::int64_t Int64(const PGresult* r, int row, int col) { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); }

// Opens a connection with a bound on every wait, unless the URI sets its own: a database that
// stops answering (a dead machine, a partition, a lock held for ever) fails the exchange that waits
// on it instead of holding it.
PGconn* ConnectBounded(const std::string& uri) {
  // dbname last: what the URI says overrides these.
  const char* const keys[] = {"connect_timeout", "tcp_user_timeout", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "options", "dbname", nullptr};
  const char* const values[] = {"10", "10000", "30", "10", "3", "-c statement_timeout=10000", uri.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 1);
}

class PostgresStore : public AccountStore {
 public:
  ~PostgresStore() override {
    for (PGconn* c : idle_) PQfinish(c);
  }

  bool Open(const std::string& uri, std::string* error) {
    for (int i = 0; i < kPoolSize; ++i) {
      PGconn* c = ConnectBounded(uri);
      if (PQstatus(c) != CONNECTION_OK) {
        *error = PQerrorMessage(c);
        while (!error->empty() && error->back() == '\n') error->pop_back();
        PQfinish(c);
        return false;
      }
      // Notices ("relation already exists, skipping") are no news for the service's log.
      PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
      idle_.push_back(c);
    }
    Lease l(*this);
    Result r(PQexec(l.c,
                    "CREATE TABLE IF NOT EXISTS accounts ("
                    " login integer PRIMARY KEY,"
                    " digest text NOT NULL,"
                    " balance bigint NOT NULL,"
                    " carry bigint NOT NULL DEFAULT 0)"));
    if (!r.Command()) {
      *error = PQresultErrorMessage(r.r);
      return false;
    }
    return true;
  }

  bool Put(std::int32_t login, const std::string& password, std::int64_t balance, std::string* error) override {
    char digest[33];
    md5str(digest, password.c_str());
    const std::string l = std::to_string(login), b = std::to_string(balance);
    const char* v[] = {l.c_str(), digest, b.c_str()};
    Lease lease(*this);
    Result r(Exec(lease,
                  "INSERT INTO accounts (login, digest, balance, carry) VALUES ($1::integer, $2, $3::bigint, 0) "
                  "ON CONFLICT (login) DO UPDATE SET digest = EXCLUDED.digest, balance = EXCLUDED.balance, carry = 0",
                  3, v));
    if (!r.Command()) {
      *error = PQresultErrorMessage(r.r);
      return false;
    }
    return true;
  }

  std::optional<Account> Find(std::int32_t login, bool* failed) override {
    const std::string l = std::to_string(login);
    const char* v[] = {l.c_str()};
    Lease lease(*this);
    Result r(Exec(lease, "SELECT digest, balance, carry FROM accounts WHERE login = $1::integer", 1, v));
    *failed = !r.Tuples();
    if (*failed || PQntuples(r.r) != 1) return std::nullopt;
    Account a;
    a.login = login;
    a.sDigest = PQgetvalue(r.r, 0, 0);
    a.iBalance = Int64(r.r, 0, 1);
    a.iCarry = Int64(r.r, 0, 2);
    return a;
  }

  std::vector<Account> List() override {
    std::vector<Account> out;
    Lease lease(*this);
    Result r(Exec(lease, "SELECT login, balance, carry FROM accounts ORDER BY login", 0, nullptr));
    if (!r.Tuples()) return out;
    for (int i = 0; i < PQntuples(r.r); ++i) {
      Account a;
      a.login = static_cast<std::int32_t>(Int64(r.r, i, 0));
      a.iBalance = Int64(r.r, i, 1);
      a.iCarry = Int64(r.r, i, 2);
      out.push_back(a);
    }
    return out;
  }

  std::optional<Charged> Charge(std::int32_t login, std::int64_t units) override {
    const std::string l = std::to_string(login), u = std::to_string(units);
    const char* v[] = {l.c_str(), u.c_str()};
    Lease lease(*this);
    Result r(Exec(lease,
                  "UPDATE accounts SET balance = balance - ((carry + $2::bigint) >> 20), "
                  "carry = (carry + $2::bigint) & 1048575 WHERE login = $1::integer RETURNING balance, carry",
                  2, v, /*retry=*/false));
    if (!r.Tuples() || PQntuples(r.r) != 1) return std::nullopt;
    return Charged{Int64(r.r, 0, 0), Int64(r.r, 0, 1)};
  }

 private:
  // One pooled connection, taken for one statement.
  struct Lease {
    PostgresStore& store;
    PGconn* c;
    explicit Lease(PostgresStore& s) : store(s), c(s.Take()) {}
    ~Lease() { store.Give(c); }
  };

  PGconn* Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return !idle_.empty(); });
    PGconn* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void Give(PGconn* c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(c);
    }
    free_.notify_one();
  }

  // A statement with text parameters. A connection the server dropped (a restart, a fail-over) is
  // opened again; a read is then tried again, a charge is not, since whether the lost one was
  // committed cannot be told and a charge must never count twice.
  PGresult* Exec(Lease& lease, const char* sql, int n, const char* const* values, bool retry = true) {
    PGresult* r = PQexecParams(lease.c, sql, n, nullptr, values, nullptr, nullptr, 0);
    if (PQstatus(lease.c) != CONNECTION_BAD) return r;
    PQreset(lease.c);
    if (PQstatus(lease.c) != CONNECTION_OK) {
      Log(0, "accounts database unreachable: %s", PQerrorMessage(lease.c));
      return r;
    }
    if (!retry) return r;
    PQclear(r);
    return PQexecParams(lease.c, sql, n, nullptr, values, nullptr, nullptr, 0);
  }

  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<PGconn*> idle_;
};

}  // namespace

std::unique_ptr<AccountStore> OpenPostgresStore(const std::string& uri, std::string* error) {
  auto store = std::make_unique<PostgresStore>();
  if (!store->Open(uri, error)) return nullptr;
  return store;
}

}  // namespace qvs
