// The way out against a fake upstream proxy on loopback: how the proxy's answer is read (to the end
// of its header and never into the tunnel's bytes, however it is split, within the answer time-out
// and 10000 bytes) and judged (a 2xx status line opens the tunnel, nothing else does), and what
// ConnectOutside leaves on the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/qvcKernel.h"
#include "core/upstream.h"
#include "http/tunnel.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/static_site.h"

namespace {

using namespace std::chrono_literals;

// A proxy that reads the CONNECT and then sends `pieces`, each on its own after a short pause so
// that each reaches the client as a receive of its own.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<std::string> pieces)
      : pieces_(std::move(pieces)), server_("127.0.0.1", 4, [this](plat::Socket s) { Serve(s); }) {}
  ~ScriptedProxy() {
    server_.StopAccepting();
    server_.WaitUntilIdle();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  void Serve(plat::Socket s) {
    plat::SetRecvLimit(s, plat::Deadline::EachWait(5000));
    std::string connect;
    char c;
    while (connect.find("\r\n\r\n") == std::string::npos && plat::Recv(s, &c, 1) == 1) connect += c;
    for (const std::string& piece : pieces_) {
      qvtest::SendAll(s, piece);
      plat::SleepMs(30);
    }
    // Held until the client goes, so that a reader that wants more waits instead of seeing the end.
    while (plat::Recv(s, &c, 1) > 0) {
    }
    plat::Close(s);
  }

  std::vector<std::string> pieces_;
  qvtest::LoopbackServer server_;  // last: it serves with the members above
};

UpstreamProxyOptions ProxyAt(std::uint16_t port) {
  UpstreamProxyOptions proxy;
  proxy.sProxyName = "127.0.0.1";
  proxy.sProxyPort = std::to_string(port);
  proxy.sProxyLogin = "user";
  proxy.sProxyPassword = "pass";
  return proxy;
}

TEST(Upstream, TheProxysAnswerIsReadToTheEndOfItsHeaderAndJudgedByItsStatusLine) {
  // The answer time-out bounds the cases that never end; the others end well within it, also on a
  // loaded machine under Wine.
  ClientContext ctx;
  qvtest::ShortenTimeouts(ctx, 2000, 2000, 2000, 2000);
  const std::string big(12000, 'x');
  const struct Case {
    const char* what;
    std::vector<std::string> pieces;
    OutsideResult result;
    std::string answer;  // as read
    std::string after;   // what the link reads next: the tunnel's first bytes
  } cases[] = {
      {"tunnel bytes in the same piece",
       {"HTTP/1.0 200 Connection established\r\n\r\nTLS hello"},
       OutsideResult::kOpen, "HTTP/1.0 200 Connection established\r\n\r\n", "TLS hello"},
      {"the empty line split over three pieces",
       {"HTTP/1.1 200 OK\r\nProxy-agent: x\r", "\n\r", "\nfirst"},
       OutsideResult::kOpen, "HTTP/1.1 200 OK\r\nProxy-agent: x\r\n\r\n", "first"},
      {"another 2xx", {"HTTP/1.1 204 No Content\r\n\r\n"}, OutsideResult::kOpen, "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"a refusal with a page",
       {"HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\n<h1/>"},
       OutsideResult::kRefused, "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\n", "<h1/>"},
      {"the success text later in a refusal",
       {"HTTP/1.1 502 Bad Gateway\r\nX-Note: 200 Connection established\r\n\r\n"},
       OutsideResult::kRefused, "HTTP/1.1 502 Bad Gateway\r\nX-Note: 200 Connection established\r\n\r\n", ""},
      {"no status line", {"200 Connection established\r\n\r\n"}, OutsideResult::kRefused,
       "200 Connection established\r\n\r\n", ""},
      {"a header that never ends", {"HTTP/1.0 200 OK\r\n"}, OutsideResult::kRefused, "HTTP/1.0 200 OK\r\n", ""},
      {"silence", {}, OutsideResult::kRefused, "", ""},
      {"more than 10000 bytes", {"HTTP/1.0 200 OK\r\nX: " + big}, OutsideResult::kRefused,
       ("HTTP/1.0 200 OK\r\nX: " + big).substr(0, QV_PROXY_ANSWER_SIZE), ""},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy(c.pieces);
    const plat::Socket s = plat::TcpSocket();
    plat::SocketLink link(s);
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    const OutsideResult r = ReachOutside(ctx, link, {"10.0.0.5", 0x0500000A, 443}, ProxyAt(proxy.port()), &answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(ProxyTunnelOpened(answer), c.result == OutsideResult::kOpen) << c.what;
    if (!c.after.empty()) {
      std::string next(c.after.size(), '\0');
      EXPECT_TRUE(link.RecvAll(next.data(), next.size(), plat::Deadline::In(5000))) << c.what;
      EXPECT_EQ(next, c.after) << c.what;
    }
    plat::Close(s);
  }
}

TEST(Upstream, StatusLinesThatOpenTheTunnel) {
  const struct {
    const char* answer;
    bool open;
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", true},
      {"HTTP/1.1 299\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nVia: gate\r\n\r\n", true},
      {"HTTP/1.0 2000 OK\r\n\r\n", false},
      {"HTTP/1.0 20 OK\r\n\r\n", false},
      {"HTTP/1.0 2x0 OK\r\n\r\n", false},
      {"HTTP/1.0 301 Moved\r\n\r\n", false},
      {"http/1.0 200 OK\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\n", false},  // not a whole header
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyTunnelOpened(c.answer), c.open) << c.answer;
}

// The socket stands with the send delay off, to the target or to the proxy; a port nobody listens
// on is unreachable, and no proxy is asked then.
TEST(Upstream, ConnectOutsideTurnsTheSendDelayOff) {
  ClientContext ctx;
  qvtest::StaticSite site;
  for (const bool viaProxy : {false, true}) {
    const plat::Socket s = plat::TcpSocket();
    UpstreamProxyOptions proxy;
    if (viaProxy) {
      proxy = ProxyAt(site.port());
      proxy.sProxyName = site.ip();
    }
    EXPECT_FALSE(plat::NoDelay(s));
    EXPECT_EQ(ConnectOutside(ctx, s, {site.ip(), site.ipNet(), site.port()}, proxy), OutsideResult::kOpen);
    EXPECT_TRUE(plat::NoDelay(s)) << viaProxy;
    plat::Close(s);
  }
  const plat::Socket listener = plat::TcpSocket();
  std::uint16_t closedPort = 0;
  ASSERT_TRUE(plat::Bind(listener, qvtest::Ip("127.0.0.1"), 0) && plat::LocalPort(listener, &closedPort));
  plat::Close(listener);
  for (const bool viaProxy : {false, true}) {
    const plat::Socket s = plat::TcpSocket();
    plat::SocketLink link(s);
    std::string answer = "left over";
    const OutsideTarget target = viaProxy ? OutsideTarget{"10.0.0.5", 0x0500000A, 80} : OutsideTarget{"127.0.0.1", 0, closedPort};
    EXPECT_EQ(ReachOutside(ctx, link, target, viaProxy ? ProxyAt(closedPort) : UpstreamProxyOptions{}, &answer),
              OutsideResult::kUnreachable)
        << viaProxy;
    EXPECT_EQ(answer, "");
    plat::Close(s);
  }
}

}  // namespace
