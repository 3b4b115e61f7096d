// Each limited entry point of the log writes at most its first 10,000,000 lines, counted whether or
// not a logger runs, and the four counters are independent. The test owns its process's counters,
// so it lives alone in this program.
#include <gtest/gtest.h>

#include "foundation/debug.h"
#include "tests/support/log_capture.h"

namespace {

TEST(LogLimit, TenMillionLinesPerEntryPoint) {
  constexpr int kLimit = 10'000'000;
  // No logger and no capture: lines are dropped but counted.
  for (int i = 0; i < kLimit - 3; ++i) dbgmsg("x");
  qvtest::LogCapture log;
  for (int i = 0; i < 10; ++i) dbgmsg("char line");
  EXPECT_EQ(log.Count("char line"), 3u);
  dbgmsg(std::string("string line"));
  dbgmsg(1.5);
  dprintf("printf %d", 1);
  EXPECT_EQ(log.Count("string line"), 1u);
  EXPECT_EQ(log.Count("1.5"), 1u);
  EXPECT_EQ(log.Count("printf 1"), 1u);
  for (int i = 0; i < 1000; ++i) dbgmsg("still dropped");
  EXPECT_EQ(log.Count("still dropped"), 0u);
}

}  // namespace
