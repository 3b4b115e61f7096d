// JPEG recompression with TurboJPEG: decode to pixels, encode again at a lower quality with 4:2:0
// chroma and progressive coding. Metadata does not survive, so an image whose Exif orientation
// turns it is left alone rather than shown on its side.
#include "service/jpeg.h"

#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace qvs {

namespace {

// The largest picture decoded: 16 megapixels, 48 MB of pixels, per connection.
constexpr long kMaxPixels = 16L * 1024 * 1024;

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle x) : h(x) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

std::uint16_t Read16(const unsigned char* p, bool bigEndian) {
  return bigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}
std::uint32_t Read32(const unsigned char* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                   : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

// The Exif orientation tag of IFD0 in a TIFF block, or 1 when there is none.
int TiffOrientation(const unsigned char* t, std::size_t len) {
  if (len < 8) return 1;
  bool be;
  if (t[0] == 'M' && t[1] == 'M') be = true;
  else if (t[0] == 'I' && t[1] == 'I') be = false;
  else return 1;
  const std::uint32_t ifd = Read32(t + 4, be);
  if (ifd > len - 2) return 1;
  const std::uint16_t count = Read16(t + ifd, be);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + std::size_t{i} * 12;
    if (e + 12 > len) break;
    if (Read16(t + e, be) == 0x0112) return Read16(t + e + 8, be);
  }
  return 1;
}

// Walks the markers before the first scan; the orientation from an Exif APP1 segment, 1 without.
int JpegOrientation(const unsigned char* d, std::size_t len) {
  std::size_t p = 2;
  while (p + 4 <= len && d[p] == 0xFF) {
    const unsigned char marker = d[p + 1];
    if (marker == 0xDA || marker == 0xD9) break;
    const std::size_t segLen = std::size_t{d[p + 2]} << 8 | d[p + 3];
    if (segLen < 2 || p + 2 + segLen > len) break;
    if (marker == 0xE1 && segLen >= 8 && d[p + 4] == 'E' && d[p + 5] == 'x' && d[p + 6] == 'i' &&
        d[p + 7] == 'f' && d[p + 8] == 0)
      return TiffOrientation(d + p + 10, segLen - 8);
    p += 2 + segLen;
  }
  return 1;
}

}  // namespace

int JpegQualityForLevel(int level) {
  switch (level) {
    case 4: return 0;   // graphics not compressed
    case 1: return 55;  // medium quality
    default: return 30; // low quality; also for levels the client does not send
  }
}

bool RecompressJpeg(const unsigned char* data, std::size_t len, int quality, std::string* out) {
  if (quality <= 0 || len < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  if (len > static_cast<std::size_t>(0x7FFFFFFF)) return false;
  if (JpegOrientation(data, len) > 1) return false;
  TjHandle dec(tjInitDecompress());
  if (!dec.h) return false;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(dec.h, data, static_cast<unsigned long>(len), &width, &height, &subsamp, &colorspace) != 0)
    return false;
  if (width <= 0 || height <= 0 || static_cast<long>(width) * height > kMaxPixels) return false;
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return false;
  const bool gray = colorspace == TJCS_GRAY;
  const int pf = gray ? TJPF_GRAY : TJPF_RGB;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * tjPixelSize[pf]);
  if (tjDecompress2(dec.h, data, static_cast<unsigned long>(len), pixels.data(), width, 0, height, pf, 0) != 0)
    return false;
  TjHandle enc(tjInitCompress());
  if (!enc.h) return false;
  unsigned char* jpegBuf = nullptr;
  unsigned long jpegSize = 0;
  const int rc = tjCompress2(enc.h, pixels.data(), width, 0, height, pf, &jpegBuf, &jpegSize,
                             gray ? TJSAMP_GRAY : TJSAMP_420, quality, TJFLAG_PROGRESSIVE);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpegBuf, [](unsigned char* p) { tjFree(p); });
  if (rc != 0 || jpegSize == 0 || jpegSize >= len) return false;
  out->assign(reinterpret_cast<const char*>(jpegBuf), jpegSize);
  return true;
}

}  // namespace qvs
