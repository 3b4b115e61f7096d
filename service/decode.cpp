// Whole-body decoding for the service: gzip, deflate and br through the client library's streaming
// decoder, zstd through libzstd, each bounded by the size it may reach and by the window it takes.
#include "service/decode.h"

// ZSTD_getFrameHeader, to read each frame's window before decoding.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace qvs {

namespace {

// The largest window decoded: 8 MiB, the most a browser takes in zstd (and far above what brotli's
// usual quality 11, window 22, uses).
constexpr int kMaxWindowLog = 23;
// zlib's inflate state and window, and what the decoders allocate besides their window.
constexpr std::size_t kDecoderFixed = 256u << 10;

bool DecodeZstd(std::string_view in, std::size_t maxOut, std::string* out) {
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> z(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!z) return false;
  // A frame that asks for a larger window than this is not for a browser either.
  ZSTD_DCtx_setParameter(z.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::string piece(ZSTD_DStreamOutSize(), '\0');
  std::size_t last = 1;
  while (src.pos < src.size) {
    ZSTD_outBuffer dst{piece.data(), piece.size(), 0};
    last = ZSTD_decompressStream(z.get(), &dst, &src);
    if (ZSTD_isError(last)) return false;
    if (out->size() + dst.pos > maxOut) return false;
    out->append(piece.data(), dst.pos);
  }
  // Output still held inside the decoder.
  while (last != 0) {
    ZSTD_outBuffer dst{piece.data(), piece.size(), 0};
    last = ZSTD_decompressStream(z.get(), &dst, &src);
    if (ZSTD_isError(last) || dst.pos == 0) return false;
    if (out->size() + dst.pos > maxOut) return false;
    out->append(piece.data(), dst.pos);
  }
  return true;
}

// The window of each zstd frame as its header asks for it; 0 when one asks for more than the
// largest or a header cannot be read.
std::size_t ZstdWindow(std::string_view in) {
  std::size_t most = 0;
  for (std::size_t pos = 0; pos < in.size();) {
    ZSTD_frameHeader h;
    if (ZSTD_getFrameHeader(&h, in.data() + pos, in.size() - pos) != 0) return 0;
    if (h.frameType == ZSTD_frame) {
      if (h.windowSize > (std::uint64_t{1} << kMaxWindowLog)) return 0;
      most = std::max<std::size_t>(most, static_cast<std::size_t>(h.windowSize));
    }
    const std::size_t n = ZSTD_findFrameCompressedSize(in.data() + pos, in.size() - pos);
    // A frame cut short still tells its window; the decoder finds the rest wrong.
    if (ZSTD_isError(n)) break;
    pos += n;
  }
  return most;
}

// A brotli stream's window from its first bits (WBITS, RFC 7932 section 9.1).
std::size_t BrotliWindow(std::string_view in) {
  if (in.empty()) return 0;
  const unsigned b = static_cast<unsigned char>(in[0]);
  int bits = 16;
  if (b & 1) {
    const unsigned n = b >> 1 & 7;
    if (n != 0) {
      bits = 17 + static_cast<int>(n);
    } else {
      const unsigned m = b >> 4 & 7;
      if (m == 1) return 0;  // the large-window extension, which browsers do not take
      bits = m == 0 ? 17 : 8 + static_cast<int>(m);
    }
  }
  return bits > kMaxWindowLog ? 0 : std::size_t{1} << bits;
}

}  // namespace

std::size_t DecoderBytes(ContentCoding coding, std::string_view in) {
  switch (coding) {
    case ContentCoding::kGzip:
    case ContentCoding::kDeflate:
      return kDecoderFixed;
    case ContentCoding::kBrotli: {
      const std::size_t w = BrotliWindow(in);
      return w ? w + kDecoderFixed : 0;
    }
    case ContentCoding::kZstd: {
      const std::size_t w = ZstdWindow(in);
      // The window and the decoder's block buffer beside it.
      return w ? w + ZSTD_BLOCKSIZE_MAX + kDecoderFixed : 0;
    }
    default:
      return 0;
  }
}

std::string WithHeaderField(const std::string& header, std::string_view name, const std::string* value) {
  std::string out;
  out.reserve(header.size() + (value ? name.size() + value->size() + 4 : 0));
  HttpHeaderLines lines(header);
  HttpHeaderLine line;
  bool done = false;
  for (bool first = true; lines.Next(&line); first = false) {
    // Each field named as the readers of the header name it, so that none is left behind, and
    // each line ended as they end it, so that the browser reads the lines the service read.
    if (!first && line.IsField() && EqualsNoCase(line.Name(), name)) {
      if (value && !done) out.append(name).append(": ").append(*value).append("\r\n");
      done = true;
    } else {
      out.append(line.sText).append("\r\n");
    }
  }
  if (lines.HeaderSize() == 0) return header;
  if (value && !done) out.append(name).append(": ").append(*value).append("\r\n");
  return out + "\r\n";
}

std::string RequestForSite(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return request;
  static const std::string kClose = "close";
  return WithHeaderField(request.substr(0, end + 4), "Connection", &kClose) + request.substr(end + 4);
}

PictureFormats AcceptedPictures(std::string_view request) {
  PictureFormats f;
  std::string_view field;
  if (!FindHttpField(request, "Accept", &field)) return f;
  const std::string accept = LowerAscii(field);
  for (std::size_t pos = 0; pos <= accept.size();) {
    const std::size_t comma = std::min(accept.find(',', pos), accept.size());
    const std::string_view item(accept.data() + pos, comma - pos);
    pos = comma + 1;
    const std::size_t semi = item.find(';');
    const std::string_view type = TrimBlanks(item.substr(0, semi));
    // q=0, q=0.0, q=0.00 and q=0.000 refuse the type.
    bool refused = false;
    for (std::size_t p = semi; p != std::string_view::npos && p < item.size();) {
      const std::size_t next = item.find(';', p + 1);
      const std::string_view param =
          TrimBlanks(item.substr(p + 1, next == std::string_view::npos ? next : next - p - 1));
      if (param.substr(0, 2) == "q=") {
        const std::string_view q = TrimBlanks(param.substr(2));
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
      p = next;
    }
    if (refused) continue;
    if (type == "image/webp") f.bWebp = true;
    if (type == "image/avif") f.bAvif = true;
  }
  return f;
}

bool DecodeBody(ContentCoding coding, std::string_view in, std::size_t maxOut, std::string* out) {
  out->clear();
  if (DecoderBytes(coding, in) == 0) return false;
  // The room at once: grown by doubling, the text would pass what the budget counted for it.
  out->reserve(maxOut);
  if (coding == ContentCoding::kZstd) return DecodeZstd(in, maxOut, out);
  ContentDecoder decoder(coding);
  if (!decoder.Usable()) return false;
  const bool ok = decoder.Feed(in, [&](std::string_view piece) {
    if (out->size() + piece.size() > maxOut) return false;
    out->append(piece);
    return true;
  });
  return ok && decoder.Done();
}

}  // namespace qvs
