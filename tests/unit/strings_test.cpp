// The string helpers' rules, as tables of the cases that the header parsing, the options file and
// the settings pages rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/cp1251.h"
#include "foundation/qvString.h"
#include "tests/support/log_capture.h"

namespace {

using Pieces = std::vector<std::string>;

TEST(StrToDbl, ReadsTheLeadingDecimalNumber) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"  12.5abc", 12.5},   {"12abc", 12},          {"0x10", 0},        {"-3", -3},
      {"+4.25", 4.25},       {"1e3", 1000},          {"2.5E-1x", 0.25},  {".5", 0.5},
      {"81.7", 81.7},        {"\t\r\n 7", 7},        {"8080.9", 8080.9}, {"123.45", 123.45},
      // Double precision: account numbers above 2^24 survive.
      {"16777217", 16777217}, {"2147483647", 2147483647}, {"1190123456", 1190123456},
      // No number at all gives 0, never an undefined value.
      {"", 0}, {"abc", 0}, {"   ", 0}, {"-", 0}, {".", 0}, {"inf", 0}, {"nan", 0}, {"yes", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToDbl(c.text), c.value) << '"' << c.text << '"';
}

TEST(StrToDbl, OutOfRangeGivesADefiniteNumber) {
  EXPECT_EQ(StrToDbl("1e999"), std::numeric_limits<double>::max());
  EXPECT_EQ(StrToDbl("-1e999"), -std::numeric_limits<double>::max());
  EXPECT_EQ(StrToDbl("1e-999"), 0.0);
}

TEST(DblToInt, CutsTowardZeroAndStopsAtTheRange) {
  EXPECT_EQ(DblToInt(2.9), 2);
  EXPECT_EQ(DblToInt(-2.9), -2);
  EXPECT_EQ(DblToInt(1e300), 2147483647);
  EXPECT_EQ(DblToInt(-1e300), -2147483647 - 1);
  EXPECT_EQ(DblToInt(std::nan("")), 0);
}

TEST(DblToStr, CutsThenWritesSixSignificantDigits) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {2.5678, 2, "2.56"},     {-2.5678, 2, "-2.56"},   {1234.5678, 3, "1234.57"},
      {1000000, 0, "1e+06"},   {0.29, 2, "0.28"},       {3.14159, -1, "3.14159"},
      {3, 2, "3"},             {7.5, 2, "7.5"},         {0, 3, "0"},
      {StrToDbl("123.45"), 2, "123.45"},  // double precision now keeps 123.45 above the cut
      {1e12, 2, "1e+12"},      // beyond the 32-bit range the cut still works
  };
  for (const auto& c : cases) EXPECT_EQ(DblToStr(c.value, c.decimals), c.text) << c.value << "," << c.decimals;
}

TEST(DblToExactStr, ReadsBackExactly) {
  const double values[] = {0, 3, 0.5, 2.5, 123456789, 1190123456, 16777217, -250, 1e20, 0.1,
                           1.0 / 3, 12345678901234.0, 6.02214076e23, -0.000123};
  for (const double v : values) EXPECT_EQ(StrToDbl(DblToExactStr(v)), v) << DblToExactStr(v);
  EXPECT_EQ(DblToExactStr(3), "3");
  EXPECT_EQ(DblToExactStr(123456789), "123456789");
  EXPECT_EQ(DblToExactStr(1190123456), "1190123456");
  EXPECT_EQ(DblToExactStr(0.5), "0.5");
}

TEST(IntToStr, SignedDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-42), "-42");
  EXPECT_EQ(IntToStr(2147483647), "2147483647");
}

TEST(StrExplode, SplitsAtTheWholeSeparatorAndDropsEmptyPieces) {
  const struct {
    const char* text;
    const char* sep;
    Pieces pieces;
  } cases[] = {
      {"a;b;;c", ";", {"a", "b", "c"}},
      {";a;", ";", {"a"}},
      {"abc", ";", {"abc"}},
      {"", ";", {}},
      {"a", "\r\n", {}},  // shorter than the separator
      {"x\r\ny", "\r\n", {"x", "y"}},
      {"a\rb\nc", "\r\n", {"a\rb\nc"}},  // never a set of characters
      {"casino++++poker", "++", {"casino", "poker"}},
      {"x", "++", {}},
      {"a", ";", {"a"}},
      {"a", "", {}},  // an empty separator ends at once
  };
  for (const auto& c : cases) EXPECT_EQ(StrExplode(c.text, c.sep, true), c.pieces) << c.text;
}

TEST(StrJoin, EveryElementIsFollowedByTheSeparator) {
  EXPECT_EQ(StrJoin({"a", "", "b"}, ",", true), "a,b,");
  EXPECT_EQ(StrJoin({"a", "", "b"}, ",", false), "a,,b,");
  EXPECT_EQ(StrJoin({"a", "b"}, "\n", true), "a\nb\n");
  EXPECT_EQ(StrJoin({}, "\n", true), "");
}

TEST(StrTrim, GivesTheFirstSpaceDelimitedWord) {
  const struct {
    const char* text;
    const char* word;
  } cases[] = {
      {"  GET /x ", "GET"}, {"  a b  ", "a"}, {"   ", ""}, {"", ""}, {"\tx y", "\tx"}, {"one", "one"},
  };
  for (const auto& c : cases) EXPECT_EQ(StrTrim(c.text), c.word) << '"' << c.text << '"';
}

TEST(StrLCase, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(StrLCase("Content-Length"), "content-length");
  const std::string cyrillic = "ЖЁж"_w1251.str();
  EXPECT_EQ(StrLCase(cyrillic), cyrillic);
}

TEST(StrReplace, ReplacesEveryOccurrenceIncludingOnesItCompletes) {
  const struct {
    const char* text;
    const char* find;
    const char* with;
    const char* result;
  } cases[] = {
      {"aab", "ab", "b", "b"},
      {"aaab", "ab", "b", "b"},
      {"x idPortValue y idPortValue", "idPortValue", "4321", "x 4321 y 4321"},
      {"abc", "", "z", "abc"},            // an empty searched text changes nothing
      {"a-a", "a", "aa", "aa-aa"},        // a replacement holding the searched text ends
      {"idDateValue", "idDateValue", "[idDateValue]", "[idDateValue]"},
      {"no match", "zz", "y", "no match"},
  };
  for (const auto& c : cases) EXPECT_EQ(StrReplace(c.text, c.find, c.with), c.result) << c.text;
}

TEST(IsInSet, ComparesWholeTextsWithCase) {
  EXPECT_TRUE(IsInSet("zip", {"rar", "zip"}));
  EXPECT_FALSE(IsInSet("ZIP", {"rar", "zip"}));
  EXPECT_FALSE(IsInSet("zi", {"zip"}));
}

TEST(StringHelpers, LogTheirTraceLines) {
  qvtest::LogCapture log;
  StrExplode("a;b", ";", true);
  StrTrim("a b");
  StrLCase("A");
  StrTrim("");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "vector<string> StrExplode(string sMain, string sBr, bool bSkipVoid)",
                                "string StrTrim(string sMain)",
                                "vector<string> StrExplode(string sMain, string sBr, bool bSkipVoid)",
                                "string StrLCase(string sMain)",
                                "string StrTrim(string sMain)",
                            }));
}

TEST(Cp1251, LiteralsAndConversions) {
  EXPECT_EQ("Выход"_w1251.str(), "\xC2\xFB\xF5\xEE\xE4");
  EXPECT_EQ("Ёё №"_w1251.str(), "\xA8\xB8\x20\xB9");
  EXPECT_EQ(qv::Cp1251ToUtf8("\xC2\xFB\xF5\xEE\xE4"), "Выход");
  EXPECT_EQ(qv::Utf8ToCp1251("руб"), "руб"_w1251.str());
  EXPECT_EQ(qv::Utf8ToCp1251("\xF0\x9F\x98\x80"), "?");
}

}  // namespace
