// Undoing what a web site did to an answer body on the way: the chunked transfer coding and the
// content codings gzip, deflate and br. The keyword filter looks through them, and the reference
// service decodes with them before it compresses. Both decoders stream: they take the body in
// pieces as it arrives and hand out the plain text in pieces of bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The transfer coding "chunked" undone while it arrives.
class ChunkedDecoder {
 public:
  // Consumes `in`, appending the chunks' data to `*out`. False once the framing is broken (a size
  // that is not hexadecimal or too long, data not followed by CR LF); bytes after the last chunk
  // and its trailer are ignored.
  bool Feed(std::string_view in, std::string* out);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kSizeExt, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kDone, kBad };
  State state_ = State::kSize;
  std::uint64_t left_ = 0;     // data bytes left in the current chunk
  int digits_ = 0;             // of the current size
  std::size_t lineLen_ = 0;    // of the current trailer line
};

// The content codings a site may answer with.
enum class ContentCoding { kIdentity, kGzip, kDeflate, kBrotli, kZstd, kUnknown };

// The coding named by a Content-Encoding value: case-insensitive, "x-gzip" is gzip; a list of
// more than one coding is kUnknown.
ContentCoding ContentCodingOf(std::string_view contentEncoding);

// Streams gzip (one or more members), deflate (zlib-wrapped or, as some sites send it, raw) or br.
class ContentDecoder {
 public:
  // Receives each piece of plain text; false stops the decoding.
  using Sink = std::function<bool(std::string_view)>;

  explicit ContentDecoder(ContentCoding coding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // False for a coding this decoder does not know (zstd, unknown, identity).
  bool Usable() const;
  // Decodes `in`; false on bad data, on data after the end of a brotli or deflate stream, or when
  // the sink said stop.
  bool Feed(std::string_view in, const Sink& sink);
  // True when the coded stream has ended properly.
  bool Done() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Reads one field of an HTTP header held in `header` (field names case-insensitive); the value is
// trimmed of blanks. False when the field is absent.
bool HttpHeaderField(std::string_view header, std::string_view name, std::string* value);
