// The client's link to the service while HTTPS saving is on, against fake services on both ports:
// exchanges and the watchdog go to the TLS port, verify its certificate and send the full-length
// code (request header and time-shift reply); a certificate that fails keeps the watchdog offline
// with one log line per reason and carries no exchange; the watchdog follows the mode as the user
// turns it on and off; through the upstream proxy the TLS runs inside the tunnel.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "foundation/hmac.h"
#include "tests/support/exchange_runner.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pair.h"

namespace {

using qvtest::FakeService;
using namespace std::chrono_literals;

constexpr int kLogin = 1234;
constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n";

std::string CodeBytes(const std::string& digest, int login, std::uint32_t time) {
  const tls::Mac mac = tls::LinkAuthCode(digest, static_cast<std::uint32_t>(login), static_cast<std::int32_t>(time));
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

class ServiceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.serviceHostName = "127.0.0.1";
    ctx.servicePort = plain.port();
    UseTlsService(authority.ServerFor(authority.Leaf("127.0.0.1")));
    SetMode(true);
  }

  void UseTlsService(std::shared_ptr<tls::Context> server) {
    tlsService = std::make_unique<FakeService>(std::move(server));
    ctx.serviceTlsPort = tlsService->port();
  }
  void SetMode(bool on, const std::string& proxyPort = "") {
    Program_Options po = GetProgramOptions(ctx);
    po.iLogin = kLogin;
    po.sPassword = qvtest::PasswordDigest("secret");
    po.bHttpsSaving = on;
    po.sServiceCertFile = authority.trustFile;
    if (!proxyPort.empty()) {
      po.sProxyName = "127.0.0.1";
      po.sProxyPort = proxyPort;
    }
    SetProgramOptions(ctx, po);
  }

  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd{dir.path()};
  // Made 60 days ago, so that a leaf of its own can have expired.
  qvtest::TestAuthority authority{60};
  FakeService plain;
  std::unique_ptr<FakeService> tlsService;
  ClientContext ctx;
  qvtest::LogCapture log;
  qvtest::WatchdogThread watchdog{ctx};
};

// The request header announces the code and is followed by it, as is the reply of a time-shift
// round; a request the browser sent over TLS asks for the site over TLS. The plain port sees nothing.
TEST_F(ServiceLinkTest, TheFullLengthCodeFollowsTheRequestHeaderAndTheTimeShiftReply) {
  const std::uint32_t serviceTime = 3000000000u;
  const struct {
    bool siteTls;
    std::uint16_t reserved;
  } cases[] = {{false, QV_HEADER_UNPACKS_BROTLI | QV_HEADER_TAKES_SITE_SIZE | QV_HEADER_FULL_CODE},
               {true, QV_HEADER_UNPACKS_BROTLI | QV_HEADER_TAKES_SITE_SIZE | QV_HEADER_FULL_CODE |
                          QV_HEADER_SITE_OVER_TLS}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    tlsService->Expect({FakeService::Send(qvtest::PacketBytes(QV_PACKET_TIMESHIFT, serviceTime, 0, 0)),
                        FakeService::ReadReply(),
                        FakeService::Send(qvtest::Packet(QV_PACKET_NOCOMPRESS, "after the round", 15))});
    EXPECT_EQ(qvtest::ExchangeThroughService(ctx, kRequest, qvtest::Ip("10.0.0.1"), 443, c.siteTls),
              "after the round")
        << c.siteTls;
    ASSERT_EQ(tlsService->Requests().size(), ++n);
    const FakeService::Request r = tlsService->Requests().back();
    EXPECT_EQ(r.header.reserved, c.reserved) << c.siteTls;
    EXPECT_EQ(r.header.login, kLogin);
    EXPECT_EQ(r.fullCode, CodeBytes(qvtest::PasswordDigest("secret"), kLogin, r.header.time)) << c.siteTls;
    EXPECT_EQ(qvtest::Unbz2(r.body, 10000), kRequest);
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].reserved, QV_HEADER_FULL_CODE);
    EXPECT_EQ(r.replies[0].time, serviceTime);
    EXPECT_EQ(r.replyCodes[0], CodeBytes(qvtest::PasswordDigest("secret"), kLogin, serviceTime));
  }
  EXPECT_EQ(plain.Connections(), 0);
}

// A certificate that fails verification: the watchdog stays offline and says why, once however
// often it tries; the exchange sends nothing over the link and the request goes direct.
TEST_F(ServiceLinkTest, ACertificateThatFailsIsNeverUsed) {
  const qvtest::TestAuthority stranger;
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/", "text/plain", "fetched direct");
  const struct {
    const char* what;
    const char* host;
    std::shared_ptr<tls::Context> server;
    const char* reason;
  } cases[] = {
      {"wrong address", "127.0.0.1", authority.ServerFor(authority.Leaf("127.0.0.2")), "IP address mismatch"},
      {"wrong name", "localhost", authority.ServerFor(authority.Leaf("service.example")), "hostname mismatch"},
      {"unknown authority", "127.0.0.1", stranger.ServerFor(stranger.Leaf("127.0.0.1")),
       "unable to get local issuer certificate"},
      {"expired", "127.0.0.1", authority.ServerFor(authority.Leaf("127.0.0.1", 45)), "certificate has expired"},
  };
  bool first = true;
  for (const auto& c : cases) {
    UseTlsService(c.server);
    ctx.serviceHostName = c.host;
    log.Clear();
    watchdog.Start();
    const std::string line = std::string("watchdog: the service's certificate is refused: ") + c.reason;
    EXPECT_TRUE(log.WaitFor(line, 3s)) << c.what;
    // The second attempt, 5 s later, finds the same reason and logs nothing new.
    if (first) {
      EXPECT_TRUE(qvtest::WaitUntil([&] { return tlsService->FailedHandshakes() >= 2; }, 7s)) << c.what;
      std::this_thread::sleep_for(200ms);  // the client's side of that handshake has ended too
    }
    first = false;
    EXPECT_FALSE(ctx.bOnLine) << c.what;
    EXPECT_FALSE(ServiceTlsUp(ctx)) << c.what;
    EXPECT_EQ(log.Count(line), 1u) << c.what;

    EXPECT_NE(qvtest::ExchangeThroughService(ctx, kRequest, site.ipNet(), site.port()).find("fetched direct"),
              std::string::npos)
        << c.what;
    EXPECT_TRUE(log.Contains(std::string("service exchange: the service's certificate is refused: ") + c.reason))
        << c.what;
    watchdog.Stop();
    EXPECT_EQ(tlsService->WatchdogsSeen(), 0) << c.what;
    EXPECT_TRUE(tlsService->Requests().empty()) << c.what;
  }
  EXPECT_EQ(plain.Connections(), 0);
}

// Turning the mode on moves the held connection to a verified TLS link at once, and off back.
TEST_F(ServiceLinkTest, TheWatchdogFollowsTheMode) {
  SetMode(false);
  watchdog.Start();
  ASSERT_TRUE(plain.WaitForWatchdogs(1, 3000));
  ASSERT_TRUE(qvtest::WaitUntil([this] { return ctx.bOnLine.load(); }, 1s));
  EXPECT_FALSE(ServiceTlsUp(ctx));

  SetMode(true);
  ASSERT_TRUE(tlsService->WaitForWatchdogs(1, 2000));
  EXPECT_TRUE(qvtest::WaitUntil([this] { return ServiceTlsUp(ctx); }, 1s));
  EXPECT_EQ(log.Count("watchdog: the service's certificate is verified"), 1u);
  EXPECT_TRUE(qvtest::WaitUntil([this] { return plain.WatchdogsHeld() == 0; }, 1s));

  SetMode(false);
  ASSERT_TRUE(plain.WaitForWatchdogs(2, 2000));
  EXPECT_TRUE(qvtest::WaitUntil([this] { return tlsService->WatchdogsHeld() == 0; }, 1s));
  EXPECT_TRUE(qvtest::WaitUntil([this] { return ctx.bOnLine.load(); }, 1s));
  EXPECT_FALSE(ServiceTlsUp(ctx));
  // The service that goes keeps it offline, as on the plain link.
  SetMode(true);
  ASSERT_TRUE(qvtest::WaitUntil([this] { return ServiceTlsUp(ctx); }, 2s));
  // Online comes before the ping: the fake holds the link only once it has read it.
  ASSERT_TRUE(qvtest::WaitUntil([this] { return tlsService->WatchdogsHeld() == 1; }, 2s));
  tlsService->DropWatchdogs();
  EXPECT_TRUE(qvtest::WaitUntil([this] { return !ctx.bOnLine.load() && !ServiceTlsUp(ctx); }, 1s));
}

// Exchanges, short links one after another, resume the session of the last one and skip the
// certificate's checks; the watchdog never does, and a session verified against another trust file
// is not offered.
TEST_F(ServiceLinkTest, ExchangesResumeTheLastSessionOfTheSameTrust) {
  watchdog.Start();
  ASSERT_TRUE(tlsService->WaitForWatchdogs(1, 3000));
  for (int i = 0; i < 3; ++i) {
    tlsService->Expect({FakeService::Send(qvtest::Packet(QV_PACKET_NOCOMPRESS, "page", 4))});
    EXPECT_EQ(qvtest::ExchangeThroughService(ctx, kRequest, qvtest::Ip("10.0.0.1"), 80), "page");
  }
  EXPECT_EQ(tlsService->ResumedHandshakes(), 2);
  // The same authority in another file is another trust: a full handshake first.
  const std::string copy = dir.str() + "/copy.crt";
  std::filesystem::copy_file(authority.trustFile, copy);
  Program_Options po = GetProgramOptions(ctx);
  po.sServiceCertFile = copy;
  SetProgramOptions(ctx, po);
  tlsService->Expect({FakeService::Send(qvtest::Packet(QV_PACKET_NOCOMPRESS, "page", 4))});
  EXPECT_EQ(qvtest::ExchangeThroughService(ctx, kRequest, qvtest::Ip("10.0.0.1"), 80), "page");
  EXPECT_EQ(tlsService->ResumedHandshakes(), 2);
  // The watchdog, taken to the new trust, verifies in full too.
  ASSERT_TRUE(tlsService->WaitForWatchdogs(2, 3000));
  EXPECT_EQ(tlsService->ResumedHandshakes(), 2);
}

// Through the user's proxy the client asks for a tunnel to the TLS port and verifies the service
// inside it, for the watchdog and the exchange alike.
TEST_F(ServiceLinkTest, ThroughTheUpstreamProxyTheTlsRunsInTheTunnel) {
  UseTlsService(authority.ServerFor(authority.Leaf("service.example")));
  tlsService->BehindProxy("HTTP/1.1 200 Connection established\r\n\r\n");
  ctx.serviceHostName = "service.example";
  ctx.serviceTlsPort = 8443;
  SetMode(true, std::to_string(tlsService->port()));
  watchdog.Start();
  ASSERT_TRUE(tlsService->WaitForWatchdogs(1, 3000));
  EXPECT_TRUE(qvtest::WaitUntil([this] { return ServiceTlsUp(ctx); }, 1s));

  tlsService->Expect({FakeService::Send(qvtest::Packet(QV_PACKET_NOCOMPRESS, "through the tunnel", 18))});
  EXPECT_EQ(qvtest::ExchangeThroughService(ctx, kRequest, qvtest::Ip("10.0.0.1"), 80), "through the tunnel");
  ASSERT_EQ(tlsService->Requests().size(), 1u);
  const FakeService::Request r = tlsService->Requests()[0];
  EXPECT_EQ(r.connect.rfind("CONNECT service.example:8443 HTTP/1.", 0), 0u) << r.connect;
  EXPECT_EQ(r.fullCode, CodeBytes(qvtest::PasswordDigest("secret"), kLogin, r.header.time));
  for (const std::string& c : tlsService->Connects()) EXPECT_EQ(c.rfind("CONNECT service.example:8443 ", 0), 0u) << c;
  EXPECT_EQ(tlsService->FailedHandshakes(), 0);
}

}  // namespace
