// Pictures for the service's image answers: JPEG photos and PNG and GIF pictures made smaller for
// the browser. Photographs are encoded again with loss in the best format the browser takes (AVIF,
// WebP, else progressive JPEG); other PNG and GIF pictures losslessly (lossless WebP for browsers
// that take it, else PNG with libpng's best filters), and only when that comes out smaller.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qvs {

enum class PhotoFormat { kJpeg, kWebp, kAvif };

// The picture formats a browser's Accept lists besides those every browser shows (JPEG, PNG, GIF).
struct PictureFormats {
  bool bWebp = false;
  bool bAvif = false;
};

// The encoder setting of a photo for the client's `jpegLevel` in `format`: JPEG and WebP quality
// (1-100, higher is better), AVIF quantizer (1-63, lower is better). 0 means "leave it as it is"
// (level 4). Levels the client does not send are taken as 2.
int PhotoQualityForLevel(int level, PhotoFormat format);

// The largest picture decoded: 32 megapixels (cameras' 6000 × 4000 photos reach sites as they are).
inline constexpr long kMaxPixels = 32L * 1024 * 1024;
// A JPEG with more scans than this is not recompressed: ordinary progressive files have about ten,
// and every scan is a pass over the whole picture.
inline constexpr int kMaxJpegScans = 64;
// AVIF takes about 85 ns a pixel on one core at the speed the service uses (WebP about 70): a
// larger photo would take longer than about 0.8 s and goes as WebP.
inline constexpr long kMaxAvifPixels = 9L * 1000 * 1000;
// An animated GIF is converted only while its frames hold at most this many pixels in all.
inline constexpr long kMaxAnimationPixels = 64L * 1024 * 1024;

struct PictureJob {
  int iLevel = 2;
  PictureFormats formats;
  // Makes what the work holds at least n bytes of the service's memory budget; false when the
  // budget cannot give it, and the picture then goes as it came. Unset: no budget.
  std::function<bool(std::size_t n)> reserve;
};

struct Picture {
  std::string sData;
  std::string sType;  // its Content-Type
};

// Makes `data` (a JPEG, PNG or GIF picture, told by its first bytes) smaller for the browser. Of a
// photo's metadata the orientation (applied to the pixels, or kept as the Exif tag in JPEG) and
// the colour profile survive; lossless results keep every pixel, frame and delay. False, with
// `out` untouched, when it is no picture the service decodes within its bounds, the level leaves
// pictures alone, the budget cannot hold the work, or nothing smaller comes out.
bool RecompressPicture(std::string_view data, const PictureJob& job, Picture* out);

}  // namespace qvs
