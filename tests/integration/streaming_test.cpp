// Answers that stream reach the browser as they come, on both routes: a site that sends ten events
// half a second apart (an event stream, or plain text, chunked) has each of them at the browser
// within a second of sending it, directly and through the real service, and the answer arrives as
// the site sent it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/qvcKernel.h"
#include "foundation/md5.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/scripted_site.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEvents = 10;
constexpr int kLogin = 5150;

std::string Event(int i) { return "data: event " + std::to_string(i) + " of the stream\n\n"; }

std::string Chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Answers each request with a chunked answer of `type` whose events come 500 ms apart, and notes
// when it sent each.
class EventSite {
 public:
  explicit EventSite(std::string type) : type_(std::move(type)) {}
  ~EventSite() {
    server_.StopAccepting();
    server_.WaitUntilIdle();
  }
  std::string Header() const {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type_ + "\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
  }
  std::string Answer() const {
    std::string all = Header();
    for (int i = 0; i < kEvents; ++i) all += Chunk(Event(i));
    return all + "0\r\n\r\n";
  }
  std::vector<Clock::time_point> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::string hostPort() const { return server_.ip() + ":" + std::to_string(server_.port()); }

 private:
  void Serve(plat::Socket s) {
    qvtest::ReadHttpRequest(s);
    qvtest::SendAll(s, Header());
    for (int i = 0; i < kEvents; ++i) {
      plat::SleepMs(500);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Clock::now());
      }
      if (!qvtest::SendAll(s, Chunk(Event(i)))) break;
    }
    qvtest::SendAll(s, "0\r\n\r\n");
    plat::ShutdownBoth(s);
    plat::Close(s);
  }

  std::string type_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
  qvtest::LoopbackServer server_{"127.0.0.2", 16, [this](plat::Socket s) { Serve(s); }};
};

struct Case {
  const char* name;
  bool service;
  const char* type;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Streaming : public ::testing::TestWithParam<Case> {};

TEST_P(Streaming, EachEventReachesTheBrowserWithinASecond) {
  const Case c = GetParam();
  qvtest::LogCapture log;
  EventSite site(c.type);
  std::unique_ptr<qvtest::ServiceProcess> service;
  qvtest::InProcessProxy proxy;
  ClientContext& ctx = proxy.ctx;
  if (c.service) {
    service = std::make_unique<qvtest::ServiceProcess>();
    ASSERT_EQ(service->AddAccount(kLogin, "stream", "100"), 0);
    Program_Options po = GetProgramOptions(ctx);
    char digest[33];
    md5str(digest, "stream");
    po.iLogin = kLogin;
    po.sPassword = digest;
    SetProgramOptions(ctx, po);
    ctx.serviceHostName = "127.0.0.1";
    ctx.servicePort = service->port();
    ctx.bOnLine = true;
  }
  const plat::Socket browser = qvtest::ConnectFrom("127.0.0.1", proxy.port());
  ASSERT_NE(browser, plat::kInvalidSocket);
  ASSERT_TRUE(qvtest::SendAll(browser, qvtest::ProxyGet(site.hostPort(), "/events")));
  std::string got;
  std::vector<Clock::time_point> arrived;
  char buf[65536];
  for (;;) {
    const int n = plat::Recv(browser, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    while (arrived.size() < kEvents && got.find(Event(static_cast<int>(arrived.size()))) != std::string::npos)
      arrived.push_back(Clock::now());
  }
  plat::Close(browser);
  ctx.bOnLine = false;
  EXPECT_EQ(got, site.Answer());
  const std::vector<Clock::time_point> sent = site.Sent();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kEvents));
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kEvents)) << got;
  for (int i = 0; i < kEvents; ++i)
    EXPECT_LT(arrived[i] - sent[i], 1s) << "event " << i << " came "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(arrived[i] - sent[i]).count()
                                        << " ms after it was sent";
  EXPECT_TRUE(proxy.WaitIdle());
  EXPECT_EQ(log.Contains("send to service qvheader and body OK"), c.service) << "the route taken";
}

INSTANTIATE_TEST_SUITE_P(Routes, Streaming,
                         ::testing::Values(Case{"DirectEventStream", false, "text/event-stream"},
                                           Case{"DirectChunkedText", false, "text/plain"},
                                           Case{"ServiceEventStream", true, "text/event-stream"},
                                           Case{"ServiceChunkedText", true, "text/plain"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
