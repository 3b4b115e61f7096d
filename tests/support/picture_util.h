// PNG and GIF pictures made for the service's tests, and the decoders that check what comes back
// (header only, for the tests that link the service's picture libraries).
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qvtest {

// 8-bit pixels, `channels` (3 or 4) a pixel, rows top down.
struct Rgba {
  int w = 0, h = 0, channels = 4;
  std::vector<unsigned char> px;
};

// A drawing: flat boxes of a few colours on a half-transparent ground, with soft edges.
inline Rgba Drawing(int w, int h, bool alpha) {
  Rgba img{w, h, alpha ? 4 : 3, {}};
  img.px.resize(static_cast<std::size_t>(w) * h * img.channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &img.px[(static_cast<std::size_t>(y) * w + x) * img.channels];
      const bool box = (x / 24 + y / 16) % 3 == 0;
      p[0] = box ? 200 : 30, p[1] = box ? 40 : 90, p[2] = static_cast<unsigned char>(x < w / 2 ? 250 : 10);
      if (alpha) p[3] = static_cast<unsigned char>(box ? 255 : x % 24 == 0 ? 0 : 128);
    }
  return img;
}

// A photograph's pixels: smooth shapes with grain, as a camera sees them (a grain of 32 steps:
// coarser steps from one pixel to the next are edges, which photographs have few of).
inline Rgba PhotoPixels(int w, int h) {
  Rgba img{w, h, 3, {}};
  img.px.resize(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        img.px[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<unsigned char>((x * (c + 1) + y * (3 - c)) / 3 % 256 / 2 + rng() % 32);
  return img;
}

inline std::string PngChunk(const char* type, const std::string& data) {
  std::string c(4, '\0');
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  c[0] = static_cast<char>(n >> 24), c[1] = static_cast<char>(n >> 16), c[2] = static_cast<char>(n >> 8),
  c[3] = static_cast<char>(n);
  const std::string body = std::string(type, 4) + data;
  std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  c += body;
  for (int i = 3; i >= 0; --i) c += static_cast<char>(crc >> (8 * i));
  return c;
}

// A PNG of `rows` (each row's bytes as stored, without its filter byte), unfiltered and deflated
// at `level` (0: stored, as careless writers leave them); `chunks` go between IHDR and IDAT.
inline std::string MakePng(int w, int h, int depth, int colorType, const std::string& rows, int level,
                           const std::string& chunks = "") {
  std::string ihdr(13, '\0');
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<char>(static_cast<std::uint32_t>(w) >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<char>(static_cast<std::uint32_t>(h) >> (24 - 8 * i));
  }
  ihdr[8] = static_cast<char>(depth), ihdr[9] = static_cast<char>(colorType);
  const std::size_t stride = rows.size() / static_cast<std::size_t>(h);
  std::string filtered;
  filtered.reserve(rows.size() + h);
  for (int y = 0; y < h; ++y) filtered += '\0' + rows.substr(static_cast<std::size_t>(y) * stride, stride);
  uLongf len = compressBound(static_cast<uLong>(filtered.size()));
  std::string z(len, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(filtered.data()),
            static_cast<uLong>(filtered.size()), level);
  z.resize(len);
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) + chunks + PngChunk("IDAT", z) +
         PngChunk("IEND", "");
}

inline std::string PngOf(const Rgba& img, int level) {
  return MakePng(img.w, img.h, 8, img.channels == 4 ? 6 : 2,
                 std::string(reinterpret_cast<const char*>(img.px.data()), img.px.size()), level);
}

// A PNG (or anything libpng's simplified reader takes) as 8-bit RGBA; w 0 when it does not decode.
inline Rgba DecodePng(const std::string& data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Rgba out;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&image);
    out.px.clear();
    return out;
  }
  out.w = static_cast<int>(image.width), out.h = static_cast<int>(image.height), out.channels = 4;
  return out;
}

// One frame of a GIF: a rectangle of palette indices.
struct GifFrame {
  int left = 0, top = 0, w = 0, h = 0;
  std::vector<unsigned char> index;
  int delayCs = 10;       // hundredths of a second
  int disposal = DISPOSE_DO_NOT;
  int transparent = NO_TRANSPARENT_COLOR;
};

inline int GifWriteData(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}

// A GIF89a of a screen w × h with `colours` (RGB triples, a power of two of them) and `loops`
// (NETSCAPE2.0 count; -1 for none).
inline std::string MakeGif(int w, int h, const std::vector<GifColorType>& colours, const std::vector<GifFrame>& frames,
                           int loops) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWriteData, &err);
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  if (loops >= 0) {
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
    const unsigned char count[3] = {1, static_cast<unsigned char>(loops & 0xFF), static_cast<unsigned char>(loops >> 8)};
    EGifPutExtensionBlock(gif, 3, count);
    EGifPutExtensionTrailer(gif);
  }
  for (const GifFrame& f : frames) {
    GraphicsControlBlock gcb{f.disposal, false, f.delayCs, f.transparent};
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, f.left, f.top, f.w, f.h, false, nullptr);
    for (int y = 0; y < f.h; ++y)
      EGifPutLine(gif, const_cast<GifPixelType*>(f.index.data() + static_cast<std::size_t>(y) * f.w), f.w);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

}  // namespace qvtest
