// Whole-body decoding for the service: gzip, deflate and br through the client library's streaming
// decoder, zstd through libzstd, each bounded by the size it may reach.
#include "service/decode.h"

#include <zstd.h>

#include <memory>

namespace qvs {

namespace {

bool DecodeZstd(std::string_view in, std::size_t maxOut, std::string* out) {
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> z(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!z) return false;
  // A frame that asks for a larger window than this is not for a browser either.
  ZSTD_DCtx_setParameter(z.get(), ZSTD_d_windowLogMax, 27);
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

}  // namespace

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

bool AcceptsWebp(std::string_view request) {
  std::string_view accept;
  return FindHttpField(request, "Accept", &accept) && LowerAscii(accept).find("image/webp") != std::string::npos;
}

bool DecodeBody(ContentCoding coding, std::string_view in, std::size_t maxOut, std::string* out) {
  out->clear();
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
