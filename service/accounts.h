// The service's account store: login, the MD5 digest of the password (never the password itself)
// and the balance in hundredths, with what was charged below a hundredth carried over. In one
// SQLite file on one machine; in PostgreSQL when several service instances share the accounts.
// Safe to use from many connection threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvs {

// A charge is counted in units of 2^-20 hundredths: bytes sent times the price in hundredths per
// megabyte (2^20 bytes), so that no fraction is ever rounded away.
inline constexpr int kCarryBits = 20;
inline constexpr std::int64_t kCarryMask = (std::int64_t{1} << kCarryBits) - 1;

struct Account {
  std::int32_t login = 0;
  std::string sDigest;       // 32 lower-case hex digits
  std::int64_t iBalance = 0; // hundredths of the currency unit
  std::int64_t iCarry = 0;   // charged units not yet a whole hundredth, 0 to kCarryMask
};

// What an account holds once a charge is taken off it.
struct Charged {
  std::int64_t iBalance = 0;
  std::int64_t iCarry = 0;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Creates the account or, when the login exists, replaces its password and balance.
  virtual bool Put(std::int32_t login, const std::string& password, std::int64_t balance, std::string* error) = 0;
  // The account, or nothing when there is none; *failed tells a store that could not be asked
  // from an account that does not exist.
  virtual std::optional<Account> Find(std::int32_t login, bool* failed) = 0;
  virtual std::vector<Account> List() = 0;
  // Takes `units` off the account in one atomic statement (whole hundredths off the balance, the
  // rest into the carry); what the account holds then, or nothing when the account has gone or the
  // store failed.
  virtual std::optional<Charged> Charge(std::int32_t login, std::int64_t units) = 0;
};

// `where` is a SQLite file, or a PostgreSQL connection URI ("postgresql://…" or "postgres://…").
// Creates the table when it is missing; nullptr with `error` set when the store cannot be opened.
std::unique_ptr<AccountStore> OpenAccountStore(const std::string& where, std::string* error);
std::unique_ptr<AccountStore> OpenSqliteStore(const std::string& path, std::string* error);
std::unique_ptr<AccountStore> OpenPostgresStore(const std::string& uri, std::string* error);

// What `units` of charge on top of `carry` take off the balance, in whole hundredths.
inline std::int64_t WholeHundredths(std::int64_t carry, std::int64_t units) { return (carry + units) >> kCarryBits; }

// Reads a balance such as "100", "12.5" or "-3.07" into hundredths; false for anything else.
bool ParseBalance(const std::string& text, std::int64_t* hundredths);
// Writes hundredths as "12.50".
std::string FormatBalance(std::int64_t hundredths);

}  // namespace qvs
