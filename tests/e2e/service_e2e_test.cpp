// The whole road through the compression service: the real client (built with the service aimed at
// loopback) and the real quorvel-service, with a web site on 127.0.0.2 (127.0.0.1 itself is always
// fetched direct). Pages come back as the site sent them, photos smaller and still whole (and drawn
// by Chromium as AVIF, tests/e2e/service_avif.mjs), and the statistics and balance reach the
// options file.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "foundation/md5.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "service/accounts.h"
#include "tests/support/browser_script.h"
#include "tests/support/client_process.h"
#include "tests/support/codings.h"
#include "tests/support/jpeg_util.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"
#include "tests/support/tls_pair.h"

#ifndef QV_E2E_SERVICE_PORT
#define QV_E2E_SERVICE_PORT 48443
#endif
#ifndef QV_E2E_SERVICE_TLS_PORT
#define QV_E2E_SERVICE_TLS_PORT 49443
#endif

namespace {

using namespace std::chrono_literals;

constexpr int kLogin = 777;

std::string Html() {
  std::string s = "<!DOCTYPE html>\n<html><head><title>Manual</title></head><body>\n";
  for (int i = 0; i < 400; ++i)
    s += "<h2>Section " + std::to_string(i) + "</h2>\n<p>The quick brown fox jumps over the lazy dog; "
         "options are read from the file in the program's folder.</p>\n";
  return s + "</body></html>\n";
}

// The service on the port the loopback client is built for, with the account, and a site.
class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service.listening()) GTEST_SKIP() << "port " << QV_E2E_SERVICE_PORT << " is taken on this machine";
    ASSERT_EQ(service.AddAccount(kLogin, "demo-password", "100"), 0);
  }
  // The client's options: the account, and photos at level 2.
  static std::string Options() {
    char digest[33];
    md5str(digest, "demo-password");
    return "Login:" + std::to_string(kLogin) + "\r\nPassword:" + digest + "\r\nJpgLvl:0";
  }
  qvtest::ServiceProcess service{{}, QV_E2E_SERVICE_PORT};
  qvtest::StaticSite site{"127.0.0.2"};
};

TEST_F(ServiceEndToEnd, PagesAndPhotosThroughTheService) {
  const std::string page = Html();
  const std::string photo = qvtest::MakeJpeg(800, 600, 92);
  site.Page("/manual.html", "text/html", page);
  site.Page("/photo.jpg", "image/jpeg", photo);
  // As sites answer a browser that accepts gzip: coded and chunked.
  const std::string codedAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n" +
                                  qvtest::ChunkedBody(qvtest::Gzip(page), 4000);
  site.Answer("/coded.html", codedAnswer);

  qvtest::ClientProcess client(Options(), "QuorvelClient-loopback");
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("we is on line", 10s)) << client.Log();

  const std::string host = site.ip() + ":" + std::to_string(site.port());
  const std::string html = qvtest::Exchange(
      client.port(), "GET http://" + host + "/manual.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page;
  EXPECT_EQ(html, expected);

  // A browser's Accept-Encoding: the site is asked with it, and what it codes arrives decoded, with
  // its length.
  const std::string coded = qvtest::Exchange(
      client.port(), "GET http://" + host + "/coded.html HTTP/1.1\r\nHost: " + host +
                         "\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n");
  EXPECT_EQ(coded, expected);

  const std::string avif = qvtest::Exchange(
      client.port(), "GET http://" + host + "/photo.jpg HTTP/1.1\r\nHost: " + host +
                         "\r\nAccept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8\r\n\r\n");
  EXPECT_NE(avif.find("\r\nContent-Type: image/avif\r\n"), std::string::npos) << avif.substr(0, 300);
  EXPECT_NE(avif.find("ftypavif"), std::string::npos);
  EXPECT_LT(avif.size() * 2, photo.size());

  const std::string jpeg = qvtest::Exchange(
      client.port(), "GET http://" + host + "/photo.jpg HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  const std::size_t end = jpeg.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << jpeg.substr(0, 200);
  const std::string body = jpeg.substr(end + 4);
  EXPECT_LT(body.size() * 2, photo.size());
  EXPECT_TRUE(qvtest::DecodesAs(body, 800, 600));
  EXPECT_NE(jpeg.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

  // Both went through the service, not direct.
  const std::string log = client.Log();
  EXPECT_NE(log.find("send to service qvheader and body OK"), std::string::npos);
  EXPECT_NE(log.find("qvpacket is jpg. send to browser OK"), std::string::npos);
  int status = 0;
  ASSERT_TRUE(client.Stop(10s, &status));
  const std::string ini = qvtest::ReadFile(client.OptionsFile());
  const double total = qvtest::OptionValue(ini, "TotalTraffic"), compressed = qvtest::OptionValue(ini, "CompressTraffic");
  // Before compression counts what the site sent, as the browser would have received it directly:
  // the coded page as its gzip, the others as they are.
  const std::string photoAnswer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                  std::to_string(photo.size()) + "\r\n\r\n" + photo;
  EXPECT_EQ(total, static_cast<double>(expected.size() + codedAnswer.size() + 2 * photoAnswer.size())) << ini;
  EXPECT_GT(compressed, 0) << ini;
  EXPECT_LT(compressed * 2, total) << ini;
  // 100.00 less the charges of four small answers.
  EXPECT_EQ(qvtest::OptionValue(ini, "Money"), 99) << ini;
}

// A download the browser cancels after its first megabyte: the client ends its exchange at once, so
// that of a hundred megabytes it takes a few at most, and the account pays within seconds for what
// the service sent, which is no more.
TEST_F(ServiceEndToEnd, ACancelledDownloadIsFetchedAndPaidForNoFurther) {
  ASSERT_EQ(service.AddAccount(kLogin, "demo-password", "1000"), 0);
  std::string noise(100u << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  site.Page("/big.bin", "application/octet-stream", noise);
  noise.clear();
  qvtest::ClientProcess client(Options(), "QuorvelClient-loopback");
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("we is on line", 10s)) << client.Log();
  auto balance = [&] {
    std::string error;
    const auto store = qvs::OpenAccountStore(service.accountsFile(), &error);
    bool failed = false;
    const auto a = store ? store->Find(kLogin, &failed) : std::nullopt;
    return a ? a->iBalance : INT64_MIN;
  };
  const std::int64_t before = balance();
  const std::string host = site.ip() + ":" + std::to_string(site.port());
  const plat::Socket browser = qvtest::ConnectTo(qvtest::Ip("127.0.0.1"), client.port());
  ASSERT_NE(browser, plat::kInvalidSocket);
  ASSERT_TRUE(qvtest::SendAll(browser, "GET http://" + host + "/big.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  plat::SetRecvLimit(browser, plat::Deadline::EachWait(20000));
  std::size_t got = 0;
  char buf[65536];
  while (got < (1u << 20)) {
    const int n = plat::Recv(browser, buf, sizeof buf);
    ASSERT_GT(n, 0) << "after " << got << " bytes";
    got += static_cast<std::size_t>(n);
  }
  plat::Close(browser);  // as a browser cancels: with bytes still unread
  // Within seconds the exchange is over and paid for: the balance has fallen, and falls no more.
  plat::SleepMs(3000);
  const std::int64_t paid = balance();
  plat::SleepMs(2000);
  EXPECT_EQ(balance(), paid) << "the service still sends";
  // At 1.00 per megabyte: at least the megabyte the browser took, at most what the sockets between
  // the service and the browser held besides.
  EXPECT_GE(before - paid, 100);
  EXPECT_LE(before - paid, 1200);
  int status = 0;
  ASSERT_TRUE(client.Stop(10s, &status));
  const double taken = qvtest::OptionValue(qvtest::ReadFile(client.OptionsFile()), "CompressTraffic");
  EXPECT_GE(taken, 1u << 20);
  EXPECT_LE(taken, 12u << 20);
}

// Chromium through the client and the service: the photo of a page comes as AVIF and is drawn.
TEST_F(ServiceEndToEnd, ChromiumDrawsAPhotoThatCameAsAvif) {
  const std::string unavailable = qvtest::BrowserScriptUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  site.Page("/index.html", "text/html", "<html><body><img id=\"photo\" src=\"/photo.jpg\"></body></html>");
  site.Page("/photo.jpg", "image/jpeg", qvtest::MakeJpeg(800, 600, 92));
  qvtest::ClientProcess client(Options(), "QuorvelClient-loopback");
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("we is on line", 10s)) << client.Log();
  const std::string url = "http://" + site.ip() + ":" + std::to_string(site.port()) + "/index.html";
  EXPECT_EQ(qvtest::RunBrowserScript("service_avif.mjs", {url, std::to_string(client.port()), "800"}, 120000), 0)
      << "see the browser script's output above (-1: it did not start or end)";
  EXPECT_NE(client.Log().find("qvpacket is jpg. send to browser OK"), std::string::npos) << "through the service";
  int status = 0;
  EXPECT_TRUE(client.Stop(10s, &status));
}

// With HTTPS saving on, the program as built reaches the service at its TLS port, verifies it with
// the certificate its options name, and its pages come through it; its plain port, held by the
// test, is never asked.
TEST(ServiceEndToEndTls, HttpsSavingTakesTheProgramToTheServicesTlsPort) {
  const plat::Socket plainPort = plat::TcpSocket();
  if (!plat::Bind(plainPort, qvtest::Ip("127.0.0.1"), QV_E2E_SERVICE_PORT) || !plat::Listen(plainPort, 8)) {
    plat::Close(plainPort);
    GTEST_SKIP() << "port " << QV_E2E_SERVICE_PORT << " is taken on this machine";
  }
  const qvtest::TestAuthority authority;
  const auto files = authority.LeafFiles("127.0.0.1", "service");
  qvtest::ServiceProcess service({}, qvtest::ServiceTls{files.first, files.second, "", QV_E2E_SERVICE_TLS_PORT});
  if (!service.listening()) {
    plat::Close(plainPort);
    GTEST_SKIP() << "port " << QV_E2E_SERVICE_TLS_PORT << " is taken on this machine";
  }
  ASSERT_EQ(service.AddAccount(kLogin, "demo-password", "100"), 0);
  qvtest::StaticSite site{"127.0.0.2"};
  const std::string page = Html();
  site.Page("/manual.html", "text/html", page);

  char digest[33];
  md5str(digest, "demo-password");
  qvtest::ClientProcess client("Login:" + std::to_string(kLogin) + "\r\nPassword:" + digest +
                                   "\r\nHttpsSaving:1\r\nServiceCertificate:" + authority.trustFile,
                               "QuorvelClient-loopback");
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForLog("watchdog: the service's certificate is verified", 10s)) << client.Log();
  ASSERT_TRUE(client.WaitForLog("we is on line", 2s)) << client.Log();
  const std::string host = site.ip() + ":" + std::to_string(site.port());
  const std::string html = qvtest::Exchange(
      client.port(), "GET http://" + host + "/manual.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(html, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                      "\r\n\r\n" + page);
  EXPECT_NE(client.Log().find("send to service qvheader and body OK"), std::string::npos);
  int status = 0;
  EXPECT_TRUE(client.Stop(10s, &status));
  // No connection waits at the plain port.
  EXPECT_EQ(plat::WaitReadable(&plainPort, 1, plat::Deadline::In(100)), 0);
  plat::Close(plainPort);
}

}  // namespace
