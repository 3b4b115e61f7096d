// Which PNG pictures the service takes for photographs (encoded again with loss, as AVIF for a browser
// that takes it) and which it makes smaller losslessly (lossless WebP): small pictures drawn here
// as a documentation page, a program and a camera would make them. Antialiased lines and letters
// bring thousands of colours of their own, and pass for a photograph where colours are counted;
// what tells them apart is that their edges stay sharp. The labelled corpora from Debian's packages
// are bench/picture_classes.sh's.
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "service/image.h"
#include "tests/support/picture_util.h"

namespace {

struct Colour {
  double r, g, b;
};

qvtest::Rgba Ground(int w, int h, Colour c) {
  qvtest::Rgba img{w, h, 3, {}};
  img.px.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.px.size(); i += 3)
    img.px[i] = static_cast<unsigned char>(c.r), img.px[i + 1] = static_cast<unsigned char>(c.g),
    img.px[i + 2] = static_cast<unsigned char>(c.b);
  return img;
}

// Lays `c` over the pixel at `cover` (0-1), as an antialiasing renderer does.
void Blend(qvtest::Rgba& img, int x, int y, Colour c, double cover) {
  if (x < 0 || y < 0 || x >= img.w || y >= img.h || cover <= 0) return;
  cover = std::min(cover, 1.0);
  unsigned char* p = &img.px[(static_cast<std::size_t>(y) * img.w + x) * 3];
  const double v[3] = {c.r, c.g, c.b};
  for (int i = 0; i < 3; ++i) p[i] = static_cast<unsigned char>(std::lround(p[i] * (1 - cover) + v[i] * cover));
}

// An antialiased line `width` wide: each pixel covered by how far its centre is from the line.
void Line(qvtest::Rgba& img, double x0, double y0, double x1, double y1, double width, Colour c) {
  const double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
  for (int y = static_cast<int>(std::min(y0, y1) - width - 1); y <= std::max(y0, y1) + width + 1; ++y)
    for (int x = static_cast<int>(std::min(x0, x1) - width - 1); x <= std::max(x0, x1) + width + 1; ++x) {
      const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / len2, 0.0, 1.0);
      const double d = std::hypot(x - (x0 + t * dx), y - (y0 + t * dy));
      Blend(img, x, y, c, width / 2 + 0.5 - d);
    }
}

// A line drawing as a documentation page shows one: a star of red lines on white, each line
// crossing the others, and a fan of thin coloured lines, all antialiased.
qvtest::Rgba LineDrawing() {
  qvtest::Rgba img = Ground(256, 256, {255, 255, 255});
  for (int i = 0; i < 18; ++i) {  // the turtle's star: 18 strokes of 170°
    const double a = i * 170.0 * M_PI / 180, b = (i + 1) * 170.0 * M_PI / 180;
    Line(img, 128 + 100 * std::cos(a), 128 + 100 * std::sin(a), 128 + 100 * std::cos(b), 128 + 100 * std::sin(b),
         1.6, {220, 30, 30});
  }
  for (int i = 0; i < 12; ++i)
    Line(img, 4, 250, 250, 4 + i * 19.7, 1.2, {30.0 + i * 18, 90, 200.0 - i * 12});
  return img;
}

// A program's dialog: a grey window, a title bar shaded from blue to light blue, a white text
// field and lines of grey antialiased "letters" (short strokes at every fraction of a pixel), two
// framed buttons, and a colour picker (a square of every shade of two channels).
qvtest::Rgba Screenshot() {
  qvtest::Rgba img = Ground(320, 200, {236, 236, 236});
  for (int y = 0; y < 22; ++y)
    for (int x = 0; x < 320; ++x) {
      unsigned char* p = &img.px[(static_cast<std::size_t>(y) * 320 + x) * 3];
      p[0] = static_cast<unsigned char>(10 + x * 156 / 320), p[1] = static_cast<unsigned char>(36 + x * 166 / 320),
      p[2] = static_cast<unsigned char>(106 + x * 134 / 320);
    }
  for (int y = 30; y < 150; ++y)
    for (int x = 10; x < 230; ++x) Blend(img, x, y, {255, 255, 255}, 1);
  for (int row = 0; row < 8; ++row)
    for (int k = 0; k < 30; ++k) {
      const double x = 14 + k * 7.1 + row * 0.37, y = 36 + row * 14;
      Line(img, x, y, x + (k % 3) * 1.7, y + 8, 1.1, {40, 40, 40});
      if (k % 2) Line(img, x, y + 8, x + 4.3, y + 8, 1.0, {40, 40, 40});
    }
  for (int b = 0; b < 2; ++b) {
    const int x0 = 150 + b * 80;
    for (int y = 160; y < 188; ++y)
      for (int x = x0; x < x0 + 70; ++x)
        Blend(img, x, y, y == 160 || y == 187 || x == x0 || x == x0 + 69 ? Colour{120, 120, 120} : Colour{225, 225, 225}, 1);
    for (int k = 0; k < 6; ++k) Line(img, x0 + 12 + k * 8.3, 168, x0 + 14 + k * 8.3, 178, 1.1, {20, 20, 20});
  }
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) Blend(img, 244 + x, 40 + y, {x * 4.0, y * 4.0, 128}, 1);
  return img;
}

// A photograph as a camera sees one: light falling off smoothly over the picture, with grain.
qvtest::Rgba NoisyGradient() {
  qvtest::Rgba img{256, 192, 3, {}};
  img.px.resize(256 * 192 * 3);
  std::mt19937 rng(7);
  std::normal_distribution<double> grain(0, 3);
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 256; ++x) {
      const double light = 0.5 + 0.5 * std::cos(std::hypot(x - 90, y - 70) / 60);
      const double v[3] = {60 + 150 * light, 80 + 110 * light + y / 4.0, 140 - 60 * light};
      for (int c = 0; c < 3; ++c)
        img.px[(static_cast<std::size_t>(y) * 256 + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(std::lround(v[c] + grain(rng)), 0L, 255L));
    }
  return img;
}

TEST(PictureClasses, PhotographsGoLossyAndDrawingsScreenshotsAndTextLossless) {
  const struct {
    const char* what;
    qvtest::Rgba img;
    const char* type;  // what comes for a browser that takes AVIF and WebP
  } cases[] = {
      {"an antialiased line drawing", LineDrawing(), "image/webp"},
      {"a screenshot of a dialog with text and flat areas", Screenshot(), "image/webp"},
      {"a photograph's noisy gradient", NoisyGradient(), "image/avif"},
  };
  qvs::PictureJob job;
  job.formats.bAvif = job.formats.bWebp = true;
  for (const auto& c : cases) {
    // Stored without deflate, as careless writers leave them: any coding of them is smaller.
    const std::string png = qvtest::PngOf(c.img, 0);
    qvs::Picture out;
    ASSERT_TRUE(qvs::RecompressPicture(png, job, &out)) << c.what;
    EXPECT_EQ(out.sType, c.type) << c.what;
    if (out.sType != "image/webp") continue;
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGB(reinterpret_cast<const uint8_t*>(out.sData.data()), out.sData.size(), &w, &h);
    ASSERT_TRUE(px) << c.what;
    EXPECT_TRUE(w == c.img.w && h == c.img.h && std::equal(c.img.px.begin(), c.img.px.end(), px))
        << c.what << ": every pixel kept";
    WebPFree(px);
  }
}

}  // namespace
