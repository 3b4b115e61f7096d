// HTTPS saving's decrypting proxy in the test process against HTTPS sites of the test: the CONNECTs
// it decrypts (a leaf of the local authority, keep-alive, the direct route over verified TLS,
// WebSockets, event streams), those it tunnels (other computers, excluded hosts, pinning browsers,
// sites that ask for a client certificate, the mode off) and the faults that end one connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/authority.h"
#include "core/decrypt.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "foundation/authority_files.h"
#include "foundation/cp1251.h"
#include "foundation/md5.h"
#include "foundation/tls.h"
#include "http/message.h"
#include "platform/certstore.h"
#include "platform/net.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pair.h"
#include "tests/support/tls_browser.h"
#include "tests/support/tls_test_site.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qvtest::Answer;
using qvtest::Browser;
using qvtest::HasField;
using qvtest::ReadAnswer;
using qvtest::TlsTestSite;

// The sites' authority, which the proxy's direct route trusts through SSL_CERT_FILE (read when the
// first site is reached, so one for the whole program).
const qvtest::TestAuthority& SiteAuthority() {
  static const qvtest::TestAuthority* const authority = [] {
    // Old enough that a leaf of it can have ended.
    auto* a = new qvtest::TestAuthority(60);
    setenv("SSL_CERT_FILE", a->trustFile.c_str(), 1);
    return a;
  }();
  return *authority;
}

std::shared_ptr<tls::Context> SiteServer(const std::string& host, int ageDays = 0) {
  return SiteAuthority().ServerFor(SiteAuthority().Leaf(host, ageDays), true);
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A site's event stream: events 300 ms apart, chunked or lasting until the connection ends, and
// when each was sent, so that a browser's reading can be held against it.
class EventSource {
 public:
  EventSource(int events, bool chunked) : events_(events), chunked_(chunked) {}

  TlsTestSite::Handler Handler() {
    return [this](const std::string&, plat::Link& l) {
      const std::string h = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n") +
                            (chunked_ ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
      if (!l.SendAll(h.data(), h.size(), plat::Deadline::In(5000))) return false;
      for (int i = 0; i < events_; ++i) {
        plat::SleepMs(300);
        std::string e = "data: event " + std::to_string(i) + "\n\n";
        if (chunked_) {
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", e.size());
          e = size + e + "\r\n";
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          sent_.push_back(Clock::now());
        }
        if (!l.SendAll(e.data(), e.size(), plat::Deadline::In(5000))) return false;
      }
      return chunked_ && l.SendAll("0\r\n\r\n", 5, plat::Deadline::In(5000));
    };
  }

  // Reads the events off the browser's link: each within a second of the site's sending it.
  void ExpectEachWithinASecond(plat::Link& link) {
    std::string in;
    std::vector<Clock::time_point> arrived;
    char buf[4096];
    while (arrived.size() < static_cast<std::size_t>(events_)) {
      const int n = link.Recv(buf, sizeof buf, plat::Deadline::In(5000));
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at; (at = in.find("data: event " + std::to_string(arrived.size()) + "\n\n")) != std::string::npos;) {
        arrived.push_back(Clock::now());
        in.erase(0, at + 1);
      }
    }
    ASSERT_EQ(arrived.size(), static_cast<std::size_t>(events_)) << in;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < arrived.size(); ++i)
      EXPECT_LT(arrived[i] - sent_[i], std::chrono::seconds(1)) << "event " << i;
  }

 private:
  int events_;
  bool chunked_;
  std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
};

// A site certificate that fails, and OpenSSL's words for why.
struct BadCertificate {
  const char* what;
  std::shared_ptr<tls::Context> server;
  const char* reason;
};

// The proxy with HTTPS saving on (its authority in a folder of its own), the service's TLS link
// counted as up, and CONNECT allowed to the sites' ports.
class Decrypting : public testing::Test {
 protected:
  qvtest::TempDir dir_;
  qvtest::ScopedCwd cwd_{dir_.path()};
  qvtest::LogCapture log_;
  std::unique_ptr<qvtest::InProcessProxy> proxy_;
  std::string authority_;  // the local authority's certificate file, which the browsers trust

  void SetUp() override {
    if (plat::HasUserRootStore()) GTEST_SKIP() << "the Root store's questions are answered in platform/win32/tests";
    SiteAuthority();
    ForgetHttpsSaving();
    proxy_ = std::make_unique<qvtest::InProcessProxy>();
    qvtest::ShortenTimeouts(ctx(), 2000, 2000, 3000, 3000);
    std::string error;
    ASSERT_TRUE(EnableHttpsSaving(ctx(), &error)) << error;
    authority_ = (dir_.path() / tls::kAuthorityCertFile).string();
    ctx().bOnLine = true;
    ctx().bServiceTlsUp = true;
  }
  void TearDown() override {
    proxy_.reset();
    ForgetHttpsSaving();
  }
  ClientContext& ctx() { return proxy_->ctx; }
  void AllowPort(std::uint16_t port) { ctx().iTunnelPort = port; }

  // A site at ip, for host, with each certificate: the browser gets the 502 page naming the host
  // and the reason, never the site's content, and the site no request.
  void ExpectEachRefused(const std::string& host, const std::string& ip, const std::vector<BadCertificate>& cases) {
    for (const BadCertificate& c : cases) {
      TlsTestSite site(c.server, ip);
      AllowPort(site.port());
      site.Page("/", "text/html", "secret content");
      Browser browser(proxy_->port(), host, site.port());
      ASSERT_TRUE(browser.Handshake(authority_)) << c.what << ": " << browser.Error();
      const Answer a = browser.Get("/");
      EXPECT_EQ(a.header.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << c.what << ": " << a.header;
      EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.what << ": " << a.body;
      EXPECT_NE(a.body.find("<b>" + host), std::string::npos) << c.what;
      EXPECT_EQ(a.body.find("secret"), std::string::npos) << c.what;
      EXPECT_TRUE(site.Requests().empty()) << c.what;
    }
  }

  // A site at ip, for host, that wants a client certificate (which the proxy has not got): its first
  // page says to load it again and ends the decrypted connection; the next CONNECT is the
  // browser's own, to the site's own certificate.
  void ExpectTheCertificatePageThenATunnel(const std::string& host, const std::string& ip) {
    TlsTestSite asking(qvtest::AskingForClientCertificate(SiteServer(host)), ip);
    AllowPort(asking.port());
    asking.Page("/", "text/plain", "the site");
    {
      Browser browser(proxy_->port(), host, asking.port());
      ASSERT_TRUE(browser.Handshake(authority_)) << browser.Error();
      const Answer a = browser.Get("/");
      EXPECT_EQ(a.header.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << a.header;
      EXPECT_TRUE(HasField(a.header, "Connection", "close")) << a.header;
      EXPECT_NE(a.body.find("<title>" + "Сайт просит сертификат"_w1251.str() + "</title>"), std::string::npos) << a.body;
      EXPECT_NE(a.body.find("<b>" + host + "</b>" + " запросил сертификат пользователя."_w1251.str()), std::string::npos)
          << a.body;
      EXPECT_EQ(a.body.find("the site"), std::string::npos);
      EXPECT_TRUE(browser.Ended());
    }
    EXPECT_TRUE(log_.WaitFor("https: " + host + " asks for a client certificate: tunnelled from now on",
                             std::chrono::seconds(5)));
    Browser tunnelled(proxy_->port(), host, asking.port());
    ASSERT_TRUE(tunnelled.Tunnel());
    EXPECT_TRUE(tunnelled.Handshake(SiteAuthority().trustFile)) << tunnelled.Error();
  }
};

TEST_F(Decrypting, RequestsOfOneConnectionEachGetTheirWholeAnswerAndTheConnectionStaysOpenWhileFramed) {
  // localhost is 127.0.0.1, which the client always fetches directly.
  TlsTestSite site(SiteServer("localhost"), "127.0.0.1");
  AllowPort(site.port());
  const std::string page(70000, 'p');
  site.Page("/page", "text/html", page, "Connection: close\r\n");
  site.On("/chunks", [](const std::string&, plat::Link& l) {
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    return l.SendAll(a.data(), a.size(), plat::Deadline::In(5000));
  });
  // More than it announced: the rest must never pass for the next answer.
  site.On("/more", [](const std::string&, plat::Link& l) {
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n\r\n";
    return l.SendAll(a.data(), a.size(), plat::Deadline::In(5000));
  });
  site.On("/untilclose", [](const std::string&, plat::Link& l) {
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end";
    l.SendAll(a.data(), a.size(), plat::Deadline::In(5000));
    return false;
  });

  Browser browser(proxy_->port(), "localhost", site.port());
  ASSERT_TRUE(browser.Tunnel()) << browser.established();
  ASSERT_TRUE(browser.Handshake(authority_)) << browser.Error();
  EXPECT_EQ(browser.link().Alpn(), "http/1.1");

  struct Case {
    std::string path, method, body;
  } cases[] = {
      {"/page", "GET", page}, {"/chunks", "GET", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, {"/page", "HEAD", ""},
      {"/more", "GET", "abc"}, {"/missing", "GET", ""}, {"/page", "GET", page},
  };
  for (const Case& c : cases) {
    const Answer a = browser.Get(c.path, "", c.method);
    ASSERT_TRUE(a.framed) << c.method << " " << c.path << ": " << a.header;
    EXPECT_EQ(a.body, c.body) << c.path;
    // The site's "Connection: close" is for our connection to it, not for the browser's.
    EXPECT_FALSE(HasField(a.header, "Connection", "close")) << c.path << ": " << a.header;
  }
  // An answer that ends with the site's connection ends the browser's too, and says so.
  const Answer last = browser.Get("/untilclose");
  EXPECT_TRUE(HasField(last.header, "Connection", "close")) << last.header;
  EXPECT_EQ(last.body, "to the end");
  EXPECT_TRUE(browser.Ended());

  // The site saw each request with its Host, asked to close after its answer.
  const std::vector<std::string> requests = site.Requests();
  ASSERT_EQ(requests.size(), std::size(cases) + 1);
  EXPECT_EQ(requests[0].rfind("GET /page HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_TRUE(HasField(requests[0], "Host", "localhost")) << requests[0];
  EXPECT_TRUE(HasField(requests[0], "Connection", "close")) << requests[0];

  // The certificate was made once, then came from the cache.
  Browser again(proxy_->port(), "localhost", site.port());
  ASSERT_TRUE(again.Handshake(authority_)) << again.Error();
  EXPECT_EQ(again.Get("/page").body, page);
  EXPECT_EQ(log_.Count("https: certificate made for localhost"), 1u);
  EXPECT_EQ(log_.Count("https: certificate for localhost from the cache"), 1u);

  // HTTP/2 is never agreed on: a client that offers only h2 gets no protocol and speaks HTTP/1.1,
  // as curl does when asked for HTTP/2.
  Browser h2(proxy_->port(), "localhost", site.port());
  ASSERT_TRUE(h2.Handshake(authority_, {"h2"})) << h2.Error();
  EXPECT_EQ(h2.link().Alpn(), "");
  EXPECT_EQ(h2.Get("/page").body, page);
  const fs::path out = dir_.path() / "curl-out";
  const int rc = plat::RunAndWait("/usr/bin/curl", {"-s", "-S", "--max-time", "20", "--http2", "-o", out.string(), "-w",
                                                    "%{http_version}", "-x",
                                                    "http://127.0.0.1:" + std::to_string(proxy_->port()), "--cacert",
                                                    authority_, "https://localhost:" + std::to_string(site.port()) + "/page"});
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(qvtest::ReadFile(out) == page);
}

TEST_F(Decrypting, SiteWhoseCertificateFailsGetsTheErrorPageNeverItsContent) {
  const qvtest::TestAuthority stranger;
  const std::vector<BadCertificate> cases = {
      {"expired", SiteServer("localhost", 40), "certificate has expired"},
      {"self-signed", stranger.ServerFor(stranger.ca, true), "self-signed certificate"},
      {"unknown authority", stranger.ServerFor(stranger.Leaf("localhost"), true), "unable to get local issuer certificate"},
      {"wrong name", SiteServer("other.test"), "hostname mismatch"},
  };
  ExpectEachRefused("localhost", "127.0.0.1", cases);
  for (const BadCertificate& c : cases)
    EXPECT_TRUE(log_.Contains(std::string("https: the TLS session with localhost failed: ") + c.reason)) << c.what;
}

// A site that stalls in its handshake, speaks no TLS or closes judged no certificate: the browser
// gets the time-out page or the unreachable one with the reason, never the failed check.
TEST_F(Decrypting, SiteThatStallsOrSpeaksNoTlsFailedNoCheck) {
  qvtest::LoopbackServer plain("127.0.0.1", 4, [](plat::Socket s) {
    const std::string a = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    plat::SocketLink(s).SendAll(a.data(), a.size(), plat::Deadline::In(2000));
    plat::Close(s);
  });
  qvtest::LoopbackServer closing("127.0.0.1", 4, [](plat::Socket s) { plat::Close(s); });
  // Silent for longer than the connect time-out of 2 s, which bounds the handshake too.
  qvtest::LoopbackServer silent("127.0.0.1", 4, [](plat::Socket s) {
    plat::SleepMs(2600);
    plat::Close(s);
  });
  const struct {
    const char* what;
    std::uint16_t port;
    const char* status;
    std::string title;
    std::string reason;  // after the host
  } cases[] = {
      {"plain HTTP", plain.port(), "502 Bad Gateway", "Сайт недоступен"_w1251.str(), ": wrong version number."},
      // Closed before or after the hello arrived: an end or a reset, as the race goes.
      {"closes at once", closing.port(), "502 Bad Gateway", "Сайт недоступен"_w1251.str(), ": connection "},
      {"silent", silent.port(), "504 Gateway Timeout", "Сайт не отвечает"_w1251.str(), " не ответил вовремя."_w1251.str()},
  };
  for (const auto& c : cases) {
    AllowPort(c.port);
    Browser browser(proxy_->port(), "localhost", c.port);
    ASSERT_TRUE(browser.Handshake(authority_)) << c.what << ": " << browser.Error();
    const Answer a = browser.Get("/");
    EXPECT_EQ(a.header.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << c.what << ": " << a.header;
    EXPECT_NE(a.body.find("<title>" + c.title + "</title>"), std::string::npos) << c.what << ": " << a.body;
    EXPECT_NE(a.body.find("<b>localhost</b>" + c.reason), std::string::npos) << c.what << ": " << a.body;
  }
}

// What a CONNECT that is not decrypted looks like to the browser: the site's own certificate.
bool SeesTheSite(std::uint16_t proxyPort, const TlsTestSite& site, const std::string& from = "127.0.0.1") {
  Browser browser(proxyPort, "localhost", site.port(), from);
  return browser.Tunnel() && browser.Handshake(SiteAuthority().trustFile) && browser.Get("/").body == "the site";
}

TEST_F(Decrypting, TunnelledAsBeforeForOtherComputersExcludedHostsNoServiceLinkAndTheModeOff) {
  TlsTestSite site(SiteServer("localhost"), "127.0.0.1");
  AllowPort(site.port());
  site.Page("/", "text/plain", "the site");
  // Decrypted: the browser is shown the local authority's leaf.
  {
    Browser browser(proxy_->port(), "localhost", site.port());
    EXPECT_TRUE(browser.Handshake(authority_)) << browser.Error();
    EXPECT_EQ(browser.Get("/").body, "the site");
  }
  // Another computer (a loopback address stands for one), which the access rules let in: never
  // decrypted. Through the proxy it reaches no site of this machine at all, and the tests' sites
  // are all here; the choice itself is asked for a site elsewhere.
  ctx().ProgramOptions.vsAllowHosts = {"127.0.0.2"};
  {
    Browser peer(proxy_->port(), "localhost", site.port(), "127.0.0.2");
    EXPECT_EQ(peer.established().rfind("HTTP/1.1 403 ", 0), 0u) << peer.established();
  }
  ThreadArgs lanPeer;
  lanPeer.ctx = &ctx();
  ASSERT_TRUE(plat::ResolveIPv4("127.0.0.2", &lanPeer.ipBrowser));
  EXPECT_FALSE(DecryptionFor(&lanPeer, "site.example"));
  EXPECT_TRUE(log_.Contains("https: a CONNECT from another computer is tunnelled"));
  // No TLS link to the service.
  ctx().bServiceTlsUp = false;
  EXPECT_TRUE(SeesTheSite(proxy_->port(), site));
  EXPECT_TRUE(log_.Contains("https: no TLS link to the service: tunnelled"));
  ctx().bServiceTlsUp = true;
  // An excluded host, as a suffix entry.
  {
    qvLock lock(ctx().mtxProgramOptions);
    ctx().ProgramOptions.vsHttpsExclusions = {"LOCALHOST."};
  }
  EXPECT_TRUE(SeesTheSite(proxy_->port(), site));
  EXPECT_TRUE(log_.Contains("https: localhost is excluded: tunnelled"));
  {
    qvLock lock(ctx().mtxProgramOptions);
    ctx().ProgramOptions.vsHttpsExclusions.clear();
  }
  // The mode off: the authority and its key are gone, and nothing is decrypted.
  DisableHttpsSaving(ctx());
  WaitForAuthorityStore(5000);
  EXPECT_FALSE(fs::exists(dir_.path() / tls::kAuthorityKeyFile));
  EXPECT_FALSE(fs::exists(dir_.path() / tls::kAuthorityCertFile));
  EXPECT_TRUE(SeesTheSite(proxy_->port(), site));
}

TEST_F(Decrypting, BrowserThatRefusesOurCertificateAndSiteThatAsksForOneAreTunnelledFromThenOn) {
  TlsTestSite site(SiteServer("localhost"), "127.0.0.1");
  AllowPort(site.port());
  site.Page("/", "text/plain", "the site");
  // A pinning client trusts only the site's own authority: it refuses ours with an alert.
  {
    Browser pinned(proxy_->port(), "localhost", site.port());
    ASSERT_TRUE(pinned.Tunnel());
    EXPECT_FALSE(pinned.Handshake(SiteAuthority().trustFile));
  }
  ASSERT_TRUE(log_.WaitUntil(
      [](const std::vector<std::string>& m) {
        for (const std::string& line : m)
          if (line.rfind("https: the browser refused our certificate for localhost (", 0) == 0) return true;
        return false;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(SeesTheSite(proxy_->port(), site));
  EXPECT_TRUE(SeesTheSite(proxy_->port(), site));
  EXPECT_TRUE(log_.Contains("https: localhost is tunnelled for this run"));

  // A site that asks for a client certificate (which the proxy has not got): its first request
  // fails, and the browser then talks to it itself.
  ForgetHttpsSaving();
  proxy_.reset();
  SetUp();
  ExpectTheCertificatePageThenATunnel("localhost", "127.0.0.1");
}

TEST_F(Decrypting, WebSocketIsRelayedBothWaysAndEventsArriveWithinASecond) {
  TlsTestSite site(SiteServer("localhost"), "127.0.0.1");
  AllowPort(site.port());
  site.On("/ws", [](const std::string& request, plat::Link& l) {
    if (!HasField(request, "Upgrade", "websocket") || !HasField(request, "Connection", "Upgrade")) return false;
    const std::string a = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    if (!l.SendAll(a.data(), a.size(), plat::Deadline::In(5000))) return false;
    char buf[4096];
    for (int n; (n = l.Recv(buf, sizeof buf, plat::Deadline::In(5000))) > 0;)
      if (!l.SendAll(buf, static_cast<std::size_t>(n), plat::Deadline::In(5000))) break;
    return false;
  });
  // Ten events, chunked, as a server that streams sends them.
  EventSource events(10, true);
  site.On("/events", events.Handler());

  {
    Browser browser(proxy_->port(), "localhost", site.port());
    ASSERT_TRUE(browser.Handshake(authority_)) << browser.Error();
    ASSERT_TRUE(browser.Send("GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const Answer switched = ReadAnswer(browser.link(), true);
    ASSERT_EQ(switched.header.rfind("HTTP/1.1 101 ", 0), 0u) << switched.header;
    for (const std::string& message : {std::string("\x81\x05hello"), std::string(20000, 'w')}) {
      ASSERT_TRUE(browser.Send(message));
      std::string echoed;
      char buf[4096];
      while (echoed.size() < message.size()) {
        const int n = browser.link().Recv(buf, sizeof buf, plat::Deadline::In(5000));
        if (n <= 0) break;
        echoed.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(echoed, message);
    }
  }

  Browser browser(proxy_->port(), "localhost", site.port());
  ASSERT_TRUE(browser.Handshake(authority_)) << browser.Error();
  ASSERT_TRUE(browser.Send("GET /events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n"));
  events.ExpectEachWithinASecond(browser.link());
}

TEST_F(Decrypting, FaultsEndOnlyTheirOwnConnection) {
  TlsTestSite site(SiteServer("localhost"), "127.0.0.1");
  AllowPort(site.port());
  site.Page("/", "text/plain", "the site");
  site.On("/stall", [](const std::string&, plat::Link&) {
    plat::SleepMs(3500);
    return false;
  });
  const std::size_t descriptors = OpenDescriptors();
  {
    // A browser that leaves during the handshake.
    {
      Browser leaving(proxy_->port(), "localhost", site.port());
      ASSERT_TRUE(leaving.Tunnel());
    }
    // A site that stalls: the time-out page, and the connection goes on.
    Browser stalled(proxy_->port(), "localhost", site.port());
    ASSERT_TRUE(stalled.Handshake(authority_)) << stalled.Error();
    ASSERT_TRUE(stalled.Send("GET /stall HTTP/1.1\r\nHost: localhost\r\n\r\n"));

    // Garbage instead of a handshake.
    qvtest::SocketHandle raw(qvtest::ConnectFrom("127.0.0.1", proxy_->port()));
    const std::string junk = "CONNECT localhost:" + std::to_string(site.port()) + " HTTP/1.1\r\n\r\n";
    plat::SocketLink rawLink(raw.get());
    ASSERT_TRUE(rawLink.SendAll(junk.data(), junk.size(), plat::Deadline::In(2000)));
    plat::SleepMs(200);
    ASSERT_TRUE(rawLink.SendAll("\x16\x03\x01\x00\x05garbage!\r\n\r\n", 18, plat::Deadline::In(2000)));
    // A request for another site on a decrypted connection, and a host that is not a name.
    Browser other(proxy_->port(), "localhost", site.port());
    ASSERT_TRUE(other.Handshake(authority_)) << other.Error();
    EXPECT_EQ(other.Get("http://127.0.0.2/").header.rfind("HTTP/1.1 400 ", 0), 0u);
    Browser notName(proxy_->port(), "bad..name", site.port());
    EXPECT_EQ(notName.established().rfind("HTTP/1.1 502 ", 0), 0u) << notName.established();

    // Meanwhile another browser is served at once.
    const auto start = Clock::now();
    Browser fine(proxy_->port(), "localhost", site.port());
    ASSERT_TRUE(fine.Handshake(authority_)) << fine.Error();
    EXPECT_EQ(fine.Get("/").body, "the site");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    const Answer late = ReadAnswer(stalled.link());
    EXPECT_EQ(late.header.rfind("HTTP/1.1 504 ", 0), 0u) << late.header;
    EXPECT_EQ(stalled.Get("/").body, "the site");
  }
  EXPECT_TRUE(proxy_->WaitIdle());
  EXPECT_TRUE(log_.WaitUntil(
      [](const std::vector<std::string>& m) {
        std::size_t failed = 0;
        for (const std::string& line : m)
          if (line.rfind("https: the browser's handshake for localhost failed: ", 0) == 0) ++failed;
        return failed >= 2;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(log_.Contains("request refused. not for the site of the decrypted connection"));
  EXPECT_EQ(ctx().iAmountTunnel.load(), 0);
  // The stalled site's own connection ends when its handler does.
  for (int i = 0; i < 100 && OpenDescriptors() != descriptors; ++i) plat::SleepMs(50);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// The same proxy with the real service over its TLS link, which reaches the sites over TLS too.
class DecryptingThroughTheService : public Decrypting {
 protected:
  static constexpr std::int32_t kLogin = 7070;
  std::pair<std::string, std::string> files_{SiteAuthority().LeafFiles("127.0.0.1", "service")};
  std::unique_ptr<qvtest::ServiceProcess> service_;
  std::thread watchdog_;

  void SetUp() override {
    Decrypting::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = std::make_unique<qvtest::ServiceProcess>(
        std::vector<std::string>{}, qvtest::ServiceTls{files_.first, files_.second, SiteAuthority().trustFile});
    ASSERT_EQ(service_->AddAccount(kLogin, "decrypted", "100"), 0);
    ctx().bOnLine = false;
    ctx().bServiceTlsUp = false;
    ctx().serviceHostName = "127.0.0.1";
    ctx().servicePort = service_->port();
    ctx().serviceTlsPort = service_->tlsPort();
    {
      qvLock lock(ctx().mtxProgramOptions);
      char digest[33];
      md5str(digest, "decrypted");
      ctx().ProgramOptions.iLogin = kLogin;
      ctx().ProgramOptions.sPassword = digest;
      ctx().ProgramOptions.sServiceCertFile = SiteAuthority().trustFile;
    }
    ctx().bWatchDogEnabled = true;
    watchdog_ = std::thread([this] { watchDogRoutine(ctx()); });
    for (int i = 0; i < 500 && !ServiceTlsUp(ctx()); ++i) plat::SleepMs(10);
    ASSERT_TRUE(ServiceTlsUp(ctx()));
  }
  void TearDown() override {
    if (watchdog_.joinable()) {
      ctx().bWatchDogEnabled = false;
      WakeWatchDog(ctx());
      watchdog_.join();
    }
    Decrypting::TearDown();
    service_.reset();
  }
};

std::string Html(std::size_t size) {
  std::string s = "<!DOCTYPE html><html><body>";
  for (int i = 0; s.size() < size; ++i) s += "<p>Paragraph " + std::to_string(i) + " of a page the browser sent over TLS.</p>\n";
  s.resize(size);
  return s;
}

TEST_F(DecryptingThroughTheService, PagesArriveExactAndCompressedOnOneConnectionAndBadCertificatesAreRefused) {
  TlsTestSite site(SiteServer("127.0.0.3"), "127.0.0.3");
  AllowPort(site.port());
  const std::string page = Html(150000), small = Html(3000);
  site.Page("/page", "text/html", page);
  site.Page("/small", "text/html", small, "Connection: close\r\n");

  Browser browser(proxy_->port(), "127.0.0.3", site.port());
  ASSERT_TRUE(browser.Handshake(authority_)) << browser.Error();
  const Program_Options before = GetProgramOptions(ctx());
  for (const std::string* expected : {&page, &small, &page}) {
    const Answer a = browser.Get(expected == &page ? "/page" : "/small");
    ASSERT_TRUE(a.framed) << a.header;
    EXPECT_TRUE(a.body == *expected) << a.header << a.body.substr(0, 200);
  }
  const Program_Options after = GetProgramOptions(ctx());
  const double plain = after.dTotalTraffic - before.dTotalTraffic;
  EXPECT_GE(plain, 2.0 * page.size() + small.size());
  EXPECT_LT((after.dCompressTraffic - before.dCompressTraffic) * 5, plain) << "not compressed";
  EXPECT_EQ(site.Requests().size(), 3u);
  EXPECT_TRUE(log_.Contains("send to service qvheader and body OK"));
  EXPECT_FALSE(log_.Contains("void processRequestDirect(ThreadArgs* thArgs)"));

  // The service refuses them with its page.
  const qvtest::TestAuthority stranger;
  ExpectEachRefused("127.0.0.3", "127.0.0.3",
                    {{"expired", SiteServer("127.0.0.3", 40), "certificate has expired"},
                     {"self-signed", stranger.ServerFor(stranger.ca, true), "self-signed certificate"},
                     {"wrong name", SiteServer("127.0.0.4"), "IP address mismatch"}});
  EXPECT_FALSE(log_.Contains("void processRequestDirect(ThreadArgs* thArgs)"));
}

// A site that asks the service for a client certificate: the service says so, and the browser then
// talks to the site itself, where it may present one.
TEST_F(DecryptingThroughTheService, SiteThatAsksForAClientCertificateIsTunnelledFromThenOn) {
  ExpectTheCertificatePageThenATunnel("127.0.0.3", "127.0.0.3");
  EXPECT_TRUE(log_.Contains("send to service qvheader and body OK"));
  EXPECT_FALSE(log_.Contains("void processRequestDirect(ThreadArgs* thArgs)"));
}

TEST_F(DecryptingThroughTheService, EventsArriveWithinASecondAndALinkThatDiesEndsOnlyItsConnection) {
  TlsTestSite site(SiteServer("127.0.0.3"), "127.0.0.3");
  AllowPort(site.port());
  // Six events, lasting until the site closes.
  EventSource events(6, false);
  site.On("/events", events.Handler());
  // Half a page, then nothing until the service has gone.
  site.On("/half", [](const std::string&, plat::Link& l) {
    const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" +
                          std::string(50000, 'h');
    l.SendAll(h.data(), h.size(), plat::Deadline::In(5000));
    plat::SleepMs(2500);
    return false;
  });
  site.Page("/", "text/plain", "the site");
  {
    Browser browser(proxy_->port(), "127.0.0.3", site.port());
    ASSERT_TRUE(browser.Handshake(authority_)) << browser.Error();
    ASSERT_TRUE(browser.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.3\r\nAccept: text/event-stream\r\n\r\n"));
    events.ExpectEachWithinASecond(browser.link());
    // An answer that ends with the connection ends the browser's.
    EXPECT_TRUE(browser.Ended());
  }

  Browser cut(proxy_->port(), "127.0.0.3", site.port());
  ASSERT_TRUE(cut.Handshake(authority_)) << cut.Error();
  ASSERT_TRUE(cut.Send("GET /half HTTP/1.1\r\nHost: 127.0.0.3\r\n\r\n"));
  std::string got;
  char buf[16384];
  while (got.size() < 50000) {
    const int n = cut.link().Recv(buf, sizeof buf, plat::Deadline::In(5000));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_GT(got.size(), 50000u);
  service_.reset();  // the service and its TLS link die mid-answer
  EXPECT_TRUE(cut.Ended(5000));
  EXPECT_TRUE(log_.WaitFor("https: decrypted connection closed", std::chrono::seconds(5)));
}

}  // namespace
