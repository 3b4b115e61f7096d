// A site's coded body is outside input: the chunked framing and the gzip, deflate and br decoders
// take any bytes in any pieces, and the answer keyword test any answer in any blocks. The first
// byte picks the coding, the second the piece size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/filters.h"
#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "http/message.h"
#include "protocol/content_coding.h"

namespace {

class NullSink : public qvLogSink {
 public:
  void WriteLine(const char*, std::size_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NullSink sink;
  static ClientContext ctx;
  static bool once = [] {
    qvdebug.SetSink(&sink);
    ctx.ProgramOptions.vsBlockingContent = {"casino", "x"};
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  const ContentCoding codings[] = {ContentCoding::kGzip, ContentCoding::kDeflate, ContentCoding::kBrotli};
  const ContentCoding coding = codings[data[0] % 3];
  const std::size_t piece = 1 + data[1];
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  ChunkedCoding chunks;
  std::string dechunked;
  ContentDecoder decoder(coding);
  std::size_t plain = 0;
  for (std::size_t off = 0; off < in.size(); off += piece) {
    const std::string_view p = in.substr(off, piece);
    chunks.Decode(p, &dechunked);
    if (dechunked.size() > (1u << 20)) dechunked.clear();
    // A bomb is stopped by the sink, as the callers stop it.
    decoder.Feed(p, [&](std::string_view out) { return (plain += out.size()) < (16u << 20); });
  }

  static const char* const kFields[] = {"Content-Encoding: gzip\r\n", "Content-Encoding: deflate\r\n",
                                        "Content-Encoding: br\r\nTransfer-Encoding: chunked\r\n"};
  const std::string answer = std::string("HTTP/1.1 200 OK\r\n") + kFields[data[0] % 3] + "\r\n" + std::string(in);
  AnswerKeywordTest test(ctx, answer.c_str(), static_cast<int>(answer.size()));
  for (std::size_t off = 0; off < answer.size(); off += 4096) {
    std::string block = answer.substr(off, 4096);
    if (test.Blocked(block.c_str(), static_cast<int>(block.size()))) break;
  }
  return 0;
}
