// The kinds of answer bodies and the packing of blocks for the link; see coding.h.
#include "service/coding.h"

#include <brotli/encode.h>
#include <bzlib.h>

#include <algorithm>
#include <initializer_list>

#include "http/message.h"
#include "protocol/content_coding.h"
#include "protocol/packets.h"

namespace qvs {

namespace {

std::string MediaType(std::string_view contentType) {
  return LowerAscii(TrimBlanks(contentType.substr(0, contentType.find(';'))));
}

bool OneOf(std::string_view type, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), type) != names.end();
}

// Blocks up to this size go brotli to clients that unpack it: the window that holds them is at most
// 64 KiB, where the encoder's quick hash chains work.
constexpr std::size_t kMaxBrotliBlock = (std::size_t{1} << 16) - 16;
constexpr int kBrotliQuality = 9;

bool PackBz2(const char* data, std::size_t len, std::string* out) {
  out->resize(len);
  unsigned int outLen = static_cast<unsigned int>(len);  // only a smaller result is of use
  // The smallest block that holds the whole content compresses it exactly as well as 900 kB
  // blocks would, without setting up (and clearing) 7.6 MB of state for every packet.
  const int blocks = static_cast<int>(std::clamp<std::size_t>((len + 99999) / 100000, 1, 9));
  if (BZ2_bzBuffToBuffCompress(out->data(), &outLen, const_cast<char*>(data), static_cast<unsigned int>(len), blocks,
                               0, 0) != BZ_OK ||
      outLen >= len)
    return false;
  out->resize(outLen);
  return true;
}

bool PackBrotli(const char* data, std::size_t len, BodyKind kind, std::string* out) {
  // The smallest window that holds the block: it packs as well as a larger one and keeps what
  // the client's decoder holds small.
  int lgwin = BROTLI_MIN_WINDOW_BITS;
  while ((std::size_t{1} << lgwin) - 16 < len) ++lgwin;
  out->resize(len);
  std::size_t outLen = len;
  if (!BrotliEncoderCompress(kBrotliQuality, lgwin, kind == BodyKind::kText ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             len, reinterpret_cast<const std::uint8_t*>(data), &outLen,
                             reinterpret_cast<std::uint8_t*>(out->data())) ||
      outLen >= len)
    return false;
  out->resize(outLen);
  return true;
}

}  // namespace

BodyKind BodyKindOfType(std::string_view contentType) {
  const std::string type = MediaType(contentType);
  const std::size_t slash = type.find('/');
  if (slash == std::string::npos) return BodyKind::kOther;
  const std::string_view top = std::string_view(type).substr(0, slash);
  // Structured syntax suffixes: +json and +xml are text (SVG among them), +zip an archive.
  const auto suffix = [&](std::string_view s) { return type.size() > s.size() && type.ends_with(s); };
  if (suffix("+json") || suffix("+xml")) return BodyKind::kText;
  if (suffix("+zip")) return BodyKind::kCompressed;
  if (top == "text") return BodyKind::kText;
  if (OneOf(type, {"application/javascript", "application/x-javascript", "application/ecmascript",
                   "application/x-ecmascript", "application/json", "application/xml"}))
    return BodyKind::kText;
  if (top == "audio" || top == "video") return BodyKind::kCompressed;
  // Pictures in a compressed format; BMP, TIFF and icons often are not.
  if (top == "image")
    return OneOf(type, {"image/bmp", "image/x-ms-bmp", "image/tiff", "image/x-icon", "image/vnd.microsoft.icon"})
               ? BodyKind::kOther
               : BodyKind::kCompressed;
  if (OneOf(type, {"font/woff", "font/woff2", "application/font-woff", "application/font-woff2",
                   "application/x-font-woff", "application/zip", "application/gzip", "application/x-gzip",
                   "application/x-bzip2", "application/x-xz", "application/zstd", "application/x-7z-compressed",
                   "application/x-rar-compressed", "application/vnd.rar", "application/java-archive",
                   "application/vnd.android.package-archive", "application/ogg", "application/x-shockwave-flash"}))
    return BodyKind::kCompressed;
  if (type.starts_with("application/vnd.openxmlformats-officedocument.") ||
      type.starts_with("application/vnd.oasis.opendocument."))
    return BodyKind::kCompressed;  // zip files
  return BodyKind::kOther;
}

BodyKind BodyKindOfAnswer(std::string_view block, std::size_t* headerLen) {
  *headerLen = 0;
  const std::size_t size = HttpHeaderSize(block);
  if (!block.starts_with("HTTP/") || size == 0) return BodyKind::kOther;
  *headerLen = size;
  const std::string_view header = block.substr(0, size);
  std::string_view value;
  // A body the service did not decode is still compressed, whatever its type.
  if (FindHttpField(header, "Content-Encoding", &value) && ContentCodingOf(value) != ContentCoding::kIdentity)
    return BodyKind::kCompressed;
  if (!FindHttpField(header, "Content-Type", &value)) return BodyKind::kOther;
  return BodyKindOfType(value);
}

bool PackBlock(const char* data, std::size_t len, BodyKind kind, bool brotli, std::uint16_t* type, std::string* out) {
  if (brotli && len <= kMaxBrotliBlock) {
    *type = QV_PACKET_BROTLI;
    return PackBrotli(data, len, kind, out);
  }
  *type = QV_PACKET_BZ2;
  return PackBz2(data, len, out);
}

}  // namespace qvs
