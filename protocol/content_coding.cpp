// The content codings by zlib and brotli's decoder.
#include "protocol/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "http/message.h"

namespace {

constexpr std::size_t kPiece = 65536;   // plain text handed out at a time

}  // namespace

ContentCoding ContentCodingOf(std::string_view value) {
  const std::string_view v = TrimBlanks(value);
  if (v.empty() || EqualsNoCase(v, "identity")) return ContentCoding::kIdentity;
  if (EqualsNoCase(v, "gzip") || EqualsNoCase(v, "x-gzip")) return ContentCoding::kGzip;
  if (EqualsNoCase(v, "deflate")) return ContentCoding::kDeflate;
  if (EqualsNoCase(v, "br")) return ContentCoding::kBrotli;
  if (EqualsNoCase(v, "zstd")) return ContentCoding::kZstd;
  return ContentCoding::kUnknown;
}

struct ContentDecoder::State {
  ContentCoding coding;
  z_stream z{};
  bool zInit = false;
  bool zFirst = true;         // deflate: the wrapper is chosen from the first two bytes
  std::string zHead;          // deflate: those bytes while fewer than two have come
  BrotliDecoderState* br = nullptr;
  bool ended = false;
  std::unique_ptr<char[]> out{new char[kPiece]};
};

ContentDecoder::ContentDecoder(ContentCoding coding) : st_(new State) {
  st_->coding = coding;
  if (coding == ContentCoding::kGzip) {
    st_->zInit = inflateInit2(&st_->z, 16 + MAX_WBITS) == Z_OK;
  } else if (coding == ContentCoding::kBrotli) {
    st_->br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  }
}

ContentDecoder::~ContentDecoder() {
  if (st_->zInit) inflateEnd(&st_->z);
  if (st_->br) BrotliDecoderDestroyInstance(st_->br);
}

bool ContentDecoder::Usable() const {
  switch (st_->coding) {
    case ContentCoding::kGzip: return st_->zInit;
    case ContentCoding::kDeflate: return true;
    case ContentCoding::kBrotli: return st_->br != nullptr;
    default: return false;
  }
}

bool ContentDecoder::Done() const { return st_->ended; }

bool ContentDecoder::Feed(std::string_view in, const Sink& sink) {
  State& s = *st_;
  if (!Usable()) return false;
  if (s.coding == ContentCoding::kBrotli) {
    const auto* next = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail = in.size();
    while (avail > 0 || BrotliDecoderHasMoreOutput(s.br)) {
      if (s.ended) return false;  // data after the end of the stream
      auto* outNext = reinterpret_cast<std::uint8_t*>(s.out.get());
      std::size_t outAvail = kPiece;
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(s.br, &avail, &next, &outAvail, &outNext, nullptr);
      if (r == BROTLI_DECODER_RESULT_ERROR) return false;
      if (outAvail < kPiece && !sink(std::string_view(s.out.get(), kPiece - outAvail))) return false;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) s.ended = true;
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    return true;
  }
  if (s.coding == ContentCoding::kDeflate && s.zFirst) {
    // RFC 9110 means zlib's wrapper; some servers send bare deflate data. A zlib header is two
    // bytes whose first names method 8 and whose value is a multiple of 31.
    const std::size_t take = std::min<std::size_t>(in.size(), 2 - s.zHead.size());
    s.zHead.append(in.data(), take);
    in.remove_prefix(take);
    if (s.zHead.size() < 2) return true;
    const auto b0 = static_cast<unsigned char>(s.zHead[0]), b1 = static_cast<unsigned char>(s.zHead[1]);
    const bool wrapped = (b0 & 0x0F) == 8 && ((b0 << 8) | b1) % 31 == 0;
    if (inflateInit2(&s.z, wrapped ? MAX_WBITS : -MAX_WBITS) != Z_OK) return false;
    s.zInit = true;
    s.zFirst = false;
    const std::string head = std::move(s.zHead);
    if (!Feed(head, sink)) return false;
  }
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.z.avail_in = static_cast<uInt>(in.size());
  while (s.z.avail_in > 0) {
    if (s.ended) {
      // gzip allows members one after another; the other codings end where they end.
      if (s.coding != ContentCoding::kGzip || inflateReset(&s.z) != Z_OK) return false;
      s.ended = false;
    }
    do {
      s.z.next_out = reinterpret_cast<Bytef*>(s.out.get());
      s.z.avail_out = kPiece;
      const int r = inflate(&s.z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return false;
      const std::size_t n = kPiece - s.z.avail_out;
      if (n > 0 && !sink(std::string_view(s.out.get(), n))) return false;
      if (r == Z_STREAM_END) {
        s.ended = true;
        break;
      }
      if (r == Z_BUF_ERROR && n == 0) break;
    } while (s.z.avail_out == 0);
    if (!s.ended && s.z.avail_in > 0 && s.z.avail_out != 0) break;
  }
  return true;
}
