// Decoding what a site sent coded, so that the service compresses plain text: the site is asked
// with the browser's own Accept-Encoding, and a body that comes gzip, deflate, br or zstd is decoded
// whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.h"
#include "protocol/content_coding.h"
#include "service/image.h"

namespace qvs {

// The most a body is decoded to; a larger one is passed on as it came.
inline constexpr std::size_t kMaxDecodedBody = 64u << 20;

// The browser's request as the site is to get it: asking to close after the answer (one request
// per connection), its Accept-Encoding left as the browser sent it. `request` is the whole request,
// header and body.
std::string RequestForSite(const std::string& request);

// The picture formats the browser lists in its Accept field (image/webp, image/avif), leaving out
// those it refuses with q=0.
PictureFormats AcceptedPictures(std::string_view request);

// What decoding `in` from `coding` holds besides the input and the output: the decoder's window
// as the stream's own header asks for it (brotli and zstd up to 8 MiB, what browsers decode), or 0
// when the stream asks for more or cannot be read, and is not decoded.
std::size_t DecoderBytes(ContentCoding coding, std::string_view in);

// Decodes the whole `in` from `coding` into `*out`, which takes room for `maxOut` bytes at once
// and never grows past it. False, with `*out` unspecified, when the data is not of that coding,
// ends early, goes on after its end, asks for a window larger than DecoderBytes allows, or
// decodes past `maxOut`.
bool DecodeBody(ContentCoding coding, std::string_view in, std::size_t maxOut, std::string* out);

// Sets one header field (replacing every field of that name) or, with `value` null, removes it;
// every line of the result ends in CR LF. `header` ends with the empty line.
std::string WithHeaderField(const std::string& header, std::string_view name, const std::string* value);

}  // namespace qvs
