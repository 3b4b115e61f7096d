// Shutdown and the crash handler, each in a child process of its own: both act once per process and
// end it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/startup.h"
#include "core/accept.h"
#include "core/qvcKernel.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks inside a child: a failure is written to standard error, where the death test shows it, and
// the child ends with status 1 instead of 0.
struct ChildChecks {
  int failures = 0;
  void operator()(bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "check failed: %s\n", what.c_str());
      ++failures;
    }
  }
  [[noreturn]] void Exit() {
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
  }
};

// A hang ends the child with status 3 instead of blocking the test run.
void ExitIfStillRunningAfter(std::chrono::seconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "still running after %lld s\n", static_cast<long long>(limit.count()));
    std::_Exit(3);
  }).detach();
}

// Listens on loopback as ProgramInit would on the options' port.
void Listen(ClientContext& ctx) {
  plat::NetStartup();
  const plat::Socket s = plat::TcpSocket();
  plat::Bind(s, 0x0100007Fu, 0);
  plat::Listen(s, 256);
  ctx.lsocket = s;
  ctx.bServerEnabled = true;
}

// The relaunched program is this test program; told to run no test, it only leaves its report.
void RelaunchRunsNothing(const std::filesystem::path& report) {
  ::setenv("GTEST_FILTER", "-*", 1);
  ::setenv("GTEST_OUTPUT", ("xml:" + report.string()).c_str(), 1);
}

TEST(Shutdown, WakesTheAcceptLoopSavesOnceAndMakesASecondCallerWait) {
  qvtest::TempDir dir;
  EXPECT_EXIT(
      {
        ChildChecks check;
        ExitIfStillRunningAfter(std::chrono::seconds(20));
        qvtest::ScopedCwd cwd(dir.path());
        qvtest::LogCapture log;
        ClientContext ctx;
        Listen(ctx);
        std::thread loop([&ctx] {
          while (ctx.bServerEnabled) waitConnection(ctx);
        });
        log.WaitFor("void WaitConnection()", std::chrono::seconds(5));
        plat::SleepMs(50);  // well inside the blocking accept
        // Timed on its own: how long the first call takes depends on the machine's load.
        Clock::duration secondTook{};
        std::thread second([&ctx, &secondTook] {
          plat::SleepMs(100);
          const auto start = Clock::now();
          ProgramDeinit(ctx);
          secondTook = Clock::now() - start;
        });
        ProgramDeinit(ctx);
        const auto first = Clock::now();
        loop.join();
        check(Clock::now() - first < std::chrono::seconds(1), "the accept loop woke at once");
        second.join();
        check(secondTook >= std::chrono::milliseconds(2900), "the second caller waited 3000 ms");
        check(log.Count("int ProgramDeinit()") == 2, "both callers logged their entry");
        check(log.Count("RET int ProgramDeinit()") == 2, "both callers logged their return");
        check(log.Count("bEndOK=true .skip ProgramDeinit()") == 1, "the second caller skipped");
        check(log.Count("bool SaveProgramOptions()") == 1, "the options were saved once");
        check(log.Contains("bServerEnabled == false"), "the loop saw the shutdown");
        check(std::filesystem::exists(dir.path() / "QuorvelClient.ini"), "the options file was written");
        check(!ctx.bServerEnabled && !ctx.bWatchDogEnabled, "the flags are clear");
        check(qvtest::ContainsInOrder(log.Messages(), {"int ProgramDeinit()", "bool SaveProgramOptions()",
                                                       "RET bool SaveProgramOptions()", "RET int ProgramDeinit()"}),
              "the shutdown steps in order");
        check.Exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CrashHandler, DoesNotHangOnLocksThatACrashedOrAnotherThreadHolds) {
  qvtest::TempDir dir;
  const auto report = dir.path() / "relaunched.xml";
  EXPECT_EXIT(
      {
        ExitIfStillRunningAfter(std::chrono::seconds(20));
        qvtest::ScopedCwd cwd(dir.path());
        RelaunchRunsNothing(report);
        ClientContext ctx;
        Listen(ctx);
        InstallClientCrashHandler(ctx);
        {
          qvLock lock(ctx.mtxSocketSet);
          ctx.setClientSockets.insert(plat::TcpSocket());
        }
        // Another thread holds the socket set for ever; the crashing thread holds the options.
        std::thread([&ctx] {
          ctx.mtxSocketSet.Lock();
          for (;;) plat::SleepMs(1000);
        }).detach();
        plat::SleepMs(50);
        plat::StartThread([&ctx] {
          ctx.mtxProgramOptions.Lock();
          std::raise(SIGSEGV);
        });
        for (;;) plat::SleepMs(1000);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(report)) << "the program was not started again";
}

// Deep enough to run out of any thread's stack; the flag keeps the compiler from seeing a loop.
volatile bool g_recurse = true;
int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return g_recurse ? Recurse(depth + 1) + frame[0] : 0;
}

TEST(CrashHandler, CatchesAStackOverflowSavesTheOptionsAndStartsAgain) {
  qvtest::TempDir dir;
  const auto report = dir.path() / "relaunched.xml";
  EXPECT_EXIT(
      {
        ExitIfStillRunningAfter(std::chrono::seconds(20));
        qvtest::ScopedCwd cwd(dir.path());
        RelaunchRunsNothing(report);
        ClientContext ctx;
        Listen(ctx);
        InstallClientCrashHandler(ctx);
        plat::StartThread([] { Recurse(0); });
        for (;;) plat::SleepMs(1000);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "QuorvelClient.ini")) << "the options were not saved";
  EXPECT_TRUE(std::filesystem::exists(report)) << "the program was not started again";
}

}  // namespace
