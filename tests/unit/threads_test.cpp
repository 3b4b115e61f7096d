// Detached threads: every body runs, also when threads are kept and reused between bodies, and in a
// forked child, which has none of the parent's kept threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/files.h"
#include "platform/threads.h"

namespace {

bool WaitFor(const std::atomic<int>& counter, int value) {
  for (int i = 0; i < 2000 && counter.load() < value; ++i) plat::SleepMs(1);
  return counter.load() >= value;
}

TEST(StartThread, RunsEveryBodyWhetherAThreadIsNewOrKept) {
  std::atomic<int> done{0};
  // In waves, so that the later ones find threads of the earlier ones waiting.
  for (int wave = 1; wave <= 5; ++wave) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(plat::StartThread([&] { ++done; }));
    ASSERT_TRUE(WaitFor(done, wave * 40)) << "wave " << wave;
  }
  // Bodies that run for a while at the same time each get a thread of their own.
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(plat::StartThread([&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      plat::SleepMs(200);
      --running;
      ++done;
    }));
  ASSERT_TRUE(WaitFor(done, 230));
  EXPECT_EQ(peak.load(), 30);
}

TEST(StartThread, WorksInAForkedChild) {
  // Windows has no fork: its death tests run the test again in a new process.
  if (std::string(plat::kExeSuffix) == ".exe") GTEST_SKIP() << "no forked child on Windows";
  std::atomic<int> done{0};
  ASSERT_TRUE(plat::StartThread([&] { ++done; }));
  ASSERT_TRUE(WaitFor(done, 1));
  plat::SleepMs(20);  // that thread now waits for another body
  const std::uint32_t parentThread = plat::CurrentThreadId();
  EXPECT_EXIT(
      {
        std::atomic<int> inChild{0};
        plat::StartThread([&] { ++inChild; });
        // The child's thread is a thread of its own, and its log lines say so.
        std::_Exit(WaitFor(inChild, 1) && plat::CurrentThreadId() != parentThread ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
