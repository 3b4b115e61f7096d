// The reference compression service, run as its own program and spoken to as a client would:
// accounts, the watchdog connection, pages and images as packets, refusals, time shift, money, and
// clients that send nonsense.
#include <gtest/gtest.h>

#include <bzlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/cp1251.h"
#include "foundation/md5.h"
#include "service/accounts.h"
#include "protocol/packets.h"
#include "tests/support/jpeg_util.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/threads.h"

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
  plat::SetRecvLimit(s, plat::Deadline::EachWait(700));
  char c;
  // Neither a byte nor the end arrives: the receive runs out of time.
  EXPECT_EQ(plat::Recv(s, &c, 1), plat::kTimedOut);
  plat::Close(s);
}

// The kernel's timer on the service's side of the connection from local port `clientPort` to the
// service (from /proc/net/tcp): its kind (2: keepalive) and the seconds until it fires; kind -1
// when there is no such connection.
std::pair<int, double> ServiceSideTimer(std::uint16_t servicePort, std::uint16_t clientPort) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer;
    in >> slot >> local >> remote >> state >> queues >> timer;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != servicePort ||
        std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) != clientPort)
      continue;
    return {std::stoi(timer.substr(0, 2), nullptr, 16),
            static_cast<double>(std::stoul(timer.substr(3), nullptr, 16)) / 100.0};  // clock ticks
  }
  return {-1, 0};
}

// Held connections have TCP keepalive, so that a client that died without closing goes within
// minutes: the service's side of a watchdog connection has its keepalive timer running, due within
// the idle time of a minute.
TEST_F(ServiceTest, HeldConnectionsHaveKeepalive) {
  const plat::Socket s = qvtest::ConnectTo(qvtest::Ip("127.0.0.1"), service.port());
  ASSERT_NE(s, plat::kInvalidSocket);
  ASSERT_TRUE(qvtest::SendAll(s, std::string(28, '\0')));
  std::uint16_t mine = 0;
  ASSERT_TRUE(plat::LocalPort(s, &mine));
  plat::SleepMs(200);
  const auto [kind, due] = ServiceSideTimer(service.port(), mine);
  EXPECT_EQ(kind, 2) << "no keepalive timer on the service's side";
  EXPECT_LE(due, 60.0);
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

// What the account holds in the store, in charge units (2^-20 hundredths).
std::int64_t HeldUnits(const std::string& accounts, std::int32_t login) {
  std::string error;
  const auto store = qvs::OpenAccountStore(accounts, &error);
  bool failed = false;
  const auto a = store ? store->Find(login, &failed) : std::nullopt;
  return a ? (a->iBalance << qvs::kCarryBits) - a->iCarry : INT64_MIN;
}

// The step in which answers are paid for, and what it costs at the default price (1.00 per MB).
constexpr std::uint64_t kStepBytes = 256 * 1024;
constexpr std::int64_t kStepHundredths = 25;

// An answer is paid for as it goes: one that spends the balance ends with the no-money packet
// there, at most one step past the balance, and the next request gets the no-money packet first,
// with nothing asked of the site.
TEST_F(ServiceTest, AnswersArePaidForAsTheyGoUntilNoMoneyIsLeft) {
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "0.02"), 0);
  site.Page("/noise", "application/octet-stream", RandomBytes(1200000, 3));
  const ServiceAnswer first = Request("/noise");
  ASSERT_EQ(first.packets.size(), 2u);
  // Each packet reports the balance once it is paid for: 150016 bytes cost 14 hundredths. They are
  // charged before the next packet would go, and leave nothing: the no-money packet ends the answer.
  EXPECT_EQ(first.packets.front().h.money, 2 - 14);
  EXPECT_EQ(first.packets.back().h.type, QV_PACKET_NOMONEY);
  EXPECT_EQ(first.packets.back().h.size, static_cast<std::uint32_t>(kLogin));
  EXPECT_EQ(first.packets.back().h.money, 2 - 14);
  EXPECT_EQ(first.delivered.size(), 150000u);
  EXPECT_EQ(HeldUnits(service.accountsFile(), kLogin), (std::int64_t{2} << qvs::kCarryBits) - 150016 * 100);
  const ServiceAnswer broke = Request("/noise");
  ASSERT_EQ(broke.packets.size(), 1u);
  EXPECT_EQ(broke.packets[0].h.type, QV_PACKET_NOMONEY);
  EXPECT_EQ(broke.packets[0].h.size, static_cast<std::uint32_t>(kLogin));
  EXPECT_LE(broke.packets[0].h.money, 0);
  EXPECT_EQ(site.Requests().size(), 1u);
}

// Many answers of one account at once overdraw it by one step each at most: eight 10 MB downloads
// on a balance of one megabyte's worth each end with the no-money packet.
TEST_F(ServiceTest, AnswersAtOnceOverdrawTheAccountByOneStepEachAtMost) {
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "1"), 0);
  site.Page("/big", "application/octet-stream", RandomBytes(10 << 20, 4));
  constexpr int kAtOnce = 8;
  std::vector<ServiceAnswer> got(kAtOnce);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) threads.emplace_back([&, i] { got[i] = Request("/big"); });
  for (auto& t : threads) t.join();
  std::uint64_t delivered = 0;
  for (const ServiceAnswer& a : got) {
    ASSERT_FALSE(a.packets.empty());
    EXPECT_EQ(a.packets.back().h.type, QV_PACKET_NOMONEY);
    delivered += a.delivered.size();
  }
  EXPECT_LE(delivered, (1u << 20) + kAtOnce * kStepBytes);
  const std::int64_t held = HeldUnits(service.accountsFile(), kLogin);
  EXPECT_LT(held, 0);
  EXPECT_GE(held, -kAtOnce * (kStepHundredths << qvs::kCarryBits));
}

// A service that is stopped mid-answer (its process ends at once) has charged all it sent but one
// step at most: a client that received 3 MB of a long download has paid for at least that less one
// step.
TEST(ServiceMoney, AServiceStoppedMidAnswerHasChargedAllButOneStep) {
  qvtest::TempDir dir;
  const std::string accounts = dir.str() + "/accounts.sqlite";
  auto service = std::make_unique<qvtest::ServiceProcess>(std::vector<std::string>{}, 0, accounts);
  ASSERT_EQ(service->AddAccount(kLogin, kPassword, "1000"), 0);
  qvtest::StaticSite site;
  site.Page("/big", "application/octet-stream", RandomBytes(40 << 20, 5));
  const plat::Socket s = qvtest::ConnectToService(service->port());
  ASSERT_NE(s, plat::kInvalidSocket);
  ASSERT_TRUE(qvtest::SendAll(s, qvtest::RequestBytes(kLogin, kPassword, site.ipNet(), site.port(), Get("/big"), 2)));
  plat::SetRecvLimit(s, plat::Deadline::EachWait(10000));
  std::uint64_t received = 0;
  std::string buf(65536, '\0');
  while (received < (3u << 20)) {
    const int n = plat::Recv(s, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(n, 0) << "after " << received << " bytes";
    received += static_cast<std::uint64_t>(n);
  }
  service.reset();
  plat::Close(s);
  const std::int64_t charged = (std::int64_t{100000} << qvs::kCarryBits) - HeldUnits(accounts, kLogin);
  EXPECT_GE(charged, static_cast<std::int64_t>(received - kStepBytes) * 100);
  // What the service sent besides is what the sockets between it and the client held.
  EXPECT_LE(charged, static_cast<std::int64_t>(received + (32u << 20)) * 100);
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
    plat::SetRecvLimit(s, plat::Deadline::EachWait(10000));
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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connects (from `source` when given), sends `opening`, and waits for the service to close; the
// time that took.
Clock::duration TimeUntilClosed(std::uint16_t port, const std::string& opening, std::uint32_t source = 0,
                                std::function<void(plat::Socket)> then = nullptr) {
  const auto start = Clock::now();
  const plat::Socket s = qvtest::ConnectToService(port, source);
  if (s == plat::kInvalidSocket) return Clock::duration::max();
  qvtest::SendAll(s, opening);
  if (then) then(s);
  plat::SetRecvLimit(s, plat::Deadline::EachWait(20000));
  qvtest::RecvUntilClosed(s);
  plat::Close(s);
  return Clock::now() - start;
}

std::string HeaderBytes(std::uint32_t size, std::uint32_t realSize) {
  qvheader h;
  h.login = kLogin;
  h.time = static_cast<std::uint32_t>(plat::UtcNow());
  h.size = size;
  h.realSize = realSize;
  unsigned char raw[QV_HEADER_SIZE];
  PackQvHeader(h, raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

// A peer that opens and then stays silent, or sends its request a byte now and then, holds nothing
// for long: each is closed once the client time-out has run out, while a watchdog connection stays.
TEST(ServiceTimeouts, IdleAndSlowExchangesAreEnded) {
  qvtest::ServiceProcess service({"--client-timeout", "1"});
  const struct {
    const char* what;
    std::string opening;
    bool drip;  // then sends one more byte of the body every 200 ms
  } cases[] = {
      {"silent", "", false},
      {"half a header", HeaderBytes(100, 200).substr(0, 10), false},
      {"half a body", HeaderBytes(100, 200) + std::string(10, 'x'), false},
      {"a body a byte at a time", HeaderBytes(100, 200), true},
  };
  std::vector<std::future<Clock::duration>> took;
  for (const auto& c : cases)
    took.push_back(std::async(std::launch::async, [&] {
      return TimeUntilClosed(service.port(), c.opening, 0, [&](plat::Socket s) {
        for (int i = 0; c.drip && i < 50 && qvtest::SendAll(s, "x"); ++i) std::this_thread::sleep_for(200ms);
      });
    }));
  const plat::Socket watchdog = qvtest::ConnectToService(service.port());
  ASSERT_TRUE(qvtest::SendAll(watchdog, std::string(28, '\0')));
  for (std::size_t i = 0; i < took.size(); ++i) {
    const auto t = took[i].get();
    EXPECT_GE(t, 900ms) << cases[i].what;
    EXPECT_LT(t, 3500ms) << cases[i].what;
  }
  plat::SetRecvLimit(watchdog, plat::Deadline::EachWait(300));
  char c;
  EXPECT_EQ(plat::Recv(watchdog, &c, 1), plat::kTimedOut) << "the watchdog connection is still held, silently";
  plat::Close(watchdog);
}

// A client that stops reading holds its exchange for the client time-out only, also once its
// request has needed a time-shift round: every send to it has that limit. (The answer is larger
// than what the sockets' buffers hold, so the service has to wait for the client.)
TEST(ServiceTimeouts, AClientThatStopsReadingIsLetGoAfterTheClientTimeOut) {
  qvtest::ServiceProcess service({"--client-timeout", "1"});
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "1000"), 0);
  qvtest::StaticSite site;
  const std::string noise = RandomBytes(16 << 20, 7);
  site.Page("/noise.bin", "application/octet-stream", noise);
  for (const std::int64_t shift : {0LL, 100000LL}) {
    const ServiceAnswer ex = ServiceRequest(service.port(), kLogin, kPassword, site.ipNet(), site.port(),
                                            Get("/noise.bin"), 2, shift, 0, 0, 5000);
    ASSERT_FALSE(ex.packets.empty()) << shift;
    EXPECT_EQ(ex.packets[0].h.type == QV_PACKET_TIMESHIFT, shift != 0);
    EXPECT_GT(ex.delivered.size(), 0u) << shift;
    EXPECT_LT(ex.delivered.size(), noise.size()) << "the service still waited after 5 s; time shift " << shift;
  }
}

// 256 connections from one address are held; the 257th is closed at once, while another address
// is served; when one of the 256 goes, the address may connect again.
TEST(ServiceLimits, TheConnectionOverThePerPeerCapIsClosedAtOnce) {
  qvtest::ServiceProcess service;
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "10"), 0);
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/p.html", "text/html", Html(1000));
  std::vector<plat::Socket> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(qvtest::ConnectToService(service.port()));
    ASSERT_NE(held.back(), plat::kInvalidSocket);
    ASSERT_TRUE(qvtest::SendAll(held.back(), std::string(28, '\0')));
  }
  const auto over = TimeUntilClosed(service.port(), std::string(28, '\0'));
  EXPECT_LT(over, 1000ms) << "the 257th connection from 127.0.0.1";
  const ServiceAnswer other = ServiceRequest(service.port(), kLogin, kPassword, site.ipNet(), site.port(),
                                             Get("/p.html"), 2, 0, qvtest::Ip("127.0.0.3"));
  EXPECT_EQ(BodyOf(other.delivered), Html(1000)) << "another address is served meanwhile";
  // The held ones are still held.
  plat::SetRecvLimit(held[0], plat::Deadline::EachWait(200));
  char c;
  EXPECT_EQ(plat::Recv(held[0], &c, 1), plat::kTimedOut);
  plat::Close(held[0]);
  held.erase(held.begin());
  plat::SleepMs(200);
  const ServiceAnswer again = ServiceRequest(service.port(), kLogin, kPassword, site.ipNet(), site.port(),
                                             Get("/p.html"));
  EXPECT_EQ(BodyOf(again.delivered), Html(1000)) << "a place came free";
  for (const plat::Socket s : held) plat::Close(s);
}

// After three wrong codes the login waits a second, from that address only, before a try is looked
// at: a right code within it is answered with a "try later" page (no auth-failed packet, since the
// code was not checked), and works once the second has passed. Nobody else is slowed down: not the
// owner from elsewhere, not another login from the same address. A login that may not be served (no
// money) ends nothing.
TEST(ServiceLogins, FailedLoginsSlowDownOnlyTheirLoginFromTheirAddress) {
  qvtest::ServiceProcess service;
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "10"), 0);
  ASSERT_EQ(service.AddAccount(42, "other", "10"), 0);
  ASSERT_EQ(service.AddAccount(43, "broke", "0"), 0);
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/p.html", "text/html", Html(500));
  auto request = [&](std::int32_t login, const char* password, const char* from = "127.0.0.1") {
    return ServiceRequest(service.port(), login, password, site.ipNet(), site.port(), Get("/p.html"), 2, 0,
                          qvtest::Ip(from));
  };
  auto slowedDown = [](const ServiceAnswer& a) {
    return a.packets.size() == 1 && a.packets[0].h.type == QV_PACKET_NOCOMPRESS &&
           a.delivered.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0) == 0 &&
           a.delivered.find("Retry-After: 1\r\n") != std::string::npos;
  };
  for (const std::int32_t login : {kLogin, 43})
    for (int i = 0; i < 3; ++i) {
      const ServiceAnswer a = request(login, "guess");
      ASSERT_FALSE(a.packets.empty());
      EXPECT_EQ(a.packets.back().h.type, QV_PACKET_AUTHFAILED) << login << ", failure " << i + 1;
    }
  const auto struck = Clock::now();
  EXPECT_TRUE(slowedDown(request(kLogin, kPassword))) << "the right code, too soon";
  EXPECT_EQ(BodyOf(request(42, "other").delivered), Html(500)) << "another login from the same address";
  EXPECT_EQ(BodyOf(request(kLogin, kPassword, "127.0.0.4").delivered), Html(500)) << "the owner from elsewhere";
  ASSERT_LT(Clock::now() - struck, 900ms) << "the machine is too slow for this test's timing";
  std::this_thread::sleep_for(1100ms - (Clock::now() - struck));
  EXPECT_EQ(BodyOf(request(kLogin, kPassword).delivered), Html(500));
  const ServiceAnswer broke = request(43, "broke");
  ASSERT_EQ(broke.packets.size(), 1u);
  EXPECT_EQ(broke.packets[0].h.type, QV_PACKET_NOMONEY);
  // The success ended its own burst: a single wrong code is not slowed down; the broke one's goes on.
  EXPECT_EQ(request(kLogin, "guess").packets.back().h.type, QV_PACKET_AUTHFAILED);
  EXPECT_EQ(BodyOf(request(kLogin, kPassword).delivered), Html(500));
  EXPECT_EQ(request(43, "guess").packets.back().h.type, QV_PACKET_AUTHFAILED);
  const ServiceAnswer again = request(43, "broke");
  ASSERT_EQ(again.packets.size(), 1u) << "the fourth failure of 43 in a row waits two seconds";
  EXPECT_NE(again.delivered.find("Retry-After: 2\r\n"), std::string::npos) << again.delivered;
}

// The service fetches only HTTP requests, from allowed ranges at allowed ports, and never from its
// own listening address or a load balancer in front of it (a forged PROXY line there would pass as
// any client). What it refuses gets its page, in Russian like the client's, naming the site
// escaped; the site sees nothing.
TEST(ServiceSites, OnlyHttpRequestsToAllowedSitesAreFetched) {
  qvtest::StaticSite site("127.0.0.2"), otherPort("127.0.0.2"), notAllowed("127.0.0.4"), balancer("127.0.0.3");
  for (qvtest::StaticSite* s : {&site, &otherPort, &notAllowed, &balancer}) s->Page("/p.html", "text/html", Html(500));
  const plat::Socket probe = plat::TcpSocket();
  std::uint16_t own = 0;
  ASSERT_TRUE(plat::Bind(probe, qvtest::Ip("127.0.0.1"), 0) && plat::LocalPort(probe, &own));
  plat::Close(probe);
  qvtest::ServiceProcess service({"--allow-site-net", "127.0.0.1/32", "--allow-site-net", "127.0.0.2/32",
                                  "--allow-site-net", "127.0.0.3/32", "--allow-site-port", std::to_string(site.port()),
                                  "--allow-site-port", std::to_string(balancer.port()), "--allow-site-port",
                                  std::to_string(own), "--proxy-protocol-from", "127.0.0.3/32", "--site-timeout", "1"},
                                 own);
  ASSERT_TRUE(service.listening());
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "10"), 0);
  const std::string get = "GET /p.html HTTP/1.1\r\nHost: x<y>.example\r\n\r\n";
  const std::string smtp = "HELO example.org\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n"
                           "Subject: hi\r\n\r\nhello\r\n.\r\nQUIT\r\n";
  const std::string self = "127.0.0.1:" + std::to_string(own);
  auto at = [](const qvtest::StaticSite& s) { return s.ip() + ":" + std::to_string(s.port()); };
  const struct {
    const char* what;
    const qvtest::StaticSite* target;  // nullptr: the service itself
    std::string request;
    const char* status;                // "200 OK": fetched
    std::string text;                  // windows-1251, in the page
  } cases[] = {
      {"a GET", &site, get, "200 OK", ""},
      {"a POST with its body", &site, "POST /p.html HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "200 OK", ""},
      {"a chunked POST", &site,
       "POST /p.html HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200 OK", ""},
      {"SMTP", &site, smtp, "400 Bad Request", "<b>" + at(site) + "</b> то, что пришло вместо запроса HTTP"_w1251.str()},
      {"a request with SMTP after it", &site, get + "MAIL FROM:<a@example.org>\r\n", "400 Bad Request", ""},
      {"SMTP in a header line", &site, "GET / HTTP/1.1\r\nHost: a\r\nDATA\r\n\r\n", "400 Bad Request", ""},
      {"a lone LF in a field", &site, "GET / HTTP/1.1\r\nHost: a\nMAIL FROM:<a@b>\r\n\r\n", "400 Bad Request", ""},
      {"a body shorter than announced", &site, "POST /p.html HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
       "400 Bad Request", ""},
      {"CONNECT", &site, "CONNECT example.org:25 HTTP/1.1\r\nHost: example.org:25\r\n\r\n", "400 Bad Request", ""},
      {"noise", &site, RandomBytes(3000, 9), "400 Bad Request", ""},
      {"a port not allowed", &otherPort, get, "403 Forbidden",
       "<b>x&lt;y&gt;.example (" + at(otherPort) + ")</b>" + ": на этом порту сайты через сервис не открываются."_w1251.str()},
      {"a range not allowed", &notAllowed, get, "403 Forbidden", "не из общедоступной сети Интернет"_w1251.str()},
      {"the load balancer", &balancer, get, "403 Forbidden", "это адрес самого сервиса сжатия"_w1251.str()},
      {"the service itself", nullptr, get, "403 Forbidden",
       "(" + self + ")</b>: " + "это адрес самого сервиса сжатия"_w1251.str()},
  };
  for (const auto& c : cases) {
    const std::size_t before = c.target ? c.target->Requests().size() : 0;
    const ServiceAnswer a =
        ServiceRequest(service.port(), kLogin, kPassword, c.target ? c.target->ipNet() : qvtest::Ip("127.0.0.1"),
                       c.target ? c.target->port() : own, c.request);
    if (std::string(c.status) == "200 OK") {
      EXPECT_EQ(BodyOf(a.delivered), Html(500)) << c.what;
      continue;
    }
    EXPECT_EQ(a.delivered.rfind("HTTP/1.1 " + std::string(c.status) + "\r\nContent-Type: text/html; charset=windows-1251\r\n", 0),
              0u) << c.what << ": " << a.delivered;
    EXPECT_NE(a.delivered.find(c.text), std::string::npos) << c.what << ": " << a.delivered;
    const std::string title = std::string(c.status) == "400 Bad Request" ? "Неверный запрос"_w1251.str()
                                                                          : "Доступ запрещён"_w1251.str();
    EXPECT_NE(a.delivered.find("<title>" + title + "</title>"), std::string::npos) << c.what;
    EXPECT_NE(a.delivered.find("\r\nContent-Length: " + std::to_string(BodyOf(a.delivered).size()) + "\r\n"),
              std::string::npos) << c.what;
    if (c.target) {
      EXPECT_EQ(c.target->Requests().size(), before) << c.what << ": the site saw it";
    }
  }
}

// A site that does not answer the connection gets the service's page, in Russian, naming it.
TEST(ServiceSites, AnUnreachableSiteGetsAPageNamingIt) {
  qvtest::ServiceProcess service;
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "10"), 0);
  const plat::Socket probe = plat::TcpSocket();
  std::uint16_t closed = 0;
  ASSERT_TRUE(plat::Bind(probe, qvtest::Ip("127.0.0.2"), 0) && plat::LocalPort(probe, &closed));
  plat::Close(probe);  // nothing listens there
  const ServiceAnswer a = ServiceRequest(service.port(), kLogin, kPassword, qvtest::Ip("127.0.0.2"), closed,
                                         "GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  EXPECT_EQ(a.delivered.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << a.delivered;
  EXPECT_NE(a.delivered.find("<title>Сайт недоступен</title>"_w1251.str()), std::string::npos) << a.delivered;
  EXPECT_NE(a.delivered.find("Сервису сжатия не удалось соединиться с сайтом <b>shop.example (127.0.0.2:"_w1251.str() +
                             std::to_string(closed) + ")</b>."),
            std::string::npos) << a.delivered;
}

// A picture whose decoding would take more than the memory budget is relayed as it came; with room
// it is recompressed.
TEST(ServiceMemory, AnImageOverTheBudgetIsRelayedUnchanged) {
  const std::string photo = MakeJpeg(1024, 1024, 95);  // 3 MB of pixels to decode
  for (const auto& [budget, recompressed] : std::vector<std::pair<const char*, bool>>{{"1", false}, {"64", true}}) {
    qvtest::ServiceProcess service({"--max-memory", budget});
    ASSERT_EQ(service.AddAccount(kLogin, kPassword, "10"), 0);
    qvtest::StaticSite site;
    site.Page("/big.jpg", "image/jpeg", photo);
    const std::string body =
        BodyOf(ServiceRequest(service.port(), kLogin, kPassword, site.ipNet(), site.port(), Get("/big.jpg")).delivered);
    if (recompressed) {
      EXPECT_LT(body.size(), photo.size()) << budget << " MB";
      EXPECT_TRUE(DecodesAs(body, 1024, 1024));
    } else {
      EXPECT_EQ(body, photo) << budget << " MB";
    }
  }
}

// Behind a load balancer every connection comes from its address: the PROXY line it opens with names
// the real client, whose address then counts for the cap; a connection from it without the line is
// closed.
TEST(ServiceLimits, BehindALoadBalancerTheCapCountsTheNamedClient) {
  qvtest::ServiceProcess service({"--proxy-protocol-from", "127.0.0.1/32", "--max-per-peer", "2"});
  auto line = [](const char* client) {
    return "PROXY TCP4 " + std::string(client) + " 127.0.0.1 40000 443\r\n" + std::string(28, '\0');
  };
  std::vector<plat::Socket> held;
  for (const char* client : {"198.51.100.7", "198.51.100.7", "198.51.100.8"}) {
    held.push_back(qvtest::ConnectToService(service.port()));
    ASSERT_TRUE(qvtest::SendAll(held.back(), line(client)));
  }
  EXPECT_LT(TimeUntilClosed(service.port(), line("198.51.100.7")), 1000ms) << "a third from one client";
  EXPECT_LT(TimeUntilClosed(service.port(), std::string(28, '\0')), 1000ms) << "no PROXY line";
  for (const plat::Socket s : held) {
    plat::SetRecvLimit(s, plat::Deadline::EachWait(200));
    char c;
    EXPECT_EQ(plat::Recv(s, &c, 1), plat::kTimedOut) << "held";
    plat::Close(s);
  }
}

// When every connection is taken, a newcomer from an address that holds few takes the place of an
// idle connection of the address that holds the most; that address itself gets no more.
TEST(ServiceLimits, WhenAllConnectionsAreTakenTheAddressWithTheMostGivesWay) {
  qvtest::ServiceProcess service({"--max-connections", "6"});
  plat::SleepMs(300);  // the start-up probe's connection is gone
  auto watchdog = [&](const char* from) {
    const plat::Socket s = qvtest::ConnectToService(service.port(), qvtest::Ip(from));
    qvtest::SendAll(s, std::string(28, '\0'));
    return s;
  };
  std::vector<plat::Socket> many;
  for (int i = 0; i < 5; ++i) many.push_back(watchdog("127.0.0.5"));
  const plat::Socket other = watchdog("127.0.0.6");
  plat::SleepMs(200);
  auto held = [](plat::Socket s) {
    plat::SetRecvLimit(s, plat::Deadline::EachWait(300));
    char c;
    return plat::Recv(s, &c, 1) == plat::kTimedOut;
  };
  EXPECT_LT(TimeUntilClosed(service.port(), std::string(28, '\0'), qvtest::Ip("127.0.0.5")), 1000ms)
      << "the address with the most gets no more";
  const plat::Socket newcomer = watchdog("127.0.0.7");
  plat::SleepMs(200);
  EXPECT_TRUE(held(newcomer)) << "the newcomer is held";
  EXPECT_TRUE(held(other)) << "the address with one keeps it";
  int closed = 0;
  for (const plat::Socket s : many) closed += held(s) ? 0 : 1;
  EXPECT_EQ(closed, 1) << "one of the five gave way";
  for (const plat::Socket s : many) plat::Close(s);
  plat::Close(other);
  plat::Close(newcomer);
}

// Watchdog connections cost the service no thread each: 600 of them (from three addresses, under the
// per-address cap) leave its thread count where it was.
TEST(ServiceLimits, WatchdogsAreHeldWithoutAThreadEach) {
  qvtest::ServiceProcess service;
  const int before = service.Threads();
  ASSERT_GT(before, 0);
  std::vector<plat::Socket> held;
  for (int i = 0; i < 600; ++i) {
    held.push_back(qvtest::ConnectToService(service.port(), qvtest::Ip("127.0.0." + std::to_string(11 + i % 3))));
    ASSERT_NE(held.back(), plat::kInvalidSocket);
    ASSERT_TRUE(qvtest::SendAll(held.back(), std::string(28, '\0')));
  }
  plat::SleepMs(300);
  EXPECT_LE(service.Threads(), before + 2);
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i % 60 == 0) {
      plat::SetRecvLimit(held[i], plat::Deadline::EachWait(1));
      char c;
      EXPECT_EQ(plat::Recv(held[i], &c, 1), plat::kTimedOut) << "connection " << i << " is held";
    }
    plat::Close(held[i]);
  }
}

}  // namespace


namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request from `source` whose body is never finished: its header and one byte of a 100 kB body;
// the caller may drip more. Authenticated when `password` is the account's.
plat::Socket TricklingRequest(std::uint16_t servicePort, std::int32_t login, const char* password, const char* source,
                              const qvtest::StaticSite& site) {
  const plat::Socket s = qvtest::ConnectToService(servicePort, qvtest::Ip(source));
  if (s != plat::kInvalidSocket)
    qvtest::SendAll(s, qvtest::RequestHeader(login, password, site.ipNet(), site.port(), 100000, 200000) + "x");
  return s;
}

// Served within `within` (the answer's body as it came), or nothing.
std::future<std::string> RequestAsync(std::uint16_t port, std::int32_t login, const char* password, const char* source,
                                      const qvtest::StaticSite& site) {
  return std::async(std::launch::async, [=, &site] {
    return BodyOf(ServiceRequest(port, login, password, site.ipNet(), site.port(), Get("/p.html"), 2, 0,
                                 qvtest::Ip(source))
                      .delivered);
  });
}

// From one address, 1,000 connections: requests that trickle their bodies (with the address's own
// account and with wrong codes) and idle watchdogs. Only authenticated requests take exchange slots,
// and one address takes at most its share of them, so an exchange from another address is served
// within a second.
TEST(ServiceSlots, OneAddressWithAThousandConnectionsKeepsNobodyOut) {
  plat::RaiseOpenFileLimit();
  qvtest::ServiceProcess service;
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "10"), 0);
  ASSERT_EQ(service.AddAccount(666, "mine", "10"), 0);
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/p.html", "text/html", Html(1000));
  std::vector<plat::Socket> held;
  for (int i = 0; i < 1000; ++i) {
    plat::Socket s;
    if (i < 450)
      s = TricklingRequest(service.port(), 666, "mine", "127.0.0.5", site);
    else if (i < 900)
      s = TricklingRequest(service.port(), 667 + i, "guess", "127.0.0.5", site);
    else if ((s = qvtest::ConnectToService(service.port(), qvtest::Ip("127.0.0.5"))) != plat::kInvalidSocket)
      qvtest::SendAll(s, std::string(28, '\0'));
    if (s != plat::kInvalidSocket) held.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (const plat::Socket s : held) plat::Send(s, "x", 1);
      std::this_thread::sleep_for(200ms);
    }
  });
  plat::SleepMs(500);
  const auto start = Clock::now();
  std::future<std::string> other = RequestAsync(service.port(), kLogin, kPassword, "127.0.0.6", site);
  ASSERT_EQ(other.wait_for(1s), std::future_status::ready) << "another address is kept out";
  EXPECT_EQ(other.get(), Html(1000));
  EXPECT_LT(Clock::now() - start, 1s);
  stop = true;
  drip.join();
  for (const plat::Socket s : held) plat::Close(s);
}

// Exchange slots are capped in all, per address and per account: a request over a cap waits for a
// slot (it is not refused) while others are served, and gets one when a slot comes free.
TEST(ServiceSlots, ARequestOverACapWaitsForItsSlot) {
  qvtest::ServiceProcess service(
      {"--max-exchanges", "4", "--max-exchanges-per-peer", "2", "--max-exchanges-per-account", "2"});
  for (const std::int32_t login : {1, 2, 3}) ASSERT_EQ(service.AddAccount(login, "pw", "10"), 0);
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/p.html", "text/html", Html(1000));
  const struct {
    const char* what;
    std::vector<std::pair<std::int32_t, const char*>> holders;  // account and address of each
    std::pair<std::int32_t, const char*> waits, servedMeanwhile;  // nobody when every slot is taken
  } cases[] = {
      {"per address", {{1, "127.0.0.7"}, {2, "127.0.0.7"}}, {3, "127.0.0.7"}, {3, "127.0.0.8"}},
      {"per account", {{1, "127.0.0.7"}, {1, "127.0.0.8"}}, {1, "127.0.0.9"}, {2, "127.0.0.9"}},
      {"in all", {{1, "127.0.0.7"}, {1, "127.0.0.8"}, {2, "127.0.0.9"}, {2, "127.0.0.10"}}, {3, "127.0.0.11"},
       {0, nullptr}},
  };
  for (const auto& c : cases) {
    std::vector<plat::Socket> held;
    for (const auto& [login, from] : c.holders) held.push_back(TricklingRequest(service.port(), login, "pw", from, site));
    plat::SleepMs(300);
    std::future<std::string> waiting = RequestAsync(service.port(), c.waits.first, "pw", c.waits.second, site);
    EXPECT_EQ(waiting.wait_for(1s), std::future_status::timeout) << c.what << ": served over the cap";
    if (c.servedMeanwhile.second) {
      std::future<std::string> other =
          RequestAsync(service.port(), c.servedMeanwhile.first, "pw", c.servedMeanwhile.second, site);
      ASSERT_EQ(other.wait_for(2s), std::future_status::ready) << c.what;
      EXPECT_EQ(other.get(), Html(1000)) << c.what;
    }
    plat::Close(held[0]);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << c.what << ": no slot after one came free";
    EXPECT_EQ(waiting.get(), Html(1000)) << c.what;
    for (std::size_t i = 1; i < held.size(); ++i) plat::Close(held[i]);
    plat::SleepMs(300);
  }
}

// An exchange has a deadline for its whole answer: a client that takes its answer a byte at a time
// holds its slot no longer than that, and the next request gets the slot.
TEST(ServiceSlots, ASlowReaderHoldsItsSlotNoLongerThanTheExchangeTimeOut) {
  qvtest::ServiceProcess service({"--max-exchanges", "1", "--exchange-timeout", "2"});
  ASSERT_EQ(service.AddAccount(kLogin, kPassword, "1000"), 0);
  qvtest::StaticSite site("127.0.0.2");
  site.Page("/big", "application/octet-stream", RandomBytes(24u << 20, 4));
  site.Page("/p.html", "text/html", Html(1000));
  const std::string request = Get("/big");
  std::string body(request.size() + 2000, '\0');
  unsigned int bodyLen = static_cast<unsigned int>(body.size());
  BZ2_bzBuffToBuffCompress(body.data(), &bodyLen, const_cast<char*>(request.data()),
                           static_cast<unsigned int>(request.size()), 9, 0, 0);
  body.resize(bodyLen);
  const plat::Socket slow = qvtest::ConnectToService(service.port(), qvtest::Ip("127.0.0.7"));
  ASSERT_TRUE(qvtest::SendAll(slow, qvtest::RequestHeader(kLogin, kPassword, site.ipNet(), site.port(), bodyLen,
                                                           static_cast<std::uint32_t>(request.size())) + body));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char c;
    while (!stop && plat::Recv(slow, &c, 1) > 0) std::this_thread::sleep_for(200ms);
  });
  plat::SleepMs(300);
  const auto start = Clock::now();
  std::future<std::string> next = RequestAsync(service.port(), kLogin, kPassword, "127.0.0.8", site);
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready) << "the slow reader kept its slot";
  EXPECT_EQ(next.get(), Html(1000));
  EXPECT_GT(Clock::now() - start, 1s) << "it waited for the slot";
  stop = true;
  plat::ShutdownBoth(slow);
  reader.join();
  plat::Close(slow);
}

}  // namespace
