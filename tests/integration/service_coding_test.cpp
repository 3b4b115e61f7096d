// The reference service against sites that code their answers and browsers that take WebP: coded
// and chunked answers arrive plain and exact with fewer bytes on the link than the site sent, what
// does not decode arrives as it came, and photos come back smaller in the browser's format with
// only their orientation and colour profile kept.
#include <gtest/gtest.h>

#include <webp/decode.h>
#include <webp/demux.h>
#include <zstd.h>

#include <random>
#include <string>

#include "core/packets.h"
#include "tests/support/codings.h"
#include "tests/support/jpeg_util.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"

namespace {

using qvtest::ServiceAnswer;

constexpr std::int32_t kLogin = 4712;
constexpr const char* kPassword = "coded answers";

// Text of words drawn at random, which codes about as well as prose does.
std::string Html(std::size_t size) {
  static const char* const kWords[] = {"service", "page", "the", "of", "browser", "link", "bytes", "photo",
                                       "<a href=\"/doc/index.html\">", "</a>", "quality", "and", "\n<p>",
                                       "traffic", "a", "to", "proxy", "class=\"x\"", "saves", "level"};
  std::mt19937 rng(11);
  std::string s = "<html><body>";
  while (s.size() < size) {
    s += kWords[rng() % 20];
    s += ' ';
    if (rng() % 7 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(size);
  return s;
}

std::string Zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

std::uint64_t LinkBytes(const ServiceAnswer& a) {
  std::uint64_t n = 0;
  for (const auto& p : a.packets) n += QV_SERVICE_HEADER_SIZE + p.body.size();
  return n;
}

std::string BodyOf(const std::string& answer) {
  const std::size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

class ServiceCoding : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(service.AddAccount(kLogin, kPassword, "50"), 0); }
  ServiceAnswer Get(const std::string& path, const std::string& fields = "", std::uint16_t level = 2) {
    return qvtest::ServiceRequest(service.port(), kLogin, kPassword, site.ipNet(), site.port(),
                                  "GET " + path + " HTTP/1.1\r\nHost: example.org\r\n" + fields + "\r\n", level);
  }
  qvtest::ServiceProcess service;
  qvtest::StaticSite site;
};

TEST_F(ServiceCoding, CodedAnswersArrivePlainAndExactAndCostLessThanTheSiteSent) {
  const std::string page = Html(400000);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  const std::string plain = head + "Vary: Accept-Encoding\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
  const auto coded = [&](const char* coding, const std::string& body) {
    return head + "Content-Encoding: " + coding + "\r\nVary: Accept-Encoding\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const auto chunked = [&](const std::string& fields, const std::string& body) {
    return head + fields + "Vary: Accept-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n" + qvtest::ChunkedBody(body, 8000);
  };
  const struct {
    const char* what;
    std::string answer;
  } cases[] = {
      {"gzip", coded("gzip", qvtest::Gzip(page))},
      {"deflate", coded("deflate", qvtest::Deflated(page, 15))},
      {"bare deflate", coded("deflate", qvtest::Deflated(page, -15))},
      {"br", coded("br", qvtest::Brotli(page))},
      {"zstd", coded("zstd", Zstd(page))},
      {"chunked", chunked("", page)},
      {"gzip, chunked", chunked("Content-Encoding: gzip\r\n", qvtest::Gzip(page))},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/coded" + std::to_string(n++);
    site.Answer(path, c.answer);
    const ServiceAnswer a = Get(path, "Accept-Encoding: gzip, deflate, br, zstd\r\n");
    EXPECT_FALSE(a.bz2Failed) << c.what;
    // The header keeps its fields in order; Content-Length stands where the site had one, else last.
    std::string expected = plain;
    if (c.answer.find("chunked\r\n") != std::string::npos)
      expected = head + "Vary: Accept-Encoding\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
    EXPECT_TRUE(a.delivered == expected) << c.what << ": " << a.delivered.substr(0, 200);
    EXPECT_LT(LinkBytes(a), c.answer.size()) << c.what;
  }
  // The site is asked with the browser's own Accept-Encoding, as it would have been directly.
  for (const std::string& r : site.Requests())
    EXPECT_NE(r.find("\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"), std::string::npos) << r;
}

TEST_F(ServiceCoding, WhatDoesNotDecodeArrivesAsItCame) {
  const std::string page = Html(50000);
  const std::string gz = qvtest::Gzip(page);
  const auto answer = [](const std::string& fields, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + fields + "\r\n" + body;
  };
  const std::string big(70u << 20, 'z');  // decodes past the service's 64 MiB
  const struct {
    const char* what;
    std::string answer;
  } cases[] = {
      {"a lying Content-Encoding",
       answer("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(page.size()) + "\r\n", page)},
      {"a coding the service does not know",
       answer("Content-Encoding: compress\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n", gz)},
      {"gzip cut short by the site", answer("Content-Encoding: gzip\r\nContent-Length: 999999\r\n", gz)},
      {"broken chunk framing", answer("Transfer-Encoding: chunked\r\n", "10\r\nshort\r\n0\r\n\r\n")},
      {"gzip that decodes past the bound",
       answer("Content-Encoding: gzip\r\n", qvtest::Gzip(big))},
      {"a HEAD-like answer without its body", answer("Content-Encoding: br\r\nContent-Length: 1000\r\n", "")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/asis" + std::to_string(n++);
    site.Answer(path, c.answer);
    const ServiceAnswer a = Get(path);
    EXPECT_TRUE(a.delivered == c.answer) << c.what << ": " << a.delivered.substr(0, 200);
  }
}

// Decoding takes memory from the service's budget like a photo does: what the budget cannot hold
// goes on as the site sent it, never cut.
TEST(ServiceCodingBudget, ACodedAnswerOverTheMemoryBudgetArrivesAsItCame) {
  const std::string page = Html(400000);
  const std::string gz = qvtest::Gzip(page);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Length: ";
  const std::string answer = head + std::to_string(gz.size()) + "\r\n\r\n" + gz;
  for (const auto& [budget, decoded] : std::vector<std::pair<const char*, bool>>{{"1", false}, {"64", true}}) {
    qvtest::ServiceProcess service({"--max-memory", budget});
    ASSERT_EQ(service.AddAccount(kLogin, kPassword, "50"), 0);
    qvtest::StaticSite site;
    site.Answer("/page", answer);
    const ServiceAnswer a = qvtest::ServiceRequest(service.port(), kLogin, kPassword, site.ipNet(), site.port(),
                                                   "GET /page HTTP/1.1\r\nHost: example.org\r\n\r\n", 2);
    if (decoded)
      EXPECT_EQ(BodyOf(a.delivered), page) << budget << " MB";
    else
      EXPECT_TRUE(a.delivered == answer) << budget << " MB: " << a.delivered.substr(0, 200);
  }
}

// The Exif APP1 segment with one orientation, an ICC profile in an APP2 segment, an XMP-like APP1
// and a comment, inserted after the start of image.
std::string WithMetadata(const std::string& jpeg, int orientation, const std::string& icc) {
  auto segment = [](unsigned char marker, const std::string& payload) {
    const std::size_t len = payload.size() + 2;
    return std::string("\xFF") + static_cast<char>(marker) + static_cast<char>(len >> 8) +
           static_cast<char>(len & 0xFF) + payload;
  };
  std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  tiff += static_cast<char>(orientation);
  tiff += std::string(7, '\0');
  std::string meta = segment(0xE1, std::string("Exif\0\0", 6) + tiff);
  if (!icc.empty()) meta += segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + icc);
  meta += segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta>camera serial 12345</x:xmpmeta>");
  meta += segment(0xFE, "a private comment");
  return jpeg.substr(0, 2) + meta + jpeg.substr(2);
}

TEST_F(ServiceCoding, PhotosComeInTheBrowsersFormatSmallerWithOrientationAndProfile) {
  const std::string icc = "a colour profile " + std::string(3000, 'c');
  const std::string photo = WithMetadata(qvtest::MakeJpeg(320, 240, 95), 6, icc);
  site.Page("/photo.jpg", "image/jpeg", photo);
  const std::string webpAccept = "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8\r\n";
  const struct {
    std::uint16_t level;
    bool webp;
  } cases[] = {{2, false}, {1, false}, {2, true}, {1, true}, {4, true}};
  std::size_t sizes[2][5] = {};
  for (const auto& c : cases) {
    const std::string what = "level " + std::to_string(c.level) + (c.webp ? " webp" : " jpeg");
    const ServiceAnswer a = Get("/photo.jpg", c.webp ? webpAccept : "Accept: */*\r\n", c.level);
    const std::string body = BodyOf(a.delivered);
    sizes[c.webp][c.level] = body.size();
    EXPECT_NE(a.delivered.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << what;
    if (c.level == 4) {
      EXPECT_TRUE(body == photo) << what << ": left untouched";
      continue;
    }
    EXPECT_LT(body.size(), photo.size() / 2) << what;
    EXPECT_EQ(body.find("camera serial"), std::string::npos) << what << ": other metadata dropped";
    EXPECT_EQ(body.find("a private comment"), std::string::npos) << what;
    if (c.webp) {
      EXPECT_NE(a.delivered.find("\r\nContent-Type: image/webp\r\n"), std::string::npos) << what;
      int w = 0, h = 0;
      ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &w, &h)) << what;
      EXPECT_EQ(w, 240) << what << ": turned as the orientation said";
      EXPECT_EQ(h, 320) << what;
      const WebPData data{reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
      WebPDemuxer* demux = WebPDemux(&data);
      ASSERT_NE(demux, nullptr);
      WebPChunkIterator it;
      ASSERT_TRUE(WebPDemuxGetChunk(demux, "ICCP", 1, &it)) << what;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size), icc) << what;
      WebPDemuxReleaseChunkIterator(&it);
      WebPDemuxDelete(demux);
    } else {
      EXPECT_NE(a.delivered.find("\r\nContent-Type: image/jpeg\r\n"), std::string::npos) << what;
      EXPECT_TRUE(qvtest::DecodesAs(body, 320, 240)) << what;
      EXPECT_NE(body.find("\xFF\xC2"), std::string::npos) << what << ": progressive";
      // The orientation is kept as a tag (6: turned clockwise), the profile as it was.
      EXPECT_NE(body.find(std::string("\x01\x12\0\x03\0\0\0\x01\0\x06", 10)), std::string::npos) << what;
      EXPECT_NE(body.find(std::string("ICC_PROFILE\0\x01\x01", 14) + icc), std::string::npos) << what;
    }
  }
  EXPECT_LT(sizes[0][2], sizes[0][1]);
  EXPECT_LT(sizes[1][2], sizes[1][1]);
}

TEST_F(ServiceCoding, PhotosThatCannotBeMadeSmallerArriveAsTheyCame) {
  const std::string photo = qvtest::MakeJpeg(160, 120, 95);
  // A CMYK photo, as print workflows leave them.
  std::string cmyk;
  {
    std::vector<unsigned char> px(160 * 120 * 4, 0x80);
    tjhandle t = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    tjCompress2(t, px.data(), 160, 0, 120, TJPF_CMYK, &buf, &len, TJSAMP_444, 95, 0);
    cmyk.assign(reinterpret_cast<char*>(buf), len);
    tjFree(buf);
    tjDestroy(t);
  }
  const struct {
    const char* what;
    std::string image;
  } cases[] = {
      {"cut short", photo.substr(0, photo.size() / 2)},
      {"not a JPEG at all", std::string(5000, 'j')},
      {"CMYK", cmyk},
  };
  for (const auto& c : cases) {
    site.Page("/p.jpg", "image/jpeg", c.image);
    for (const char* accept : {"Accept: image/webp\r\n", ""}) {
      const std::string body = BodyOf(Get("/p.jpg", accept).delivered);
      EXPECT_TRUE(body == c.image) << c.what << " " << accept;
    }
  }
}

}  // namespace
