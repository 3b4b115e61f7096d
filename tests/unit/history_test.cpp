// The traffic history: days that turn at local midnight (also on the days that daylight saving time
// makes 23 or 25 hours long; ctest runs this under a zone with such days), the bound of 30 days,
// damaged and inconsistent files, days that add up to the counters, the file written only when a day
// ends or at exit, and readable by its owner only.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/accounting.h"
#include "core/history.h"
#include "core/qvcKernel.h"
#include "platform/files.h"
#include "tests/support/local_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using qvtest::LocalMoment;

class TrafficHistory : public ::testing::Test {
 protected:
  void SetUp() override { Start(Program_Options{}, LocalMoment(2025, 6, 15, 12)); }

  // A program start: these options loaded, then the history file as it is now.
  void Start(Program_Options po, std::int64_t tNow) {
    SetProgramOptions(ctx, std::move(po));
    LoadTrafficHistory(ctx, tNow);
  }
  std::vector<TrafficDay> Window(std::int64_t tNow) {
    std::vector<TrafficDay> days;
    GetProgramOptionsAndHistory(ctx, tNow, &days);
    return days;
  }
  TrafficDay DayOf(std::int64_t tNow, const std::string& date) {
    for (const TrafficDay& d : Window(tNow))
      if (DayText(d.iDay) == date) return d;
    ADD_FAILURE() << date << " is not among the days shown";
    return {};
  }
  bool Count(std::int64_t t, double dTotal, double dCompress) {
    qvLock lock(ctx.mtxProgramOptions);
    return CountTrafficDay(ctx, t, dTotal, dCompress);
  }
  static std::string File() { return qvtest::ReadFile(kHistoryFileName); }

  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  ClientContext ctx;
};

TEST_F(TrafficHistory, TheDayTurnsAtLocalMidnight) {
  const struct {
    int year, month, day;  // the day that begins at this midnight
    const char* ended;
    const char* begun;
  } midnights[] = {
      {2025, 6, 15, "2025-06-14", "2025-06-15"},
      {2025, 3, 10, "2025-03-09", "2025-03-10"},  // after a day of 23 hours where clocks go forward in March
      {2025, 11, 3, "2025-11-02", "2025-11-03"},  // after a day of 25 hours
      {2026, 1, 1, "2025-12-31", "2026-01-01"},
  };
  for (const auto& m : midnights) {
    const std::int64_t midnight = LocalMoment(m.year, m.month, m.day);
    Start(Program_Options{}, midnight - 7200);
    EXPECT_FALSE(Count(midnight - 3600, 1000, 100)) << m.begun;
    EXPECT_FALSE(Count(midnight - 1, 2000, 200)) << m.begun;
    EXPECT_TRUE(Count(midnight, 4000, 400)) << m.begun << ": the first count of a new day ends the old one";
    EXPECT_FALSE(Count(midnight + 59, 8000, 800)) << m.begun;
    const TrafficDay ended = DayOf(midnight, m.ended), begun = DayOf(midnight, m.begun);
    EXPECT_EQ(ended.dTotalTraffic, 3000) << m.ended;
    EXPECT_EQ(ended.dCompressTraffic, 300) << m.ended;
    EXPECT_EQ(begun.dTotalTraffic, 12000) << m.begun;
    EXPECT_EQ(begun.dCompressTraffic, 1200) << m.begun;
    EXPECT_EQ(DayText(Window(midnight).back().iDay), m.begun);
  }
}

TEST_F(TrafficHistory, KeepsTheLastThirtyDaysInMemoryInTheFileAndOnThePage) {
  // Forty days of traffic, day k counting k kilobytes.
  for (int k = 1; k <= 40; ++k) Count(LocalMoment(2025, 5, k, 12), k * 1000.0, k * 100.0);
  const std::int64_t last = LocalMoment(2025, 5, 40, 12);  // 9 June
  std::vector<TrafficDay> days = Window(last);
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(DayText(days.front().iDay), "2025-05-11");
  EXPECT_EQ(DayText(days.back().iDay), "2025-06-09");
  for (std::size_t i = 0; i < days.size(); ++i) EXPECT_EQ(days[i].dTotalTraffic, (11 + i) * 1000.0);

  ASSERT_TRUE(SaveTrafficHistory(ctx, last));
  const std::string file = File();
  EXPECT_EQ(file.find("2025-05-10"), std::string::npos) << file;
  EXPECT_NE(file.find("\r\n2025-05-11 11000 1100\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\r\n2025-06-09 40000 4000\r\n"), std::string::npos) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 31) << "a heading and thirty days";

  // Read again ten days later: the days before the new window are gone, the others kept.
  Program_Options po;
  po.dTotalTraffic = 1e9;
  po.dCompressTraffic = 1e9;
  Start(po, LocalMoment(2025, 6, 19, 8));
  days = Window(LocalMoment(2025, 6, 19, 8));
  EXPECT_EQ(DayText(days.front().iDay), "2025-05-21");
  EXPECT_EQ(days.front().dTotalTraffic, 21000);
  EXPECT_EQ(DayOf(LocalMoment(2025, 6, 19, 8), "2025-06-09").dCompressTraffic, 4000);
  EXPECT_EQ(days.back().dTotalTraffic, 0) << "no traffic yet today";
}

TEST_F(TrafficHistory, ADamagedFileIsIgnoredWithALogLineAndWrittenAnew) {
  const std::int64_t now = LocalMoment(2025, 6, 15, 12);
  Program_Options po;
  po.dTotalTraffic = 1e9;
  po.dCompressTraffic = 1e9;
  const struct {
    std::string text;
    int badLine;  // 0: the file is sound
  } cases[] = {
      {"# heading\r\n2025-06-14 5000 1000\r\n\r\n2025-06-15 7000 2000\r\n", 0},
      {"2025-06-14 5000 1000\n2025-06-15 7000 2000", 0},
      {"garbage", 1},
      {"2025-06-14 5000\r\n", 1},
      {"2025-06-14 5000 1000 7\r\n", 1},
      {"2025-06-14  5000 1000\r\n", 1},
      {"2025-02-30 5000 1000\r\n", 1},
      {"2025-6-14 5000 1000\r\n", 1},
      {"2025-06-14 -5000 1000\r\n", 1},
      {"2025-06-14 5000 1e400\r\n", 1},
      {"2025-06-14 nan 1000\r\n", 1},
      {"2025-06-14 5000 0x10\r\n", 1},
      {"2025-06-14 5000 1000\r\n2025-06-14 5000 1000\r\n", 2},
      {"2025-06-15 5000 1000\r\n2025-06-14 5000 1000\r\n", 2},
      {"# ok\r\n2025-06-14 5000 1000\r\n2025-06-15 7000 2000;\r\n", 3},
      {std::string(70000, '#'), -1},
  };
  for (const auto& c : cases) {
    qvtest::WriteFile(kHistoryFileName, c.text);
    qvtest::LogCapture log;
    Start(po, now);
    const std::string damaged =
        "the traffic history file is damaged at line " + std::to_string(c.badLine) + "; it is ignored and written anew";
    if (c.badLine == 0) {
      EXPECT_EQ(DayOf(now, "2025-06-14").dTotalTraffic, 5000) << c.text;
      EXPECT_EQ(DayOf(now, "2025-06-15").dCompressTraffic, 2000) << c.text;
      continue;
    }
    EXPECT_TRUE(c.badLine < 0 ? log.Contains("the traffic history file is too long; it is ignored and written anew")
                              : log.Contains(damaged))
        << c.text.substr(0, 60);
    for (const TrafficDay& d : Window(now)) EXPECT_EQ(d.dTotalTraffic + d.dCompressTraffic, 0) << c.text.substr(0, 60);
    Count(now, 300, 30);
    ASSERT_TRUE(SaveTrafficHistory(ctx, now));
    EXPECT_NE(File().find("\r\n2025-06-15 300 30\r\n"), std::string::npos) << File();
  }
}

// The options file may hold less than the history (it was replaced, removed or is an older copy):
// the page then still adds up, because the history is made to fit the statistics.
TEST_F(TrafficHistory, IsMadeToFitTheStatisticsOfTheOptionsFile) {
  const std::int64_t now = LocalMoment(2025, 6, 15, 12);
  const std::string file = "2025-06-10 1000 100\r\n2025-06-13 4000 400\r\n2025-06-15 2000 200\r\n";
  const struct {
    double dStatSince, dTotal, dCompress;
    double day10[2], day13[2], day15[2];
  } cases[] = {
      {1, 7000, 700, {1000, 100}, {4000, 400}, {2000, 200}},
      {1, 1e9, 1e9, {1000, 100}, {4000, 400}, {2000, 200}},
      // The statistics began on the 13th: the 10th belongs to statistics that are gone.
      {static_cast<double>(LocalMoment(2025, 6, 13, 18)), 1e9, 1e9, {0, 0}, {4000, 400}, {2000, 200}},
      // 2500 bytes too many before and 650 after: the latest days give them up.
      {1, 4500, 50, {1000, 50}, {3500, 0}, {0, 0}},
      {1, 0, 0, {0, 0}, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    qvtest::WriteFile(kHistoryFileName, file);
    Program_Options po;
    po.dStatSince = c.dStatSince;
    po.dTotalTraffic = c.dTotal;
    po.dCompressTraffic = c.dCompress;
    Start(po, now);
    const struct {
      const char* date;
      const double* expected;
    } days[] = {{"2025-06-10", c.day10}, {"2025-06-13", c.day13}, {"2025-06-15", c.day15}};
    for (const auto& d : days) {
      EXPECT_EQ(DayOf(now, d.date).dTotalTraffic, d.expected[0]) << d.date << " total " << c.dTotal;
      EXPECT_EQ(DayOf(now, d.date).dCompressTraffic, d.expected[1]) << d.date << " total " << c.dTotal;
    }
  }
}

// Every byte the counters get or give back is a byte of a day, so the days and what was counted
// before them make the totals exactly, also when an answer begun before midnight is recounted at the
// site's size after it.
TEST_F(TrafficHistory, TheDaysAddUpToTheCounters) {
  Program_Options po;
  po.dTotalTraffic = 5000000;  // counted before the history began
  po.dCompressTraffic = 2000000;
  po.dStatSince = 1;
  const std::int64_t midnight = LocalMoment(2025, 6, 15);
  Start(po, midnight - 86400);
  CountServiceTrafficAt(ctx, midnight - 86400 + 60, 30000, 90000);
  CountServiceTrafficAt(ctx, midnight - 10, 20000, 60000);  // an answer of 60000 plain bytes
  CountServiceTrafficAt(ctx, midnight + 5, 10000, 40000);   // and its last 40000
  CountSiteSizeAt(ctx, midnight + 6, 25000, 100000);        // which the site sent as 25000
  CountSiteSizeAt(ctx, midnight + 7, 1000, 0);              // an answer told bigger than its packets
  CountServiceTrafficAt(ctx, midnight + 8, 0, 0xFFFFFFFFu);

  const Program_Options now = GetProgramOptions(ctx);
  double dTotal = 0, dCompress = 0;
  for (const TrafficDay& d : Window(midnight + 10)) {
    EXPECT_GE(d.dTotalTraffic, 0) << DayText(d.iDay);
    dTotal += d.dTotalTraffic;
    dCompress += d.dCompressTraffic;
  }
  EXPECT_EQ(now.dTotalTraffic, 5000000 + dTotal);
  EXPECT_EQ(now.dCompressTraffic, 2000000 + dCompress);
  // Today gave up its 40000 and yesterday the other 35000 of the recount.
  EXPECT_EQ(DayOf(midnight, "2025-06-14").dTotalTraffic, 90000 + 60000 - 35000);
  EXPECT_EQ(DayOf(midnight, "2025-06-15").dTotalTraffic, 1000 + 4294967295.0);
  EXPECT_EQ(DayOf(midnight, "2025-06-15").dCompressTraffic, 10000);
}

// Counting is per packet; writing is per day. Many packets within a day write no history; the first
// packet of the next day writes it once, with the options beside it.
TEST_F(TrafficHistory, IsWrittenWhenADayEndsNeverPerPacket) {
  const std::int64_t morning = LocalMoment(2025, 6, 15, 0, 0, 30);
  Start(Program_Options{}, morning);
  qvtest::LogCapture log;
  constexpr int kPackets = 20000;
  for (int i = 0; i < kPackets; ++i) CountServiceTrafficAt(ctx, morning + i * 4, 500, 1500);  // until 22:13
  EXPECT_EQ(log.Count("bool SaveTrafficHistory()"), 0u);
  EXPECT_FALSE(fs::exists(kHistoryFileName));
  const std::size_t optionSaves = log.Count("bool SaveProgramOptions()");
  EXPECT_GT(optionSaves, 0u) << "the options keep their own periodic save";

  CountServiceTrafficAt(ctx, LocalMoment(2025, 6, 16, 0, 0, 1), 1, 2);
  CountServiceTrafficAt(ctx, LocalMoment(2025, 6, 16, 9), 1, 0);
  EXPECT_EQ(log.Count("bool SaveTrafficHistory()"), 1u);
  EXPECT_EQ(log.Count("bool SaveProgramOptions()"), optionSaves + 1);
  EXPECT_NE(File().find("\r\n2025-06-15 30000000 10000000\r\n2025-06-16 2 1\r\n"), std::string::npos) << File();
}

TEST_F(TrafficHistory, OnlyItsOwnerCanReadTheFile) {
  if (plat::kPathSeparator == '\\') GTEST_SKIP() << "on Windows the file takes the rights of the user's own folder";
  const auto others = fs::perms::group_all | fs::perms::others_all;
  const std::int64_t now = LocalMoment(2025, 6, 15, 12);
  Count(now, 10, 1);
  ASSERT_TRUE(SaveTrafficHistory(ctx, now));
  EXPECT_EQ(fs::status(kHistoryFileName).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A file that others could read is narrowed when it is read at start.
  fs::permissions(kHistoryFileName, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  Start(Program_Options{}, now);
  EXPECT_EQ(fs::status(kHistoryFileName).permissions() & others, fs::perms::none);
}

}  // namespace
