// The reference service against sites that code their answers and browsers that take AVIF or
// WebP: coded and chunked answers arrive plain and exact with fewer bytes on the link than the site
// sent, what does not decode arrives as it came, photos come back smaller in the best format the
// browser takes with only their orientation and colour profile kept, other PNG and GIF pictures
// smaller with every pixel and frame kept, and what comes compressed already passes untried.
#include <gtest/gtest.h>

#include <avif/avif.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zstd.h>

#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>

#include "protocol/packets.h"
#include "service/decode.h"
#include "tests/support/codings.h"
#include "tests/support/jpeg_util.h"
#include "tests/support/picture_util.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"
#include "tests/support/zstd_coding.h"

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
  const std::string wideZstd = qvtest::ZstdWithWindow(page, 27);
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
      // A browser takes zstd windows of up to 8 MiB; this one asks for 128 MiB.
      {"zstd asking for a window of 128 MiB",
       answer("Content-Encoding: zstd\r\nContent-Length: " + std::to_string(wideZstd.size()) + "\r\n", wideZstd)},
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

// What libavif makes of an AVIF picture: its size, colour profile and whether it asks the viewer
// to turn it; width 0 when it does not decode.
struct AvifInfo {
  std::uint32_t w = 0, h = 0;
  std::string icc;
  bool transformed = false;
};
AvifInfo DecodeAvif(const std::string& data) {
  AvifInfo info;
  avifDecoder* dec = avifDecoderCreate();
  avifImage* img = avifImageCreateEmpty();
  if (avifDecoderReadMemory(dec, img, reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) ==
      AVIF_RESULT_OK) {
    info.w = img->width, info.h = img->height;
    info.icc.assign(reinterpret_cast<const char*>(img->icc.data), img->icc.size);
    info.transformed = img->transformFlags != 0;
  }
  avifImageDestroy(img);
  avifDecoderDestroy(dec);
  return info;
}

std::string WebpIcc(const std::string& body) {
  const WebPData data{reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  std::string icc;
  WebPChunkIterator it;
  if (demux && WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    icc.assign(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  return icc;
}

// Chromium's, Firefox's and Safari's picture Accept lists AVIF and WebP; older browsers WebP alone
// or neither.
const std::string kChromiumAccept = "Accept: image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8\r\n";
const std::string kWebpAccept = "Accept: image/webp,*/*\r\n";
const std::string kPlainAccept = "Accept: image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5\r\n";

TEST(AcceptedPictures, FormatsListedAndNotRefused) {
  const struct {
    const char* request;
    bool webp, avif;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAccept: image/avif,image/webp,image/apng,*/*;q=0.8\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\naccept: IMAGE/WEBP , image/png\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nAccept: image/avif;q=0, image/webp;q=0.5\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nAccept: image/avif;q=0.000,image/webp; q=0\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nAccept: image/avif; q=0.1\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nAccept: image/*,*/*\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nAccept: image/avifx, image/webpx\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    const qvs::PictureFormats f = qvs::AcceptedPictures(c.request);
    EXPECT_EQ(f.bWebp, c.webp) << c.request;
    EXPECT_EQ(f.bAvif, c.avif) << c.request;
  }
}

TEST_F(ServiceCoding, PhotosComeInTheBestFormatTheBrowserTakesWithOrientationAndProfile) {
  const std::string icc = "a colour profile " + std::string(3000, 'c');
  const std::string photo = WithMetadata(qvtest::MakeJpeg(320, 240, 95), 6, icc);
  site.Page("/photo.jpg", "image/jpeg", photo);
  const struct {
    const std::string& accept;
    std::uint16_t level;
    const char* type;
  } cases[] = {
      {kChromiumAccept, 2, "image/avif"}, {kChromiumAccept, 1, "image/avif"}, {kChromiumAccept, 4, "image/jpeg"},
      {kWebpAccept, 2, "image/webp"},     {kWebpAccept, 1, "image/webp"},     {kPlainAccept, 2, "image/jpeg"},
      {kPlainAccept, 1, "image/jpeg"},
  };
  std::map<std::string, std::size_t> sizes;
  for (const auto& c : cases) {
    const std::string what = "level " + std::to_string(c.level) + " " + c.type;
    const ServiceAnswer a = Get("/photo.jpg", c.accept, c.level);
    const std::string body = BodyOf(a.delivered);
    sizes[what] = body.size();
    EXPECT_NE(a.delivered.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << what;
    EXPECT_NE(a.delivered.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos) << what;
    if (c.level == 4) {
      EXPECT_TRUE(body == photo) << what << ": left untouched";
      continue;
    }
    EXPECT_LT(body.size(), photo.size() / 2) << what;
    EXPECT_EQ(body.find("camera serial"), std::string::npos) << what << ": other metadata dropped";
    EXPECT_EQ(body.find("a private comment"), std::string::npos) << what;
    if (std::string(c.type) == "image/avif") {
      const AvifInfo info = DecodeAvif(body);
      EXPECT_EQ(info.w, 240u) << what << ": turned as the orientation said";
      EXPECT_EQ(info.h, 320u) << what;
      EXPECT_FALSE(info.transformed) << what << ": the pixels turned, not a tag for the viewer";
      EXPECT_EQ(info.icc, icc) << what;
    } else if (std::string(c.type) == "image/webp") {
      int w = 0, h = 0;
      ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &w, &h)) << what;
      EXPECT_EQ(w, 240) << what << ": turned as the orientation said";
      EXPECT_EQ(h, 320) << what;
      EXPECT_EQ(WebpIcc(body), icc) << what;
    } else {
      EXPECT_TRUE(qvtest::DecodesAs(body, 320, 240)) << what;
      EXPECT_NE(body.find("\xFF\xC2"), std::string::npos) << what << ": progressive";
      // The orientation is kept as a tag (6: turned clockwise), the profile as it was.
      EXPECT_NE(body.find(std::string("\x01\x12\0\x03\0\0\0\x01\0\x06", 10)), std::string::npos) << what;
      EXPECT_NE(body.find(std::string("ICC_PROFILE\0\x01\x01", 14) + icc), std::string::npos) << what;
    }
  }
  for (const char* type : {"image/avif", "image/webp", "image/jpeg"})
    EXPECT_LT(sizes[std::string("level 2 ") + type], sizes[std::string("level 1 ") + type]) << type;
  EXPECT_LT(sizes["level 2 image/avif"], sizes["level 2 image/webp"]);
  EXPECT_LT(sizes["level 1 image/avif"], sizes["level 1 image/webp"]);
}

// A photo whose AVIF would take longer than the bound goes as WebP to a browser that takes both.
TEST_F(ServiceCoding, APhotoTooLargeForAvifsTimeComesAsWebp) {
  site.Page("/big.jpg", "image/jpeg", qvtest::MakeJpeg(3200, 2900, 40));
  ASSERT_GT(3200L * 2900, qvs::kMaxAvifPixels);
  const ServiceAnswer a = Get("/big.jpg", kChromiumAccept);
  EXPECT_NE(a.delivered.find("\r\nContent-Type: image/webp\r\n"), std::string::npos) << a.delivered.substr(0, 300);
  int w = 0, h = 0;
  const std::string body = BodyOf(a.delivered);
  EXPECT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &w, &h));
  EXPECT_EQ(w, 3200);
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

// Every pixel of `got` as in `want`; a transparent pixel matches whatever colour it hides.
::testing::AssertionResult SamePixels(const qvtest::Rgba& want, const unsigned char* got, int w, int h) {
  if (!got) return ::testing::AssertionFailure() << "does not decode";
  if (w != want.w || h != want.h)
    return ::testing::AssertionFailure() << w << "x" << h << " instead of " << want.w << "x" << want.h;
  for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
    const unsigned char* p = &want.px[i * want.channels];
    const unsigned char a = want.channels == 4 ? p[3] : 255;
    const unsigned char* q = got + i * 4;
    if (a != q[3] || (a != 0 && std::memcmp(p, q, 3) != 0))
      return ::testing::AssertionFailure() << "pixel " << i % w << "," << i / w << " differs";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SamePixels(const qvtest::Rgba& want, const std::string& body) {
  if (body.compare(0, 4, "RIFF") == 0) {
    int w = 0, h = 0;
    std::uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &w, &h);
    const ::testing::AssertionResult r = SamePixels(want, px, w, h);
    WebPFree(px);
    return r;
  }
  const qvtest::Rgba got = qvtest::DecodePng(body);
  return SamePixels(want, got.px.empty() ? nullptr : got.px.data(), got.w, got.h);
}

std::string Raw(const qvtest::Rgba& img) { return std::string(reinterpret_cast<const char*>(img.px.data()), img.px.size()); }

// The GIF's pixels on a screen: palette looked up, transparent indices bare.
qvtest::Rgba GifPixels(int w, int h, const std::vector<GifColorType>& colours, const qvtest::GifFrame& f) {
  qvtest::Rgba img{w, h, 4, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 4, 0)};
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      const int i = f.index[static_cast<std::size_t>(y) * f.w + x];
      if (i == f.transparent) continue;
      unsigned char* p = &img.px[(static_cast<std::size_t>(f.top + y) * w + f.left + x) * 4];
      p[0] = colours[i].Red, p[1] = colours[i].Green, p[2] = colours[i].Blue, p[3] = 255;
    }
  return img;
}

qvtest::GifFrame Box(int left, int top, int w, int h, unsigned char index) {
  qvtest::GifFrame f;
  f.left = left, f.top = top, f.w = w, f.h = h;
  f.index.assign(static_cast<std::size_t>(w) * h, index);
  return f;
}

const std::vector<GifColorType> kGifColours = {{220, 20, 20}, {20, 200, 40}, {30, 30, 230}, {250, 250, 250}};

// PNG and GIF pictures: photographs the photo way, drawings and what has transparency losslessly
// (lossless WebP where the browser takes it, else PNG), every pixel kept; what cannot be made
// smaller, and animations for browsers without WebP, as they came.
TEST_F(ServiceCoding, PngAndGifPicturesComeSmallerWithEveryPixelKeptOrAsPhotos) {
  const qvtest::Rgba drawing = qvtest::Drawing(200, 120, true);
  const std::string transparentPng = qvtest::PngOf(drawing, 0);
  const std::string photoPng = qvtest::PngOf(qvtest::PhotoPixels(320, 240), 0);
  // A palette of three colours, one of them half transparent, in 2 bits a pixel.
  qvtest::Rgba paletted{96, 64, 4, {}};
  std::string indices;
  const unsigned char pal[3][4] = {{10, 20, 30, 255}, {200, 100, 0, 128}, {0, 250, 0, 255}};
  for (int y = 0; y < 64; ++y) {
    unsigned char byte = 0;
    for (int x = 0; x < 96; ++x) {
      const int i = (x / 8 + y / 8) % 3;
      paletted.px.insert(paletted.px.end(), pal[i], pal[i] + 4);
      byte = static_cast<unsigned char>(byte << 2 | i);
      if (x % 4 == 3) indices += static_cast<char>(byte), byte = 0;
    }
  }
  const std::string palettePng =
      qvtest::MakePng(96, 64, 2, 3, indices, 0,
                      qvtest::PngChunk("PLTE", std::string("\x0A\x14\x1E\xC8\x64\x00\x00\xFA\x00", 9)) +
                          qvtest::PngChunk("tRNS", std::string("\xFF\x80", 2)));
  // An APNG: libpng reads its first frame only, so it must not be written again.
  const std::string apng = qvtest::MakePng(200, 120, 8, 6, Raw(drawing), 0,
                                           qvtest::PngChunk("acTL", std::string("\0\0\0\x02\0\0\0\0", 8)));
  // A still GIF of boxes of four colours.
  qvtest::GifFrame boxes = Box(0, 0, 120, 80, 0);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 120; ++x) boxes.index[static_cast<std::size_t>(y) * 120 + x] = static_cast<unsigned char>((x / 30 + y / 20) % 4);
  const std::string stillGif = qvtest::MakeGif(120, 80, kGifColours, {boxes}, -1);
  const qvtest::Rgba stillPixels = GifPixels(120, 80, kGifColours, boxes);
  // A photograph dithered into a palette of 256 colours (8 reds, 8 greens, 4 blues) by a 4 × 4
  // threshold matrix, as GIF photos are.
  std::vector<GifColorType> palette;
  for (int i = 0; i < 256; ++i)
    palette.push_back({static_cast<GifByteType>((i >> 5) * 36), static_cast<GifByteType>((i >> 2 & 7) * 36),
                       static_cast<GifByteType>((i & 3) * 85)});
  const qvtest::Rgba photo = qvtest::PhotoPixels(320, 240);
  qvtest::GifFrame dithered = Box(0, 0, 320, 240, 0);
  static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (std::size_t i = 0; i < dithered.index.size(); ++i) {
    const int t = kBayer[i / 320 % 4][i % 320 % 4];
    const auto level = [&](int c, int step, int top) { return std::min((photo.px[i * 3 + c] + t * step / 16) / step, top); };
    dithered.index[i] = static_cast<unsigned char>(level(0, 32, 7) << 5 | level(1, 32, 7) << 2 | level(2, 64, 3));
  }
  const std::string photoGif = qvtest::MakeGif(320, 240, palette, {dithered}, -1);
  const struct {
    const char* what;
    const std::string& picture;
    const char* siteType;
    const std::string& accept;
    const char* type;             // what comes; nullptr: as it came
    const qvtest::Rgba* pixels;   // every pixel kept, when given
  } cases[] = {
      {"a PNG with transparency", transparentPng, "image/png", kChromiumAccept, "image/webp", &drawing},
      {"a PNG with transparency", transparentPng, "image/png", kPlainAccept, "image/png", &drawing},
      {"a palette PNG with transparency", palettePng, "image/png", kPlainAccept, "image/png", &paletted},
      {"a palette PNG with transparency", palettePng, "image/png", kWebpAccept, "image/webp", &paletted},
      {"a photograph in PNG", photoPng, "image/png", kChromiumAccept, "image/avif", nullptr},
      {"a photograph in PNG", photoPng, "image/x-png", kWebpAccept, "image/webp", nullptr},
      {"a photograph in PNG", photoPng, "image/png", kPlainAccept, "image/jpeg", nullptr},
      {"an APNG", apng, "image/png", kChromiumAccept, nullptr, nullptr},
      {"a still GIF drawing", stillGif, "image/gif", kPlainAccept, "image/png", &stillPixels},
      {"a still GIF drawing", stillGif, "image/gif", kChromiumAccept, "image/webp", &stillPixels},
      {"a photograph in GIF", photoGif, "image/gif", kChromiumAccept, "image/avif", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.what) + " for " + c.accept.substr(0, 30);
    const std::string path = "/pic" + std::to_string(n++);
    site.Page(path, c.siteType, c.picture);
    const ServiceAnswer a = Get(path, c.accept);
    const std::string body = BodyOf(a.delivered);
    EXPECT_NE(a.delivered.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << what;
    if (!c.type) {
      EXPECT_TRUE(body == c.picture) << what << ": as it came";
      continue;
    }
    EXPECT_NE(a.delivered.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos)
        << what << ": " << a.delivered.substr(0, 200);
    EXPECT_LT(body.size(), c.picture.size()) << what;
    if (c.pixels) {
      EXPECT_TRUE(SamePixels(*c.pixels, body)) << what;
    }
    if (std::string(c.type) == "image/avif") {
      EXPECT_EQ(DecodeAvif(body).w, 320u) << what;
    }
    if (std::string(c.type) == "image/jpeg") {
      EXPECT_TRUE(qvtest::DecodesAs(body, 320, 240)) << what;
    }
  }
}

// An animated GIF becomes animated lossless WebP for a browser that takes WebP: every frame as the
// browser composes it (transparency, each disposal), its time and the loop count kept.
TEST_F(ServiceCoding, AnAnimatedGifComesAsAnimatedWebpWithEveryFrameKept) {
  const int w = 200, h = 150;
  qvtest::GifFrame checker = Box(0, 0, w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      checker.index[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>((x / 5 + y / 7 + x * y % 3) % 2);
  checker.delayCs = 20;
  qvtest::GifFrame blue = Box(50, 25, 60, 50, 2);  // its left column transparent; then cleared
  for (int y = 0; y < 50; ++y) blue.index[static_cast<std::size_t>(y) * 60] = 3;
  blue.transparent = 3;
  blue.delayCs = 0;  // shown for 100 ms, as browsers do
  blue.disposal = DISPOSE_BACKGROUND;
  qvtest::GifFrame white = Box(100, 50, 50, 50, 3);  // then taken back
  white.delayCs = 5;
  white.disposal = DISPOSE_PREVIOUS;
  qvtest::GifFrame corner = Box(0, 0, 20, 20, 2);
  const std::string gif = qvtest::MakeGif(w, h, kGifColours, {checker, blue, white, corner}, 2);
  // The screens a browser shows, built from the frames by hand.
  std::vector<qvtest::Rgba> screens;
  qvtest::Rgba screen = GifPixels(w, h, kGifColours, checker);
  screens.push_back(screen);
  const auto paint = [&](qvtest::Rgba s, const qvtest::GifFrame& f) {
    const qvtest::Rgba top = GifPixels(w, h, kGifColours, f);
    for (std::size_t i = 0; i < s.px.size(); i += 4)
      if (top.px[i + 3]) std::memcpy(&s.px[i], &top.px[i], 4);
    return s;
  };
  screens.push_back(paint(screen, blue));
  for (int y = 25; y < 75; ++y) std::memset(&screen.px[(static_cast<std::size_t>(y) * w + 50) * 4], 0, 60 * 4);
  screens.push_back(paint(screen, white));
  screens.push_back(paint(screen, corner));
  const int ends[] = {200, 300, 350, 450};

  site.Page("/anim.gif", "image/gif", gif);
  const std::string asItCame = BodyOf(Get("/anim.gif", kPlainAccept).delivered);
  EXPECT_TRUE(asItCame == gif) << "no lossless coding of an animation beats GIF's own without WebP";
  const ServiceAnswer a = Get("/anim.gif", kChromiumAccept);
  const std::string body = BodyOf(a.delivered);
  EXPECT_NE(a.delivered.find("\r\nContent-Type: image/webp\r\n"), std::string::npos) << a.delivered.substr(0, 200);
  EXPECT_LT(body.size(), gif.size());
  const WebPData data{reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  WebPAnimDecoderOptions options;
  ASSERT_TRUE(WebPAnimDecoderOptionsInit(&options));
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &options);
  ASSERT_NE(dec, nullptr);
  WebPAnimInfo info;
  ASSERT_TRUE(WebPAnimDecoderGetInfo(dec, &info));
  EXPECT_EQ(info.loop_count, 3u) << "played once and repeated twice";
  EXPECT_EQ(info.frame_count, 4u);
  for (std::size_t i = 0; WebPAnimDecoderHasMoreFrames(dec); ++i) {
    std::uint8_t* px = nullptr;
    int ms = 0;
    ASSERT_TRUE(WebPAnimDecoderGetNext(dec, &px, &ms));
    ASSERT_LT(i, screens.size());
    EXPECT_TRUE(SamePixels(screens[i], px, static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height)))
        << "frame " << i;
    EXPECT_EQ(ms, ends[i]) << "frame " << i;
  }
  WebPAnimDecoderDelete(dec);
}

// Fonts, archives, video, sound and pictures come compressed by their own formats: they go in
// nocompress packets without a bzip2 try, even when bzip2 would find something (these bodies are
// text), while the same bytes as text are coded.
TEST_F(ServiceCoding, WhatComesCompressedAlreadyPassesExactWithoutAPacketCoding) {
  const std::string body = Html(400000);
  const struct {
    const char* type;
    bool coded;
  } cases[] = {{"font/woff2", false},       {"application/zip", false}, {"video/mp4", false},
               {"audio/mpeg", false},       {"image/webp", false},      {"application/x-gzip", false},
               {"text/plain", true},        {"application/octet-stream", true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/file" + std::to_string(n++);
    site.Page(path, c.type, body);
    const ServiceAnswer a = Get(path);
    EXPECT_EQ(BodyOf(a.delivered), body) << c.type;
    std::set<std::uint16_t> types;
    for (const auto& p : a.packets) types.insert(p.h.type);
    if (c.coded) {
      EXPECT_TRUE(types.count(QV_PACKET_BZ2)) << c.type;
    } else {
      EXPECT_EQ(types, std::set<std::uint16_t>{QV_PACKET_NOCOMPRESS}) << c.type;
    }
  }
}

}  // namespace
