// The platform layer's promises that the kernel builds on: locks that know their owner, closes that
// wake a blocked accept or receive, thread-safe name lookup, the secret store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "foundation/cp1251.h"
#include "foundation/qvMutex.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/support/log_capture.h"

namespace {

constexpr std::uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 as the socket interface holds it

TEST(PlatformMutex, UnlockByAThreadThatDoesNotHoldItFailsAndChangesNothing) {
  plat::Mutex* m = plat::MutexCreate("QVMUTEXtest");
  plat::MutexLock(m);
  bool otherUnlocked = true, otherLocked = true;
  std::thread([&] {
    otherUnlocked = plat::MutexUnlock(m);
    otherLocked = plat::MutexLockFor(m, 50);
  }).join();
  EXPECT_FALSE(otherUnlocked);
  EXPECT_FALSE(otherLocked) << "the lock must still be held by its owner";
  EXPECT_TRUE(plat::MutexUnlock(m));
  EXPECT_FALSE(plat::MutexUnlock(m));
  EXPECT_TRUE(plat::MutexLockFor(m, 50));
  EXPECT_TRUE(plat::MutexUnlock(m));
  plat::MutexDestroy(m);
}

TEST(QvMutex, LogsItsLinesAndReportsAFailedRelease) {
  qvtest::LogCapture log;
  {
    qvMutex mtx;
    mtx.Lock();
    mtx.Unlock();
    mtx.Unlock();  // not held any more
  }
  const auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 11u);
  EXPECT_EQ(msgs[0], "qvMutex::qvMutex()");
  EXPECT_EQ(msgs[1].rfind("m_mutex=", 0), 0u);
  const std::string id = msgs[1].substr(8);
  EXPECT_EQ(msgs[2], "bool qvMutex::Lock()");
  EXPECT_EQ(msgs[3], "mutex handle=" + id);
  EXPECT_EQ(msgs[4], "bool qvMutex::Unlock()");
  EXPECT_EQ(msgs[5], "release mutex ok=1");
  EXPECT_EQ(msgs[6], "bool qvMutex::Unlock()");
  EXPECT_EQ(msgs[7], "release mutex ok=0");
  EXPECT_EQ(msgs[8], "qvMutex::~qvMutex()");
  EXPECT_EQ(msgs[9], "bool qvMutex::Unlock()");
  EXPECT_EQ(msgs[10], "release mutex ok=0");
}

struct Listener {
  plat::Socket s = plat::TcpSocket();
  std::uint16_t port = 0;
  Listener() {
    EXPECT_TRUE(plat::Bind(s, kLoopback, 0));
    EXPECT_TRUE(plat::Listen(s, plat::kMaxBacklog));
    EXPECT_TRUE(plat::LocalPort(s, &port));
  }
};

TEST(PlatformSockets, CloseWakesAnAcceptWaitingInAnotherThread) {
  Listener l;
  std::atomic<bool> returned{false};
  plat::Socket got = 0;
  std::thread waiter([&] {
    std::uint32_t peer = 0;
    int len = 16;
    got = plat::Accept(l.s, &peer, &len);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  plat::CloseWaking(l.s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!returned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(returned);
  waiter.join();
  EXPECT_EQ(got, plat::kInvalidSocket);
}

TEST(PlatformSockets, CloseWakesAReceiveWaitingInAnotherThread) {
  Listener l;
  const plat::Socket c = plat::TcpSocket();
  ASSERT_TRUE(plat::Connect(c, kLoopback, l.port));
  std::uint32_t peer = 0;
  int len = 16;
  const plat::Socket server = plat::Accept(l.s, &peer, &len);
  ASSERT_NE(server, plat::kInvalidSocket);
  EXPECT_EQ(peer, kLoopback);
  EXPECT_EQ(len, 16);
  std::atomic<int> result{99};
  std::thread waiter([&] {
    char b;
    result = plat::Recv(c, &b, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result, 99);
  plat::CloseWaking(c);
  waiter.join();
  EXPECT_LE(result, 0);
  plat::Close(server);
  plat::Close(l.s);
}

TEST(PlatformSockets, WaitsEndWhenTheirTimeOutsRunOut) {
  Listener l;
  const plat::Socket c = plat::TcpSocket();
  ASSERT_EQ(plat::ConnectWithin(c, kLoopback, l.port, plat::Deadline::In(2000)), plat::ConnectResult::kConnected);
  const plat::Socket server = plat::Accept(l.s, nullptr, nullptr);
  ASSERT_NE(server, plat::kInvalidSocket);
  auto within = [](auto&& call, int minMs, int maxMs) {
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return ms >= minMs && ms <= maxMs;
  };
  plat::SetRecvLimit(c, plat::Deadline::EachWait(200));
  plat::SetSendLimit(c, plat::Deadline::EachWait(200));
  char b;
  int result = 0;
  EXPECT_TRUE(within([&] { result = plat::Recv(c, &b, 1); }, 150, 3000));
  EXPECT_EQ(result, plat::kTimedOut);
  // Nothing to read, then the server's byte on the first socket.
  const plat::Socket both[2] = {c, server};
  EXPECT_TRUE(within([&] { result = plat::WaitReadable(both, 2, plat::Deadline::In(200)); }, 150, 3000));
  EXPECT_EQ(result, 0);
  ASSERT_EQ(plat::Send(server, "x", 1), 1);
  EXPECT_EQ(plat::WaitReadable(both, 2, plat::Deadline::In(2000)), 1);
  EXPECT_EQ(plat::Recv(c, &b, 1), 1);
  // A peer that closes counts as readable too: its receive tells the end.
  plat::ShutdownBoth(c);
  EXPECT_EQ(plat::WaitReadable(both + 1, 1, plat::Deadline::In(2000)), 1);
  EXPECT_EQ(plat::Recv(server, &b, 1), 0);
  plat::Close(c);
  plat::Close(server);
  // A port nobody listens on refuses at once.
  const std::uint16_t closedPort = l.port;
  plat::Close(l.s);
  const plat::Socket refused = plat::TcpSocket();
  EXPECT_EQ(plat::ConnectWithin(refused, kLoopback, closedPort, plat::Deadline::In(2000)), plat::ConnectResult::kFailed);
  plat::Close(refused);
}

TEST(PlatformSockets, TellsTheMachinesOwnAddresses) {
  EXPECT_TRUE(plat::IsLocalAddress(kLoopback));
  std::uint32_t testNet = 0;  // 203.0.113.77, reserved for documentation
  const unsigned char bytes[4] = {203, 0, 113, 77};
  std::memcpy(&testNet, bytes, 4);
  EXPECT_FALSE(plat::IsLocalAddress(testNet));
}

TEST(PlatformSockets, SendToAClosedPeerIsAnErrorNotASignal) {
  plat::ProcessSetup();
  Listener l;
  const plat::Socket c = plat::TcpSocket();
  ASSERT_TRUE(plat::Connect(c, kLoopback, l.port));
  const plat::Socket server = plat::Accept(l.s, nullptr, nullptr);
  plat::Close(server);
  const std::vector<char> data(65536, 'x');
  int last = 0;
  for (int i = 0; i < 50 && last >= 0; ++i) last = plat::Send(c, data.data(), static_cast<int>(data.size()));
  EXPECT_LT(last, 0);
  plat::Close(c);
  plat::Close(l.s);
}

TEST(PlatformSockets, ResolvesOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::uint32_t a = 0, b = 0;
        if (plat::ResolveIPv4("localhost", &a) && a == kLoopback && plat::ResolveIPv4("10.1.2.3", &b) &&
            b == 0x0302010Au)
          ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 16 * 20);
  std::uint32_t x = 0;
  EXPECT_FALSE(plat::ResolveIPv4("", &x));
}

TEST(PlatformClock, TickCountAdvancesInMilliseconds) {
  const std::uint32_t a = plat::TickCountMs();
  plat::SleepMs(120);
  const std::uint32_t elapsed = plat::TickCountMs() - a;  // wrapping subtraction
  EXPECT_GE(elapsed, 110u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(PlatformDeadline, InNeverAndEachWait) {
  using plat::Deadline;
  EXPECT_TRUE(Deadline::In(0).Expired());
  const Deadline soon = Deadline::In(10000);
  EXPECT_FALSE(soon.Expired());
  EXPECT_GT(soon.LeftMs(), 9000u);
  EXPECT_LE(soon.LeftMs(), 10000u);
  EXPECT_TRUE(Deadline::Never().IsNever());
  EXPECT_FALSE(Deadline::Never().Expired());
  EXPECT_EQ(Deadline::Never().LeftMs(), Deadline::kForeverMs);
  EXPECT_TRUE(Deadline::EachWait(0).Expired());

  const Deadline whole = Deadline::In(30), each = Deadline::EachWait(30);
  // Each wait at most 1 s, and none past the whole's end.
  const Deadline both = Deadline::Sooner(Deadline::EachWait(1000), Deadline::In(30));
  EXPECT_LE(both.LeftMs(), 30u);
  EXPECT_LE(Deadline::Sooner(Deadline::EachWait(100), Deadline::In(5000)).LeftMs(), 100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(whole.Expired());
  EXPECT_EQ(whole.LeftMs(), 0u);
  EXPECT_FALSE(each.Expired()) << "each wait has its limit anew";
  EXPECT_EQ(each.LeftMs(), 30u);
  EXPECT_TRUE(both.Expired());
  EXPECT_EQ(both.LeftMs(), 0u);
  // Points compare by when they come, a deadline without one last.
  EXPECT_TRUE(whole < Deadline::In(1000));
  EXPECT_TRUE(Deadline::In(1000) < Deadline::Never());
  EXPECT_TRUE(whole == whole);
  EXPECT_FALSE(whole == Deadline::In(30));

  EXPECT_LE(Deadline::Sooner(Deadline::Never(), Deadline::In(5000)).LeftMs(), 5000u);
  EXPECT_LE(Deadline::Sooner(Deadline::In(5000), Deadline::In(100)).LeftMs(), 100u);
  EXPECT_TRUE(Deadline::Sooner(Deadline::Never(), Deadline::Never()).IsNever());
}

TEST(PlatformThreads, DetachedThreadRunsItsBody) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(plat::StartThread([&] { ran = true; }));
  for (int i = 0; i < 500 && !ran; ++i) plat::SleepMs(2);
  EXPECT_TRUE(ran);
}

TEST(PlatformSecrets, SealedSecretOpensAgainAndResistsTampering) {
  std::string sealed, clear;
  ASSERT_TRUE(plat::ProtectSecret("пароль p@ss:word", &sealed));
  EXPECT_EQ(sealed.find("p@ss"), std::string::npos);
  ASSERT_TRUE(plat::UnprotectSecret(sealed, &clear));
  EXPECT_EQ(clear, "пароль p@ss:word");
  std::string sealed2;
  ASSERT_TRUE(plat::ProtectSecret("пароль p@ss:word", &sealed2));
  EXPECT_NE(sealed, sealed2) << "each sealing takes a fresh nonce";
  sealed[sealed.size() - 1] ^= 1;
  clear = "untouched";
  EXPECT_FALSE(plat::UnprotectSecret(sealed, &clear));
  EXPECT_EQ(clear, "untouched");
  EXPECT_FALSE(plat::UnprotectSecret("short", &clear));
}

TEST(PlatformDesktop, WithoutADesktopTheStartupErrorGoesToStandardErrorAsUtf8) {
  if (std::string(plat::kExeSuffix) == ".exe") GTEST_SKIP() << "Windows shows a message box";
  ::testing::internal::CaptureStderr();
  plat::ShowStartupError("Ошибка, не удалось открыть порт. Программа завершает работу"_w1251.str(), "QuorvelClient");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "QuorvelClient: Ошибка, не удалось открыть порт. Программа завершает работу\n");
}

TEST(PlatformProcess, RunAndWaitReportsTheExitStatus) {
  EXPECT_EQ(plat::RunAndWait("/no/such/program", {}), -1);
  EXPECT_FALSE(plat::OwnExecutablePath().empty());
}

}  // namespace
