// Chunked framing by a small state machine, the content codings by zlib and brotli's decoder.
#include "core/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kPiece = 65536;   // plain text handed out at a time
constexpr int kMaxSizeDigits = 15;      // a chunk size of more is taken for broken framing
constexpr std::size_t kMaxTrailerLine = 65536;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool ChunkedDecoder::Feed(std::string_view in, std::string* out) {
  std::size_t i = 0;
  while (i < in.size() && state_ != State::kDone && state_ != State::kBad) {
    const char c = in[i];
    switch (state_) {
      case State::kSize: {
        const int d = HexDigit(c);
        if (d >= 0) {
          if (++digits_ > kMaxSizeDigits) state_ = State::kBad;
          left_ = left_ * 16 + static_cast<std::uint64_t>(d);
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::kSizeExt;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::kSizeLf;
        } else {
          state_ = State::kBad;
        }
        ++i;
        break;
      }
      case State::kSizeExt:
        if (c == '\r') state_ = State::kSizeLf;
        ++i;
        break;
      case State::kSizeLf:
        if (c != '\n') {
          state_ = State::kBad;
        } else {
          state_ = left_ == 0 ? State::kTrailer : State::kData;
          lineLen_ = 0;
        }
        ++i;
        break;
      case State::kData: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - i));
        out->append(in.data() + i, n);
        i += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        state_ = c == '\r' ? State::kDataLf : State::kBad;
        ++i;
        break;
      case State::kDataLf:
        if (c == '\n') {
          state_ = State::kSize;
          digits_ = 0;
        } else {
          state_ = State::kBad;
        }
        ++i;
        break;
      case State::kTrailer:
        // Trailer fields are dropped; an empty line ends the body.
        if (c == '\n') {
          if (lineLen_ == 0) state_ = State::kDone;
          lineLen_ = 0;
        } else if (c != '\r' && ++lineLen_ > kMaxTrailerLine) {
          state_ = State::kBad;
        }
        ++i;
        break;
      case State::kDone:
      case State::kBad:
        break;
    }
  }
  return state_ != State::kBad;
}

ContentCoding ContentCodingOf(std::string_view value) {
  const std::string_view v = Trim(value);
  if (v.empty() || EqualNoCase(v, "identity")) return ContentCoding::kIdentity;
  if (EqualNoCase(v, "gzip") || EqualNoCase(v, "x-gzip")) return ContentCoding::kGzip;
  if (EqualNoCase(v, "deflate")) return ContentCoding::kDeflate;
  if (EqualNoCase(v, "br")) return ContentCoding::kBrotli;
  if (EqualNoCase(v, "zstd")) return ContentCoding::kZstd;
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

bool HttpHeaderField(std::string_view header, std::string_view name, std::string* value) {
  std::size_t pos = header.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < header.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = header.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = header.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualNoCase(Trim(line.substr(0, colon)), name)) {
      *value = std::string(Trim(line.substr(colon + 1)));
      return true;
    }
    pos = end;
  }
  return false;
}
