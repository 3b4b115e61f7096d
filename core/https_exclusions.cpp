// The sites HTTPS saving never decrypts: the user's list of names, each with its subdomains, and any
// name that says it is a bank.
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/qvMutex.h"

const std::vector<std::string> kDefaultHttpsExclusions = {
    // Banks (names with "bank" in them are excluded by the rule as well).
    "sberbank.ru", "sber.ru", "tinkoff.ru", "tbank.ru", "vtb.ru", "alfabank.ru", "gazprombank.ru", "raiffeisen.ru",
    "open.ru", "pochtabank.ru", "sovcombank.ru", "mkb.ru", "rshb.ru", "psbank.ru", "rosbank.ru", "uralsib.ru",
    "akbars.ru", "homecredit.ru",
    // Payment systems and services where cards are entered.
    "nspk.ru", "mironline.ru", "privetmir.ru", "qiwi.com", "yoomoney.ru", "yookassa.ru", "cloudpayments.ru",
    "paypal.com", "visa.com", "mastercard.com", "mastercard.ru",
    // Government: every *.gov.ru site (the tax service, the social fund...), the public services portal,
    // the Moscow city portal and the central bank.
    "gov.ru", "gosuslugi.ru", "nalog.ru", "pfrf.ru", "mos.ru", "cbr.ru",
};

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case, without the dot of a fully qualified name and, for an entry, without a leading "*."
// or ".".
std::string Normalized(std::string_view s, bool bEntry) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (bEntry && s.substr(0, 2) == "*.") s.remove_prefix(2);
  if (bEntry && !s.empty() && s.front() == '.') s.remove_prefix(1);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (const char c : s) out += Lower(c);
  return out;
}

// Dotted digits (IPv4) or anything with a colon (IPv6, bracketed or not): an address, not a name.
bool IsAddress(const std::string& host) {
  if (host.find(':') != std::string::npos || (!host.empty() && host.front() == '[')) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string WithoutBrackets(const std::string& host) {
  return host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

bool HasBankLabel(const std::string& host) {
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    if (std::string_view(host).substr(start, end - start).find("bank") != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool IsHttpsExcludedBy(const std::vector<std::string>& vsExclusions, const std::string& sHost) {
  const std::string host = Normalized(sHost, false);
  if (host.empty()) return false;
  if (IsAddress(host)) {
    for (const std::string& e : vsExclusions)
      if (WithoutBrackets(Normalized(e, true)) == WithoutBrackets(host)) return true;
    return false;
  }
  if (HasBankLabel(host)) return true;
  for (const std::string& e : vsExclusions) {
    const std::string entry = Normalized(e, true);
    if (entry.empty() || entry.size() > host.size()) continue;
    if (host.compare(host.size() - entry.size(), entry.size(), entry) != 0) continue;
    if (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

bool IsHttpsExcluded(ClientContext& ctx, const std::string& sHost) {
  std::vector<std::string> exclusions;
  {
    qvLock lock(ctx.mtxProgramOptions);
    exclusions = ctx.ProgramOptions.vsHttpsExclusions;
  }
  return IsHttpsExcludedBy(exclusions, sHost);
}
