// Photos: TurboJPEG decodes; libjpeg's own interface encodes (progressive scans, optimised Huffman
// tables, the markers written back), libwebp encodes WebP and libwebpmux adds the colour profile.
// The qualities of each level come from measurements of 52 wallpaper photos from Debian's packages
// (bench/service_compression.sh --sweep), checked against figures of a corpus of photos from real
// sites, which are harder to compress: «Низкое» takes the lowest quality whose SSIM of the luma is
// no lower than ziproxy's default gives on both (0.9325 on the wallpapers, 0.916 on the sites),
// «Среднее» the lowest that keeps at least 0.95 with the margin the sites' photos need.
#include "service/image.h"

#include <turbojpeg.h>
// jpeglib.h wants FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qvs {

namespace {

// The largest picture decoded: 32 megapixels (cameras' 6000 × 4000 photos reach sites as they
// are), 96 MB of pixels, per connection.
constexpr long kMaxPixels = 32L * 1024 * 1024;
// The largest colour profile carried over: profiles of displays and cameras are a few kilobytes.
constexpr std::size_t kMaxIcc = 1u << 20;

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

// The Exif orientation tag of IFD0 in a TIFF block, or 1 when there is none (or it is not 1-8).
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
    if (Read16(t + e, be) == 0x0112) {
      const int o = Read16(t + e + 8, be);
      return o >= 1 && o <= 8 ? o : 1;
    }
  }
  return 1;
}

// What is kept of a photo's metadata.
struct Metadata {
  int orientation = 1;
  std::string icc;  // the colour profile, its APP2 pieces joined in order
};

// Walks the markers before the first scan for the Exif orientation and the ICC profile. A profile
// whose pieces are not all there, once each, is dropped.
Metadata ReadMetadata(const unsigned char* d, std::size_t len) {
  Metadata m;
  std::vector<std::string> pieces;
  std::size_t p = 2;
  while (p + 4 <= len && d[p] == 0xFF) {
    const unsigned char marker = d[p + 1];
    if (marker == 0xDA || marker == 0xD9) break;
    const std::size_t segLen = std::size_t{d[p + 2]} << 8 | d[p + 3];
    if (segLen < 2 || p + 2 + segLen > len) break;
    const unsigned char* seg = d + p + 4;
    const std::size_t n = segLen - 2;
    if (marker == 0xE1 && n >= 6 && std::string(reinterpret_cast<const char*>(seg), 6) == std::string("Exif\0\0", 6)) {
      m.orientation = TiffOrientation(seg + 6, n - 6);
    } else if (marker == 0xE2 && n >= 14 &&
               std::string(reinterpret_cast<const char*>(seg), 12) == std::string("ICC_PROFILE\0", 12)) {
      const int seq = seg[12], total = seg[13];
      if (total > 0 && seq >= 1 && seq <= total) {
        if (pieces.empty()) pieces.resize(static_cast<std::size_t>(total));
        if (pieces.size() == static_cast<std::size_t>(total) && pieces[seq - 1].empty())
          pieces[seq - 1].assign(reinterpret_cast<const char*>(seg + 14), n - 14);
        else
          pieces.assign(1, std::string());  // contradictory pieces: no profile
      }
    }
    p += 2 + segLen;
  }
  std::string icc;
  for (const std::string& piece : pieces) {
    if (piece.empty() || icc.size() + piece.size() > kMaxIcc) return m;
    icc += piece;
  }
  m.icc = std::move(icc);
  return m;
}

// An Exif block with the orientation alone, as it follows "Exif\0\0".
std::string ExifOrientation(int orientation) {
  std::string t("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 26);
  t[19] = static_cast<char>(orientation);
  return std::string("Exif\0\0", 6) + t;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  unsigned char* mem = nullptr;
  unsigned long memLen = 0;
};

[[noreturn]] void OnJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// libjpeg reports errors by a jump, so nothing with a destructor lives in this function.
bool EncodeJpeg(const unsigned char* px, int w, int h, bool gray, int quality, const Metadata& meta,
                std::string* out) {
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(err.mem);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &err.mem, &err.memLen);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = gray ? 1 : 3;
  c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);  // 4:2:0 chroma
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = TRUE;
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (meta.orientation > 1) {
    const std::string exif = ExifOrientation(meta.orientation);
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned int>(exif.size()));
  }
  if (!meta.icc.empty())
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(meta.icc.data()),
                           static_cast<unsigned int>(meta.icc.size()));
  const std::size_t stride = static_cast<std::size_t>(w) * (gray ? 1 : 3);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  out->assign(reinterpret_cast<const char*>(err.mem), err.memLen);
  std::free(err.mem);
  return true;
}

// The RGB pixels turned as the Exif orientation says they are to be shown.
std::vector<unsigned char> Oriented(const std::vector<unsigned char>& rgb, int w, int h, int orientation, int* ow,
                                    int* oh) {
  const bool swap = orientation >= 5;
  *ow = swap ? h : w;
  *oh = swap ? w : h;
  if (orientation <= 1) return rgb;
  std::vector<unsigned char> out(rgb.size());
  for (int y = 0; y < *oh; ++y) {
    for (int x = 0; x < *ow; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      const std::size_t from = (static_cast<std::size_t>(sy) * w + sx) * 3;
      const std::size_t to = (static_cast<std::size_t>(y) * *ow + x) * 3;
      out[to] = rgb[from];
      out[to + 1] = rgb[from + 1];
      out[to + 2] = rgb[from + 2];
    }
  }
  return out;
}

bool EncodeWebp(const std::vector<unsigned char>& rgb, int w, int h, int quality, const Metadata& meta,
                std::string* out) {
  int ow = 0, oh = 0;
  const std::vector<unsigned char> px = Oriented(rgb, w, h, meta.orientation, &ow, &oh);
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(quality))) return false;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return false;
  pic.width = ow;
  pic.height = oh;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool ok = WebPPictureImportRGB(&pic, px.data(), ow * 3) && WebPEncode(&config, &pic);
  WebPPictureFree(&pic);
  if (!ok) {
    WebPMemoryWriterClear(&writer);
    return false;
  }
  if (meta.icc.empty()) {
    out->assign(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    return true;
  }
  WebPMux* mux = WebPMuxNew();
  const WebPData image{writer.mem, writer.size};
  const WebPData icc{reinterpret_cast<const std::uint8_t*>(meta.icc.data()), meta.icc.size()};
  WebPData assembled{nullptr, 0};
  const bool muxed = mux && WebPMuxSetImage(mux, &image, 1) == WEBP_MUX_OK &&
                     WebPMuxSetChunk(mux, "ICCP", &icc, 1) == WEBP_MUX_OK &&
                     WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  if (muxed) out->assign(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  WebPMemoryWriterClear(&writer);
  return muxed;
}

}  // namespace

int PhotoQualityForLevel(int level, PhotoFormat format) {
  const bool webp = format == PhotoFormat::kWebp;
  switch (level) {
    case 4:  // graphics not compressed
      return 0;
    case 1:  // «Среднее»: JPEG 0.246 of the bytes at SSIM 0.963, WebP 0.173 at 0.964 on the wallpapers
      return webp ? 50 : 45;
    default:  // «Низкое», also for levels the client does not send: JPEG 0.138 at 0.933, WebP 0.102 at 0.942
      return 20;
  }
}

bool RecompressPhoto(const unsigned char* data, std::size_t len, PhotoFormat format, int quality, std::string* out) {
  if (quality <= 0 || len < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  if (len > static_cast<std::size_t>(0x7FFFFFFF)) return false;
  TjHandle dec(tjInitDecompress());
  if (!dec.h) return false;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(dec.h, data, static_cast<unsigned long>(len), &width, &height, &subsamp, &colorspace) != 0)
    return false;
  if (width <= 0 || height <= 0 || static_cast<long>(width) * height > kMaxPixels) return false;
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return false;
  // WebP has no grey pictures: a grey JPEG becomes RGB there.
  const bool gray = colorspace == TJCS_GRAY && format == PhotoFormat::kJpeg;
  const int pf = gray ? TJPF_GRAY : TJPF_RGB;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * tjPixelSize[pf]);
  if (tjDecompress2(dec.h, data, static_cast<unsigned long>(len), pixels.data(), width, 0, height, pf, 0) != 0)
    return false;
  const Metadata meta = ReadMetadata(data, len);
  std::string encoded;
  const bool ok = format == PhotoFormat::kWebp ? EncodeWebp(pixels, width, height, quality, meta, &encoded)
                                               : EncodeJpeg(pixels.data(), width, height, gray, quality, meta, &encoded);
  if (!ok || encoded.empty() || encoded.size() >= len) return false;
  *out = std::move(encoded);
  return true;
}

}  // namespace qvs
