// The statistics day by day: what the accounting counted on each of the last 30 local calendar days,
// kept in a file beside the options file for the settings page's chart. The days are fed by the very
// additions that feed dTotalTraffic and dCompressTraffic, so the totals are the sum of the days plus
// what was counted before them (before these days, or before the program kept days at all).
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "core/options.h"

struct ClientContext;

// The history file, in the working directory beside the options file.
inline constexpr const char* kHistoryFileName = "QuorvelClient.history";
// Days kept and shown: today and the 29 before it.
inline constexpr int QV_HISTORY_DAYS = 30;

struct TrafficDay {
  int iDay = 0;                 // the local date, in days since 1970-01-01
  double dTotalTraffic = 0;     // bytes before compression counted that day
  double dCompressTraffic = 0;  // bytes after compression counted that day
};

// The days counted so far, guarded by mtxProgramOptions like the counters they follow.
struct TrafficDays {
  static constexpr int kNoDay = INT_MIN;
  std::vector<TrafficDay> vDays;  // by day, one record a day, at most QV_HISTORY_DAYS
  bool bLoaded = false;
  int iLastDay = kNoDay;          // the day of the last count
  // The local day is looked up once a minute: local midnight falls on a whole minute of UTC in
  // every time zone in use.
  std::int64_t iMinute = 0;
  int iMinuteDay = kNoDay;
};

// The local calendar day of the moment t (seconds since 1970 UTC), in days since 1970-01-01; the
// UTC day when the local calendar cannot tell.
int LocalDayOf(std::int64_t t);
// A day as the file writes it, "2025-05-31".
std::string DayText(int iDay);

// Adds what the statistics counters just got to the day that tNow falls on; dTotal is negative when
// an answer is recounted at the site's smaller size, and is then taken off the days that counted it.
// The caller holds mtxProgramOptions. True on the first count of a day after a count on another:
// the day that ended is then due to be written.
bool CountTrafficDay(ClientContext& ctx, std::int64_t tNow, double dTotal, double dCompress);

// Reads the history file, keeping the days of the window that ends on tNow's day that lie within the
// statistics of ctx.ProgramOptions (not before dStatSince's day, not more than the totals). A damaged
// file is ignored with a log line. Runs after LoadProgramOptions, before other threads exist.
void LoadTrafficHistory(ClientContext& ctx, std::int64_t tNow);
// Writes the days of the window that ends on tNow's day, readable by the owner only; takes
// mtxProgramOptions. Writes nothing before the history was loaded, so that a file never read is never
// replaced. False when nothing was written.
bool SaveTrafficHistory(ClientContext& ctx, std::int64_t tNow);

// A copy of the options and the QV_HISTORY_DAYS days that end on tNow's day (oldest first, a day
// without traffic as zeros), taken at one moment so that the days and the totals agree.
Program_Options GetProgramOptionsAndHistory(ClientContext& ctx, std::int64_t tNow, std::vector<TrafficDay>* days);
