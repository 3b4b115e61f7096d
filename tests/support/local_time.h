// Moments given as the local clock shows them, for tests of what the program shows or counts by
// local date and time.
#pragma once

#include <cstdint>
#include <ctime>

namespace qvtest {

// The moment of a local date and time, daylight saving time applied as the zone has it on that date;
// fields out of range carry over (day 32 of May is 1 June).
inline std::int64_t LocalMoment(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace qvtest
