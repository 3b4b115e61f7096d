// The service's account store: login, the MD5 digest of the password (never the password itself)
// and the balance in hundredths, in one SQLite file. Safe to use from many connection threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace qvs {

struct Account {
  std::int32_t login = 0;
  std::string sDigest;       // 32 lower-case hex digits
  std::int64_t iBalance = 0; // hundredths of the currency unit
};

class AccountStore {
 public:
  AccountStore() = default;
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Opens (creating when needed) the store; false with `error` set when it cannot.
  bool Open(const std::string& path, std::string* error);
  // Creates the account or, when the login exists, replaces its password and balance.
  bool Put(std::int32_t login, const std::string& password, std::int64_t balance, std::string* error);
  std::optional<Account> Find(std::int32_t login);
  std::vector<Account> List();
  // Takes `amount` hundredths off the balance in one statement; the new balance, or nothing when the
  // account has gone.
  std::optional<std::int64_t> Charge(std::int32_t login, std::int64_t amount);

 private:
  std::mutex mutex_;  // one connection object shared by all threads
  sqlite3* db_ = nullptr;
};

// Reads a balance such as "100", "12.5" or "-3.07" into hundredths; false for anything else.
bool ParseBalance(const std::string& text, std::int64_t* hundredths);
// Writes hundredths as "12.50".
std::string FormatBalance(std::int64_t hundredths);

}  // namespace qvs
