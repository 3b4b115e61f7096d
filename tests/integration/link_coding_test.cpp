// The codings of the link between the real client code and the real quorvel-service: text goes br
// to a client that announces it unpacks br packets and bzip2 to one that announces nothing, and
// arrives exact and smaller either way; bodies that came compressed travel as they are, only their
// header coded; and the client's statistics count as "before" what the site sent, its gzip
// included, where the service tells it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/qvcKernel.h"
#include "foundation/md5.h"
#include "protocol/packets.h"
#include "tests/support/codings.h"
#include "tests/support/exchange_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::ServiceAnswer;

constexpr std::int32_t kLogin = 5150;
constexpr const char* kPassword = "link codings";
constexpr std::uint16_t kNewClient = QV_HEADER_UNPACKS_BROTLI | QV_HEADER_TAKES_SITE_SIZE;

// Markup of elements drawn at random, as pages, drawings and data are.
std::string Markup(const char* const* parts, std::size_t n, std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += std::string(parts[rng() % n]) + std::to_string(rng() % 1000);
  s.resize(size);
  return s;
}
std::string Svg(std::size_t size) {
  static const char* const kParts[] = {"<path d=\"M", " L", " C", "\" fill=\"#3465a4\"/>\n", "<g transform=\"translate(",
                                       ")\">", "</g>\n", "<circle cx=\"", "\" r=\"", " stroke-width=\""};
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\">\n" + Markup(kParts, 10, size, 1);
}
std::string Json(std::size_t size) {
  static const char* const kParts[] = {"{\"alpha_2\": \"", "\", \"name\": \"", "\", \"numeric\": \"", "\"},\n",
                                       "\"official_name\": \"Republic of ", " Islands", "Saint "};
  return "{\"3166-1\": [\n" + Markup(kParts, 7, size, 2);
}
std::string Html(std::size_t size) {
  static const char* const kParts[] = {"<p>The ", " module ", "<a href=\"library/", ".html\">", "</a>", " returns ",
                                       "<code>", "</code>", " of the object ", "</p>\n"};
  return "<!DOCTYPE html><html><body>" + Markup(kParts, 10, size, 3);
}
std::string Noise(std::size_t size) {
  std::mt19937 rng(4);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::uint64_t LinkBytes(const ServiceAnswer& a) {
  std::uint64_t n = 0;
  for (const auto& p : a.packets) n += QV_SERVICE_HEADER_SIZE + p.body.size();
  return n;
}

std::string PageAnswer(const std::string& type, const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class LinkCoding : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(service.AddAccount(kLogin, kPassword, "50"), 0); }
  ServiceAnswer Get(const std::string& path, std::uint16_t announce) {
    return qvtest::ServiceRequest(service.port(), kLogin, kPassword, site.ipNet(), site.port(),
                                  "GET " + path + " HTTP/1.1\r\nHost: example.org\r\nAccept-Encoding: gzip, br\r\n\r\n",
                                  2, 0, 0, announce);
  }
  qvtest::ServiceProcess service;
  qvtest::StaticSite site;
};

TEST_F(LinkCoding, TextGoesBrToAClientThatUnpacksItAndBzip2ToOneThatAnnouncesNothing) {
  const struct {
    const char* type;
    std::string body;
    std::uint16_t brType;  // what a client that unpacks br gets its text in
  } cases[] = {
      {"image/svg+xml", Svg(6000), QV_PACKET_BROTLI},
      {"application/json; charset=utf-8", Json(40000), QV_PACKET_BROTLI},
      {"application/manifest+json", Json(900), QV_PACKET_BROTLI},
      {"text/html", Html(60000), QV_PACKET_BROTLI},
      {"application/javascript", Html(20000), QV_PACKET_BROTLI},
      // Blocks beyond brotli's 64 KiB window pack smaller as bzip2 at the same cost.
      {"text/html", Html(140000), QV_PACKET_BZ2},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/text" + std::to_string(n++);
    const std::string raw = PageAnswer(c.type, c.body);
    site.Answer(path, raw);
    for (const bool brotli : {false, true}) {
      const std::string what = std::string(c.type) + (brotli ? ", br client" : ", old client");
      const ServiceAnswer a = Get(path, brotli ? kNewClient : 0);
      EXPECT_FALSE(a.bz2Failed) << what;
      EXPECT_TRUE(a.delivered == raw) << what << ": " << a.delivered.substr(0, 200);
      EXPECT_LT(LinkBytes(a) * 2, raw.size()) << what;
      const std::uint16_t coded = brotli ? c.brType : QV_PACKET_BZ2;
      std::uint64_t siteSize = 0;
      for (const auto& p : a.packets) {
        if (p.h.type == QV_PACKET_SITESIZE) {
          siteSize += p.h.realSize;
          continue;
        }
        EXPECT_EQ(p.h.type, coded) << what;
      }
      // Only a client that announced it gets told what the site sent: older ones would count it.
      EXPECT_EQ(siteSize, brotli ? raw.size() : 0) << what;
    }
  }
}

// Pictures, fonts, archives and bodies still coded would only cost CPU to code again: the header is
// coded on its own and the body travels as it came.
TEST_F(LinkCoding, BodiesThatCameCompressedTravelAsTheyAre) {
  const std::string noise = Noise(30000);
  const struct {
    const char* type;
    const char* fields;
  } cases[] = {
      {"font/woff2", ""},
      {"application/zip", ""},
      {"video/mp4", ""},
      {"application/epub+zip", ""},
      {"text/html", "Content-Encoding: compress\r\n"},  // a coding the service does not undo
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/packed" + std::to_string(n++);
    const std::string raw = PageAnswer(c.type, noise, c.fields);
    site.Answer(path, raw);
    for (const std::uint16_t announce : {std::uint16_t{0}, kNewClient}) {
      const std::string what = std::string(c.type) + (announce ? ", br client" : ", old client");
      const ServiceAnswer a = Get(path, announce);
      EXPECT_TRUE(a.delivered == raw) << what;
      ASSERT_GE(a.packets.size(), 2u) << what;
      const auto& head = a.packets[0].h;
      // bzip2 makes a short header no smaller; brotli's dictionary knows its words.
      if (announce)
        EXPECT_EQ(head.type, QV_PACKET_BROTLI) << what;
      else
        EXPECT_NE(head.type, QV_PACKET_BROTLI) << what;
      EXPECT_EQ(head.realSize, raw.size() - noise.size()) << what << ": the header alone";
      std::string rest;
      for (std::size_t i = 1; i < a.packets.size(); ++i)
        if (a.packets[i].h.type != QV_PACKET_SITESIZE) {
          EXPECT_EQ(a.packets[i].h.type, QV_PACKET_NOCOMPRESS) << what;
          rest += a.packets[i].body;
        }
      EXPECT_TRUE(rest == noise) << what;
    }
  }
}

// The real client code against the real service: what the browser gets, and what the statistics
// count as traffic before compression (what the site sent) and after (what the link carried).
class ClientThroughService : public LinkCoding {
 protected:
  void SetUp() override {
    LinkCoding::SetUp();
    ctx.serviceHostName = "127.0.0.1";
    ctx.servicePort = service.port();
    Program_Options po;
    po.iLogin = kLogin;
    char digest[33];
    md5str(digest, kPassword);
    po.sPassword = digest;
    SetProgramOptions(ctx, po);
  }
  std::string Browse(const std::string& path) {
    return qvtest::ExchangeThroughService(ctx, "GET " + path + " HTTP/1.1\r\nHost: example.org\r\n"
                                          "Accept-Encoding: gzip, deflate, br, zstd\r\n\r\n",
                                          site.ipNet(), site.port());
  }
  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd{dir.path()};
  ClientContext ctx;
  qvtest::LogCapture log;
};

TEST_F(ClientThroughService, SvgAndJsonArriveExactAndSmallerInBrPackets) {
  const struct {
    const char* type;
    std::string body;
  } cases[] = {{"image/svg+xml", Svg(20000)}, {"application/json", Json(50000)}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/plain" + std::to_string(n++);
    const std::string raw = PageAnswer(c.type, c.body);
    site.Answer(path, raw);
    const Program_Options before = GetProgramOptions(ctx);
    log.Clear();
    EXPECT_TRUE(Browse(path) == raw) << c.type;
    EXPECT_EQ(log.Count("qvpacket is br. decompress and send to browser OK"), 1u) << c.type;
    const Program_Options after = GetProgramOptions(ctx);
    EXPECT_EQ(after.dTotalTraffic - before.dTotalTraffic, raw.size()) << c.type;
    EXPECT_LT((after.dCompressTraffic - before.dCompressTraffic) * 3, raw.size()) << c.type;
  }
}

// Sites gzip: the browser would have received the gzip, so that is what the statistics count as
// traffic before compression, not the plain page the service decoded it to.
TEST_F(ClientThroughService, TheStatisticsCountWhatTheSiteSentNotThePlainBytes) {
  const std::string page = Html(300000);
  const std::string plain = PageAnswer("text/html", page);
  const std::string gzip = PageAnswer("text/html", qvtest::Gzip(page), "Content-Encoding: gzip\r\n");
  const std::string chunkedBr = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: br\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n" +
                                qvtest::ChunkedBody(qvtest::Brotli(page), 5000);
  const struct {
    const char* what;
    const std::string& raw;
  } cases[] = {{"gzip", gzip}, {"br, chunked", chunkedBr}, {"plain", plain}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/site" + std::to_string(n++);
    site.Answer(path, c.raw);
    const Program_Options before = GetProgramOptions(ctx);
    EXPECT_TRUE(Browse(path) == plain) << c.what;
    const Program_Options after = GetProgramOptions(ctx);
    EXPECT_EQ(after.dTotalTraffic - before.dTotalTraffic, c.raw.size()) << c.what;
    EXPECT_LT(after.dCompressTraffic - before.dCompressTraffic, c.raw.size()) << c.what;
  }
}

}  // namespace
