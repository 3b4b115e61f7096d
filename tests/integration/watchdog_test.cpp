// The service watchdog against a fake service and a fake upstream proxy: going online, losing the
// service and coming back 5000 ms later, the proxy's success text, and shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "core/qvcKernel.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::FakeService;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serviceHostName = "127.0.0.1";
    servicePort = fake.port();
    bOnLine = false;
    bWatchDogEnabled = true;
    SetProgramOptions(Program_Options{});
  }
  void TearDown() override { Stop(); }

  void Start() {
    thread = std::thread([] { watchDogRoutine(nullptr); });
  }
  // What shutdown does: clear the flag, then take the socket out of its slot and close it.
  void Stop() {
    if (!thread.joinable()) return;
    bWatchDogEnabled = false;
    const plat::Socket s = sckWatchDog.exchange(plat::kNoSocket);
    if (s != plat::kNoSocket && s != plat::kInvalidSocket) plat::CloseWaking(s);
    thread.join();
  }
  void UseProxy() {
    Program_Options po;
    po.sProxyName = "127.0.0.1";
    po.sProxyPort = std::to_string(fake.port());
    po.sProxyLogin = "user";
    po.sProxyPassword = "pass";
    SetProgramOptions(po);
    serviceHostName = "service.example";
    servicePort = 443;
  }

  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd{dir.path()};
  FakeService fake;
  qvtest::LogCapture log;
  std::thread thread;
};

TEST_F(WatchdogTest, OnlineLostAndBackAfterTheRetryPause) {
  Start();
  ASSERT_TRUE(WaitFor([] { return bOnLine.load(); }, 3s));
  ASSERT_TRUE(fake.WaitForWatchdogs(1, 3000));
  EXPECT_TRUE(qvIsOnLine());
  EXPECT_TRUE(log.Contains("bOnLine=1"));
  EXPECT_TRUE(qvtest::ContainsInOrder(log.Messages(), {"void watchDogRoutine(void)", "we is on line"}));
  // Held silently, it stays online.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bOnLine);

  fake.DropWatchdogs();
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([] { return !bOnLine.load(); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 500ms);
  EXPECT_TRUE(log.WaitFor("connect lost", 1s));
  EXPECT_FALSE(qvIsOnLine());
  EXPECT_TRUE(log.Contains("bOnLine=0"));

  ASSERT_TRUE(WaitFor([] { return bOnLine.load(); }, 8s));
  const auto back = std::chrono::steady_clock::now() - lost;
  EXPECT_GE(back, 4900ms);
  EXPECT_LT(back, 6500ms);
  // The client is online once connected; its ping reaches the fake a moment later.
  EXPECT_TRUE(fake.WaitForWatchdogs(2, 2000));
  EXPECT_EQ(fake.WatchdogsSeen(), 2);

  // Shutdown while online: the receive returns, the loop ends, the socket is closed once.
  Stop();
  EXPECT_FALSE(bOnLine);
  EXPECT_EQ(log.Count("connect lost"), 2u);
  EXPECT_EQ(sckWatchDog.load(), plat::kNoSocket);
}

TEST_F(WatchdogTest, ProxyTunnelWithTheSuccessTextGoesOnline) {
  UseProxy();
  fake.BehindProxy("HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\n");
  Start();
  ASSERT_TRUE(WaitFor([] { return bOnLine.load(); }, 3s));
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
  };
  for (const Case& c : cases) {
    fake.BehindProxy(c.answer, false);
    log.Clear();
    const std::size_t before = fake.Connects().size();
    bWatchDogEnabled = true;
    Start();
    ASSERT_TRUE(log.WaitFor("watchdog: service not available", 3s)) << c.answer;
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return fake.Connects().size() >= before + 2; }, 8s)) << c.answer;
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_GE(gap, 4900ms) << c.answer;
    EXPECT_LT(gap, 6500ms) << c.answer;
    EXPECT_FALSE(bOnLine);
    EXPECT_EQ(log.Count("we is on line"), 0u) << c.answer;
    EXPECT_TRUE(log.Contains(std::string("proxy answer: ") + c.answer));
    Stop();
  }
}

}  // namespace
