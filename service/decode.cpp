// Whole-body decoding for the service: gzip, deflate and br through the client library's streaming
// decoder, zstd through libzstd, each bounded by the size it may reach.
#include "service/decode.h"

#include <zstd.h>

#include <memory>

namespace qvs {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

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
  const std::size_t first = header.find("\r\n");
  if (first == std::string::npos) return header;
  std::string out = header.substr(0, first + 2);
  bool done = false;
  for (std::size_t pos = first;;) {
    const std::size_t start = pos + 2;
    const std::size_t end = header.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string_view line(header.data() + start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameName(line.substr(0, colon), name)) {
      if (value && !done) out.append(name).append(": ").append(*value).append("\r\n");
      done = true;
    } else {
      out.append(line).append("\r\n");
    }
    pos = end;
  }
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
  const std::size_t end = request.find("\r\n\r\n");
  std::string accept;
  if (!HttpHeaderField(request.substr(0, end == std::string_view::npos ? request.size() : end + 4), "Accept",
                       &accept))
    return false;
  for (char& c : accept) c = Lower(c);
  return accept.find("image/webp") != std::string::npos;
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
