// The traffic history: one record per local calendar day, guarded by mtxProgramOptions like the
// counters it follows, read at start-up and written when a day ends and at shutdown (never per
// request). The file is a text of one line per day: the date, the bytes before and after compression.
#include "core/history.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>

#include "core/qvcKernel.h"
#include "core/savefile.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

constexpr int kNoDay = TrafficDays::kNoDay;
// A file of 30 lines is about 1 KB; anything much larger is not one that this program wrote.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
// No counter of this program comes near it; a larger number in the file is damage.
constexpr double kMaxBytes = 1e18;
constexpr const char* kFileHeading =
    "# QuorvelClient traffic by day: local date, bytes without the service, bytes through it\r\n";

std::int64_t MinuteOf(std::int64_t t) { return t / 60 - (t % 60 < 0 ? 1 : 0); }

int DayFromCivil(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  return static_cast<int>(sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                                   std::chrono::day(day)))
                              .time_since_epoch()
                              .count());
}

int CachedLocalDay(TrafficDays& history, std::int64_t tNow) {
  const std::int64_t minute = MinuteOf(tNow);
  if (history.iMinuteDay == kNoDay || minute != history.iMinute) {
    history.iMinute = minute;
    history.iMinuteDay = LocalDayOf(tNow);
  }
  return history.iMinuteDay;
}

// Takes `amount` of the field off the records before `end`, the latest first, none below zero;
// what they did not hold was counted before the history.
void TakeOffLatest(std::vector<TrafficDay>& days, std::size_t end, double TrafficDay::*field, double amount) {
  for (std::size_t i = end; i > 0 && amount > 0; --i) {
    double& value = days[i - 1].*field;
    const double taken = std::min(value, amount);
    value -= taken;
    amount -= taken;
  }
}

bool ParseDay(std::string_view s, int* iDay) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int part[3];
  const std::string_view pieces[3] = {s.substr(0, 4), s.substr(5, 2), s.substr(8, 2)};
  for (int i = 0; i < 3; ++i) {
    const auto res = std::from_chars(pieces[i].data(), pieces[i].data() + pieces[i].size(), part[i]);
    if (res.ec != std::errc() || res.ptr != pieces[i].data() + pieces[i].size()) return false;
  }
  using namespace std::chrono;
  const year_month_day ymd(std::chrono::year(part[0]), std::chrono::month(static_cast<unsigned>(part[1])),
                           std::chrono::day(static_cast<unsigned>(part[2])));
  if (part[0] < 1970 || !ymd.ok()) return false;
  *iDay = DayFromCivil(part[0], static_cast<unsigned>(part[1]), static_cast<unsigned>(part[2]));
  return true;
}

bool ParseBytes(std::string_view s, double* value) {
  if (s.empty() || !(s[0] >= '0' && s[0] <= '9')) return false;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), *value);
  return res.ec == std::errc() && res.ptr == s.data() + s.size() && std::isfinite(*value) && *value <= kMaxBytes;
}

// The records of the file's text, or the number of the first line that is not a day this program
// writes (days in order, each once, two byte counts).
bool ParseHistory(const std::string& text, std::vector<TrafficDay>* days, int* iBadLine) {
  days->clear();
  int line = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view s(text.data() + pos, end - pos);
    pos = end + 1;
    ++line;
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (s.empty() || s[0] == '#') continue;
    const std::size_t b1 = s.find(' ');
    const std::size_t b2 = b1 == std::string_view::npos ? b1 : s.find(' ', b1 + 1);
    TrafficDay d;
    if (b2 == std::string_view::npos || !ParseDay(s.substr(0, b1), &d.iDay) ||
        !ParseBytes(s.substr(b1 + 1, b2 - b1 - 1), &d.dTotalTraffic) ||
        !ParseBytes(s.substr(b2 + 1), &d.dCompressTraffic) || (!days->empty() && d.iDay <= days->back().iDay)) {
      *iBadLine = line;
      return false;
    }
    days->push_back(d);
  }
  return true;
}

// The window of days that ends on iToday, as the file and the page hold them.
bool InWindow(int iDay, int iToday) { return iDay <= iToday && iDay > iToday - QV_HISTORY_DAYS; }

}  // namespace

int LocalDayOf(std::int64_t t) {
  std::tm tm{};
  if (plat::LocalCalendar(t, &tm))
    return DayFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return static_cast<int>(t / 86400 - (t % 86400 < 0 ? 1 : 0));
}

std::string DayText(int iDay) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{iDay}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

bool CountTrafficDay(ClientContext& ctx, std::int64_t tNow, double dTotal, double dCompress) {
  TrafficDays& history = ctx.history;
  const int iDay = CachedLocalDay(history, tNow);
  const bool bDayEnded = history.iLastDay != kNoDay && iDay != history.iLastDay;
  history.iLastDay = iDay;
  std::vector<TrafficDay>& days = history.vDays;
  auto it = std::lower_bound(days.begin(), days.end(), iDay,
                             [](const TrafficDay& d, int day) { return d.iDay < day; });
  if (it == days.end() || it->iDay != iDay) it = days.insert(it, TrafficDay{iDay, 0, 0});
  it->dTotalTraffic += dTotal;
  it->dCompressTraffic += dCompress;
  if (it->dTotalTraffic < 0) {
    // An answer that began before midnight is recounted after it: the bytes come off yesterday.
    const double deficit = -it->dTotalTraffic;
    it->dTotalTraffic = 0;
    TakeOffLatest(days, static_cast<std::size_t>(it - days.begin()), &TrafficDay::dTotalTraffic, deficit);
  }
  if (days.size() > QV_HISTORY_DAYS) days.erase(days.begin(), days.end() - QV_HISTORY_DAYS);
  return bDayEnded;
}

void LoadTrafficHistory(ClientContext& ctx, std::int64_t tNow) {
  dbgmsg("void LoadTrafficHistory()");
  TrafficDays& history = ctx.history;
  history = TrafficDays{};
  history.bLoaded = true;
  if (RemoveInterruptedWrite(kHistoryFileName))
    dbgmsg("the temporary file of an interrupted save of the traffic history was removed");
  if (!plat::RestrictToOwner(kHistoryFileName))
    dbgmsg("the traffic history file could not be made readable by its owner only");
  std::string text;
  std::vector<TrafficDay> days;
  int iBadLine = 0;
  if (!ReadWholeFile(kHistoryFileName, &text, kMaxFileBytes)) {
    dbgmsg("RET void LoadTrafficHistory()");
    return;
  }
  if (text.size() > kMaxFileBytes || !ParseHistory(text, &days, &iBadLine)) {
    if (text.size() > kMaxFileBytes)
      dbgmsg("the traffic history file is too long; it is ignored and written anew");
    else
      dprintf("the traffic history file is damaged at line %d; it is ignored and written anew", iBadLine);
    dbgmsg("RET void LoadTrafficHistory()");
    return;
  }
  const Program_Options& po = ctx.ProgramOptions;
  const int iToday = LocalDayOf(tNow);
  int iFirst = iToday - QV_HISTORY_DAYS + 1;
  // Days before the statistics began belong to statistics that are gone (an options file removed).
  if (po.dStatSince > 0 && po.dStatSince < 1e15)
    iFirst = std::max(iFirst, LocalDayOf(static_cast<std::int64_t>(po.dStatSince)));
  for (const TrafficDay& d : days)
    if (d.iDay >= iFirst && d.iDay <= iToday) history.vDays.push_back(d);
  // The options file is saved more often than the history; one that holds less (an older copy, a
  // file edited by hand) wins, and the days give up their latest bytes to match it.
  for (const auto field : {&TrafficDay::dTotalTraffic, &TrafficDay::dCompressTraffic}) {
    const double total = field == &TrafficDay::dTotalTraffic ? po.dTotalTraffic : po.dCompressTraffic;
    double sum = 0;
    for (const TrafficDay& d : history.vDays) sum += d.*field;
    if (sum > total) {
      dbgmsg("the traffic history holds more than the statistics; its latest days are cut to match");
      TakeOffLatest(history.vDays, history.vDays.size(), field, sum - std::max(total, 0.0));
    }
  }
  dbgmsg("RET void LoadTrafficHistory()");
}

bool SaveTrafficHistory(ClientContext& ctx, std::int64_t tNow) {
  dbgmsg("bool SaveTrafficHistory()");
  const int iToday = LocalDayOf(tNow);
  if (!LockProgramOptionsToSave(ctx)) {
    dbgmsg("RET bool SaveTrafficHistory()");
    return false;
  }
  bool ok = false;
  if (ctx.history.bLoaded) {
    std::string text = kFileHeading;
    for (const TrafficDay& d : ctx.history.vDays)
      if (InWindow(d.iDay, iToday))
        text += DayText(d.iDay) + " " + DblToExactStr(d.dTotalTraffic) + " " + DblToExactStr(d.dCompressTraffic) + "\r\n";
    ok = WritePrivateFile(kHistoryFileName, text);
  }
  ctx.mtxProgramOptions.Unlock();
  dbgmsg("RET bool SaveTrafficHistory()");
  return ok;
}

Program_Options GetProgramOptionsAndHistory(ClientContext& ctx, std::int64_t tNow, std::vector<TrafficDay>* days) {
  const int iToday = LocalDayOf(tNow);
  days->clear();
  for (int iDay = iToday - QV_HISTORY_DAYS + 1; iDay <= iToday; ++iDay) days->push_back(TrafficDay{iDay, 0, 0});
  // It is the options' read of the settings page, and logs as GetProgramOptions does.
  dbgmsg("Program_Options GetProgramOptions()");
  qvLock lock(ctx.mtxProgramOptions);
  dbgmsg("RET Program_Options* GetProgramOptions()");
  for (const TrafficDay& d : ctx.history.vDays)
    if (InWindow(d.iDay, iToday)) (*days)[static_cast<std::size_t>(d.iDay - (iToday - QV_HISTORY_DAYS + 1))] = d;
  return ctx.ProgramOptions;
}
