// The service watchdog against a fake service and a fake upstream proxy: going online, losing the
// service and coming back 5000 ms later, the proxy's success text, and shutdown.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns_site.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::FakeService;
using namespace std::chrono_literals;

using qvtest::WaitUntil;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.serviceHostName = "127.0.0.1";
    ctx.servicePort = fake.port();
  }
  void TearDown() override { Stop(); }

  void Start() {
    thread = std::thread([this] { watchDogRoutine(ctx); });
  }
  // What shutdown does: clear the flag, then wake the watchdog.
  void Stop() {
    if (!thread.joinable()) return;
    ctx.bWatchDogEnabled = false;
    WakeWatchDog(ctx);
    thread.join();
  }
  void UseProxy() {
    Program_Options po;
    po.sProxyName = "127.0.0.1";
    po.sProxyPort = std::to_string(fake.port());
    po.sProxyLogin = "user";
    po.sProxyPassword = "pass";
    SetProgramOptions(ctx, po);
    ctx.serviceHostName = "service.example";
    ctx.servicePort = 443;
  }

  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd{dir.path()};
  FakeService fake;
  ClientContext ctx;
  qvtest::LogCapture log;
  std::thread thread;
};

TEST_F(WatchdogTest, OnlineLostAndBackAfterTheRetryPause) {
  Start();
  ASSERT_TRUE(WaitUntil([this] { return ctx.bOnLine.load(); }, 3s));
  ASSERT_TRUE(fake.WaitForWatchdogs(1, 3000));
  EXPECT_TRUE(qvIsOnLine(ctx));
  EXPECT_TRUE(log.Contains("bOnLine=1"));
  EXPECT_TRUE(qvtest::ContainsInOrder(log.Messages(), {"void watchDogRoutine(void)", "we is on line"}));
  // Held silently, it stays online.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ctx.bOnLine);

  fake.DropWatchdogs();
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([this] { return !ctx.bOnLine.load(); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 500ms);
  EXPECT_TRUE(log.WaitFor("connect lost", 1s));
  EXPECT_FALSE(qvIsOnLine(ctx));
  EXPECT_TRUE(log.Contains("bOnLine=0"));

  ASSERT_TRUE(WaitUntil([this] { return ctx.bOnLine.load(); }, 8s));
  const auto back = std::chrono::steady_clock::now() - lost;
  EXPECT_GE(back, 4900ms);
  EXPECT_LT(back, 6500ms);
  // The client is online once connected; its ping reaches the fake a moment later.
  EXPECT_TRUE(fake.WaitForWatchdogs(2, 2000));
  EXPECT_EQ(fake.WatchdogsSeen(), 2);

  // Shutdown while online: the receive returns, the loop ends, the socket is closed once.
  Stop();
  EXPECT_FALSE(ctx.bOnLine);
  EXPECT_EQ(log.Count("connect lost"), 2u);
  EXPECT_EQ(ctx.sckWatchDog.load(), plat::kNoSocket);
}

// A service whose machine is gone, or whose network is cut, closes nothing: the held connection is
// idle by design, and only its keepalive notices that nobody answers any more (within 35 s).
TEST_F(WatchdogTest, AServiceThatVanishesWithoutClosingIsNoticedWithinAMinute) {
  const std::string missing = qvtest::NamespaceSite::Missing();
  if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
  qvtest::NamespaceSite far;  // a listener that holds the connection and says nothing, as the service
  ASSERT_TRUE(far.Start()) << far.error();
  ctx.serviceHostName = far.ip();
  ctx.servicePort = far.port();
  Start();
  ASSERT_TRUE(WaitUntil([this] { return ctx.bOnLine.load(); }, 5s));
  ASSERT_TRUE(far.Cut()) << far.error();
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([this] { return !ctx.bOnLine.load(); }, 60s)) << "still online a minute after the cut";
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 45s);
  // The line follows the flag.
  EXPECT_TRUE(log.WaitFor("connect lost", 1s));
}

TEST_F(WatchdogTest, ProxyTunnelWithTheSuccessTextGoesOnline) {
  UseProxy();
  fake.BehindProxy("HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\n");
  Start();
  ASSERT_TRUE(WaitUntil([this] { return ctx.bOnLine.load(); }, 3s));
  ASSERT_TRUE(fake.WaitForWatchdogs(1, 3000));
  const std::vector<std::string> connects = fake.Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].rfind("CONNECT service.example:443 HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(connects[0].find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  fake.DropWatchdogs();
  EXPECT_TRUE(log.WaitFor("watchdog: service not available", 2s));
  EXPECT_TRUE(qvtest::ContainsInOrder(
      log.Messages(), {"send header to proxy", "recv header to proxy",
                       "proxy answer: HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\n",
                       "we is on line", "connect lost", "watchdog: service not available"}));
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("dXNlcjpwYXNz"), std::string::npos) << m;
}

TEST_F(WatchdogTest, ProxyRefusalsStayOfflineAndRetryEvery5000Ms) {
  UseProxy();
  struct Case {
    const char* answer;
  } cases[] = {
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"},
      {"200 Connection established\r\n\r\n"},  // the text at the very first byte is no status line
      {"HTTP/1.1 502 Bad Gateway\r\nX-Note: 200 Connection established\r\n\r\n"},  // nor anywhere but there
  };
  for (const Case& c : cases) {
    fake.BehindProxy(c.answer, false);
    log.Clear();
    const std::size_t before = fake.Connects().size();
    ctx.bWatchDogEnabled = true;
    Start();
    ASSERT_TRUE(log.WaitFor("watchdog: service not available", 3s)) << c.answer;
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return fake.Connects().size() >= before + 2; }, 8s)) << c.answer;
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_GE(gap, 4900ms) << c.answer;
    EXPECT_LT(gap, 6500ms) << c.answer;
    EXPECT_FALSE(ctx.bOnLine);
    EXPECT_EQ(log.Count("we is on line"), 0u) << c.answer;
    EXPECT_TRUE(log.Contains(std::string("proxy answer: ") + c.answer));
    Stop();
  }
}

// A proxy that takes the tunnel request and says nothing: the watchdog gives up after the answer
// time-out and tries again, instead of waiting for ever.
TEST_F(WatchdogTest, ASilentProxyIsGivenUpAfterTheAnswerTimeOut) {
  qvtest::ShortenTimeouts(ctx, 1000, 1000, 500, 1000);
  UseProxy();
  fake.BehindProxy("", true);
  ctx.bWatchDogEnabled = true;
  Start();
  EXPECT_TRUE(log.WaitFor("watchdog: service not available", 3s));
  EXPECT_FALSE(ctx.bOnLine);
  EXPECT_EQ(log.Count("we is on line"), 0u);
  Stop();
}

// Shutdown strikes while the watchdog is between its calls on the socket (here: inside its "we is on
// line" log line, before the ping is sent), and another thread opens a socket at once, which the
// system may give the number just freed. The watchdog must not send its ping into that socket,
// read from it or close it.
class ShutdownMidCall : public qvtest::LogCapture {
 public:
  std::function<void()> hook;
  void WriteLine(const char* line, std::size_t len) override {
    LogCapture::WriteLine(line, len);
    if (hook && std::string(line, len).find(" : we is on line") != std::string::npos) std::exchange(hook, nullptr)();
  }
};

TEST_F(WatchdogTest, ShutdownNeverLetsTheWatchdogUseAReusedSocketNumber) {
  ShutdownMidCall sink;
  // An unrelated connection of the same process, opened the moment shutdown has struck.
  const plat::Socket victim = plat::TcpSocket();
  std::uint16_t victimPort = 0;
  ASSERT_TRUE(plat::Bind(victim, qvtest::Ip("127.0.0.1"), 0) && plat::Listen(victim, 4) &&
              plat::LocalPort(victim, &victimPort));
  plat::Socket other = plat::kInvalidSocket;
  std::promise<void> struck;
  sink.hook = [&] {
    ctx.bWatchDogEnabled = false;
    WakeWatchDog(ctx);
    other = qvtest::ConnectTo(qvtest::Ip("127.0.0.1"), victimPort);
    struck.set_value();
  };
  Start();
  ASSERT_EQ(struck.get_future().wait_for(3s), std::future_status::ready);
  ASSERT_NE(other, plat::kInvalidSocket);
  const plat::Socket accepted = plat::Accept(victim, nullptr, nullptr);
  ASSERT_NE(accepted, plat::kInvalidSocket);
  plat::SetRecvLimit(accepted, plat::Deadline::EachWait(500));
  char buf[64];
  EXPECT_EQ(plat::Recv(accepted, buf, sizeof buf), plat::kTimedOut) << "the watchdog's ping reached another connection";
  // Had the watchdog taken the number, its receive would wait on it; shutting it down frees the thread.
  plat::ShutdownBoth(other);
  thread.join();
  EXPECT_EQ(ctx.sckWatchDog.load(), plat::kNoSocket);
  EXPECT_TRUE(sink.Contains("connect lost"));
  plat::Close(other);
  plat::Close(accepted);
  plat::Close(victim);
}

}  // namespace
