// The service under a table of hostile answers from sites, all at once: pictures that decode to
// tens of megabytes, JPEGs of thousands of scans, decompression bombs in every coding, a zstd frame
// that asks for a 128 MiB window, PNG and GIF bombs. The service runs in this process so that its
// memory is measured as the allocator counts it; whatever its answers are, the most it holds stays
// within its budget plus a fixed margin, its CPU stays bounded, and what it cannot work on arrives
// as the site sent it.
#include <gtest/gtest.h>

#include <bzlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <jpeglib.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/threads.h"
#include "protocol/packets.h"
#include "service/accounts.h"
#include "service/image.h"
#include "service/server.h"
#include "tests/support/codings.h"
#include "tests/support/heap_peak.h"
#include "tests/support/loopback_server.h"
#include "tests/support/picture_util.h"
#include "tests/support/service_process.h"
#include "tests/support/static_site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zstd_coding.h"

namespace {

constexpr std::int32_t kLogin = 5150;
constexpr const char* kPassword = "hostile sites";
// --max-memory of the service under test.
constexpr std::size_t kBudget = 192u << 20;
// What the service holds besides its budget with the table's exchanges in flight: per exchange its
// request, its receive buffer and bzip2's state for the block it codes (about 3 MB), and the
// service's own (the accounts database, the event loop).
constexpr std::size_t kMargin = 32u << 20;

// A JPEG encoded by libjpeg at quality 75: baseline, progressive as libjpeg makes it, or with the
// scans given.
enum class Scans { kOne, kProgressive, kGiven };
std::string EncodeJpeg(const qvtest::Rgba& img, Scans kind, bool fullChroma,
                       const std::vector<jpeg_scan_info>& scans = {}) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &mem, &len);
  c.image_width = static_cast<JDIMENSION>(img.w);
  c.image_height = static_cast<JDIMENSION>(img.h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  if (fullChroma)
    for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (kind == Scans::kProgressive) jpeg_simple_progression(&c);
  if (kind == Scans::kGiven) {
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.px.data() + static_cast<std::size_t>(c.next_scanline) * img.w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), len);
  std::free(mem);
  return out;
}

// The longest progression libjpeg allows: every coefficient of every component on its own, its
// bits one scan at a time (from the tenth), 2090 scans in all, each a pass over the whole picture.
std::vector<jpeg_scan_info> EveryBitAScan() {
  std::vector<jpeg_scan_info> s;
  const auto scan = [&](int comps, int first, int ss, int se, int ah, int al) {
    jpeg_scan_info i{};
    i.comps_in_scan = comps;
    for (int k = 0; k < comps; ++k) i.component_index[k] = first + k;
    i.Ss = ss, i.Se = se, i.Ah = ah, i.Al = al;
    s.push_back(i);
  };
  scan(3, 0, 0, 0, 0, 10);
  for (int a = 10; a > 0; --a) scan(3, 0, 0, 0, a, a - 1);
  for (int c = 0; c < 3; ++c)
    for (int k = 1; k < 64; ++k) {
      scan(1, c, k, k, 0, 10);
      for (int a = 10; a > 0; --a) scan(1, c, k, k, a, a - 1);
    }
  return s;
}

// A flat picture (it codes to almost nothing, however large) with a gradient so that it is not
// all one colour.
qvtest::Rgba Flat(int w, int h) {
  qvtest::Rgba img{w, h, 3, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &img.px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / w), p[1] = static_cast<unsigned char>(y * 255 / h), p[2] = 128;
    }
  return img;
}

// The Exif segment of one orientation, after the start of image.
std::string Turned(const std::string& jpeg, int orientation) {
  std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 26);
  tiff[19] = static_cast<char>(orientation);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t n = payload.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) + payload +
         jpeg.substr(2);
}

std::string Answer(const std::string& type, const std::string& fields, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + fields + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A site that answers from answers made before the measurement starts, copying nothing.
class HostileSite {
 public:
  explicit HostileSite(const std::map<std::string, std::string>& answers)
      : answers_(answers), server_("127.0.0.2", 64, [this](plat::Socket s) { Serve(s); }) {}
  ~HostileSite() {
    server_.StopAccepting();
    server_.WaitUntilIdle();
  }
  std::uint32_t ipNet() const { return server_.ipNet(); }
  std::uint16_t port() const { return server_.port(); }

 private:
  void Serve(plat::Socket s) {
    char req[4096];
    std::size_t got = 0;
    while (got < sizeof req) {
      const int n = plat::Recv(s, req + got, static_cast<int>(sizeof req - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::string_view(req, got).find("\r\n\r\n") != std::string_view::npos) break;
    }
    const std::string_view r(req, got);
    const std::size_t a = r.find(' '), b = a == r.npos ? r.npos : r.find(' ', a + 1);
    const auto it = b == r.npos ? answers_.end() : answers_.find(std::string(r.substr(a + 1, b - a - 1)));
    if (it != answers_.end()) {
      const std::string& answer = it->second;
      for (std::size_t off = 0; off < answer.size();) {
        const int n = plat::Send(s, answer.data() + off, static_cast<int>(std::min<std::size_t>(answer.size() - off, 1 << 16)));
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    plat::ShutdownBoth(s);
    plat::Close(s);
  }
  const std::map<std::string, std::string>& answers_;
  qvtest::LoopbackServer server_;
};

// FNV-1a, to compare what arrives with what the site sent without keeping it.
struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void Add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  }
};

struct Outcome {
  std::uint64_t hash = 0;
  std::size_t bytes = 0;
  std::string head;  // the first bytes delivered
};

// The client's side of one request, keeping only a digest of what is delivered.
Outcome Fetch(std::uint16_t servicePort, std::uint32_t siteIp, std::uint16_t sitePort, const std::string& request,
              std::uint16_t level) {
  Outcome out;
  Fnv fnv;
  const plat::Socket s = qvtest::ConnectTo(qvtest::Ip("127.0.0.1"), servicePort);
  if (s == plat::kInvalidSocket) return out;
  qvtest::SendAll(s, qvtest::RequestBytes(kLogin, kPassword, siteIp, sitePort, request, level));
  std::vector<char> packet(QV_MAX_PACKET_BODY), plain(QV_MAX_PACKET_BODY + 2000);
  for (;;) {
    unsigned char sh[QV_SERVICE_HEADER_SIZE];
    if (!qvtest::RecvExactly(s, sh, sizeof sh)) break;
    const serviceHeader p = ParseServiceHeader(sh);
    if (p.size > packet.size() || (p.size > 0 && !qvtest::RecvExactly(s, packet.data(), p.size))) break;
    const char* data = packet.data();
    std::size_t n = p.size;
    if (p.type == QV_PACKET_BZ2) {
      unsigned int len = static_cast<unsigned int>(plain.size());
      if (BZ2_bzBuffToBuffDecompress(plain.data(), &len, packet.data(), p.size, 0, 0) != BZ_OK) break;
      data = plain.data(), n = len;
    } else if (p.type != QV_PACKET_NOCOMPRESS && p.type != QV_PACKET_JPG) {
      continue;
    }
    if (out.head.size() < 300) out.head.append(data, std::min<std::size_t>(n, 300 - out.head.size()));
    fnv.Add(data, n);
    out.bytes += n;
  }
  plat::ShutdownBoth(s);
  plat::Close(s);
  out.hash = fnv.h;
  return out;
}

TEST(ServiceMemory, HostileAnswersAllAtOnceStayWithinTheBudgetAndAMargin) {
  plat::NetStartup();
  qvtest::TempDir dir;
  std::string error;
  const std::unique_ptr<qvs::AccountStore> store = qvs::OpenSqliteStore(dir.str() + "/accounts.sqlite", &error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(store->Put(kLogin, kPassword, 100000000, &error)) << error;

  // The answers, made before anything is measured. Those the budget can hold must come smaller
  // when they come alone; all at once, the budget decides which the service works on. The
  // 32-megapixel ones need more than the budget (221 to 283 MB).
  enum Expect { kAsItCame, kSmallerAlone, kEither };
  const std::string text(80u << 20, 'a');  // unpacks past the 64 MiB bound
  const qvtest::Rgba flat = Flat(6500, 5000);
  const std::string photo32 = EncodeJpeg(flat, Scans::kOne, false);
  const auto oneFrame = [](int w, int h) {
    qvtest::GifFrame f;
    f.w = w, f.h = h;
    f.index.assign(static_cast<std::size_t>(w) * h, 1);
    return std::vector<qvtest::GifFrame>{f};
  };
  const std::vector<GifColorType> blackWhite = {{0, 0, 0}, {255, 255, 255}};
  const struct {
    const char* what;
    std::string answer;
    Expect expect;
  } cases[] = {
      {"a progressive JPEG of 2090 scans",
       Answer("image/jpeg", "", EncodeJpeg(Flat(1500, 1200), Scans::kGiven, false, EveryBitAScan())), kAsItCame},
      // 32.5 megapixels: 93 MB decoded, as much again turned, and the encoder's share.
      {"a turned 32-megapixel JPEG", Answer("image/jpeg", "", Turned(photo32, 6)), kEither},
      {"a 32-megapixel JPEG", Answer("image/jpeg", "", photo32), kEither},
      // Progressive with full chroma: 186 MB of coefficients before a pixel comes out.
      {"a progressive 32-megapixel JPEG", Answer("image/jpeg", "", EncodeJpeg(flat, Scans::kProgressive, true)),
       kEither},
      {"a turned 12-megapixel JPEG", Answer("image/jpeg", "", Turned(EncodeJpeg(Flat(4200, 3000), Scans::kOne, false), 6)),
       kSmallerAlone},
      {"a zstd frame asking for a 128 MiB window",
       Answer("text/html", "Content-Encoding: zstd\r\n", qvtest::ZstdWithWindow(std::string(4u << 20, 'z'), 27)), kAsItCame},
      {"a gzip bomb", Answer("text/html", "Content-Encoding: gzip\r\n", qvtest::Gzip(text)), kAsItCame},
      {"a br bomb", Answer("text/html", "Content-Encoding: br\r\n", qvtest::Brotli(text)), kAsItCame},
      {"a zstd bomb", Answer("text/html", "Content-Encoding: zstd\r\n", qvtest::ZstdWithWindow(text, 23)), kAsItCame},
      // 30 megapixels of RGBA in 117 kB.
      {"a PNG bomb", Answer("image/png", "", qvtest::MakePng(6000, 5000, 8, 6, std::string(6000u * 5000 * 4, '\0'), 9)),
       kEither},
      {"a GIF screen of 4 gigapixels", Answer("image/gif", "", qvtest::MakeGif(65535, 65535, blackWhite, oneFrame(64, 64), -1)),
       kAsItCame},
      {"a GIF of one huge frame", Answer("image/gif", "", qvtest::MakeGif(6000, 5000, blackWhite, oneFrame(6000, 5000), -1)),
       kEither},
  };
  std::map<std::string, std::string> answers;
  std::map<std::string, std::uint64_t> sent;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = "/hostile" + std::to_string(i);
    answers[path] = cases[i].answer;
    Fnv f;
    f.Add(cases[i].answer.data(), cases[i].answer.size());
    sent[path] = f.h;
  }
  HostileSite site(answers);

  qvs::ServiceContext ctx(*store);
  qvs::Net loopback;
  ASSERT_TRUE(qvs::ParseNet("127.0.0.0/8", &loopback));
  ctx.sites.Allow(loopback);
  ctx.sites.AllowPorts(1, 65535);  // the test sites listen on free ports
  ctx.memory.SetLimit(kBudget);
  ctx.cfg.iMaxImage = 16u << 20;
  const plat::Socket ls = plat::TcpSocket();
  std::uint16_t port = 0;
  ASSERT_TRUE(plat::Bind(ls, qvtest::Ip("127.0.0.1"), 0) && plat::Listen(ls, 64) && plat::LocalPort(ls, &port));
  // It serves until the process ends.
  plat::StartThread([ls, &ctx] {
    qvs::Listeners listeners;
    listeners.plain = ls;
    qvs::RunServer(listeners, ctx, qvs::ServerLimits{});
  });

  const std::string accept = "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8\r\n";
  const auto fetch = [&](std::size_t i) {
    return Fetch(port, site.ipNet(), site.port(),
                 "GET /hostile" + std::to_string(i) + " HTTP/1.1\r\nHost: example.org\r\n" + accept +
                     "Accept-Encoding: gzip, br, zstd\r\n\r\n",
                 2);
  };
  const auto check = [&](std::size_t i, const Outcome& o, bool alone) {
    const std::string what = std::string(cases[i].what) + (alone ? " alone" : " among the others");
    EXPECT_EQ(o.head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << what << ": " << o.head;
    const bool same = o.hash == sent["/hostile" + std::to_string(i)] && o.bytes == cases[i].answer.size();
    if (cases[i].expect == kAsItCame) EXPECT_TRUE(same) << what << ": as it came";
    else if (cases[i].expect == kSmallerAlone && alone) EXPECT_LT(o.bytes, cases[i].answer.size()) << what;
    else EXPECT_TRUE(same || o.bytes < cases[i].answer.size()) << what;
  };
  qvtest::MarkHeap();
  const std::clock_t cpu = std::clock();
  const auto start = std::chrono::steady_clock::now();
  std::vector<Outcome> outcomes(std::size(cases));
  {
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) clients.emplace_back([&, i] { outcomes[i] = fetch(i); });
    for (auto& t : clients) t.join();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) check(i, outcomes[i], false);
  for (std::size_t i = 0; i < std::size(cases); ++i) check(i, fetch(i), true);
  const double cpuSec = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  const double wallSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t peak = qvtest::HeapPeakSinceMark();
  std::printf("peak %zu MB (%s) with a budget of %zu MB; %.1f s of CPU, %.1f s\n", peak >> 20, qvtest::HeapMeasure(),
              kBudget >> 20, cpuSec, wallSec);
  EXPECT_LE(peak, kBudget + kMargin) << "MB: " << (peak >> 20);
  // All of it takes some seconds of CPU (under the sanitizers); a JPEG of thousands of scans of a
  // camera's size alone took minutes.
  EXPECT_LT(cpuSec, 90.0);
}

// Each bound on its own: the number of scans, and libjpeg's whole-picture buffers held to what
// was asked of the budget.
TEST(ServiceMemory, AJpegOfThousandsOfScansIsRefusedAtOnce) {
  const std::string jpeg = EncodeJpeg(Flat(1500, 1200), Scans::kGiven, false, EveryBitAScan());
  qvs::PictureJob job;
  qvs::Picture out;
  const std::clock_t cpu = std::clock();
  EXPECT_FALSE(qvs::RecompressPicture(jpeg, job, &out));
  EXPECT_LT(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC, 1.0);
  // An ordinary progressive file of the same picture is recompressed.
  const std::string ordinary = EncodeJpeg(Flat(1500, 1200), Scans::kProgressive, false);
  EXPECT_TRUE(qvs::RecompressPicture(ordinary, job, &out));
}

// The picture with an alpha channel, one pixel of it a little transparent.
qvtest::Rgba Transparent(const qvtest::Rgba& rgb) {
  qvtest::Rgba img{rgb.w, rgb.h, 4, {}};
  for (std::size_t i = 0; i < rgb.px.size(); i += 3) img.px.insert(img.px.end(), {rgb.px[i], rgb.px[i + 1], rgb.px[i + 2], 255});
  img.px[3] = 254;
  return img;
}

// Every way a picture goes asks the budget first for at least what it then holds: libjpeg's
// buffers, the decoded pixels and their turned copy, each encoder's state.
TEST(ServiceMemory, WhatAPictureTakesIsAskedOfTheBudgetFirst) {
  qvtest::GifFrame still;
  still.w = 600, still.h = 400;
  for (int i = 0; i < 600 * 400; ++i) still.index.push_back(static_cast<unsigned char>(i / 7 % 600 / 150));
  std::vector<qvtest::GifFrame> frames(4, still);
  for (int f = 0; f < 4; ++f) frames[f].index[static_cast<std::size_t>(f) * 1000] = 3;
  const std::vector<GifColorType> colours = {{0, 0, 0}, {250, 0, 0}, {0, 250, 0}, {0, 0, 250}};
  const struct {
    const char* what;
    std::string picture;
    bool webp, avif;
  } cases[] = {
      {"a progressive JPEG to WebP", EncodeJpeg(Flat(3000, 2000), Scans::kProgressive, true), true, false},
      {"a turned JPEG to WebP", Turned(EncodeJpeg(Flat(3000, 2000), Scans::kOne, false), 6), true, false},
      {"a turned JPEG to AVIF", Turned(EncodeJpeg(Flat(2000, 1500), Scans::kOne, false), 8), true, true},
      {"a progressive JPEG to JPEG", EncodeJpeg(Flat(3000, 2000), Scans::kProgressive, true), false, false},
      {"a photograph in PNG to AVIF", qvtest::PngOf(qvtest::PhotoPixels(1500, 1000), 0), true, true},
      {"a drawing in PNG to lossless WebP", qvtest::PngOf(qvtest::Drawing(1500, 1000, true), 0), true, false},
      // Noise is what lossless WebP holds most for.
      {"a photograph with transparency to lossless WebP", qvtest::PngOf(Transparent(qvtest::PhotoPixels(1500, 1000)), 0),
       true, false},
      {"a drawing in PNG to PNG", qvtest::PngOf(qvtest::Drawing(1200, 800, true), 0), false, false},
      {"a still GIF to PNG", qvtest::MakeGif(600, 400, colours, {still}, -1), false, false},
      {"an animated GIF to WebP", qvtest::MakeGif(600, 400, colours, frames, 0), true, false},
  };
  for (const auto& c : cases) {
    std::size_t asked = 0;
    qvs::PictureJob job;
    job.formats.bWebp = c.webp;
    job.formats.bAvif = c.avif;
    job.reserve = [&](std::size_t n) {
      asked = std::max(asked, n);
      return true;
    };
    qvs::Picture out;
    qvtest::MarkHeap();
    EXPECT_TRUE(qvs::RecompressPicture(c.picture, job, &out)) << c.what;
    const std::size_t peak = qvtest::HeapPeakSinceMark();
    EXPECT_LE(peak, asked) << c.what << ": held " << (peak >> 20) << " MB, asked for " << (asked >> 20) << " MB";
  }
  // A budget that cannot give it: the picture is left as it came, before the pixels are decoded.
  qvs::PictureJob job;
  job.reserve = [](std::size_t n) { return n < (8u << 20); };
  qvs::Picture out;
  qvtest::MarkHeap();
  EXPECT_FALSE(qvs::RecompressPicture(cases[0].picture, job, &out));
  EXPECT_LT(qvtest::HeapPeakSinceMark(), 8u << 20);
}

}  // namespace
