// Pictures: libjpeg decodes and encodes JPEG (progressive scans, optimised Huffman tables, the
// markers written back), libpng reads and writes PNG, giflib reads GIF, libwebp encodes WebP (lossy,
// lossless and animated; libwebpmux adds the colour profile) and libavif with libaom encodes AVIF.
// Every decoder is bounded before it runs: the pixels, libjpeg's whole-picture buffers of
// progressive files and the number of their scans, the frames of an animation; and each step asks
// the memory budget first for what it is about to hold.
//
// The qualities of each level come from measurements of the wallpaper photos of Debian's packages
// (bench/service_compression.sh --sweep), checked against figures of a corpus of photos from real
// sites, which are harder to compress: «Низкое» takes the lowest quality whose SSIM of the luma is
// no lower than ziproxy's default gives on both (0.9325 on the wallpapers, 0.916 on the sites),
// «Среднее» the lowest that keeps at least 0.95 with the margin the sites' photos need; AVIF takes
// the highest quantizer whose SSIM is no lower than the WebP quality it replaces.
#include "service/image.h"

// jpeglib.h wants FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <avif/avif.h>
#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qvs {

namespace {

// The largest colour profile carried over: profiles of displays and cameras are a few kilobytes.
constexpr std::size_t kMaxIcc = 1u << 20;
// Lossless WebP at libwebp's default effort takes about 0.3 µs a pixel, at its least about 0.05:
// the effort falls as pictures grow (LosslessEffort), and a larger picture than this goes as PNG.
constexpr std::size_t kMaxLosslessPixels = 8u << 20;
// PNG at zlib's best takes about 0.6 µs a pixel and gains little on what sites' optimisers wrote:
// larger pictures are not written again.
constexpr std::size_t kMaxPngPixels = 1u << 20;
// A step between neighbouring pixels of at least this (of 255, in the channel that changes most) is
// an edge (LooksLikePhoto).
constexpr int kSharpStep = 32;
// Pictures smaller than this each way are icons and buttons: never taken for photographs.
constexpr int kMinPhotoSide = 64;

// What the encoders hold besides the pixels they are given, per pixel, as measured with the
// allocator's own counts on photos and drawings of 1 to 32 megapixels (peaks of 3, 2, 21, 17 and
// 1 bytes; lossless WebP holds up to 34 for a picture of many colours, grain or noise, as a
// photograph with transparency has), with room to spare.
constexpr std::size_t kJpegEncodePerPixel = 4;    // progressive: the whole picture's coefficients
constexpr std::size_t kWebpEncodePerPixel = 4;    // YUV planes, the coder's state, the output
constexpr std::size_t kAvifEncodePerPixel = 24;   // YUV planes, libaom's frame buffers, the output
constexpr std::size_t kLosslessPerPixel = 40;     // ARGB copies, hash chains, backward references
constexpr std::size_t kPngEncodePerPixel = 2;     // the output and the filtered rows
constexpr std::size_t kCodecFixed = 4u << 20;     // tables, zlib's windows, row buffers

// An 8-bit picture: 1 (grey), 3 (RGB) or 4 (RGBA) channels.
struct Image {
  int w = 0;
  int h = 0;
  int channels = 3;
  std::vector<unsigned char> px;
  std::size_t Bytes() const { return static_cast<std::size_t>(w) * h * channels; }
};

std::size_t Pixels(long w, long h) { return static_cast<std::size_t>(w) * static_cast<std::size_t>(h); }

// What is kept of a picture's metadata.
struct Metadata {
  int orientation = 1;
  std::string icc;  // the colour profile
};

// Asks the budget for what the work holds from now on; the share only grows.
class Work {
 public:
  explicit Work(const PictureJob& job) : job_(job) {}
  bool Hold(std::size_t n) {
    if (n <= held_) return true;
    if (job_.reserve && !job_.reserve(n)) return false;
    held_ = n;
    return true;
  }

 private:
  const PictureJob& job_;
  std::size_t held_ = 0;
};

std::uint16_t Read16(const unsigned char* p, bool bigEndian) {
  return bigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}
std::uint32_t Read32(const unsigned char* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                   : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

// ---------------------------------------------------------------------------------------------
// JPEG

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

// Walks the markers before the first scan for the Exif orientation and the ICC profile. A profile
// whose pieces are not all there, once each, is dropped.
Metadata ReadJpegMetadata(const unsigned char* d, std::size_t len) {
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
    if (marker == 0xE1 && n >= 6 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
      m.orientation = TiffOrientation(seg + 6, n - 6);
    } else if (marker == 0xE2 && n >= 14 && std::memcmp(seg, "ICC_PROFILE\0", 12) == 0) {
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
};

[[noreturn]] void OnJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// A warning (damaged or cut data) ends the work as an error does: such a picture goes as it came.
void OnJpegMessage(j_common_ptr c, int level) {
  if (level < 0) OnJpegError(c);
}

void OnJpegProgress(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans)
    OnJpegError(c);
}

// libjpeg reports errors by a jump, so its two steps are functions with nothing to destroy.
class JpegReader {
 public:
  JpegReader() {
    d_.err = jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = OnJpegError;
    err_.mgr.emit_message = OnJpegMessage;
    progress_.progress_monitor = OnJpegProgress;
  }
  ~JpegReader() {
    if (created_) jpeg_destroy_decompress(&d_);
  }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // Reads the header. `internal` is what libjpeg will hold while it decodes: the coefficients of
  // the whole picture when it comes in several scans (progressive), besides its tables and rows.
  bool Begin(const unsigned char* data, std::size_t len, bool gray, std::size_t* internal) {
    if (setjmp(err_.jump)) return false;
    jpeg_create_decompress(&d_);
    created_ = true;
    d_.progress = &progress_;
    jpeg_mem_src(&d_, data, static_cast<unsigned long>(len));
    if (jpeg_read_header(&d_, TRUE) != JPEG_HEADER_OK) return false;
    if (d_.jpeg_color_space == JCS_CMYK || d_.jpeg_color_space == JCS_YCCK) return false;
    if (d_.image_width == 0 || d_.image_height == 0 || Pixels(d_.image_width, d_.image_height) > kMaxPixels)
      return false;
    d_.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(&d_);
    std::size_t coefficients = 0;
    if (jpeg_has_multiple_scans(&d_))
      for (int i = 0; i < d_.num_components; ++i) {
        const jpeg_component_info& c = d_.comp_info[i];
        const std::size_t rows = (c.height_in_blocks + c.v_samp_factor - 1) / c.v_samp_factor * c.v_samp_factor;
        coefficients += std::size_t{c.width_in_blocks} * rows * sizeof(JBLOCK);
      }
    *internal = coefficients + kCodecFixed;
    // libjpeg keeps to this or fails: the estimate above is also a bound.
    d_.mem->max_memory_to_use = static_cast<long>(*internal);
    return true;
  }
  int width() const { return static_cast<int>(d_.output_width); }
  int height() const { return static_cast<int>(d_.output_height); }
  int channels() const { return d_.output_components; }

  bool Read(unsigned char* px) {
    if (setjmp(err_.jump)) return false;
    jpeg_start_decompress(&d_);
    const std::size_t stride = std::size_t{d_.output_width} * d_.output_components;
    while (d_.output_scanline < d_.output_height) {
      JSAMPROW row = px + d_.output_scanline * stride;
      jpeg_read_scanlines(&d_, &row, 1);
    }
    jpeg_finish_decompress(&d_);
    return true;
  }

 private:
  jpeg_decompress_struct d_{};
  JpegError err_{};
  jpeg_progress_mgr progress_{};
  bool created_ = false;
};

struct JpegOutput {
  JpegError err;
  unsigned char* mem = nullptr;
  unsigned long memLen = 0;
};

bool EncodeJpeg(const Image& img, int quality, const Metadata& meta, std::string* out) {
  jpeg_compress_struct c;
  JpegOutput o;
  c.err = jpeg_std_error(&o.err.mgr);
  o.err.mgr.error_exit = OnJpegError;
  if (setjmp(o.err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(o.mem);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &o.mem, &o.memLen);
  c.image_width = static_cast<JDIMENSION>(img.w);
  c.image_height = static_cast<JDIMENSION>(img.h);
  c.input_components = img.channels;
  c.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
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
  const std::size_t stride = static_cast<std::size_t>(img.w) * img.channels;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.px.data() + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  out->assign(reinterpret_cast<const char*>(o.mem), o.memLen);
  std::free(o.mem);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Turning, WebP and AVIF

// The pixels turned as the Exif orientation says they are to be shown.
Image Oriented(const Image& in, int orientation) {
  if (orientation <= 1) return in;
  const int n = in.channels;
  Image out;
  out.channels = n;
  out.w = orientation >= 5 ? in.h : in.w;
  out.h = orientation >= 5 ? in.w : in.h;
  out.px.resize(in.px.size());
  for (int y = 0; y < out.h; ++y) {
    for (int x = 0; x < out.w; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = in.w - 1 - x; break;
        case 3: sx = in.w - 1 - x; sy = in.h - 1 - y; break;
        case 4: sy = in.h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = in.h - 1 - x; break;
        case 7: sx = in.w - 1 - y; sy = in.h - 1 - x; break;
        case 8: sx = in.w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(&out.px[(static_cast<std::size_t>(y) * out.w + x) * n],
                  &in.px[(static_cast<std::size_t>(sy) * in.w + sx) * n], static_cast<std::size_t>(n));
    }
  }
  return out;
}

// The encoded picture with the colour profile added.
bool WithIcc(const std::uint8_t* data, std::size_t size, const std::string& icc, std::string* out) {
  if (icc.empty()) {
    out->assign(reinterpret_cast<const char*>(data), size);
    return true;
  }
  WebPMux* mux = WebPMuxNew();
  const WebPData image{data, size};
  const WebPData profile{reinterpret_cast<const std::uint8_t*>(icc.data()), icc.size()};
  WebPData assembled{nullptr, 0};
  const bool muxed = mux && WebPMuxSetImage(mux, &image, 1) == WEBP_MUX_OK &&
                     WebPMuxSetChunk(mux, "ICCP", &profile, 1) == WEBP_MUX_OK &&
                     WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  if (muxed) out->assign(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return muxed;
}

bool ImportPicture(const Image& img, WebPPicture* pic) {
  pic->width = img.w;
  pic->height = img.h;
  return img.channels == 4 ? WebPPictureImportRGBA(pic, img.px.data(), img.w * 4)
                           : WebPPictureImportRGB(pic, img.px.data(), img.w * 3);
}

// libwebp's lossless effort (0-9) for a picture (or an animation's frames) of `pixels`: its
// default up to a megapixel, less beyond, so that none takes much over a third of a second.
int LosslessEffort(std::size_t pixels) { return pixels <= (1u << 20) ? 6 : pixels <= (3u << 20) ? 2 : 0; }

// Lossy at `quality`, or lossless (every pixel kept, also the colour under transparent ones).
bool EncodeWebp(const Image& img, bool lossless, int quality, const std::string& icc, std::string* out) {
  WebPConfig config;
  if (lossless ? !WebPConfigInit(&config) ||
                     !WebPConfigLosslessPreset(&config, LosslessEffort(static_cast<std::size_t>(img.w) * img.h))
               : !WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(quality)))
    return false;
  config.exact = lossless ? 1 : 0;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return false;
  pic.use_argb = lossless ? 1 : 0;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool ok = ImportPicture(img, &pic) && WebPEncode(&config, &pic);
  WebPPictureFree(&pic);
  const bool done = ok && WithIcc(writer.mem, writer.size, icc, out);
  WebPMemoryWriterClear(&writer);
  return done;
}

bool EncodeAvif(const Image& img, int quantizer, const std::string& icc, std::string* out) {
  std::unique_ptr<avifImage, void (*)(avifImage*)> image(
      avifImageCreate(static_cast<std::uint32_t>(img.w), static_cast<std::uint32_t>(img.h), 8, AVIF_PIXEL_FORMAT_YUV420),
      avifImageDestroy);
  if (!image) return false;
  if (!icc.empty()) avifImageSetProfileICC(image.get(), reinterpret_cast<const std::uint8_t*>(icc.data()), icc.size());
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  rgb.pixels = const_cast<std::uint8_t*>(img.px.data());
  rgb.rowBytes = static_cast<std::uint32_t>(img.w) * 3;
  if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK) return false;
  std::unique_ptr<avifEncoder, void (*)(avifEncoder*)> enc(avifEncoderCreate(), avifEncoderDestroy);
  if (!enc) return false;
  // One thread: the service's exchanges run side by side, and a picture's time is bounded by its
  // pixels (kMaxAvifPixels) at this speed.
  enc->codecChoice = AVIF_CODEC_CHOICE_AOM;
  enc->maxThreads = 1;
  enc->speed = 8;
  enc->minQuantizer = enc->maxQuantizer = quantizer;
  avifRWData written = AVIF_DATA_EMPTY;
  const bool ok = avifEncoderWrite(enc.get(), image.get(), &written) == AVIF_RESULT_OK;
  if (ok) out->assign(reinterpret_cast<const char*>(written.data), written.size);
  avifRWDataFree(&written);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// PNG

struct PngRead {
  const unsigned char* data;
  std::size_t len;
  std::size_t pos;
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnPngWarning(png_structp, png_const_charp) {}

void PngReadData(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (n > r->len - r->pos) png_error(png, "cut short");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

void PngWriteData(png_structp png, png_bytep in, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(in), n);
}
void PngFlush(png_structp) {}

// A PNG's pixels as stored (any bit depth and colour type), with what it is written back with.
struct PngRaw {
  png_uint_32 w = 0, h = 0;
  int depth = 8;
  int colorType = 0;
  std::size_t rowBytes = 0;
  std::vector<unsigned char> rows;
  std::vector<png_color> palette;
  std::vector<png_byte> trnsAlpha;  // of the palette entries
  png_color_16 trnsColor{};
  bool hasTrnsColor = false;
  // The colour chunks: profile, sRGB intent, gamma and primaries as libpng reads them.
  std::string icc;
  int srgbIntent = -1;
  png_fixed_point gamma = 0;
  bool hasChrm = false;
  png_fixed_point chrm[8] = {};
  bool Transparent() const {
    return hasTrnsColor || !trnsAlpha.empty() || colorType == PNG_COLOR_TYPE_RGB_ALPHA ||
           colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
  }
};

// The first bytes of a PNG: its size, and whether it is animated (APNG, which libpng does not
// read: its other frames would be lost). False when it is no PNG.
bool PngHeader(const unsigned char* d, std::size_t len, png_uint_32* w, png_uint_32* h, bool* animated) {
  static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (len < 33 || std::memcmp(d, kSig, 8) != 0 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
  *w = Read32(d + 16, true);
  *h = Read32(d + 20, true);
  *animated = false;
  for (std::size_t p = 8; p + 8 <= len;) {
    const std::uint32_t n = Read32(d + p, true);
    if (std::memcmp(d + p + 4, "acTL", 4) == 0) *animated = true;
    if (std::memcmp(d + p + 4, "IDAT", 4) == 0 || n > len - p - 8) break;
    p += 12 + std::size_t{n};
  }
  return true;
}

class PngReader {
 public:
  PngReader() = default;
  ~PngReader() {
    if (png_) png_destroy_read_struct(&png_, &info_, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool Begin(const unsigned char* data, std::size_t len, PngRaw* raw) {
    src_ = PngRead{data, len, 0};
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (!png_) return false;
    info_ = png_create_info_struct(png_);
    if (!info_) return false;
    if (setjmp(png_jmpbuf(png_))) return false;
    // A compressed profile or text that would unpack past this is a bomb: refused.
    png_set_chunk_malloc_max(png_, 2 * kMaxIcc);
    png_set_read_fn(png_, &src_, PngReadData);
    png_read_info(png_, info_);
    int interlace = 0;
    png_get_IHDR(png_, info_, &raw->w, &raw->h, &raw->depth, &raw->colorType, &interlace, nullptr, nullptr);
    if (raw->w == 0 || raw->h == 0 || Pixels(raw->w, raw->h) > kMaxPixels) return false;
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    raw->rowBytes = png_get_rowbytes(png_, info_);
    png_colorp pal = nullptr;
    int palCount = 0;
    if (png_get_PLTE(png_, info_, &pal, &palCount)) raw->palette.assign(pal, pal + palCount);
    png_bytep trnsAlpha = nullptr;
    int trnsCount = 0;
    png_color_16p trnsColor = nullptr;
    if (png_get_tRNS(png_, info_, &trnsAlpha, &trnsCount, &trnsColor)) {
      if (raw->colorType == PNG_COLOR_TYPE_PALETTE && trnsAlpha) raw->trnsAlpha.assign(trnsAlpha, trnsAlpha + trnsCount);
      else if (trnsColor) raw->trnsColor = *trnsColor, raw->hasTrnsColor = true;
    }
    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileLen = 0;
    int compression = 0;
    if (png_get_iCCP(png_, info_, &name, &compression, &profile, &profileLen) && profileLen <= kMaxIcc)
      raw->icc.assign(reinterpret_cast<const char*>(profile), profileLen);
    int intent = 0;
    if (png_get_sRGB(png_, info_, &intent)) raw->srgbIntent = intent;
    png_get_gAMA_fixed(png_, info_, &raw->gamma);
    png_fixed_point* c = raw->chrm;
    raw->hasChrm = png_get_cHRM_fixed(png_, info_, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0;
    return true;
  }

  bool Read(PngRaw* raw) {
    if (setjmp(png_jmpbuf(png_))) return false;
    for (int pass = 0; pass < passes_; ++pass)
      for (png_uint_32 y = 0; y < raw->h; ++y) png_read_row(png_, raw->rows.data() + y * raw->rowBytes, nullptr);
    png_read_end(png_, nullptr);
    return true;
  }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngRead src_{};
  int passes_ = 1;
};

// libpng's writer, with nothing to destroy in the function that may be jumped out of.
class PngWriter {
 public:
  ~PngWriter() {
    if (png_) png_destroy_write_struct(&png_, &info_);
  }
  bool Write(const PngRaw& raw, std::string* out) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (!png_) return false;
    info_ = png_create_info_struct(png_);
    if (!info_) return false;
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_write_fn(png_, out, PngWriteData, PngFlush);
    png_set_compression_level(png_, 9);
    png_set_compression_mem_level(png_, 9);
    // Palette and low bit depths compress best unfiltered; the rest with libpng choosing the
    // filter of each row among all five.
    png_set_filter(png_, PNG_FILTER_TYPE_BASE,
                   raw.colorType == PNG_COLOR_TYPE_PALETTE || raw.depth < 8 ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
    png_set_IHDR(png_, info_, raw.w, raw.h, raw.depth, raw.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (!raw.palette.empty())
      png_set_PLTE(png_, info_, raw.palette.data(), static_cast<int>(raw.palette.size()));
    if (!raw.trnsAlpha.empty())
      png_set_tRNS(png_, info_, raw.trnsAlpha.data(), static_cast<int>(raw.trnsAlpha.size()), nullptr);
    else if (raw.hasTrnsColor)
      png_set_tRNS(png_, info_, nullptr, 0, &raw.trnsColor);
    if (!raw.icc.empty())
      png_set_iCCP(png_, info_, "icc", PNG_COMPRESSION_TYPE_BASE,
                   reinterpret_cast<png_const_bytep>(raw.icc.data()), static_cast<png_uint_32>(raw.icc.size()));
    else if (raw.srgbIntent >= 0)
      png_set_sRGB(png_, info_, raw.srgbIntent);
    if (raw.icc.empty() && raw.srgbIntent < 0) {
      if (raw.gamma) png_set_gAMA_fixed(png_, info_, raw.gamma);
      const png_fixed_point* c = raw.chrm;
      if (raw.hasChrm) png_set_cHRM_fixed(png_, info_, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    }
    png_write_info(png_, info_);
    for (png_uint_32 y = 0; y < raw.h; ++y)
      png_write_row(png_, const_cast<png_bytep>(raw.rows.data() + y * raw.rowBytes));
    png_write_end(png_, info_);
    return true;
  }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Sample x of a row of `depth`-bit samples (1 to 16; 16-bit ones by their high byte).
unsigned Sample(const unsigned char* row, std::size_t x, int depth) {
  if (depth == 8) return row[x];
  if (depth == 16) return row[2 * x];
  const std::size_t bit = x * static_cast<std::size_t>(depth);
  return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

std::size_t SamplesPerPixel(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    default: return 1;
  }
}

// The pixels as 8-bit RGBA: palette looked up, grey spread, tRNS turned into alpha; 16-bit samples
// by their high byte.
Image PngToRgba(const PngRaw& raw) {
  Image img;
  img.w = static_cast<int>(raw.w);
  img.h = static_cast<int>(raw.h);
  img.channels = 4;
  img.px.resize(img.Bytes());
  const std::size_t spp = SamplesPerPixel(raw.colorType);
  const unsigned maxGray = (1u << std::min(raw.depth, 8)) - 1;
  for (png_uint_32 y = 0; y < raw.h; ++y) {
    const unsigned char* row = raw.rows.data() + y * raw.rowBytes;
    unsigned char* o = img.px.data() + static_cast<std::size_t>(y) * raw.w * 4;
    for (png_uint_32 x = 0; x < raw.w; ++x, o += 4) {
      unsigned r, g, b, a = 255;
      if (raw.colorType == PNG_COLOR_TYPE_PALETTE) {
        const unsigned i = Sample(row, x, raw.depth);
        const png_color c = i < raw.palette.size() ? raw.palette[i] : png_color{0, 0, 0};
        r = c.red, g = c.green, b = c.blue;
        if (i < raw.trnsAlpha.size()) a = raw.trnsAlpha[i];
      } else if (spp >= 3) {
        r = Sample(row, x * spp, raw.depth), g = Sample(row, x * spp + 1, raw.depth), b = Sample(row, x * spp + 2, raw.depth);
        if (spp == 4) a = Sample(row, x * spp + 3, raw.depth);
        if (raw.hasTrnsColor) {
          const bool wide = raw.depth == 16;
          const auto full = [&](std::size_t i) { return wide ? Read16(row + 2 * i, true) : row[i]; };
          if (full(x * 3) == raw.trnsColor.red && full(x * 3 + 1) == raw.trnsColor.green &&
              full(x * 3 + 2) == raw.trnsColor.blue)
            a = 0;
        }
      } else {
        const unsigned v = Sample(row, x * spp, raw.depth);
        r = g = b = raw.depth < 8 ? v * 255 / maxGray : v;
        if (spp == 2) a = Sample(row, x * 2 + 1, raw.depth);
        if (raw.hasTrnsColor) {
          const unsigned full = raw.depth == 16 ? Read16(row + 2 * x, true) : Sample(row, x, raw.depth);
          if (full == raw.trnsColor.gray) a = 0;
        }
      }
      o[0] = static_cast<unsigned char>(r), o[1] = static_cast<unsigned char>(g), o[2] = static_cast<unsigned char>(b);
      o[3] = static_cast<unsigned char>(a);
    }
  }
  return img;
}

// An RGBA picture as a PNG: a palette (of the fewest bits) when it has at most 256 colours, else
// RGB or RGBA.
PngRaw RgbaToPng(const Image& img) {
  PngRaw raw;
  raw.w = static_cast<png_uint_32>(img.w);
  raw.h = static_cast<png_uint_32>(img.h);
  std::vector<std::uint32_t> colours;
  std::unordered_map<std::uint32_t, std::uint32_t> known;
  const std::size_t n = static_cast<std::size_t>(img.w) * img.h;
  bool opaque = true;
  std::vector<std::uint32_t> index(n);
  std::uint32_t last = 0, lastIndex = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* p = &img.px[i * 4];
    opaque = opaque && p[3] == 255;
    const std::uint32_t c = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    if (i == 0 || c != last) {
      const auto it = known.find(c);
      if (it != known.end()) {
        lastIndex = it->second;
      } else if (colours.size() < 256) {
        lastIndex = static_cast<std::uint32_t>(colours.size());
        known.emplace(c, lastIndex);
        colours.push_back(c);
      } else {
        colours.clear();
        break;
      }
      last = c;
    }
    index[i] = lastIndex;
  }
  if (colours.empty()) {  // truecolour
    raw.colorType = opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
    const int spp = opaque ? 3 : 4;
    raw.rowBytes = static_cast<std::size_t>(img.w) * spp;
    raw.rows.resize(raw.rowBytes * img.h);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&raw.rows[i * spp], &img.px[i * 4], static_cast<std::size_t>(spp));
    return raw;
  }
  raw.colorType = PNG_COLOR_TYPE_PALETTE;
  raw.depth = colours.size() <= 2 ? 1 : colours.size() <= 4 ? 2 : colours.size() <= 16 ? 4 : 8;
  for (const std::uint32_t c : colours) {
    raw.palette.push_back(png_color{static_cast<png_byte>(c >> 24), static_cast<png_byte>(c >> 16),
                                    static_cast<png_byte>(c >> 8)});
    raw.trnsAlpha.push_back(static_cast<png_byte>(c));
  }
  // Only the entries up to the last that is not opaque are written.
  while (!raw.trnsAlpha.empty() && raw.trnsAlpha.back() == 255) raw.trnsAlpha.pop_back();
  raw.rowBytes = (static_cast<std::size_t>(img.w) * raw.depth + 7) / 8;
  raw.rows.assign(raw.rowBytes * img.h, 0);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      const std::size_t bit = static_cast<std::size_t>(x) * raw.depth;
      raw.rows[y * raw.rowBytes + bit / 8] |=
          static_cast<unsigned char>(index[static_cast<std::size_t>(y) * img.w + x] << (8 - raw.depth - bit % 8));
    }
  return raw;
}

// ---------------------------------------------------------------------------------------------
// GIF

struct GifSource {
  const unsigned char* data;
  std::size_t len;
  std::size_t pos;
};

int GifReadData(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->len - s->pos);
  std::memcpy(out, s->data + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

struct GifClose {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifClose>;

GifPtr OpenGif(GifSource* src) {
  int err = 0;
  return GifPtr(DGifOpen(src, GifReadData, &err));
}

// How a GIF is built, read without decoding its pixels.
struct GifShape {
  int w = 0, h = 0;
  int frames = 0;
  long framePixels = 0;   // of all frames
  bool transparent = false;  // a frame names a transparent colour or leaves part of the screen bare
  int loops = -1;         // the NETSCAPE2.0 loop count (0: for ever), -1 when there is none
};

bool ReadGifShape(const unsigned char* data, std::size_t len, GifShape* shape) {
  GifSource src{data, len, 0};
  GifPtr gif = OpenGif(&src);
  if (!gif) return false;
  shape->w = gif->SWidth;
  shape->h = gif->SHeight;
  if (shape->w <= 0 || shape->h <= 0 || Pixels(shape->w, shape->h) > kMaxPixels) return false;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return false;
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;
      const GifImageDesc& d = gif->Image;
      if (d.Width <= 0 || d.Height <= 0 || Pixels(d.Width, d.Height) > kMaxPixels) return false;
      if (d.Left != 0 || d.Top != 0 || d.Width < shape->w || d.Height < shape->h) shape->transparent = true;
      ++shape->frames;
      shape->framePixels += static_cast<long>(Pixels(d.Width, d.Height));
      if (shape->framePixels > kMaxAnimationPixels) return false;
      int codeSize = 0;
      GifByteType* block = nullptr;
      if (DGifGetCode(gif.get(), &codeSize, &block) == GIF_ERROR) return false;
      while (block)
        if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) return false;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return false;
      bool netscape = false;
      for (bool first = true; ext; first = false) {
        if (code == GRAPHICS_EXT_FUNC_CODE && first) {
          GraphicsControlBlock gcb;
          if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK && gcb.TransparentColor != NO_TRANSPARENT_COLOR)
            shape->transparent = true;
        } else if (code == APPLICATION_EXT_FUNC_CODE && first) {
          netscape = ext[0] == 11 && std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0;
        } else if (netscape && ext[0] >= 3 && ext[1] == 1) {
          shape->loops = ext[2] | ext[3] << 8;
        }
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return false;
      }
    }
  }
  return shape->frames > 0;
}

// Decodes the frames as a browser shows them: each composed on the screen (transparent at first)
// and handed out whole with its time in milliseconds, then disposed of as its control block says.
bool ReadGifFrames(const unsigned char* data, std::size_t len, const GifShape& shape,
                   const std::function<bool(const Image& canvas, int ms)>& frame) {
  GifSource src{data, len, 0};
  GifPtr gif = OpenGif(&src);
  if (!gif) return false;
  Image canvas;
  canvas.w = shape.w;
  canvas.h = shape.h;
  canvas.channels = 4;
  canvas.px.assign(canvas.Bytes(), 0);
  std::vector<unsigned char> saved;
  std::vector<GifPixelType> line;
  GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return false;
    if (type == TERMINATE_RECORD_TYPE) return true;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return false;
      for (bool first = true; ext; first = false) {
        if (code == GRAPHICS_EXT_FUNC_CODE && first) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return false;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return false;
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas.px;
    line.resize(static_cast<std::size_t>(d.Width));
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      for (int y = d.Interlace ? kStart[pass] : 0; y < d.Height; y += d.Interlace ? kStep[pass] : 1) {
        if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return false;
        const int cy = d.Top + y;
        if (cy >= shape.h) continue;
        for (int x = 0; x < d.Width && d.Left + x < shape.w; ++x) {
          const int i = line[static_cast<std::size_t>(x)];
          if (i == gcb.TransparentColor) continue;
          if (i >= map->ColorCount) return false;  // browsers differ on such pixels: left as it came
          unsigned char* p = &canvas.px[(static_cast<std::size_t>(cy) * shape.w + d.Left + x) * 4];
          p[0] = map->Colors[i].Red, p[1] = map->Colors[i].Green, p[2] = map->Colors[i].Blue, p[3] = 255;
        }
      }
    }
    // Browsers show a frame of no (or 10 ms) delay for 100 ms.
    if (!frame(canvas, gcb.DelayTime <= 1 ? 100 : gcb.DelayTime * 10)) return false;
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = std::max(0, d.Top); y < std::min(shape.h, d.Top + d.Height); ++y)
        for (int x = std::max(0, d.Left); x < std::min(shape.w, d.Left + d.Width); ++x)
          std::memset(&canvas.px[(static_cast<std::size_t>(y) * shape.w + x) * 4], 0, 4);
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      canvas.px.swap(saved);
    }
    gcb = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  }
}

// An animation as lossless animated WebP: every frame's pixels and time kept, and how often it
// plays (a GIF's NETSCAPE count repeats after the first showing; WebP counts the showings).
bool EncodeAnimatedWebp(const unsigned char* data, std::size_t len, const GifShape& shape, std::string* out) {
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) return false;
  options.anim_params.loop_count = shape.loops < 0 ? 1 : shape.loops == 0 ? 0 : std::min(shape.loops + 1, 65535);
  options.anim_params.bgcolor = 0;
  std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> enc(WebPAnimEncoderNew(shape.w, shape.h, &options),
                                                                   WebPAnimEncoderDelete);
  WebPConfig config;
  if (!enc || !WebPConfigInit(&config) ||
      !WebPConfigLosslessPreset(&config, LosslessEffort(static_cast<std::size_t>(shape.w) * shape.h * shape.frames)))
    return false;
  config.exact = 1;
  int ms = 0;
  const bool read = ReadGifFrames(data, len, shape, [&](const Image& canvas, int delay) {
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return false;
    pic.use_argb = 1;
    const bool ok = ImportPicture(canvas, &pic) && WebPAnimEncoderAdd(enc.get(), &pic, ms, &config);
    WebPPictureFree(&pic);
    ms += delay;
    return ok;
  });
  WebPData assembled{nullptr, 0};
  const bool ok = read && WebPAnimEncoderAdd(enc.get(), nullptr, ms, nullptr) &&
                  WebPAnimEncoderAssemble(enc.get(), &assembled);
  if (ok) out->assign(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return ok;
}

// ---------------------------------------------------------------------------------------------

// Whether an opaque picture is a photograph, from the steps between each pixel and the one to its
// left (in the channel that changes most). A step of more than 1 is a change (1 is the dither that
// exporters leave on flat areas), one of kSharpStep or more is sharp. A photograph's light and
// grain change in small steps almost everywhere, and even its edges are soft; drawings, charts,
// screenshots, logos and text are flat areas with sharp edges, antialiased or not (antialiasing
// spreads an edge over a pixel or two, and the steps across it stay large). So a photograph, at
// least kMinPhotoSide each way, changes at one pixel in 20 or more, and fewer than one change in 8
// is sharp (figures from the corpora of bench/picture_classes.sh). A photograph dithered into a
// palette (GIF, palette PNG) has nothing but sharp steps: a palette picture is one also when fewer
// than a quarter of its pixels have the colour of the one to their left. A large picture is
// measured on every n-th row, about a megapixel in all.
bool LooksLikePhoto(const Image& img, bool palette) {
  if (img.w < kMinPhotoSide || img.h < kMinPhotoSide || img.channels < 3) return false;
  const std::size_t n = static_cast<std::size_t>(img.channels);
  const int rowStep = static_cast<int>(Pixels(img.w, img.h) >> 20) + 1;
  std::size_t steps = 0, same = 0, changes = 0, sharp = 0;
  for (int y = 0; y < img.h; y += rowStep) {
    const unsigned char* p = &img.px[static_cast<std::size_t>(y) * img.w * n];
    for (int x = 1; x < img.w; ++x, p += n) {
      const int d = std::max({std::abs(p[n] - p[0]), std::abs(p[n + 1] - p[1]), std::abs(p[n + 2] - p[2])});
      same += d == 0;
      changes += d > 1;
      sharp += d >= kSharpStep;
    }
    steps += static_cast<std::size_t>(img.w - 1);
  }
  if (changes * 20 >= steps && sharp * 8 < changes) return true;
  return palette && same * 4 < steps;
}

bool Opaque(const Image& img) {
  if (img.channels != 4) return true;
  for (std::size_t i = 3; i < img.px.size(); i += 4)
    if (img.px[i] != 255) return false;
  return true;
}

Image WithoutAlpha(const Image& rgba) {
  Image img;
  img.w = rgba.w, img.h = rgba.h, img.channels = 3;
  img.px.resize(img.Bytes());
  for (std::size_t i = 0, n = static_cast<std::size_t>(img.w) * img.h; i < n; ++i)
    std::memcpy(&img.px[i * 3], &rgba.px[i * 4], 3);
  return img;
}

const char* TypeOf(PhotoFormat f) {
  return f == PhotoFormat::kAvif ? "image/avif" : f == PhotoFormat::kWebp ? "image/webp" : "image/jpeg";
}

// A photo in the browser's best format at the level's quality. The pixels are turned as the
// orientation says for WebP and AVIF, which have no orientation of their own; JPEG keeps the tag.
// A photo too large for AVIF's time goes as WebP. `held` is what the caller holds besides `img`.
bool EncodePhoto(Image img, const Metadata& meta, const PictureJob& job, Work& work, std::size_t held, Picture* out) {
  PhotoFormat format = job.formats.bAvif ? PhotoFormat::kAvif : job.formats.bWebp ? PhotoFormat::kWebp : PhotoFormat::kJpeg;
  const std::size_t pixels = Pixels(img.w, img.h);
  if (format == PhotoFormat::kAvif && static_cast<long>(pixels) > kMaxAvifPixels)
    format = job.formats.bWebp ? PhotoFormat::kWebp : PhotoFormat::kJpeg;
  const int quality = PhotoQualityForLevel(job.iLevel, format);
  if (quality <= 0) return false;
  if (format == PhotoFormat::kJpeg) {
    if (!work.Hold(held + img.Bytes() + kCodecFixed + pixels * kJpegEncodePerPixel)) return false;
    if (!EncodeJpeg(img, quality, meta, &out->sData)) return false;
  } else {
    if (meta.orientation > 1) {
      if (!work.Hold(held + 2 * img.Bytes())) return false;  // the turned copy beside the decoded pixels
      img = Oriented(img, meta.orientation);
    }
    // AVIF's encoder holds six times what WebP's does: when the budget cannot give it, WebP.
    if (format == PhotoFormat::kAvif && !work.Hold(held + img.Bytes() + kCodecFixed + pixels * kAvifEncodePerPixel)) {
      if (!job.formats.bWebp) return false;
      format = PhotoFormat::kWebp;
    }
    if (format == PhotoFormat::kWebp && !work.Hold(held + img.Bytes() + kCodecFixed + pixels * kWebpEncodePerPixel))
      return false;
    if (!(format == PhotoFormat::kAvif
              ? EncodeAvif(img, quality, meta.icc, &out->sData)
              : EncodeWebp(img, false, PhotoQualityForLevel(job.iLevel, format), meta.icc, &out->sData)))
      return false;
  }
  out->sType = TypeOf(format);
  return true;
}

bool RecompressJpeg(const unsigned char* data, std::size_t len, const PictureJob& job, Work& work, Picture* out) {
  JpegReader reader;
  std::size_t internal = 0;
  // Grey stays grey only in JPEG: WebP and AVIF get it as RGB.
  const bool gray = !job.formats.bAvif && !job.formats.bWebp;
  if (!reader.Begin(data, len, gray, &internal)) return false;
  Image img;
  img.w = reader.width(), img.h = reader.height(), img.channels = reader.channels();
  if (!work.Hold(img.Bytes() + internal)) return false;
  img.px.resize(img.Bytes());
  // Finishing frees libjpeg's whole-picture buffers: the encoder has their room.
  if (!reader.Read(img.px.data())) return false;
  return EncodePhoto(std::move(img), ReadJpegMetadata(data, len), job, work, 0, out);
}

// A lossless picture (from a PNG or a still GIF, also given as RGBA): lossless WebP for a browser
// that takes it, else PNG. `held` is what the caller holds, both pictures included.
bool RecompressLossless(const PngRaw& raw, const Image& rgba, const PictureJob& job, Work& work, std::size_t held,
                        Picture* out) {
  const std::size_t pixels = Pixels(raw.w, raw.h);
  // WebP has 8 bits a sample and no gamma or primaries of its own; a picture too large for its
  // time goes as PNG.
  const bool webp = job.formats.bWebp && raw.depth <= 8 && pixels <= kMaxLosslessPixels &&
                    (!raw.icc.empty() || raw.srgbIntent >= 0 || (raw.gamma == 0 && !raw.hasChrm));
  if (webp) {
    if (!work.Hold(held + kCodecFixed + pixels * kLosslessPerPixel)) return false;
    if (!EncodeWebp(rgba, true, 0, raw.icc, &out->sData)) return false;
    out->sType = "image/webp";
    return true;
  }
  if (pixels > kMaxPngPixels || !work.Hold(held + kCodecFixed + pixels * kPngEncodePerPixel)) return false;
  out->sData.clear();
  PngWriter writer;
  if (!writer.Write(raw, &out->sData)) return false;
  out->sType = "image/png";
  return true;
}

bool RecompressPng(const unsigned char* data, std::size_t len, const PictureJob& job, Work& work, Picture* out) {
  png_uint_32 w = 0, h = 0;
  bool animated = false;
  if (!PngHeader(data, len, &w, &h, &animated) || animated || w == 0 || h == 0 || Pixels(w, h) > kMaxPixels)
    return false;
  PngReader reader;
  PngRaw raw;
  if (!work.Hold(kCodecFixed) || !reader.Begin(data, len, &raw)) return false;
  const std::size_t pixels = Pixels(raw.w, raw.h);
  std::size_t held = kCodecFixed + raw.rowBytes * raw.h;
  if (!work.Hold(held)) return false;
  raw.rows.resize(raw.rowBytes * raw.h);
  if (!reader.Read(&raw)) return false;
  held += pixels * 4;
  if (!work.Hold(held)) return false;
  const Image rgba = PngToRgba(raw);
  if (Opaque(rgba) && LooksLikePhoto(rgba, raw.colorType == PNG_COLOR_TYPE_PALETTE)) {
    if (!work.Hold(held + pixels * 3)) return false;
    Metadata meta;
    meta.icc = raw.icc;
    return EncodePhoto(WithoutAlpha(rgba), meta, job, work, held, out);
  }
  return RecompressLossless(raw, rgba, job, work, held, out);
}

bool RecompressGif(const unsigned char* data, std::size_t len, const PictureJob& job, Work& work, Picture* out) {
  GifShape shape;
  if (!work.Hold(kCodecFixed) || !ReadGifShape(data, len, &shape)) return false;
  const std::size_t pixels = Pixels(shape.w, shape.h);
  if (shape.frames > 1) {
    // No lossless coding of animations is smaller than GIF's own but animated WebP.
    if (!job.formats.bWebp || static_cast<long>(pixels) * shape.frames > kMaxAnimationPixels) return false;
    // The screen, the one kept for disposal, the frame handed over, and the encoder's state.
    if (!work.Hold(kCodecFixed + pixels * (12 + kLosslessPerPixel))) return false;
    if (!EncodeAnimatedWebp(data, len, shape, &out->sData)) return false;
    out->sType = "image/webp";
    return true;
  }
  // The screen, the one kept for disposal and the still copied out.
  if (!work.Hold(kCodecFixed + pixels * 12)) return false;
  Image still;
  if (!ReadGifFrames(data, len, shape, [&](const Image& c, int) { return still = c, true; })) return false;
  std::size_t held = kCodecFixed + pixels * 4;
  if (!shape.transparent && LooksLikePhoto(still, true)) {
    if (!work.Hold(held + pixels * 3)) return false;
    return EncodePhoto(WithoutAlpha(still), Metadata{}, job, work, held, out);
  }
  // The palette indices while the PNG rows are made, and the rows.
  if (!work.Hold(held + pixels * 8)) return false;
  const PngRaw raw = RgbaToPng(still);
  held += pixels * 4;
  return RecompressLossless(raw, still, job, work, held, out);
}

}  // namespace

// Figures of the 37 wallpaper photos (bench/service_compression.sh --sweep): share of the bytes
// and mean SSIM of the luma.
int PhotoQualityForLevel(int level, PhotoFormat format) {
  switch (level) {
    case 4:  // graphics not compressed
      return 0;
    case 1:  // «Среднее»: JPEG 0.196 at 0.961, WebP 0.146 at 0.966, AVIF 0.117 at 0.967
      return format == PhotoFormat::kAvif ? 32 : format == PhotoFormat::kWebp ? 50 : 45;
    default:  // «Низкое», also for levels the client does not send: JPEG 0.114 at 0.932, WebP 0.086 at
              // 0.946, AVIF 0.062 at 0.947
      return format == PhotoFormat::kAvif ? 40 : 20;
  }
}

bool RecompressPicture(std::string_view data, const PictureJob& job, Picture* out) {
  if (PhotoQualityForLevel(job.iLevel, PhotoFormat::kJpeg) <= 0 || data.size() < 8 ||
      data.size() > static_cast<std::size_t>(0x7FFFFFFF))
    return false;
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  Work work(job);
  Picture made;
  bool ok = false;
  if (d[0] == 0xFF && d[1] == 0xD8) ok = RecompressJpeg(d, data.size(), job, work, &made);
  else if (d[0] == 0x89 && d[1] == 'P') ok = RecompressPng(d, data.size(), job, work, &made);
  else if (data.substr(0, 3) == "GIF") ok = RecompressGif(d, data.size(), job, work, &made);
  if (!ok || made.sData.empty() || made.sData.size() >= data.size()) return false;
  *out = std::move(made);
  return true;
}

}  // namespace qvs
