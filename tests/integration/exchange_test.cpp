// The service exchange against a scriptable fake service: what goes on the wire, what reaches the
// browser for every packet type, the time-shift round, keyword withholding, broken and oversized
// packets, the account states and the statistics.
#include <gtest/gtest.h>



#include "core/accounting.h"
#include "core/exchange.h"
#include "core/intake.h"
#include "core/qvcKernel.h"
#include "foundation/cp1251.h"
#include "core/watchdog.h"
#include "protocol/hash.h"
#include "tests/support/codings.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"
#include "platform/net.h"
#include "platform/threads.h"

namespace {

using qvtest::Bz2;
using qvtest::FakeService;
using qvtest::Packet;
using qvtest::PacketBytes;

constexpr int kLogin = 1234;
const char kRequest[] = "GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n";

using qvtest::PasswordDigest;

using qvtest::Unbz2;

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.serviceHostName = "127.0.0.1";
    ctx.servicePort = fake.port();
    Program_Options po;
    po.iLogin = kLogin;
    po.sPassword = PasswordDigest("secret");
    po.iJpegLvl = 1;
    po.dTrafficCost = 3;
    SetProgramOptions(ctx, po);
  }

  // Runs one exchange as a request thread would, with the browser reading all the while; what the
  // browser received.
  std::string Run(const std::string& request = kRequest, std::uint32_t siteIp = qvtest::Ip("10.0.0.1"),
                  int sitePort = 8080) {
    return qvtest::ExchangeThroughService(ctx, request, siteIp, sitePort);
  }

  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd{dir.path()};
  FakeService fake;
  ClientContext ctx;
  qvtest::LogCapture log;
};

TEST_F(ExchangeTest, RequestHeaderAndBodyOnTheWire) {
  fake.Expect({});
  const std::uint32_t before = plat::TickCountMs() / 1000;
  Run();
  const std::uint32_t after = plat::TickCountMs() / 1000;
  ASSERT_EQ(fake.Requests().size(), 1u);
  const FakeService::Request r = fake.Requests()[0];
  const std::string& b = r.headerBytes;
  // Login 1234, site 10.0.0.1 port 8080, as the bytes the service reads.
  EXPECT_EQ(b.substr(0, 10), std::string("\xD2\x04\x00\x00\x0A\x00\x00\x01\x90\x1F", 10));
  EXPECT_EQ(r.header.jpegLevel, getJPEGCompressLevel(ctx));
  // It announces that it unpacks br packets (bit 1) and counts site-size packets (bit 3).
  EXPECT_EQ(b.substr(14, 2), std::string("\x0A\x00", 2));
  EXPECT_GE(r.header.time, before);
  EXPECT_LE(r.header.time, after);
  EXPECT_EQ(r.header.authCode, getAuthCode(PasswordDigest("secret"), static_cast<int>(r.header.time)));
  EXPECT_EQ(r.header.size, r.body.size());
  EXPECT_EQ(r.header.realSize, sizeof kRequest - 1);
  EXPECT_EQ(Unbz2(r.body, 1000), kRequest);
  EXPECT_TRUE(qvtest::ContainsInOrder(
      log.Messages(), {"void processRequestWithService(ThreadArgs* thArgs)",
                       "void sendDataToServer(SOCKET ssocket, int ip, int port, char* buff , int iSize)",
                       "RET void sendDataToServer(SOCKET ssocket, int ip, int port, char* buff , int iSize)",
                       "send to service qvheader and body OK"}));
}

TEST_F(ExchangeTest, EveryPacketTypeReachesTheBrowserOrNot) {
  fake.Expect({FakeService::Send(Packet(QV_PACKET_TYPE0, "type 0 body", 100, 1000) +
                                 Packet(QV_PACKET_BZ2, Bz2("Hello, "), 7, 990) +
                                 Packet(QV_PACKET_BROTLI, qvtest::Brotli("big "), 4, 985) +
                                 Packet(QV_PACKET_NOCOMPRESS, "world", 5, 980) +
                                 Packet(QV_PACKET_JPG, "<jpeg>", 600, 970) + PacketBytes(QV_PACKET_JPG, 0, 5000, 960) +
                                 Packet(1, "unknown one", 11, 950) + Packet(10, "unknown ten", 12, 940) +
                                 Packet(0xFFFF, "", 13, 25099))});
  EXPECT_EQ(Run(), "Hello, big world<jpeg>");
  const Program_Options po = GetProgramOptions(ctx);
  EXPECT_EQ(po.dTotalTraffic, 100 + 7 + 4 + 5 + 600 + 5000 + 11 + 12 + 13);
  EXPECT_EQ(po.dCompressTraffic,
            11 + Bz2("Hello, ").size() + qvtest::Brotli("big ").size() + 5 + 6 + 0 + 11 + 11 + 0);
  EXPECT_EQ(po.dMoney, 250);  // the last packet's 25099 hundredths
  EXPECT_EQ(log.Count("qvheader accepted from service"), 9u);
  EXPECT_EQ(log.Count("qvpacket is bz2. decompress and send to browser OK"), 1u);
  EXPECT_EQ(log.Count("qvpacket is br. decompress and send to browser OK"), 1u);
  EXPECT_EQ(log.Count("qvpacket is nocompress. send to browser OK"), 1u);
  EXPECT_EQ(log.Count("qvpacket is jpg. send to browser OK"), 1u);  // not for the empty one
  EXPECT_EQ(log.Count("Unknow packet."), 3u);
  EXPECT_EQ(log.Count("void saveMoneyInfo(int money)"), 9u);
  EXPECT_FALSE(ctx.bAuthFailed);
}

// A page through the service reaches the log as its header and the lengths of its bodies, whichever
// packets carry them; a posted body goes to the service whole and to the log as its length.
TEST_F(ExchangeTest, NoBodyOfAServicePageOrOfAPostReachesTheLog) {
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: sid=COOKIESECRET\r\n\r\n";
  const std::string first = header + "<html>PAGESECRET ";
  const std::string second = "MORESECRET</html>";
  const std::string third = "HTTP/1.1 200 OK\r\n\r\nLASTSECRET";  // a body that looks like a header
  const struct {
    const char* what;
    std::string packets;
  } cases[] = {
      {"bzip2 packets", Packet(QV_PACKET_BZ2, Bz2(first), static_cast<std::uint32_t>(first.size())) +
                            Packet(QV_PACKET_BZ2, Bz2(second), static_cast<std::uint32_t>(second.size())) +
                            Packet(QV_PACKET_BZ2, Bz2(third), static_cast<std::uint32_t>(third.size()))},
      {"uncompressed packets", Packet(QV_PACKET_NOCOMPRESS, first, static_cast<std::uint32_t>(first.size())) +
                                   Packet(QV_PACKET_NOCOMPRESS, second, static_cast<std::uint32_t>(second.size())) +
                                   Packet(QV_PACKET_NOCOMPRESS, third, static_cast<std::uint32_t>(third.size()))},
  };
  const std::string post = "POST /login HTTP/1.1\r\nHost: example.org\r\nContent-Length: 20\r\n\r\npassword=FORMSECRET!";
  for (const auto& c : cases) {
    log.Clear();
    fake.Expect({FakeService::Send(c.packets)});
    EXPECT_EQ(Run(post), first + second + third) << c.what;
    std::string all;
    for (const auto& line : log.Lines()) all += line.raw;
    for (const char* secret : {"PAGESECRET", "MORESECRET", "LASTSECRET", "COOKIESECRET", "FORMSECRET"})
      EXPECT_EQ(all.find(secret), std::string::npos) << c.what << ": " << secret << " is in the log";
    EXPECT_NE(all.find("Content-Type: text/html\r\nSet-Cookie:\r\n\r\n(body of 17 bytes)"), std::string::npos) << c.what;
    EXPECT_TRUE(log.Contains("(body of 17 bytes)")) << c.what;
    EXPECT_TRUE(log.Contains("(body of " + std::to_string(third.size()) + " bytes)")) << c.what;
  }
  EXPECT_EQ(Unbz2(fake.Requests().back().body, 1000), post);
}

TEST_F(ExchangeTest, TimeShiftRoundAndTheNextRequestsTime) {
  const std::uint32_t serviceTime = 3000000000u;  // past 2^31: the shift and the code use wrapping arithmetic
  fake.Expect({FakeService::Send(PacketBytes(QV_PACKET_TIMESHIFT, serviceTime, 77, 5, "no body follows")),
               FakeService::ReadReply(), FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "after the round", 15))});
  fake.Expect({});
  const std::string got = Run();
  // The bytes after a time-shift header are read as the next header, not as its body.
  EXPECT_EQ(got.find("after the round"), std::string::npos);
  ASSERT_EQ(fake.Requests().size(), 1u);
  ASSERT_EQ(fake.Requests()[0].replies.size(), 1u);
  const qvheader reply = fake.Requests()[0].replies[0];
  EXPECT_EQ(reply.login, kLogin);
  EXPECT_EQ(reply.time, serviceTime);
  EXPECT_EQ(reply.authCode, getAuthCode(PasswordDigest("secret"), static_cast<int>(serviceTime)));
  EXPECT_EQ(reply.ip, 0u);
  EXPECT_EQ(reply.port, 0);
  EXPECT_EQ(reply.jpegLevel, 0);
  EXPECT_EQ(reply.size, 0u);
  EXPECT_EQ(reply.realSize, 0u);
  const std::int32_t expectedShift = static_cast<std::int32_t>(serviceTime - plat::TickCountMs() / 1000);
  EXPECT_NEAR(ctx.iServTimeShift.load(), expectedShift, 1);
  EXPECT_TRUE(log.Contains("iServTimeShift="));

  Run();
  ASSERT_EQ(fake.Requests().size(), 2u);
  const qvheader next = fake.Requests()[1].header;
  EXPECT_LE(next.time - serviceTime, 2u);
  EXPECT_EQ(next.authCode, getAuthCode(PasswordDigest("secret"), static_cast<int>(next.time)));
}

TEST_F(ExchangeTest, TimeShiftThenContent) {
  fake.Expect({FakeService::Send(PacketBytes(QV_PACKET_TIMESHIFT, 123456, 0, 0)), FakeService::ReadReply(),
               FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "after the round", 15))});
  EXPECT_EQ(Run(), "after the round");
}

TEST_F(ExchangeTest, ForbiddenKeywordWithholdsOnlyItsPacket) {
  Program_Options po = GetProgramOptions(ctx);
  po.vsBlockingContent = {"casino"};
  SetProgramOptions(ctx, po);
  const std::string zeroThenKeyword("zero\0casino", 11);
  fake.Expect({FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "first ", 6) +
                                 Packet(QV_PACKET_NOCOMPRESS, "an online casino page", 21) +
                                 Packet(QV_PACKET_BZ2, Bz2("casino royale"), 13) +
                                 Packet(QV_PACKET_NOCOMPRESS, zeroThenKeyword, 11) +
                                 Packet(QV_PACKET_JPG, "casino jpeg", 11) + Packet(QV_PACKET_NOCOMPRESS, " last", 5))});
  // Text is searched up to its first zero byte, but delivered whole; images are not searched.
  EXPECT_EQ(Run(), "first " + zeroThenKeyword + "casino jpeg last");
  EXPECT_EQ(log.Count("found badkeyword="), 2u);
  EXPECT_EQ(log.Count("qvpacket is nocompress. send to browser OK"), 4u);
  EXPECT_EQ(log.Count("qvpacket is bz2. decompress and send to browser OK"), 1u);
  EXPECT_EQ(GetProgramOptions(ctx).dTotalTraffic, 6 + 21 + 13 + 11 + 11 + 5);
}

TEST_F(ExchangeTest, ShortBodyStoresTheBalanceButNotTheTraffic) {
  fake.Expect({FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "whole", 5, 700) +
                                 PacketBytes(QV_PACKET_NOCOMPRESS, 100, 100, 4200, "only ten b"))});
  EXPECT_EQ(Run(), "whole");
  EXPECT_TRUE(log.Contains("Warning accept not all data. skip"));
  EXPECT_EQ(GetProgramOptions(ctx).dMoney, 42);
  EXPECT_EQ(GetProgramOptions(ctx).dTotalTraffic, 5);
}

TEST_F(ExchangeTest, PacketsAbove200000Bytes) {
  std::string big;
  while (big.size() < 300000) big += "<p>a paragraph of a long page</p>\n";
  // A bz2 packet may unpack to more than 200000 bytes as long as its body fits.
  fake.Expect({FakeService::Send(Packet(QV_PACKET_BZ2, Bz2(big), static_cast<std::uint32_t>(big.size())) +
                                 PacketBytes(QV_PACKET_NOCOMPRESS, 200001, 200001, 0, std::string(200001, 'x')) +
                                 Packet(QV_PACKET_NOCOMPRESS, "never", 5))});
  fake.Expect({FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, std::string(200000, 'y'), 200000) +
                                 Packet(QV_PACKET_JPG, "end", 300000))});
  EXPECT_EQ(Run(), big);
  EXPECT_TRUE(log.Contains("Warning: big packet. Skipping"));
  // 200000 is the largest body taken; a jpg packet counts whatever its realSize.
  EXPECT_EQ(Run(), std::string(200000, 'y') + "end");
}

TEST_F(ExchangeTest, BadBzip2IsSkippedAndTheNextPacketDelivered) {
  fake.Expect({FakeService::Send(Packet(QV_PACKET_BZ2, "this is not bzip2", 50) +
                                 Packet(QV_PACKET_BZ2, Bz2("more than its realSize + 2000 says"), 1) +
                                 Packet(QV_PACKET_BZ2, "BZh91AY&SY garbage", 0xFFFFFFF0u) +
                                 Packet(QV_PACKET_BZ2, Bz2("cut"), 0) +
                                 Packet(QV_PACKET_BZ2, Bz2("fine"), 4))});
  // realSize cuts what is delivered, even to nothing; the 2000 bytes of room only let it unpack.
  EXPECT_EQ(Run(), "mfine");
  EXPECT_EQ(log.Count("bz2 don't worked. skeep packet"), 2u);
  EXPECT_EQ(GetProgramOptions(ctx).dTotalTraffic, 50.0 + 1 + 0xFFFFFFF0u + 0 + 4);
}

TEST_F(ExchangeTest, BadBrotliIsSkippedAndTheNextPacketDelivered) {
  const std::string more = qvtest::Brotli("more than its realSize + 2000 says" + std::string(3000, '.'));
  fake.Expect({FakeService::Send(Packet(QV_PACKET_BROTLI, "this is not brotli", 50) +
                                 Packet(QV_PACKET_BROTLI, more, 1) +
                                 Packet(QV_PACKET_BROTLI, more.substr(0, more.size() - 3), 3034) +
                                 Packet(QV_PACKET_BROTLI, qvtest::Brotli("trailing") + "x", 8) +
                                 Packet(QV_PACKET_BROTLI, qvtest::Brotli("cut"), 0) +
                                 Packet(QV_PACKET_BROTLI, qvtest::Brotli("fine"), 4))});
  // As for bz2: realSize cuts what is delivered; a stream cut short or followed by more is refused.
  EXPECT_EQ(Run(), "fine");
  EXPECT_EQ(log.Count("br packet does not unpack. skip packet"), 4u);
  EXPECT_EQ(GetProgramOptions(ctx).dTotalTraffic, 50.0 + 1 + 3034 + 8 + 0 + 4);
}

// A site-size packet tells what the site sent for the packets before it: they count as that many
// bytes before compression, once, while what they cost on the link stays as counted. Without one
// (an older service), the packets count their realSize, as every other test here shows.
TEST_F(ExchangeTest, ASiteSizePacketCountsTheAnswerAsTheSiteSentIt) {
  const std::string page = std::string(3000, 'p');
  fake.Expect({FakeService::Send(Packet(QV_PACKET_BZ2, Bz2(page), 3000) + Packet(QV_PACKET_NOCOMPRESS, "tail", 4) +
                                 PacketBytes(QV_PACKET_SITESIZE, 0, 700, 500) +
                                 Packet(QV_PACKET_NOCOMPRESS, "after", 5))});
  EXPECT_EQ(Run(), page + "tail" + "after");
  Program_Options po = GetProgramOptions(ctx);
  EXPECT_EQ(po.dTotalTraffic, 700 + 5);
  EXPECT_EQ(po.dCompressTraffic, Bz2(page).size() + 4 + 5);
  EXPECT_EQ(log.Count("Unknow packet."), 0u);
  // Two in a row: the second follows no packet of its own and counts as it says.
  fake.Expect({FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "x", 1) + PacketBytes(QV_PACKET_SITESIZE, 0, 10, 0) +
                                 PacketBytes(QV_PACKET_SITESIZE, 0, 20, 0))});
  EXPECT_EQ(Run(), "x");
  po = GetProgramOptions(ctx);
  EXPECT_EQ(po.dTotalTraffic, 705 + 10 + 20);
  EXPECT_EQ(po.dCompressTraffic, Bz2(page).size() + 9 + 1);
}

TEST_F(ExchangeTest, AuthFailedFollowsTheLastPacketWithABody) {
  fake.Expect({FakeService::Send(Packet(QV_PACKET_AUTHFAILED, "refused", 7))});
  fake.Expect({FakeService::Send(Packet(QV_PACKET_AUTHFAILED, "refused", 7) + Packet(QV_PACKET_NOCOMPRESS, "x", 1))});
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(ctx.bAuthFailed);
  EXPECT_TRUE(qvAuthFailed(ctx));
  EXPECT_TRUE(log.Contains("Unknow packet."));
  EXPECT_EQ(Run(), "x");
  EXPECT_FALSE(ctx.bAuthFailed);
}

TEST_F(ExchangeTest, HostileServiceBytesEndTheExchangeCleanly) {
  // A size no buffer holds, once the answer began and before.
  for (const std::string& c : {Packet(QV_PACKET_NOCOMPRESS, "begun", 5) +
                                   PacketBytes(QV_PACKET_NOCOMPRESS, 0xFFFFFFFFu, 0xFFFFFFFFu, 0),
                               PacketBytes(QV_PACKET_NOCOMPRESS, 0xFFFFFFFFu, 0xFFFFFFFFu, 0)}) {
    fake.Expect({FakeService::Send(c)});
    EXPECT_EQ(Run(), c.size() > 16 ? "begun" : "");
  }
  // A header that arrives in pieces is still one header.
  fake.Expect({FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "split", 5).substr(0, 3)), FakeService::PauseMs(50),
               FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "split", 5).substr(3))});
  EXPECT_EQ(Run(), "split");
}

// A service that fails before its answer began (refuses the connection, closes it or stays silent)
// leaves the request in the buffer: it goes direct, as the watchdog would have routed it. Only a
// request the service may already have passed on to the site is not sent again unless it is a GET:
// a POST then gets the error page, so that the site never gets it twice.
TEST_F(ExchangeTest, AServiceThatFailsBeforeItsAnswerSendsTheRequestDirectOrTheErrorPage) {
  qvtest::ShortenTimeouts(ctx, 2000, 2000, 500, 1000);
  qvtest::StaticSite site;
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\ndirect";
  site.Answer("/index.html", page);
  const std::string post = "POST /index.html HTTP/1.1\r\nHost: example.org\r\nContent-Length: 3\r\n\r\na=b";
  const plat::Socket closed = plat::TcpSocket();
  std::uint16_t refusing = 0;
  plat::Bind(closed, qvtest::Ip("127.0.0.1"), 0);
  plat::LocalPort(closed, &refusing);
  plat::Close(closed);
  const struct {
    const char* what;
    bool refused;                 // the connection to the service is refused
    FakeService::Script script;   // else what the service does with the request
    const std::string& request;
    bool direct;                  // served direct, else the error page
    const char* why;              // the log line that names the failure
  } cases[] = {
      {"refused", true, {}, kRequest, true, "Service socket failed"},
      {"a POST refused", true, {}, post, true, "Service socket failed"},
      {"closed once it had the request", false, {}, kRequest, true, "send to service qvheader and body OK"},
      {"a short header, then closed", false, {FakeService::Send(std::string(7, '\xFF'))}, kRequest, true,
       "send to service qvheader and body OK"},
      {"closed after a time-shift round", false,
       {FakeService::Send(PacketBytes(QV_PACKET_TIMESHIFT, 123456, 0, 0)), FakeService::ReadReply()}, kRequest, true,
       "iServTimeShift="},
      {"silent past the answer time-out", false, {FakeService::PauseMs(1500)}, kRequest, true,
       "time-out: the service sent nothing while its answer was awaited"},
      {"a POST closed once the service had it", false, {}, post, false, "send to service qvheader and body OK"},
  };
  for (const auto& c : cases) {
    log.Clear();
    ctx.servicePort = c.refused ? refusing : fake.port();
    if (!c.refused) fake.Expect(c.script);
    const std::size_t before = site.Requests().size();
    const std::string got = Run(c.request, site.ipNet(), site.port());
    EXPECT_TRUE(log.Contains(c.why)) << c.what;
    if (c.direct) {
      EXPECT_EQ(got, page) << c.what;
      EXPECT_EQ(site.Requests().size(), before + 1) << c.what;
      EXPECT_TRUE(qvtest::ContainsInOrder(log.Messages(), {"the service failed before its answer began: the request goes direct",
                                                             "void processRequestDirect(ThreadArgs* thArgs)",
                                                             "RET void processRequestWithService(ThreadArgs* thArgs)"}))
          << c.what;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << c.what << ": " << got;
      EXPECT_NE(got.find("Сервис сжатия недоступен"_w1251.str()), std::string::npos) << c.what;
      EXPECT_EQ(site.Requests().size(), before) << c.what;
      EXPECT_TRUE(log.Contains("the service failed after it took the request: not sent again")) << c.what;
    }
  }
}

// A browser that goes away ends the exchange within a second, whether the service is silent
// meanwhile or keeps sending: the rest of the answer would be fetched, and paid for, for nobody.
TEST_F(ExchangeTest, ABrowserThatLeavesEndsTheExchangeWithinASecond) {
  FakeService::Script steady;
  for (int i = 0; i < 25; ++i) {
    steady.push_back(FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, std::string(20000, 'x'), 20000)));
    steady.push_back(FakeService::PauseMs(100));
  }
  const struct {
    const char* what;
    FakeService::Script script;
  } cases[] = {
      {"the service silent meanwhile",
       {FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "first part", 10)), FakeService::PauseMs(2500),
        FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "never wanted", 12))}},
      {"the service sending all the while", steady},
  };
  for (const auto& c : cases) {
    log.Clear();
    fake.Expect(c.script);
    const std::chrono::milliseconds after =
        qvtest::ExchangeUntilTheBrowserLeaves(ctx, kRequest, qvtest::Ip("10.0.0.1"), 8080, 10);
    EXPECT_LT(after.count(), 1000) << c.what;
    EXPECT_TRUE(log.Contains("the browser left: the exchange is ended") ||
                log.Contains("send to browser failed: the exchange is ended"))
        << c.what;
  }
}

TEST_F(ExchangeTest, ThroughTheUpstreamProxyTheConnectComesFirst) {
  Program_Options po = GetProgramOptions(ctx);
  po.sProxyName = "127.0.0.1";
  po.sProxyPort = std::to_string(fake.port());
  po.sProxyLogin = "user";
  po.sProxyPassword = "pass";
  SetProgramOptions(ctx, po);
  ctx.serviceHostName = "service.example";
  ctx.servicePort = 443;
  fake.BehindProxy("HTTP/1.0 200 Connection established\r\n\r\n");
  fake.Expect({FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "tunnelled", 9))});
  EXPECT_EQ(Run(), "tunnelled");
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].connect.rfind("CONNECT service.example:443 HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(fake.Requests()[0].header.login, kLogin);
  EXPECT_TRUE(qvtest::ContainsInOrder(log.Messages(), {"send header to proxy 2", "recv header to proxy",
                                                         "send to service qvheader and body OK"}));
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("dXNlcjpwYXNz"), std::string::npos) << m;
}

// A proxy that does not open the tunnel leaves the service unreachable: nothing is sent after the
// CONNECT, and the browser gets nothing, as when the service refuses the connection.
TEST_F(ExchangeTest, AProxyThatRefusesTheTunnelIsAFailedConnect) {
  Program_Options po = GetProgramOptions(ctx);
  po.sProxyName = "127.0.0.1";
  po.sProxyPort = std::to_string(fake.port());
  SetProgramOptions(ctx, po);
  ctx.serviceHostName = "service.example";
  ctx.servicePort = 443;
  fake.BehindProxy("HTTP/1.0 403 Forbidden\r\n\r\n", true);
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(qvtest::ContainsInOrder(log.Messages(), {"send header to proxy 2", "recv header to proxy",
                                                         "Service socket failed",
                                                         "RET void processRequestWithService(ThreadArgs* thArgs)"}));
  EXPECT_FALSE(log.Contains("send to service qvheader and body OK"));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ExchangeTest, NoMoneyServesTheRequestDirectly) {
  qvtest::StaticSite site;
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\ndirect";
  site.Answer("/index.html", page);
  fake.Expect({FakeService::Send(PacketBytes(QV_PACKET_NOMONEY, 4321, 0, -5, "ignored"))});
  EXPECT_EQ(Run(kRequest, site.ipNet(), site.port()), page);
  EXPECT_EQ(ctx.iNoMoneyLogin, 4321);
  EXPECT_TRUE(qvNoMoney(ctx));
  EXPECT_TRUE(qvtest::ContainsInOrder(log.Messages(), {"no money at account", "void processRequestDirect(ThreadArgs* thArgs)",
                                                         "RET void processRequestWithService(ThreadArgs* thArgs)"}));
  // Direct forwarding counts nothing.
  EXPECT_EQ(GetProgramOptions(ctx).dTotalTraffic, 0);
  EXPECT_EQ(site.Requests().size(), 1u);
}

// A user who tops up is served by the service again: requests go direct only for a while after a
// no-money answer, then one asks the service, and an answer from it ends the no-money state.
TEST_F(ExchangeTest, AfterNoMoneyTheServiceIsAskedAgainAfterAWhile) {
  ctx.iNoMoneyRetryMs = 300;
  fake.Expect({FakeService::Send(PacketBytes(QV_PACKET_NOMONEY, kLogin, 0, -5, "ignored"))});
  Run();
  EXPECT_TRUE(NoMoneySendsDirect(ctx)) << "right after the no-money answer";
  plat::SleepMs(400);
  EXPECT_FALSE(NoMoneySendsDirect(ctx)) << "the retry time has passed";
  EXPECT_TRUE(qvNoMoney(ctx)) << "still without money until the service serves it";
  fake.Expect({FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, "served", 6))});
  EXPECT_EQ(Run(), "served");
  EXPECT_FALSE(qvNoMoney(ctx));
  EXPECT_FALSE(NoMoneySendsDirect(ctx));
}

// A no-money packet after a packet with a body: the request buffer then holds answer bytes, which
// must not reach the site as if they were the request. The browser keeps the part it got.
TEST_F(ExchangeTest, NoMoneyLateInAnAnswerSendsNothingToTheSite) {
  qvtest::StaticSite site;
  site.Answer("/index.html", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  const std::string part = "GET /secret HTTP/1.1\r\nHost: victim\r\n\r\n";  // answer bytes that look like a request
  fake.Expect({FakeService::Send(Packet(QV_PACKET_NOCOMPRESS, part, static_cast<std::uint32_t>(part.size()), 7) +
                                 PacketBytes(QV_PACKET_NOMONEY, 4321, 0, -5))});
  EXPECT_EQ(Run(kRequest, site.ipNet(), site.port()), part);
  EXPECT_EQ(ctx.iNoMoneyLogin, 4321);
  EXPECT_TRUE(site.Requests().empty());
  EXPECT_TRUE(log.Contains("no money after the answer began: the request is not sent direct"));
}

}  // namespace
