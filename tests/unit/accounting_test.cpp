// Traffic and money accounting: the counters, the periodic save and the figures shown from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/accounting.h"
#include "core/qvcKernel.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class AccountingTest : public ::testing::Test {
 protected:
  static std::size_t Saves(const qvtest::LogCapture& log) { return log.Count("bool SaveProgramOptions()"); }
  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  ClientContext ctx;
};

TEST_F(AccountingTest, CountsSizeAndRealSizeAndSavesPast100000) {
  qvtest::LogCapture log;
  // From a fresh start: a packet above the threshold saves at once and empties the counter.
  CountServiceTraffic(ctx, 40000, 150000);
  EXPECT_EQ(Saves(log), 1u);
  EXPECT_EQ(GetProgramOptions(ctx).dTotalTraffic, 150000);
  EXPECT_EQ(GetProgramOptions(ctx).dCompressTraffic, 40000);
  // Exactly 100000 does not save; the next byte does.
  CountServiceTraffic(ctx, 10, 60000);
  CountServiceTraffic(ctx, 10, 40000);
  EXPECT_EQ(Saves(log), 1u);
  CountServiceTraffic(ctx, 0, 1);
  EXPECT_EQ(Saves(log), 2u);
  // A jpg packet without a body still counts its realSize.
  CountServiceTraffic(ctx, 0, 5000);
  const Program_Options po = GetProgramOptions(ctx);
  EXPECT_EQ(po.dTotalTraffic, 255001);
  EXPECT_EQ(po.dCompressTraffic, 40020);
  // Both fields count as unsigned 32-bit numbers.
  CountServiceTraffic(ctx, 0xFFFFFFFFu, 0);
  EXPECT_EQ(GetProgramOptions(ctx).dCompressTraffic, 40020 + 4294967295.0);
  // The save wrote the counters to the options file.
  std::ifstream f(kOptionsFileName, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("TotalTraffic:250001\r\n"), std::string::npos) << ss.str();
}

TEST_F(AccountingTest, MoneyKeepsWholeUnitsTowardZero) {
  const struct {
    int money;
    double stored;
  } cases[] = {{250, 2}, {199, 1}, {-250, -2}, {-199, -1}, {0, 0}, {99, 0}, {2147483647, 21474836}};
  for (const auto& c : cases) {
    qvtest::LogCapture log;
    saveMoneyInfo(ctx, c.money);
    EXPECT_EQ(GetProgramOptions(ctx).dMoney, c.stored) << c.money;
    EXPECT_TRUE(log.Contains("void saveMoneyInfo(int money)"));
  }
}

TEST_F(AccountingTest, ManyThreadsLoseNoAddition) {
  constexpr int kThreads = 8, kPackets = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < kPackets; ++i) CountServiceTraffic(ctx, 3, 7);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetProgramOptions(ctx).dTotalTraffic, 7.0 * kThreads * kPackets);
  EXPECT_EQ(GetProgramOptions(ctx).dCompressTraffic, 3.0 * kThreads * kPackets);
}

TEST(TrafficFigures, DerivedFromTheCounters) {
  Program_Options po;
  po.dTrafficCost = 3;
  po.dTotalTraffic = 4 * 1048576.0;
  po.dCompressTraffic = 1048576.0;
  TrafficFigures f = GetTrafficFigures(po);
  EXPECT_EQ(f.dTotalMb, 4);
  EXPECT_EQ(f.dCompressMb, 1);
  EXPECT_EQ(f.dSavedMb, 3);
  EXPECT_EQ(f.dRatio, 4);
  EXPECT_EQ(f.dCostWithout, 12);
  EXPECT_EQ(f.dCostWith, 3);
  EXPECT_EQ(f.dCostSaved, 9);
  po.dCompressTraffic = 0;
  f = GetTrafficFigures(po);
  EXPECT_EQ(f.dRatio, 1);
  EXPECT_EQ(f.dCostSaved, f.dCostWithout);
}

}  // namespace
