// The real client code and the real quorvel-service over the service's TLS link, HTTPS saving on:
// the watchdog holds a verified TLS link, a page arrives exact and compressed, a request the
// browser sent over TLS reaches a TLS site through the service, and nothing goes to the plain port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "tests/support/codings.h"
#include "tests/support/exchange_runner.h"
#include "tests/support/loopback_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pair.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kLogin = 6060;
constexpr const char* kPassword = "over tls";

class TlsLinkService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(service.AddAccount(kLogin, kPassword, "50"), 0);
    ctx.serviceHostName = "127.0.0.1";
    // The plain port only counts what comes: nothing may.
    ctx.servicePort = plainPort.port();
    ctx.serviceTlsPort = service.tlsPort();
    Program_Options po;
    po.iLogin = kLogin;
    po.sPassword = qvtest::PasswordDigest(kPassword);
    po.bHttpsSaving = true;
    po.sServiceCertFile = authority.trustFile;
    SetProgramOptions(ctx, po);
  }

  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd{dir.path()};
  qvtest::TestAuthority authority;
  std::pair<std::string, std::string> files{authority.LeafFiles("127.0.0.1", "service")};
  // Its sites' certificates are checked against the same authority.
  qvtest::ServiceProcess service{{}, qvtest::ServiceTls{files.first, files.second, authority.trustFile}};
  qvtest::LoopbackServer plainPort{"127.0.0.1", 8, [](plat::Socket s) { plat::Close(s); }};
  ClientContext ctx;
  qvtest::LogCapture log;
  qvtest::WatchdogThread watchdog{ctx};
};

TEST_F(TlsLinkService, PagesArriveExactOverTheTlsLinkAndThePlainPortSeesNothing) {
  watchdog.Start();
  EXPECT_TRUE(qvtest::WaitUntil([this] { return ServiceTlsUp(ctx); }, 5s));
  // And it stays up: the session tickets the service sends after the handshake are no end of it.
  EXPECT_FALSE(qvtest::WaitUntil([this] { return !ServiceTlsUp(ctx); }, 2s)) << "the watchdog's TLS link dropped";

  qvtest::StaticSite plainSite("127.0.0.2");
  qvtest::StaticSite tlsSite("127.0.0.3", authority.ServerFor(authority.Leaf("site.example")));
  const std::string page = qvtest::Page(200000);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\n\r\n" + page;
  const struct {
    const char* what;
    qvtest::StaticSite* site;
    bool siteTls;
  } cases[] = {{"a plain site", &plainSite, false}, {"a site the browser reached over TLS", &tlsSite, true}};
  for (const auto& c : cases) {
    c.site->Answer("/p.html", answer);
    const Program_Options before = GetProgramOptions(ctx);
    const std::string request =
        "GET /p.html HTTP/1.1\r\nHost: site.example:" + std::to_string(c.site->port()) + "\r\n\r\n";
    const std::string got = qvtest::ExchangeThroughService(ctx, request, c.site->ipNet(), c.site->port(), c.siteTls);
    EXPECT_TRUE(got == answer) << c.what << ": " << got.substr(0, 300);
    EXPECT_EQ(c.site->Requests().size(), 1u) << c.what;
    const Program_Options after = GetProgramOptions(ctx);
    EXPECT_EQ(after.dTotalTraffic - before.dTotalTraffic, answer.size()) << c.what;
    EXPECT_LT((after.dCompressTraffic - before.dCompressTraffic) * 5, answer.size()) << c.what << ": not compressed";
  }
  EXPECT_TRUE(tlsSite.HandshakeErrors().empty());
  EXPECT_FALSE(log.Contains("the service failed before its answer began: the request goes direct"));
  EXPECT_EQ(plainPort.Connections(), 0);
}

// The service refuses a wrong password on its TLS link as on the plain one: the full-length code
// is what it checks.
TEST_F(TlsLinkService, AWrongPasswordFailsTheLogin) {
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/", "text/plain", "never");
  Program_Options po = GetProgramOptions(ctx);
  po.sPassword = qvtest::PasswordDigest("not the password");
  SetProgramOptions(ctx, po);
  qvtest::ExchangeThroughService(ctx, "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n", site.ipNet(), site.port());
  EXPECT_TRUE(ctx.bAuthFailed);
  EXPECT_TRUE(site.Requests().empty());
}

}  // namespace
