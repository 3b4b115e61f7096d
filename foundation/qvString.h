// String helpers on byte strings. Several differ from what their names suggest, and the options file,
// the header parsing and the settings pages depend on exactly these rules: StrTrim returns the first
// word, StrJoin leaves a trailing separator, StrExplode drops empty pieces, StrReplace looks again at
// text that a replacement produced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The leading decimal number of a text (after white space): sign, digits, point, fraction, exponent;
// what follows is ignored. A text that does not start with a number gives 0.
double StrToDbl(std::string s);
// A double cut toward zero to a 32-bit int; values beyond the range stop at its ends, NaN gives 0.
std::int32_t DblToInt(double d);
// Cuts (does not round) to `decimals` places, then writes six significant digits (%g).
std::string DblToStr(double value, int decimals);
// Writes a double so that StrToDbl reads the same value back: whole numbers as integers, others in
// the shortest form that round-trips.
std::string DblToExactStr(double value);
std::string IntToStr(int i);
// Splits at every occurrence of the whole separator; empty pieces never appear.
std::vector<std::string> StrExplode(std::string sMain, std::string sBr, bool bSkipVoid);
// Each element followed by the separator.
std::string StrJoin(const std::vector<std::string>& vs, std::string sBr, bool bSkipVoid);
// The first space-delimited word.
std::string StrTrim(std::string sMain);
// A-Z to a-z; every other byte stays.
std::string StrLCase(std::string sMain);
bool IsInSet(std::string s, const std::vector<std::string>& vs);
// Replaces every occurrence, including those that a replacement itself completes.
std::string StrReplace(std::string sMain, std::string sFind, std::string sReplace);
