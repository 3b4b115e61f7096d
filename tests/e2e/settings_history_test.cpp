// The savings over 30 days on the settings page in a real browser: the real client program started
// over a known history file and known totals, Debian's chromium (tests/e2e/settings_history.mjs)
// finds the chart drawn with those days' values and the sums beside it adding up to the totals; the
// program's stop then writes the history back, bounded to the 30 days and readable by its owner only.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/history.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "tests/support/browser_script.h"
#include "tests/support/client_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kMb = 1048576;

TEST(SettingsHistoryInBrowser, TheChartShowsTheDaysOfTheFileAndAddsUpToTheTotals) {
  const std::string unavailable = qvtest::BrowserScriptUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;

  const int iToday = LocalDayOf(plat::UtcNow());
  // Days ago, megabytes before and after; the first lies beyond the 30 days.
  const struct {
    int ago;
    double before, after;
  } days[] = {{40, 7, 7}, {29, 1, 1}, {5, 0.5, 0.25}, {1, 10, 2}, {0, 3, 1}};
  std::ostringstream file;
  file << std::fixed;
  file.precision(0);
  file << "# a history as an earlier run left it\r\n";
  for (const auto& d : days)
    file << DayText(iToday - d.ago) << " " << d.before * kMb << " " << d.after * kMb << "\r\n";
  // 100 MB before and 20 MB after were counted before these days; the price is 2 a megabyte.
  const double total = (100 + 1 + 0.5 + 10 + 3) * kMb, compressed = (20 + 1 + 0.25 + 2 + 1) * kMb;
  std::ostringstream options;
  options.precision(0);
  options << std::fixed << "TrafficCost:2\r\nTotalTraffic:" << total << "\r\nCompressTraffic:" << compressed
          << "\r\nStatSince:1600000000";
  qvtest::ClientProcess client(options.str());
  qvtest::WriteFile(client.dir() / kHistoryFileName, file.str());
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("SetMan: listening", 20s)) << client.Log();

  const fs::path shots = fs::path(QV_TEST_BUILD_DIR) / "e2e";
  fs::create_directories(shots);
  const std::string url = "http://127.0.0.1:" + std::to_string(client.settingsPort()) + "/";
  const int status = qvtest::RunBrowserScript(
      "settings_history.mjs",
      {url, DayText(iToday - 29), DayText(iToday - 5), DayText(iToday - 1), DayText(iToday),
       (shots / "settings_history.png").string()},
      120000);
  if (LocalDayOf(plat::UtcNow()) != iToday) GTEST_SKIP() << "the day changed while the test ran";
  EXPECT_EQ(status, 0) << "see the browser script's output above (-1: it did not start or end)";

  int exitStatus = -1;
  ASSERT_TRUE(client.Stop(10s, &exitStatus));
  const fs::path written = client.dir() / kHistoryFileName;
  const std::string text = qvtest::ReadFile(written);
  EXPECT_EQ(text.find(DayText(iToday - 40)), std::string::npos) << "a day beyond the 30 was kept\n" << text;
  EXPECT_NE(text.find("\r\n" + DayText(iToday - 29) + " 1048576 1048576\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n" + DayText(iToday) + " 3145728 1048576\r\n"), std::string::npos) << text;
  if (plat::kPathSeparator != '\\') {
    EXPECT_EQ(fs::status(written).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_TRUE(client.WaitForLog("RET bool SaveTrafficHistory()", 5s)) << "the stop wrote the history";
}

}  // namespace
