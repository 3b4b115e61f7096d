// The three readers of a Transfer-Encoding decide alike: the proxy's framing of a request, the
// keyword test that looks through an answer's chunks, and the service's relay of a site's answer.
// A body is chunked when chunked is the last coding, and then only.
#include <gtest/gtest.h>

#include <string>

#include "core/filters.h"
#include "core/qvcKernel.h"
#include "http/framing.h"
#include "http/message.h"
#include "service/answer.h"
#include "tests/support/log_capture.h"

namespace {

// "casino" split by the chunk framing: the keyword test finds it only through the chunks.
const std::string kChunks = "3\r\ncas\r\n3\r\nino\r\n0\r\n\r\n";

bool KeywordFound(ClientContext& ctx, const std::string& answer) {
  AnswerKeywordTest test(ctx, answer.c_str(), static_cast<int>(answer.size()));
  return test.Blocked(answer.c_str(), static_cast<int>(answer.size()));
}

TEST(TransferCoding, TheFramingTheKeywordTestAndTheServiceAgree) {
  ClientContext ctx;
  qvtest::LogCapture log;
  ctx.ProgramOptions.vsBlockingContent = {"casino"};
  const struct {
    const char* fields;
    bool chunked;  // chunked is the last coding
    bool only;     // and the only one, so that the service sends the body plain
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", true, true},
      {"Transfer-Encoding: Chunked\r\n", true, true},
      {"Transfer-Encoding : chunked\r\n", true, true},
      {"X-Before: 1\nTransfer-Encoding: chunked\r\n", true, true},
      {"Transfer-Encoding: gzip, chunked\r\n", true, false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true, false},
      {"Transfer-Encoding: chunked, gzip\r\n", false, false},
      {"Transfer-Encoding: xchunked\r\n", false, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false, false},
  };
  for (const auto& c : cases) {
    const std::string header = std::string("\r\n") + c.fields + "\r\n";
    const std::string request = "POST / HTTP/1.1" + header;
    const RequestFrame frame = FrameRequest(request.data(), static_cast<int>(request.size()));
    EXPECT_EQ(frame.bChunked, c.chunked) << c.fields;
    EXPECT_EQ(frame.state, c.chunked ? RequestFrame::kComplete : RequestFrame::kBadLength) << c.fields;

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html" + header + kChunks;
    EXPECT_EQ(KeywordFound(ctx, answer), c.chunked) << c.fields;

    std::string delivered;
    qvs::AnswerRelay relay(
        qvs::AnswerSettings{},
        [&](const char* data, std::size_t len) { return delivered.append(data, len), true; },
        [](const std::string&, std::uint64_t) { return true; });
    EXPECT_TRUE(relay.Feed(answer.data(), answer.size())) << c.fields;
    // A chunked answer is whole at its last chunk; any other lasts until the site closes.
    EXPECT_EQ(relay.Complete(), c.chunked) << c.fields;
    relay.Finish();
    if (c.only) {
      // Sent plain, and no field is left behind that would have the browser look for chunks.
      EXPECT_FALSE(TransferCodingOf(delivered).bPresent) << c.fields << ": " << delivered;
      EXPECT_EQ(delivered.substr(HttpHeaderSize(delivered)), "casino") << c.fields;
      std::string_view length;
      EXPECT_TRUE(FindHttpField(delivered, "Content-Length", &length) && length == "6") << delivered;
    } else {
      EXPECT_EQ(delivered, answer) << c.fields;
    }
  }
}

}  // namespace
