// The reference compression service, run as its own program and spoken to as a client would:
// accounts, the watchdog connection, pages and images as packets, refusals, time shift, money, and
// clients that send nonsense.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/packets.h"
#include "foundation/cp1251.h"
#include "foundation/md5.h"
#include "tests/support/jpeg_util.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"

namespace {

using qvtest::ServiceAnswer;
using qvtest::DecodesAs;
using qvtest::MakeJpeg;
using qvtest::ServiceRequest;

constexpr std::int32_t kLogin = 4711;
constexpr const char* kPassword = "correct horse";

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: example.org\r\n\r\n"; }

std::string Html(std::size_t size) {
  std::string s = "<html><body>";
  for (int i = 0; s.size() < size; ++i) s += "<p>Paragraph " + std::to_string(i) + " of a long page.</p>\n";
  s.resize(size);
  return s;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string BodyOf(const std::string& answer) {
  const std::size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(service.AddAccount(kLogin, kPassword, "50"), 0); }

  ServiceAnswer Request(const std::string& path, std::uint16_t level = 2, std::int64_t shift = 0,
                   const char* password = kPassword, std::int32_t login = kLogin) {
    return ServiceRequest(service.port(), login, password, site.ipNet(), site.port(), Get(path), level, shift);
  }

  qvtest::ServiceProcess service;
  qvtest::StaticSite site;
};

TEST_F(ServiceTest, AccountsKeepOnlyThePasswordDigest) {
  ASSERT_EQ(service.AddAccount(99, "s3cret-Word", "12.5"), 0);
  ASSERT_EQ(service.AddAccount(99, "s3cret-Word", "7"), 0);  // replaces, does not add a second
  EXPECT_NE(service.AddAccount(0, "x", "1"), 0);             // 0 is the watchdog's login
  EXPECT_NE(service.AddAccount(5, "x", "1.234"), 0);
  EXPECT_NE(service.AddAccount(5, "x", "1; DROP TABLE accounts"), 0);
  std::ifstream f(service.accountsFile(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string file = ss.str();
  char digest[33];
  md5str(digest, "s3cret-Word");
  EXPECT_EQ(file.find("s3cret-Word"), std::string::npos);
  EXPECT_NE(file.find(digest), std::string::npos);
  EXPECT_EQ(service.Run({"accounts", "list"}), 0);
}

TEST_F(ServiceTest, WatchdogConnectionIsHeldSilently) {
  const plat::Socket s = qvtest::ConnectTo(qvtest::Ip("127.0.0.1"), service.port());
  ASSERT_NE(s, plat::kInvalidSocket);
  ASSERT_TRUE(qvtest::SendAll(s, std::string(28, '\0')));
  plat::SetTimeouts(s, 700, 0);
  char c;
  // Neither a byte nor the end arrives: the receive runs out of time.
  EXPECT_EQ(plat::Recv(s, &c, 1), -1);
  plat::Close(s);
}

TEST_F(ServiceTest, AnswersComeBackAsTheSiteSentThem) {
  struct Case {
    const char* path;
    std::string answer;
    std::uint16_t expectedType;  // of every content packet
  };
  const std::string html = Html(3000);
  const Case cases[] = {
      {"/small.html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3000\r\n\r\n" + html,
       QV_PACKET_BZ2},
      {"/long.html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 700000\r\n\r\n" + Html(700000),
       QV_PACKET_BZ2},
      {"/noise.bin", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + RandomBytes(320000, 1),
       QV_PACKET_NOCOMPRESS},
      {"/redirect", "HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", QV_PACKET_NOCOMPRESS},
  };
  for (const Case& c : cases) {
    site.Answer(c.path, c.answer);
    const ServiceAnswer ex = Request(c.path);
    EXPECT_EQ(ex.delivered, c.answer) << c.path;
    EXPECT_FALSE(ex.bz2Failed);
    ASSERT_FALSE(ex.packets.empty()) << c.path;
    for (const auto& p : ex.packets) {
      EXPECT_EQ(p.h.type, c.expectedType) << c.path;
      EXPECT_LE(p.h.size, QV_MAX_PACKET_BODY) << c.path;
      EXPECT_LE(p.h.realSize, 150000u) << c.path;
      EXPECT_GT(p.h.money, 0) << c.path;
    }
  }
  // The site is asked to close after its answer, since one connection carries one request.
  for (const std::string& r : site.Requests()) EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
}

TEST_F(ServiceTest, JpegIsRecompressedByLevelAndStillDecodes) {
  const std::string photo = MakeJpeg(640, 480, 95);
  site.Page("/photo.jpg", "image/jpeg", photo);
  std::size_t sizes[5] = {};
  for (std::uint16_t level : {1, 2, 4}) {
    const ServiceAnswer ex = Request("/photo.jpg", level);
    const std::string body = BodyOf(ex.delivered);
    sizes[level] = body.size();
    EXPECT_TRUE(DecodesAs(body, 640, 480)) << "level " << level;
    EXPECT_NE(ex.delivered.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << "level " << level;
    std::uint64_t counted = 0;
    for (const auto& p : ex.packets)
      if (p.h.type == QV_PACKET_JPG) counted += p.h.realSize;
    if (level == 4) {
      EXPECT_EQ(body, photo);  // passed on as it came
    } else {
      EXPECT_EQ(counted, photo.size()) << "the statistics count the original image once, level " << level;
    }
  }
  EXPECT_LT(sizes[2], sizes[1]);
  EXPECT_LT(sizes[1], photo.size());
  EXPECT_LT(sizes[2] * 3, photo.size());
}

// An Exif APP1 segment right after the start of image; `ifdOffset` lets a broken one be built.
std::string WithExifOrientation(const std::string& jpeg, int orientation, std::uint32_t ifdOffset = 8) {
  std::string tiff = "II*";
  tiff += '\0';
  for (int i = 0; i < 4; ++i) tiff += static_cast<char>(ifdOffset >> (8 * i));
  tiff += std::string("\x01\x00", 2);                              // one entry
  tiff += std::string("\x12\x01\x03\x00\x01\x00\x00\x00", 8);  // orientation, SHORT, count 1
  tiff += static_cast<char>(orientation);
  tiff += std::string(3, '\0');
  tiff += std::string(4, '\0');                                    // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t len = payload.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + payload +
         jpeg.substr(2);
}

TEST_F(ServiceTest, PhotosWithExifAreRecompressedAndBrokenOnesLeftAsTheyCame) {
  const std::string photo = MakeJpeg(320, 240, 95);
  const struct {
    std::string image;
    bool recompressed;
  } cases[] = {
      {WithExifOrientation(photo, 6), true},  // the turn is kept as a tag of its own
      {WithExifOrientation(photo, 1), true},
      {WithExifOrientation(photo, 6, 0xFFFFFFF0u), true},  // a broken Exif block is no orientation
      {photo.substr(0, photo.size() / 2), false},           // cut short: not decodable
  };
  for (const auto& c : cases) {
    site.Page("/turned.jpg", "image/jpeg", c.image);
    const std::string body = BodyOf(Request("/turned.jpg").delivered);
    if (c.recompressed) {
      EXPECT_LT(body.size(), c.image.size());
      EXPECT_TRUE(DecodesAs(body, 320, 240));
    } else {
      EXPECT_EQ(body, c.image);
    }
  }
}

TEST_F(ServiceTest, WrongCredentialsGetAPageAndTheAuthFailedPacket) {
  for (const auto& [login, password] : std::vector<std::pair<std::int32_t, const char*>>{
           {kLogin, "wrong"}, {12345, kPassword}}) {
    const ServiceAnswer ex = Request("/x.html", 2, 0, password, login);
    ASSERT_EQ(ex.packets.size(), 2u);
    EXPECT_EQ(ex.packets[0].h.type, QV_PACKET_NOCOMPRESS);
    EXPECT_EQ(ex.packets[1].h.type, QV_PACKET_AUTHFAILED);
    EXPECT_EQ(ex.delivered.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
    EXPECT_NE(ex.delivered.find("charset=windows-1251"), std::string::npos);
    EXPECT_NE(ex.delivered.find("не принял ваш номер счёта или пароль"_w1251.str()), std::string::npos);
    const std::string body = BodyOf(ex.delivered);
    EXPECT_NE(ex.delivered.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  }
  EXPECT_TRUE(site.Requests().empty());
}

TEST_F(ServiceTest, ClockFarOffGetsATimeShiftRoundFirst) {
  site.Page("/t.html", "text/html", Html(500));
  for (std::int64_t shift : {-100000LL, 400LL, -4000000000LL}) {
    const ServiceAnswer ex = Request("/t.html", 2, shift);
    ASSERT_GE(ex.packets.size(), 2u) << shift;
    EXPECT_EQ(ex.packets[0].h.type, QV_PACKET_TIMESHIFT);
    EXPECT_NEAR(static_cast<double>(ex.packets[0].h.size), static_cast<double>(static_cast<std::uint32_t>(plat::UtcNow())),
                5);
    EXPECT_EQ(BodyOf(ex.delivered), Html(500)) << shift;
  }
  // Within the window no round is needed.
  const ServiceAnswer ex = Request("/t.html", 2, 100);
  ASSERT_FALSE(ex.packets.empty());
  EXPECT_NE(ex.packets[0].h.type, QV_PACKET_TIMESHIFT);
}

TEST_F(ServiceTest, AnswersAreChargedUntilNoMoneyIsLeft) {
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "0.02"), 0);
  site.Page("/noise", "application/octet-stream", RandomBytes(1200000, 3));  // about 0.02 at 1.00 per MB
  const ServiceAnswer first = Request("/noise");
  ASSERT_FALSE(first.packets.empty());
  EXPECT_EQ(first.packets.front().h.money, 2);
  EXPECT_LT(first.packets.back().h.money, 2);
  const ServiceAnswer broke = Request("/noise");
  ASSERT_EQ(broke.packets.size(), 1u);
  EXPECT_EQ(broke.packets[0].h.type, QV_PACKET_NOMONEY);
  EXPECT_EQ(broke.packets[0].h.size, static_cast<std::uint32_t>(kLogin));
  EXPECT_LE(broke.packets[0].h.money, 0);
  EXPECT_EQ(site.Requests().size(), 1u);
}

// Each hostile opening is followed by a normal request, which must still be served.
TEST_F(ServiceTest, SurvivesWhateverAClientSends) {
  site.Page("/ok.html", "text/html", Html(2000));
  auto header = [](std::uint32_t size, std::uint32_t realSize) {
    qvheader h;
    h.login = kLogin;
    h.size = size;
    h.realSize = realSize;
    unsigned char raw[QV_HEADER_SIZE];
    PackQvHeader(h, raw);
    return std::string(reinterpret_cast<char*>(raw), sizeof raw);
  };
  const std::string openings[] = {
      "",                                        // connect and close
      std::string(10, '\x01'),                   // a short header
      header(0xFFFFFFFFu, 100),                  // a body size that is a lie
      header(100, 0xFFFFFFFFu),                  // a length that would exhaust memory
      header(50, 100) + std::string(50, 'x'),    // a body that is not bzip2
      header(50, 100) + std::string(10, 'x'),    // cut short
      RandomBytes(1 << 20, 5),                   // noise
  };
  for (const std::string& o : openings) {
    const plat::Socket s = qvtest::ConnectTo(qvtest::Ip("127.0.0.1"), service.port());
    ASSERT_NE(s, plat::kInvalidSocket);
    qvtest::SendAll(s, o);
    plat::ShutdownSend(s);
    plat::SetTimeouts(s, 10000, 0);
    const std::string back = qvtest::RecvUntilClosed(s);
    plat::Close(s);
    EXPECT_LT(back.size(), 2000u);
    EXPECT_EQ(BodyOf(Request("/ok.html").delivered), Html(2000)) << "after an opening of " << o.size() << " bytes";
  }
}

TEST_F(ServiceTest, ServesManyClientsAtOnce) {
  const std::string page = Html(120000);
  site.Page("/p.html", "text/html", page);
  constexpr int kClients = 40;
  std::vector<std::string> got(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back([&, i] { got[i] = BodyOf(Request("/p.html").delivered); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(got[i], page) << "client " << i;
}

}  // namespace

namespace {

// Connections beyond the cap are closed at once, and served again once others have gone.
TEST(ServiceLimits, ConnectionsBeyondTheCapAreClosed) {
  qvtest::ServiceProcess service({"--max-connections", "2"});
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "10"), 0);
  qvtest::StaticSite site;
  site.Page("/p.html", "text/html", Html(1000));
  auto request = [&] {
    return ServiceRequest(service.port(), kLogin, kPassword, site.ipNet(), site.port(), Get("/p.html"));
  };
  std::vector<plat::Socket> watchdogs;
  for (int i = 0; i < 2; ++i) {
    watchdogs.push_back(qvtest::ConnectTo(qvtest::Ip("127.0.0.1"), service.port()));
    ASSERT_TRUE(qvtest::SendAll(watchdogs.back(), std::string(28, '\0')));
  }
  plat::SleepMs(200);
  EXPECT_TRUE(request().packets.empty());
  for (const plat::Socket s : watchdogs) plat::Close(s);
  plat::SleepMs(200);
  EXPECT_EQ(BodyOf(request().delivered), Html(1000));
}

}  // namespace
