// TLS between the module's own client and server on loopback: what a good handshake gives, which
// certificates are refused and with which reason, the non-blocking steps in an event loop, time
// limits, and peers that send garbage, stop halfway or stall.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tls.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "tests/support/tls_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

// One authority for the whole file, made 60 days ago so that it can also have signed a leaf that has
// run out since.
const qvtest::TestAuthority& Authority() {
  static const qvtest::TestAuthority authority(60);
  return authority;
}

long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Both ends of one loopback connection before their handshake: the server presents a leaf for
// localhost (with ALPN http/1.1 when asked) and the client, trusting the authority, offers it.
struct StreamPair {
  explicit StreamPair(bool alpn = false) {
    const auto& ca = Authority();
    std::string error;
    server = tls::Stream::Server(*ca.ServerFor(ca.Leaf("localhost"), alpn), pair.server, &error);
    client = tls::Stream::Client(*ca.Client(alpn ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{}),
                                 pair.client, "localhost", &error);
    EXPECT_TRUE(server && client) << error;
  }
  qvtest::LoopbackPair pair;
  std::unique_ptr<tls::Stream> server, client;
};

TEST(Tls, HandshakeThenBytesBothWaysAndTheEndOfTheStream) {
  const StreamPair ends(true);
  tls::Stream* const s = ends.server.get();
  tls::Stream* const c = ends.client.get();
  ASSERT_TRUE(s && c);

  // More than one record each way, echoed back piece by piece.
  std::string payload(100000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::thread echo([&] {
    ASSERT_TRUE(s->Handshake(plat::Deadline::In(5000))) << s->Error();
    char buf[7000];
    std::size_t got = 0;
    while (got < payload.size()) {
      const int n = s->Recv(buf, sizeof buf, plat::Deadline::In(5000));
      ASSERT_GT(n, 0) << s->Error();
      ASSERT_TRUE(s->SendAll(buf, static_cast<std::size_t>(n), plat::Deadline::In(5000))) << s->Error();
      got += static_cast<std::size_t>(n);
    }
    s->ShutdownSend();
  });
  ASSERT_TRUE(c->Handshake(plat::Deadline::In(5000))) << c->Error();
  EXPECT_EQ(c->Alpn(), "http/1.1");
  ASSERT_TRUE(c->SendAll(payload.data(), payload.size(), plat::Deadline::In(5000))) << c->Error();
  std::string back;
  char buf[16384];
  for (int n; (n = c->Recv(buf, sizeof buf, plat::Deadline::In(5000))) > 0;) back.append(buf, static_cast<std::size_t>(n));
  echo.join();
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload) << "the echo differs";
  EXPECT_EQ(c->Recv(buf, sizeof buf, plat::Deadline::In(1000)), 0) << "the server's close_notify reads as the end, again";
}

TEST(Tls, TheServerOffersOnlyHttp11) {
  struct Case {
    std::vector<std::string> offered;
    bool serverAlpn;
    const char* agreed;
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, true, "http/1.1"},
      {{"h2"}, true, ""},  // no protocol rather than HTTP/2
      {{}, true, ""},
      {{"h2", "http/1.1"}, false, ""},
  };
  const auto& ca = Authority();
  const tls::Identity leaf = ca.Leaf("localhost");
  for (const Case& c : cases) {
    const auto r = qvtest::Handshake(*ca.Client(c.offered), "localhost", *ca.ServerFor(leaf, c.serverAlpn));
    EXPECT_TRUE(r.client && r.server) << r.clientError << " / " << r.serverError;
    EXPECT_EQ(r.clientAlpn, c.agreed);
    EXPECT_EQ(r.serverAlpn, c.agreed);
  }
}

TEST(Tls, BadCertificatesAreRefusedWithTheirReason) {
  const auto& ca = Authority();
  const qvtest::TestAuthority stranger;
  tls::Identity selfSigned;
  std::string error;
  ASSERT_TRUE(tls::MakeAuthority("localhost", plat::UtcNow(), &selfSigned, &error)) << error;
  struct Case {
    const char* what;
    tls::Identity leaf;
    const char* host;  // as the client names the server
    const char* reason;
  };
  const Case cases[] = {
      {"good, by name", ca.Leaf("localhost"), "localhost", ""},
      {"good, by address", ca.Leaf("127.0.0.1"), "127.0.0.1", ""},
      {"expired", ca.Leaf("localhost", 40), "localhost", "certificate has expired"},
      {"self-signed", selfSigned, "localhost", "self-signed certificate"},
      {"another host's", ca.Leaf("other.example"), "localhost", "hostname mismatch"},
      {"a name, not the address", ca.Leaf("localhost"), "127.0.0.1", "IP address mismatch"},
      {"another address's", ca.Leaf("127.0.0.2"), "127.0.0.1", "IP address mismatch"},
      {"from an unknown authority", stranger.Leaf("localhost"), "localhost", "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = qvtest::Handshake(*ca.Client(), c.host, *ca.ServerFor(c.leaf));
    const bool good = std::string(c.reason).empty();
    EXPECT_EQ(r.client, good);
    EXPECT_EQ(r.clientError, c.reason);
    EXPECT_EQ(r.clientRefusedCertificate, !good);
    // The refusing client tells the server with an alert, which the server can recognise.
    EXPECT_EQ(r.server, good) << r.serverError;
    EXPECT_EQ(r.serverSawAlert, !good) << r.serverError;
  }
}

// Both ends in one thread, neither ever blocking: each step runs when its socket is readable.
TEST(Tls, NonBlockingStepsDriveBothEndsFromOnePollLoop) {
  const StreamPair ends;
  tls::Stream* const s = ends.server.get();
  tls::Stream* const c = ends.client.get();
  ASSERT_TRUE(s && c);

  tls::Stream* streams[2] = {c, s};
  tls::Step steps[2] = {tls::Step::kWantRead, tls::Step::kWantRead};
  bool first = true;
  const auto t0 = Clock::now();
  while (steps[0] != tls::Step::kDone || steps[1] != tls::Step::kDone) {
    ASSERT_LT(MsSince(t0), 5000) << "the handshake does not end";
    plat::Socket waiting[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i)
      if (steps[i] == tls::Step::kWantRead) waiting[n] = streams[i]->socket(), which[n++] = i;
    int ready = (1 << n) - 1;  // the first round starts both without waiting
    if (!first && n > 0) ready = plat::WaitReadable(waiting, n, plat::Deadline::In(1000));
    first = false;
    ASSERT_GE(ready, 0);
    for (int k = 0; k < n; ++k) {
      if (!(ready & (1 << k))) continue;
      steps[which[k]] = streams[which[k]]->HandshakeStep();
      ASSERT_NE(steps[which[k]], tls::Step::kFailed) << streams[which[k]]->Error();
    }
    for (int i = 0; i < 2; ++i)
      if (steps[i] == tls::Step::kWantWrite) steps[i] = streams[i]->HandshakeStep();
  }

  // A record read in part: the rest is inside TLS, where the socket's readiness does not show it.
  const std::string message(100, 'm');
  ASSERT_EQ(c->Send(message.data(), static_cast<int>(message.size()), plat::Deadline::In(2000)), 100);
  char buf[10];
  int got = 0;
  tls::Step step = tls::Step::kWantRead;
  for (int round = 0; round < 50 && step == tls::Step::kWantRead; ++round) {
    plat::Socket sock = s->socket();
    plat::WaitReadable(&sock, 1, plat::Deadline::In(100));
    step = s->RecvStep(buf, sizeof buf, &got);
  }
  ASSERT_EQ(step, tls::Step::kDone) << s->Error();
  EXPECT_EQ(got, 10);
  EXPECT_TRUE(s->HasBuffered());
  plat::Socket sock = s->socket();
  EXPECT_EQ(plat::WaitReadable(&sock, 1, plat::Deadline::In(100)), 0) << "the socket has nothing more to show";
  std::string rest(buf, 10);
  while (s->HasBuffered()) {
    ASSERT_EQ(s->RecvStep(buf, sizeof buf, &got), tls::Step::kDone);
    rest.append(buf, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(rest, message);
  EXPECT_EQ(s->RecvStep(buf, sizeof buf, &got), tls::Step::kWantRead) << "nothing more has come";

  // The peer's end is a finished step that read nothing.
  c->ShutdownSend();
  step = tls::Step::kWantRead;
  for (int round = 0; round < 50 && step == tls::Step::kWantRead; ++round) {
    plat::WaitReadable(&sock, 1, plat::Deadline::In(100));
    step = s->RecvStep(buf, sizeof buf, &got);
  }
  EXPECT_EQ(step, tls::Step::kDone);
  EXPECT_EQ(got, 0);
}

TEST(Tls, AReceiveThatRunsOutOfTimeLeavesTheStreamUsable) {
  const StreamPair ends;
  tls::Stream* const s = ends.server.get();
  tls::Stream* const c = ends.client.get();
  ASSERT_TRUE(s && c);
  std::thread serverSide([&] {
    ASSERT_TRUE(s->Handshake(plat::Deadline::In(5000))) << s->Error();
    plat::SleepMs(600);
    ASSERT_TRUE(s->SendAll("late", 4, plat::Deadline::In(2000)));
  });
  ASSERT_TRUE(c->Handshake(plat::Deadline::In(5000))) << c->Error();
  char buf[16];
  auto t0 = Clock::now();
  EXPECT_EQ(c->Recv(buf, sizeof buf, plat::Deadline::In(200)), plat::kTimedOut);
  const long long waited = MsSince(t0);
  EXPECT_GE(waited, 150);
  EXPECT_LT(waited, 550);
  EXPECT_EQ(c->Error(), "timed out");
  // A limit for each wait ends the receive too, when a wait on the socket runs out.
  t0 = Clock::now();
  EXPECT_EQ(c->Recv(buf, sizeof buf, plat::Deadline::EachWait(150)), plat::kTimedOut);
  EXPECT_LT(MsSince(t0), 400);
  EXPECT_EQ(c->Recv(buf, sizeof buf, plat::Deadline::In(5000)), 4) << c->Error();
  EXPECT_EQ(std::string(buf, 4), "late");
  serverSide.join();
}

// The first bytes a real client sends: its ClientHello, caught on a connection of its own.
std::string ClientHello() {
  const auto& ca = Authority();
  auto client = ca.Client();
  qvtest::LoopbackPair pair;
  std::string error;
  auto c = tls::Stream::Client(*client, pair.client, "localhost", &error);
  EXPECT_EQ(c->HandshakeStep(), tls::Step::kWantRead);
  std::string hello(4096, '\0');
  plat::SetRecvLimit(pair.server, plat::Deadline::EachWait(2000));
  const int n = plat::Recv(pair.server, hello.data(), static_cast<int>(hello.size()));
  hello.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return hello;
}

TEST(Tls, PeersThatSendGarbageStopHalfwayOrStallFailInBoundedTime) {
  const auto& ca = Authority();
  auto server = ca.ServerFor(ca.Leaf("localhost"));
  auto client = ca.Client();
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  struct Case {
    const char* what;
    bool serverUnderTest;  // else the client is, facing a bad server
    std::string sent;
    bool thenClose;
    const char* reason;
  };
  const Case cases[] = {
      {"plain HTTP to a TLS server", true, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false, "http request"},
      {"bytes that are no TLS record", true, std::string(64, '\x07'), false, "wrong version number"},
      {"half a ClientHello, then the end", true, hello.substr(0, hello.size() / 2), true,
       "connection closed during the handshake"},
      {"half a ClientHello, then silence", true, hello.substr(0, hello.size() / 2), false, "timed out"},
      {"nothing at all", true, "", false, "timed out"},
      {"a server that answers in plain HTTP", false, "HTTP/1.1 400 Bad Request\r\n\r\n", false,
       "wrong version number"},
      {"a server that closes at once", false, "", true, "connection closed during the handshake"},
  };
  constexpr std::uint32_t kLimitMs = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::LoopbackPair pair;
    std::string error;
    auto stream = c.serverUnderTest ? tls::Stream::Server(*server, pair.server, &error)
                                    : tls::Stream::Client(*client, pair.client, "localhost", &error);
    ASSERT_TRUE(stream) << error;
    const plat::Socket peer = c.serverUnderTest ? pair.client : pair.server;
    if (!c.sent.empty()) {
      ASSERT_EQ(plat::Send(peer, c.sent.data(), static_cast<int>(c.sent.size())), static_cast<int>(c.sent.size()));
    }
    if (c.thenClose) plat::ShutdownSend(peer);
    const auto t0 = Clock::now();
    EXPECT_FALSE(stream->Handshake(plat::Deadline::In(kLimitMs)));
    EXPECT_LT(MsSince(t0), kLimitMs + 500);
    EXPECT_EQ(stream->Error(), c.reason);
    EXPECT_EQ(stream->TimedOut(), std::string(c.reason) == "timed out");
    EXPECT_FALSE(stream->CertificateRefused()) << "no certificate was judged";
    EXPECT_FALSE(stream->PeerSentAlert());
    char buf[8];
    EXPECT_EQ(stream->Recv(buf, sizeof buf, plat::Deadline::In(100)), -1) << "a failed stream stays failed";
  }
}

TEST(Tls, ContextsReportWhatTheyCannotUse) {
  const auto& ca = Authority();
  std::string error;
  EXPECT_FALSE(tls::Context::Client(ca.dir.str() + "/missing.pem", {}, &error));
  EXPECT_NE(error.find("cannot read the trusted certificates of"), std::string::npos) << error;
  EXPECT_FALSE(tls::Context::Client("", {"h2", std::string(256, 'x')}, &error));
  EXPECT_EQ(error, "bad application protocol list");
  EXPECT_FALSE(tls::Context::ServerFromFiles(ca.trustFile, ca.dir.str() + "/missing.key", false, &error));
  EXPECT_NE(error.find("cannot use the key"), std::string::npos) << error;
  // A leaf with another's key.
  tls::Identity mixed{ca.Leaf("localhost").cert, ca.Leaf("localhost").key};
  EXPECT_FALSE(tls::Context::Server(mixed, false, &error));
  EXPECT_NE(error.find("cannot use the certificate"), std::string::npos) << error;
  auto client = ca.Client();
  qvtest::LoopbackPair pair;
  EXPECT_FALSE(tls::Stream::Client(*client, pair.client, "", &error));
  EXPECT_EQ(error, "no host name");
}

}  // namespace
