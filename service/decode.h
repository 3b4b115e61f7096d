// Decoding what a site sent coded, so that the service compresses plain text: the site is asked
// with the browser's own Accept-Encoding, and a body that comes gzip, deflate, br or zstd is decoded
// whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/content_coding.h"
#include "http/message.h"

namespace qvs {

// The most a body is decoded to; a larger one is passed on as it came.
inline constexpr std::size_t kMaxDecodedBody = 64u << 20;

// The browser's request as the site is to get it: asking to close after the answer (one request
// per connection), its Accept-Encoding left as the browser sent it. `request` is the whole request,
// header and body.
std::string RequestForSite(const std::string& request);

// Whether the browser lists image/webp in its Accept field.
bool AcceptsWebp(std::string_view request);

// Decodes the whole `in` from `coding` into `*out`. False, with `*out` unspecified, when the data
// is not of that coding, ends early, goes on after its end, or decodes past `maxOut`.
bool DecodeBody(ContentCoding coding, std::string_view in, std::size_t maxOut, std::string* out);

// Sets one header field (replacing every field of that name) or, with `value` null, removes it;
// every line of the result ends in CR LF. `header` ends with the empty line.
std::string WithHeaderField(const std::string& header, std::string_view name, const std::string* value);

}  // namespace qvs
