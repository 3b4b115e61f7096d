// Undoing what a web site did to an answer body on the way: the content codings gzip, deflate and
// br (the chunked transfer coding is http/message.h's). The keyword filter looks through them, and
// the reference service decodes with them before it compresses. The decoder streams: it takes the
// body in pieces as it arrives and hands out the plain text in pieces of bounded size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
