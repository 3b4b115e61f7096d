#include "foundation/qvString.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "foundation/debug.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void LogExplode() { dbgmsg("vector<string> StrExplode(string sMain, string sBr, bool bSkipVoid)"); }

}  // namespace

double StrToDbl(std::string s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Only a plain decimal number counts: no "inf", "nan" or hexadecimal forms.
  const bool startsNumber =
      i < s.size() && (IsDigit(s[i]) || (s[i] == '.' && i + 1 < s.size() && IsDigit(s[i + 1])));
  if (!startsNumber) return 0.0;
  double value = 0.0;
  const auto res = std::from_chars(s.data() + i, s.data() + s.size(), value,
                                   std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; strtod tells them apart (the text
    // is a plain decimal number here, and the program never changes the C locale).
    value = std::strtod(s.c_str() + i, nullptr);
    if (!std::isfinite(value)) value = std::numeric_limits<double>::max();
  } else if (res.ec != std::errc()) {
    return 0.0;
  }
  return negative ? -value : value;
}

std::int32_t DblToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

std::string DblToStr(double value, int decimals) {
  if (decimals >= 0) {
    const double scale = std::pow(10.0, decimals);
    const double product = value * scale;
    // Beyond the 32-bit range the cut is made in floating point, which cuts the same way.
    if (product > -2147483649.0 && product < 2147483648.0)
      value = static_cast<double>(static_cast<std::int32_t>(product)) / scale;
    else if (std::isfinite(product))
      value = std::trunc(product) / scale;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

std::string DblToExactStr(double value) {
  if (!std::isfinite(value)) return "0";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string IntToStr(int i) { return std::to_string(i); }

std::vector<std::string> StrExplode(std::string sMain, std::string sBr, bool /*bSkipVoid*/) {
  LogExplode();
  std::vector<std::string> pieces;
  if (sBr.empty() || sMain.size() < sBr.size()) return pieces;
  if (sMain.compare(sMain.size() - sBr.size(), sBr.size(), sBr) != 0) sMain += sBr;
  std::size_t pos = 0;
  while (pos < sMain.size()) {
    const std::size_t hit = sMain.find(sBr, pos);
    if (hit == std::string::npos) break;
    if (hit > pos) pieces.push_back(sMain.substr(pos, hit - pos));
    pos = hit + sBr.size();
  }
  return pieces;
}

std::string StrJoin(const std::vector<std::string>& vs, std::string sBr, bool bSkipVoid) {
  std::string out;
  for (const auto& s : vs) {
    if (bSkipVoid && s.empty()) continue;
    out += s;
    out += sBr;
  }
  return out;
}

std::string StrTrim(std::string sMain) {
  dbgmsg("string StrTrim(string sMain)");
  if (sMain.empty()) return sMain;
  // The first piece of splitting at " ", found without building the other pieces.
  LogExplode();
  const std::size_t begin = sMain.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  const std::size_t end = sMain.find(' ', begin);
  return sMain.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string StrLCase(std::string sMain) {
  dbgmsg("string StrLCase(string sMain)");
  for (char& c : sMain)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return sMain;
}

bool IsInSet(std::string s, const std::vector<std::string>& vs) {
  for (const auto& v : vs)
    if (v == s) return true;
  return false;
}

std::string StrReplace(std::string sMain, std::string sFind, std::string sReplace) {
  if (sFind.empty()) return sMain;
  // Searching again from the start after each replacement finds nothing before the point where a
  // replacement could complete a new occurrence, so the search resumes there; a replacement that
  // holds the searched text itself would never end, so the search then goes on after it.
  const bool selfContaining = sReplace.find(sFind) != std::string::npos;
  std::size_t pos = sMain.find(sFind);
  while (pos != std::string::npos) {
    sMain.replace(pos, sFind.size(), sReplace);
    const std::size_t next =
        selfContaining ? pos + sReplace.size() : (pos >= sFind.size() - 1 ? pos - (sFind.size() - 1) : 0);
    pos = sMain.find(sFind, next);
  }
  return sMain;
}
