// Content codings made for the tests, as sites send them (header only: the tests that use it link
// zlib and brotli's encoder; zstd frames are in zstd_coding.h, for the service's tests).
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <string>

namespace qvtest {

// A page of `n` bytes of numbered lines, which codes about as well as a real one.
inline std::string Page(std::size_t n) {
  std::string s = "<html><body>";
  for (int i = 0; s.size() < n; ++i) s += "<p>line " + std::to_string(i) + " of a page</p>\n";
  s.resize(n);
  return s;
}

// At the levels sites answer with on the fly (gzip 6, br 5).
// windowBits as zlib takes them: 16 + 15 gzip, 15 zlib-wrapped deflate, -15 bare deflate.
inline std::string Deflated(const std::string& text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
inline std::string Gzip(const std::string& text) { return Deflated(text, 16 + 15); }

inline std::string Brotli(const std::string& text, int lgwin = 22) {
  std::size_t len = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(len, '\0');
  BrotliEncoderCompress(5, lgwin, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                        &len, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(len);
  return out;
}

// The chunked transfer coding of `body` in pieces of `piece` bytes, with a trailer field.
inline std::string ChunkedBody(const std::string& body, std::size_t piece) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t off = 0; off < body.size(); off += piece) {
    const std::size_t n = std::min(piece, body.size() - off);
    std::string size;
    for (std::size_t v = n; v > 0; v /= 16) size.insert(size.begin(), kHex[v % 16]);
    out += size + ";ext=1\r\n" + body.substr(off, n) + "\r\n";
  }
  return out + "0\r\nX-Trailer: end\r\n\r\n";
}

}  // namespace qvtest
