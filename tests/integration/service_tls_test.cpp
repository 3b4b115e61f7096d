// The reference service's TLS: links from clients on its TLS listener (the same protocol, with the
// full-length authentication code), sites reached over TLS and verified, and the openings of TLS
// links that go wrong. A throwaway authority of the test's own signs the service's certificate and
// the sites'; the service trusts it for sites through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "foundation/cp1251.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "protocol/packets.h"
#include "service/accounts.h"
#include "tests/support/client_process.h"
#include "tests/support/codings.h"
#include "tests/support/loopback_server.h"
#include "tests/support/service_cluster.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"
#include "tests/support/tls_pair.h"
#include "tests/support/tls_test_site.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvtest::LinkCode;
using qvtest::ServiceAnswer;

constexpr std::int32_t kLogin = 4711;
constexpr const char* kPassword = "correct horse";

std::string Html(std::size_t size) {
  std::string s = "<html><body>";
  for (int i = 0; s.size() < size; ++i) s += "<p>Paragraph " + std::to_string(i) + " of a long page.</p>\n";
  s.resize(size);
  return s;
}

std::string BodyOf(const std::string& answer) {
  const std::size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

std::string Get(const std::string& host) { return "GET /p.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

// The service with a TLS listener whose certificate (for 127.0.0.1) and whose sites' certificates
// come from one authority, made 60 days ago so that a leaf of its own can have expired.
struct TlsRig {
  explicit TlsRig(std::vector<std::string> extraArgs = {})
      : files(authority.LeafFiles("127.0.0.1", "service")),
        service(std::move(extraArgs), qvtest::ServiceTls{files.first, files.second, authority.trustFile}),
        trust(authority.Client()) {
    EXPECT_EQ(service.AddAccount(kLogin, kPassword, "50"), 0);
  }

  ServiceAnswer Request(const qvtest::StaticSite& site, const std::string& request, std::uint16_t announce = 0,
                        LinkCode code = LinkCode::kFull, std::uint32_t source = 0, std::int64_t shift = 0,
                        LinkCode replyCode = LinkCode::kFull, std::int32_t login = kLogin) {
    return qvtest::TlsServiceRequest(*trust, service.tlsPort(), login, kPassword, site.ipNet(), site.port(), request,
                                     announce, shift, code, source, replyCode);
  }

  // What the account holds, in units of 2^-20 hundredths (the balance less what its carry owes).
  std::int64_t Held(std::int32_t login = kLogin) const {
    std::string error;
    const auto store = qvs::OpenAccountStore(service.accountsFile(), &error);
    bool failed = false;
    const auto a = store ? store->Find(login, &failed) : std::nullopt;
    EXPECT_TRUE(a) << error;
    return a ? (a->iBalance << qvs::kCarryBits) - a->iCarry : 0;
  }

  qvtest::TestAuthority authority{60};
  std::pair<std::string, std::string> files;
  qvtest::ServiceProcess service;
  std::shared_ptr<tls::Context> trust;
};

// What the service charges for an answer at its default price of 100 hundredths per MB: every
// packet's header and body.
std::int64_t PriceOf(const ServiceAnswer& a) {
  std::int64_t bytes = 0;
  for (const auto& p : a.packets) bytes += QV_SERVICE_HEADER_SIZE + static_cast<std::int64_t>(p.body.size());
  return bytes * 100;
}

// A request over the TLS link is answered as over the plain one, from a plain site and from a TLS
// site alike: the page exact (a gzip one decoded), bzip2 packets far smaller than it, the site's own
// byte count last, and the account charged what the packets cost.
TEST(ServiceTls, AnswersOverTheTlsLinkAreCompressedAndCharged) {
  TlsRig rig;
  qvtest::StaticSite plainSite("127.0.0.2");
  qvtest::StaticSite tlsSite("127.0.0.3", rig.authority.ServerFor(rig.authority.Leaf("site.example")));
  const std::string page = Html(300000);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  const std::string answer = head + "Content-Length: 300000\r\n\r\n" + page;
  const std::string gzipped = qvtest::Gzip(page);
  const std::string gzipAnswer = head + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 qvtest::ChunkedBody(gzipped, 8000);
  const struct {
    const char* what;
    qvtest::StaticSite* site;
    std::uint16_t overTls;
    const std::string& sent;
  } cases[] = {{"a plain site", &plainSite, 0, answer},
               {"a TLS site", &tlsSite, QV_HEADER_SITE_OVER_TLS, answer},
               {"a TLS site, gzip and chunked", &tlsSite, QV_HEADER_SITE_OVER_TLS, gzipAnswer}};
  std::size_t asked = 0;
  for (const auto& c : cases) {
    const std::string path = "/p" + std::to_string(asked++) + ".html";
    c.site->Answer(path, c.sent);
    const std::string host = "site.example:" + std::to_string(c.site->port());
    const std::int64_t before = rig.Held();
    const ServiceAnswer a = rig.Request(*c.site, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                                     "\r\nAccept-Encoding: gzip\r\n\r\n",
                                        c.overTls | QV_HEADER_TAKES_SITE_SIZE);
    EXPECT_TRUE(a.delivered == answer) << c.what << ": " << a.delivered.substr(0, 400);
    EXPECT_FALSE(a.bz2Failed) << c.what;
    ASSERT_GE(a.packets.size(), 3u) << c.what;
    std::size_t linkBytes = 0;
    for (std::size_t i = 0; i + 1 < a.packets.size(); ++i) linkBytes += a.packets[i].body.size();
    EXPECT_EQ(a.packets[0].h.type, QV_PACKET_BZ2) << c.what;
    EXPECT_LT(linkBytes * 5, answer.size()) << c.what << ": not compressed";
    EXPECT_LT(linkBytes, gzipped.size()) << c.what << ": no smaller than gzip";
    EXPECT_EQ(a.packets.back().h.type, QV_PACKET_SITESIZE) << c.what;
    EXPECT_EQ(a.packets.back().h.realSize, c.sent.size()) << c.what;
    EXPECT_EQ(before - rig.Held(), PriceOf(a)) << c.what << ": charged otherwise than the packets cost";
    const auto requests = c.site->Requests();
    ASSERT_FALSE(requests.empty()) << c.what;
    EXPECT_NE(requests.back().find("\r\nHost: " + host + "\r\n"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(tlsSite.HandshakeErrors().empty());
  // The server name is the Host's, without its port.
  EXPECT_EQ(tlsSite.ServerNames(), (std::vector<std::string>{"site.example", "site.example"}));
  // A site over TLS is never fetched for the plain link, whose answer would cross it in clear.
  const ServiceAnswer plainLink = qvtest::ServiceRequest(rig.service.port(), kLogin, kPassword, tlsSite.ipNet(),
                                                         tlsSite.port(), Get("site.example"), 2, 0, 0,
                                                         QV_HEADER_SITE_OVER_TLS);
  EXPECT_EQ(plainLink.delivered.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << plainLink.delivered.substr(0, 400);
  EXPECT_NE(plainLink.delivered.find("<b>site.example (127.0.0.3:" + std::to_string(tlsSite.port()) + ")</b>" +
                                     ": защищённые сайты открываются только по защищённому соединению с сервисом."_w1251.str()),
            std::string::npos);
  EXPECT_EQ(tlsSite.Requests().size(), 2u) << "the site was reached for the plain link";
  EXPECT_EQ(tlsSite.ServerNames().size(), 2u) << "the site was reached for the plain link";
}

// A site over TLS is verified for the request's Host against the service's roots: a good
// certificate gives the site's page; one that fails gives the service's 502 page naming the site
// and the reason and nothing of the site, which reads no request, and the page costs nothing. A
// site that speaks no TLS gets the same page as an unreachable one, with the reason: it failed no
// check.
TEST(ServiceTls, SitesOverTlsAreVerifiedForTheirHost) {
  TlsRig rig;
  qvtest::TestAuthority stranger;
  const struct {
    const char* what;
    std::shared_ptr<tls::Context> presents;
    const char* reason;  // nullptr: the site's own page
  } cases[] = {
      {"good", rig.authority.ServerFor(rig.authority.Leaf("site.example")), nullptr},
      {"expired", rig.authority.ServerFor(rig.authority.Leaf("site.example", 40)), "certificate has expired"},
      {"self-signed", rig.authority.ServerFor(stranger.ca), "self-signed certificate"},
      {"for another name", rig.authority.ServerFor(rig.authority.Leaf("other.example")), "hostname mismatch"},
      {"of an unknown authority", stranger.ServerFor(stranger.Leaf("site.example")),
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    qvtest::StaticSite site("127.0.0.4", c.presents);
    site.Page("/p.html", "text/html", "the site's own page");
    const std::string at = "127.0.0.4:" + std::to_string(site.port());
    const std::int64_t before = rig.Held();
    const ServiceAnswer a = rig.Request(site, Get("site.example"), QV_HEADER_SITE_OVER_TLS | QV_HEADER_TAKES_SITE_SIZE);
    for (const auto& p : a.packets) EXPECT_NE(p.h.type, QV_PACKET_SITE_ASKS_CERTIFICATE) << c.what;
    if (!c.reason) {
      EXPECT_EQ(BodyOf(a.delivered), "the site's own page") << c.what << ": " << a.delivered;
      EXPECT_EQ(site.Requests().size(), 1u) << c.what;
      EXPECT_EQ(before - rig.Held(), PriceOf(a)) << c.what;
      EXPECT_TRUE(site.HandshakeErrors().empty()) << c.what;
      continue;
    }
    EXPECT_EQ(a.delivered.rfind("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=windows-1251\r\n", 0), 0u)
        << c.what << ": " << a.delivered;
    EXPECT_NE(a.delivered.find("<title>" + "Сайт не прошёл проверку"_w1251.str() + "</title>"), std::string::npos)
        << c.what;
    EXPECT_NE(a.delivered.find("Сервис сжатия не смог установить защищённое соединение с сайтом "_w1251.str() +
                               "<b>site.example (" + at + ")</b>: " + c.reason + "."),
              std::string::npos)
        << c.what << ": " << a.delivered;
    EXPECT_NE(a.delivered.find("\r\nContent-Length: " + std::to_string(BodyOf(a.delivered).size()) + "\r\n"),
              std::string::npos) << c.what;
    EXPECT_EQ(a.delivered.find("the site's own page"), std::string::npos) << c.what;
    EXPECT_TRUE(site.Requests().empty()) << c.what << ": the site was sent the request";
    for (const auto& p : a.packets) EXPECT_NE(p.h.type, QV_PACKET_SITESIZE) << c.what;
    EXPECT_EQ(rig.Held(), before) << c.what << ": the service's own page was charged";
    EXPECT_NE(rig.service.Log().find(at + " refused for \"GET /p.html HTTP/1.1\": the site's TLS failed: " + c.reason),
              std::string::npos) << c.what;
  }

  // A site that answers in plain HTTP on its TLS port judged no certificate.
  qvtest::LoopbackServer plain("127.0.0.4", 4, [](plat::Socket s) {
    const std::string a = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    plat::SocketLink(s).SendAll(a.data(), a.size(), plat::Deadline::In(2000));
    plat::Close(s);
  });
  const ServiceAnswer a = qvtest::TlsServiceRequest(*rig.trust, rig.service.tlsPort(), kLogin, kPassword, plain.ipNet(),
                                                    plain.port(), Get("site.example"), QV_HEADER_SITE_OVER_TLS);
  EXPECT_EQ(a.delivered.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << a.delivered;
  EXPECT_NE(a.delivered.find("<title>" + "Сайт недоступен"_w1251.str() + "</title>"), std::string::npos) << a.delivered;
  EXPECT_NE(a.delivered.find("</b>: wrong version number."), std::string::npos) << a.delivered;

  // A site that asks for a client certificate, which the service has not got: the client is told
  // first, whatever follows. No other site gets that packet.
  qvtest::StaticSite asking("127.0.0.4", qvtest::AskingForClientCertificate(
                                             rig.authority.ServerFor(rig.authority.Leaf("site.example"))));
  asking.Page("/p.html", "text/html", "the site's own page");
  const ServiceAnswer asked = rig.Request(asking, Get("site.example"), QV_HEADER_SITE_OVER_TLS);
  ASSERT_FALSE(asked.packets.empty()) << asked.delivered;
  EXPECT_EQ(asked.packets.front().h.type, QV_PACKET_SITE_ASKS_CERTIFICATE);
  EXPECT_EQ(asked.packets.front().h.size, 0u);
  EXPECT_EQ(asked.delivered.find("the site's own page"), std::string::npos);
  EXPECT_NE(rig.service.Log().find(":" + std::to_string(asking.port()) +
                                   " \"GET /p.html HTTP/1.1\": the site asks for a client certificate"),
            std::string::npos);
  for (const auto& p : a.packets) EXPECT_NE(p.h.type, QV_PACKET_SITE_ASKS_CERTIFICATE);
}

// Each link takes its own form of the code: a TLS link only the full-length one (after the header
// and after a time-shift reply), the plain link only the 16-bit one. Failures on the TLS link count
// for the login delays as any other.
TEST(ServiceTls, EachLinkTakesItsOwnFormOfTheCode) {
  TlsRig rig;
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/p.html", "text/html", Html(2000));
  enum Outcome { kServed, kShiftedAndServed, kAuthFailed, kShiftedAndAuthFailed, kClosedUnanswered };
  const struct {
    const char* what;
    bool tls;
    LinkCode code, replyCode;
    std::int64_t shift;
    Outcome outcome;
  } cases[] = {
      {"TLS, the full code", true, LinkCode::kFull, LinkCode::kFull, 0, kServed},
      {"TLS, the full code in the time-shift reply too", true, LinkCode::kFull, LinkCode::kFull, 100000,
       kShiftedAndServed},
      {"TLS, no full code", true, LinkCode::kNone, LinkCode::kFull, 0, kAuthFailed},
      {"TLS, a wrong full code", true, LinkCode::kWrong, LinkCode::kFull, 0, kAuthFailed},
      {"TLS, a time-shift reply without its code", true, LinkCode::kFull, LinkCode::kNone, 100000,
       kShiftedAndAuthFailed},
      {"TLS, a time-shift reply with a wrong code", true, LinkCode::kFull, LinkCode::kWrong, 100000,
       kShiftedAndAuthFailed},
      {"plain, the 16-bit code", false, LinkCode::kNone, LinkCode::kNone, 0, kServed},
      {"plain, announcing a full code", false, LinkCode::kFull, LinkCode::kNone, 0, kClosedUnanswered},
  };
  int source = 20;
  for (const auto& c : cases) {
    const std::string from = "127.0.0." + std::to_string(++source);
    ServiceAnswer a;
    if (c.tls) {
      a = rig.Request(site, Get("a.example"), 0, c.code, qvtest::Ip(from), c.shift, c.replyCode);
    } else if (c.code == LinkCode::kNone) {
      a = qvtest::ServiceRequest(rig.service.port(), kLogin, kPassword, site.ipNet(), site.port(), Get("a.example"), 2, 0,
                                 qvtest::Ip(from));
    } else {
      // The TLS form on the plain link: the header announcing the code, the code, the body.
      std::string bytes = qvtest::RequestBytes(kLogin, kPassword, site.ipNet(), site.port(), Get("a.example"), 2, 0,
                                               QV_HEADER_FULL_CODE);
      const qvheader h = ParseQvHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
      bytes.insert(QV_HEADER_SIZE, qvtest::FullCode(kLogin, kPassword, h.time));
      const plat::Socket s = qvtest::ConnectToService(rig.service.port(), qvtest::Ip(from));
      ASSERT_TRUE(qvtest::SendAll(s, bytes));
      plat::SetRecvLimit(s, plat::Deadline::EachWait(10000));
      EXPECT_EQ(qvtest::RecvUntilClosed(s), "") << c.what;
      plat::Close(s);
      EXPECT_NE(rig.service.Log().find(from + ": login 4711: header refused (a full-length authentication code is for "
                                              "TLS links)"),
                std::string::npos) << c.what;
      continue;
    }
    const bool shifted = c.outcome == kShiftedAndServed || c.outcome == kShiftedAndAuthFailed;
    ASSERT_FALSE(a.packets.empty()) << c.what;
    EXPECT_EQ(a.packets.front().h.type == QV_PACKET_TIMESHIFT, shifted) << c.what;
    if (c.outcome == kServed || c.outcome == kShiftedAndServed) {
      EXPECT_EQ(BodyOf(a.delivered), Html(2000)) << c.what;
    } else {
      EXPECT_EQ(a.packets.back().h.type, QV_PACKET_AUTHFAILED) << c.what;
      EXPECT_EQ(a.delivered.find(Html(2000)), std::string::npos) << c.what;
    }
  }
  EXPECT_NE(rig.service.Log().find("login 4711 from 127.0.0.23 refused: no full-length authentication code on the TLS link"),
            std::string::npos);
  EXPECT_NE(rig.service.Log().find("login 4711 from 127.0.0.24 refused: wrong authentication code"), std::string::npos);
  EXPECT_NE(rig.service.Log().find("login 4711 from 127.0.0.25 refused: wrong time-shift reply"), std::string::npos);
  // Three failures of the TLS forms from one address: the right code is then made to wait.
  const std::uint32_t from = qvtest::Ip("127.0.0.40");
  for (const LinkCode code : {LinkCode::kNone, LinkCode::kWrong, LinkCode::kNone})
    EXPECT_EQ(rig.Request(site, Get("a.example"), 0, code, from).packets.back().h.type, QV_PACKET_AUTHFAILED);
  const ServiceAnswer slowed = rig.Request(site, Get("a.example"), 0, LinkCode::kFull, from);
  EXPECT_EQ(slowed.delivered.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << slowed.delivered;
}

// The bytes a TLS client opens its handshake with.
std::string ClientHello() {
  qvtest::LoopbackPair pair;
  std::string error;
  const auto ctx = tls::Context::Client("", {}, &error);
  const auto stream = ctx ? tls::Stream::Client(*ctx, pair.client, "127.0.0.1", &error) : nullptr;
  if (!stream || stream->HandshakeStep() != tls::Step::kWantRead) return "";
  plat::SetRecvLimit(pair.server, plat::Deadline::EachWait(2000));
  char buf[4096];
  const int n = plat::Recv(pair.server, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// An opening on the TLS listener that goes wrong ends its own connection only, with a log line
// naming its address: in time when it stalls, at once when it breaks. A TLS watchdog held meanwhile
// stays held, and a request is served afterwards.
TEST(ServiceTls, OpeningsThatGoWrongEndOnlyTheirOwnConnection) {
  TlsRig rig({"--client-timeout", "1"});
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/p.html", "text/html", Html(1000));
  plat::Socket held = plat::kInvalidSocket;
  const auto watchdog = qvtest::TlsLinkToService(*rig.trust, rig.service.tlsPort(), &held, qvtest::Ip("127.0.0.30"));
  ASSERT_TRUE(watchdog);
  ASSERT_TRUE(watchdog->SendAll(std::string(28, '\0').data(), 28, plat::Deadline::In(1000)));
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  std::mt19937 rng(5);
  std::string noise(3000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  enum After { kStays, kCloses, kHandshakesThenSends };
  const struct {
    const char* what;
    std::string bytes;
    After after;
    bool stalls;  // closed at the opening's deadline rather than at once
    const char* line;
  } cases[] = {
      {"nothing at all", "", kStays, true, "no TLS handshake within 1000 ms; closed"},
      {"half a ClientHello", hello.substr(0, hello.size() / 2), kStays, true, "no TLS handshake within 1000 ms; closed"},
      {"noise instead of a ClientHello", noise, kStays, false, "TLS handshake failed: wrong version number; closed"},
      {"plain HTTP instead of TLS", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kStays, false,
       "TLS handshake failed: http request; closed"},
      {"half a ClientHello, then gone", hello.substr(0, hello.size() / 2), kCloses, false,
       "TLS handshake failed: connection closed during the handshake; closed"},
      {"a handshake, then half a header", std::string(10, '\x01'), kHandshakesThenSends, true,
       "no whole header within 1000 ms; closed"},
      {"a handshake, then bytes that are no TLS record", noise, kHandshakesThenSends, false,
       "TLS failed: wrong version number; closed"},
  };
  int source = 30;
  for (const auto& c : cases) {
    const std::string from = "127.0.0." + std::to_string(++source);
    const auto start = Clock::now();
    plat::Socket s = plat::kInvalidSocket;
    std::unique_ptr<tls::Stream> link;
    if (c.after == kHandshakesThenSends) {
      link = qvtest::TlsLinkToService(*rig.trust, rig.service.tlsPort(), &s, qvtest::Ip(from));
      ASSERT_TRUE(link) << c.what;
      if (c.bytes == noise)
        qvtest::SendAll(s, c.bytes);  // beside the session
      else
        link->SendAll(c.bytes.data(), c.bytes.size(), plat::Deadline::In(1000));
    } else {
      s = qvtest::ConnectToService(rig.service.tlsPort(), qvtest::Ip(from));
      ASSERT_NE(s, plat::kInvalidSocket) << c.what;
      qvtest::SendAll(s, c.bytes);
      if (c.after == kCloses) plat::ShutdownSend(s);
    }
    plat::SetRecvLimit(s, plat::Deadline::EachWait(5000));
    qvtest::RecvUntilClosed(s);
    const auto took = Clock::now() - start;
    link.reset();
    plat::Close(s);
    if (c.stalls) {
      EXPECT_GE(took, 900ms) << c.what;
      EXPECT_LT(took, 2500ms) << c.what;
    } else {
      EXPECT_LT(took, 800ms) << c.what;
    }
    plat::SleepMs(50);
    const std::string log = rig.service.Log();
    EXPECT_NE(log.find("] " + from + ": " + c.line), std::string::npos) << c.what << ":\n" << log;
  }
  char byte;
  EXPECT_EQ(watchdog->Recv(&byte, 1, plat::Deadline::EachWait(300)), plat::kTimedOut) << "the watchdog was let go";
  EXPECT_EQ(BodyOf(rig.Request(site, Get("a.example")).delivered), Html(1000));
  plat::Close(held);
}

std::int64_t ResidentKb(const qvtest::ServiceProcess& service) {
  std::int64_t kb = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream cmdline(e.path() / "cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    if (text.str().find("127.0.0.1:" + std::to_string(service.tlsPort())) == std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) kb = std::stoll(line.substr(6));
  }
  return kb;
}

// TLS watchdogs cost no thread each: 1,000 of them (from four addresses, under the per-address
// cap) leave the service's thread count where it was, and each is still held. Handshakes at once
// from one address are capped: the one over the cap is closed at once while other addresses
// handshake on.
TEST(ServiceTls, WatchdogsAreHeldWithoutAThreadEachAndHandshakesAreCapped) {
  plat::RaiseOpenFileLimit();
  TlsRig rig;
  const int threads = rig.service.Threads();
  ASSERT_GT(threads, 0);
  const std::int64_t residentBefore = ResidentKb(rig.service);
  std::vector<plat::Socket> sockets;
  std::vector<std::unique_ptr<tls::Stream>> watchdogs;
  for (int i = 0; i < 1000; ++i) {
    plat::Socket s = plat::kInvalidSocket;
    auto link = qvtest::TlsLinkToService(*rig.trust, rig.service.tlsPort(), &s, qvtest::Ip("127.0.0." + std::to_string(11 + i % 4)));
    ASSERT_TRUE(link) << "watchdog " << i;
    ASSERT_TRUE(link->SendAll(std::string(28, '\0').data(), 28, plat::Deadline::In(1000)));
    sockets.push_back(s);
    watchdogs.push_back(std::move(link));
  }
  plat::SleepMs(300);
  EXPECT_LE(rig.service.Threads(), threads + 2);
  const std::int64_t residentAfter = ResidentKb(rig.service);
  std::printf("service memory: %lld kB before, %lld kB with 1000 TLS watchdogs (%.1f kB each)\n",
              static_cast<long long>(residentBefore), static_cast<long long>(residentAfter),
              static_cast<double>(residentAfter - residentBefore) / 1000.0);
  const std::string log = rig.service.Log();
  std::size_t heldLines = 0;
  for (std::size_t at = log.find("] watchdog from "); at != std::string::npos; at = log.find("] watchdog from ", at + 1))
    ++heldLines;
  EXPECT_EQ(heldLines, 1000u);
  for (std::size_t i = 0; i < watchdogs.size(); i += 100) {
    char byte;
    EXPECT_EQ(watchdogs[i]->Recv(&byte, 1, plat::Deadline::EachWait(1)), plat::kTimedOut) << "watchdog " << i;
  }

  std::vector<plat::Socket> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(qvtest::ConnectToService(rig.service.tlsPort(), qvtest::Ip("127.0.0.20")));
  plat::SleepMs(200);
  const plat::Socket over = qvtest::ConnectToService(rig.service.tlsPort(), qvtest::Ip("127.0.0.20"));
  plat::SetRecvLimit(over, plat::Deadline::EachWait(1000));
  char byte;
  EXPECT_EQ(plat::Recv(over, &byte, 1), 0) << "the 33rd handshake at once from one address was not closed";
  plat::Close(over);
  plat::Socket other = plat::kInvalidSocket;
  EXPECT_TRUE(qvtest::TlsLinkToService(*rig.trust, rig.service.tlsPort(), &other, qvtest::Ip("127.0.0.21")))
      << "another address's handshake";
  plat::Close(other);
  plat::SetRecvLimit(silent[0], plat::Deadline::EachWait(1));
  EXPECT_EQ(plat::Recv(silent[0], &byte, 1), plat::kTimedOut) << "the 32 are held";
  for (const plat::Socket s : silent) plat::Close(s);
  plat::SleepMs(200);
  plat::Socket again = plat::kInvalidSocket;
  EXPECT_TRUE(qvtest::TlsLinkToService(*rig.trust, rig.service.tlsPort(), &again, qvtest::Ip("127.0.0.20")))
      << "the address may handshake again";
  plat::Close(again);
  EXPECT_NE(rig.service.Log().find("127.0.0.20: limit of 32 TLS handshakes at once from one address reached; closed"),
            std::string::npos);
  watchdogs.clear();
  for (const plat::Socket s : sockets) plat::Close(s);
}

// The cluster of scripts/run-service-cluster.sh with TLS links: HAProxy in TCP mode passes them to
// the instances unchanged, its PROXY line first, so that a TLS watchdog is held under the real
// client's address and a request over TLS to a TLS site comes back as over the plain link.
TEST(ServiceCluster, TlsLinksPassThroughTheBalancer) {
  qvtest::TestAuthority authority;
  qvtest::StaticSite tlsSite("127.0.0.3", authority.ServerFor(authority.Leaf("site.example")));
  qvtest::StaticSite plainSite("127.0.0.2");
  const std::string page = Html(100000);
  tlsSite.Page("/p.html", "text/html", page);
  plainSite.Page("/p.html", "text/html", page);
  const std::vector<std::uint16_t> ports = qvtest::FreePorts(2);
  const std::uint16_t plainPort = ports[0], tlsPort = ports[1];
  qvtest::ServiceCluster cluster({"TLS_LISTEN=127.0.0.1:" + std::to_string(tlsPort), "INSTANCES=2",
                                  "SSL_CERT_FILE=" + authority.trustFile},
                                 plainPort);
  ASSERT_TRUE(cluster.WaitReady(tlsPort)) << "the cluster did not start";
  std::string error;
  const auto trust = tls::Context::Client((cluster.dir() / "service.crt").string(), {}, &error);
  ASSERT_TRUE(trust) << error;

  plat::Socket held = plat::kInvalidSocket;
  const auto watchdog = qvtest::TlsLinkToService(*trust, tlsPort, &held, qvtest::Ip("127.0.0.9"));
  ASSERT_TRUE(watchdog) << "no TLS link through the balancer";
  ASSERT_TRUE(watchdog->SendAll(std::string(28, '\0').data(), 28, plat::Deadline::In(1000)));
  const ServiceAnswer overTls = qvtest::TlsServiceRequest(*trust, tlsPort, 1001, "demo", tlsSite.ipNet(), tlsSite.port(),
                                                          Get("site.example"), QV_HEADER_SITE_OVER_TLS);
  EXPECT_EQ(BodyOf(overTls.delivered), page);
  ASSERT_FALSE(overTls.packets.empty());
  EXPECT_EQ(overTls.packets[0].h.type, QV_PACKET_BZ2);
  const ServiceAnswer plain =
      qvtest::ServiceRequest(plainPort, 1001, "demo", plainSite.ipNet(), plainSite.port(), Get("site.example"));
  EXPECT_EQ(BodyOf(plain.delivered), page);
  plat::SleepMs(200);
  std::string logs;
  for (const char* name : {"service-1.log", "service-2.log"}) logs += qvtest::ReadFile(cluster.dir() / name);
  EXPECT_NE(logs.find("watchdog from 127.0.0.9 held"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("TLS handshake failed"), std::string::npos) << "the balancer's health checks are no failures";
  char byte;
  EXPECT_EQ(watchdog->Recv(&byte, 1, plat::Deadline::EachWait(300)), plat::kTimedOut) << "the watchdog is held";
  plat::Close(held);
  EXPECT_EQ(cluster.Stop(), 0);
}

}  // namespace
