// The decoders the keyword filter and the service look through: the gzip, deflate and br codings,
// fed whole or a byte at a time; and the answer keyword test built on them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/filters.h"
#include "core/qvcKernel.h"
#include "protocol/content_coding.h"
#include "tests/support/codings.h"
#include "tests/support/log_capture.h"

namespace {

using qvtest::Page;

// Decodes `coded` fed in pieces of `piece` bytes; "<bad>" when the decoder refuses it.
std::string Decode(ContentCoding coding, const std::string& coded, std::size_t piece, bool* done = nullptr) {
  ContentDecoder d(coding);
  std::string out;
  for (std::size_t off = 0; off < coded.size(); off += piece) {
    if (!d.Feed(std::string_view(coded).substr(off, piece), [&](std::string_view p) {
          out.append(p);
          return true;
        }))
      return "<bad>";
  }
  if (done) *done = d.Done();
  return out;
}

TEST(ContentDecoder, EachCodingDecodesWholeOrAByteAtATime) {
  const std::string text = Page(200000);
  const struct {
    const char* what;
    ContentCoding coding;
    std::string coded;
  } cases[] = {
      {"gzip", ContentCoding::kGzip, qvtest::Gzip(text)},
      {"two gzip members", ContentCoding::kGzip, qvtest::Gzip(text.substr(0, 1000)) + qvtest::Gzip(text.substr(1000))},
      {"deflate in zlib's wrapper", ContentCoding::kDeflate, qvtest::Deflated(text, 15)},
      {"bare deflate", ContentCoding::kDeflate, qvtest::Deflated(text, -15)},
      {"br", ContentCoding::kBrotli, qvtest::Brotli(text)},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.coded.size(), std::size_t{1}, std::size_t{777}}) {
      bool done = false;
      EXPECT_TRUE(Decode(c.coding, c.coded, piece, &done) == text) << c.what << " in pieces of " << piece;
      EXPECT_TRUE(done) << c.what;
    }
  }
}

// The wrapper of a deflate body is told from its first two bytes, however the body is cut.
TEST(ContentDecoder, DeflateWhoseFirstPiecesAreShortDecodesWhole) {
  const std::string text = Page(50000);
  for (const int windowBits : {15, -15}) {
    const std::string coded = qvtest::Deflated(text, windowBits);
    for (const std::size_t first : {1, 2, 3}) {
      for (const std::size_t rest : {coded.size(), std::size_t{2}}) {
        ContentDecoder d(ContentCoding::kDeflate);
        std::string out;
        const auto sink = [&](std::string_view p) {
          out.append(p);
          return true;
        };
        bool ok = d.Feed(std::string_view(coded).substr(0, first), sink);
        for (std::size_t off = first; ok && off < coded.size(); off += rest)
          ok = d.Feed(std::string_view(coded).substr(off, rest), sink);
        const std::string what = (windowBits > 0 ? "wrapped" : "raw") + std::string(", first piece ") +
                                 std::to_string(first) + ", then pieces of " + std::to_string(rest);
        EXPECT_TRUE(ok) << what;
        EXPECT_TRUE(d.Done()) << what;
        EXPECT_TRUE(out == text) << what;
      }
    }
  }
}

TEST(ContentDecoder, BrokenCutOrMislabelledDataIsRefusedOrUnfinished) {
  const std::string text = Page(5000);
  const std::string gz = qvtest::Gzip(text);
  std::string flipped = gz;
  flipped[gz.size() / 2] ^= 0x55;
  EXPECT_EQ(Decode(ContentCoding::kGzip, text, 100), "<bad>") << "plain text labelled gzip";
  EXPECT_EQ(Decode(ContentCoding::kBrotli, gz, 100), "<bad>") << "gzip labelled br";
  EXPECT_EQ(Decode(ContentCoding::kGzip, flipped, 100), "<bad>") << "a damaged stream";
  EXPECT_EQ(Decode(ContentCoding::kBrotli, qvtest::Brotli(text) + "tail", 100), "<bad>") << "bytes after the end";
  bool done = true;
  Decode(ContentCoding::kGzip, gz.substr(0, gz.size() - 10), 100, &done);
  EXPECT_FALSE(done) << "cut short";
  EXPECT_FALSE(ContentDecoder(ContentCoding::kZstd).Usable());
  EXPECT_FALSE(ContentDecoder(ContentCoding::kUnknown).Usable());
}

TEST(ContentDecoder, CodingNames) {
  const struct {
    const char* value;
    ContentCoding coding;
  } cases[] = {{"gzip", ContentCoding::kGzip},       {" X-GZIP ", ContentCoding::kGzip},
               {"Deflate", ContentCoding::kDeflate}, {"br", ContentCoding::kBrotli},
               {"zstd", ContentCoding::kZstd},       {"identity", ContentCoding::kIdentity},
               {"", ContentCoding::kIdentity},       {"gzip, br", ContentCoding::kUnknown},
               {"compress", ContentCoding::kUnknown}};
  for (const auto& c : cases) EXPECT_EQ(ContentCodingOf(c.value), c.coding) << c.value;
}

class AnswerKeywords : public ::testing::Test {
 protected:
  void SetUp() override { ctx.ProgramOptions.vsBlockingContent = {"casino"}; }

  // Feeds the answer in blocks of `block` bytes as the direct relay does; true when one is blocked.
  bool Blocked(const std::string& answer, std::size_t block) {
    const std::size_t headerLen = answer.find("\r\n\r\n") + 4;
    std::string first = answer.substr(0, std::max(headerLen, std::min(block, answer.size())));
    AnswerKeywordTest test(ctx, first.c_str(), static_cast<int>(first.size()));
    for (std::size_t off = 0; off < answer.size();) {
      const std::size_t n = off == 0 ? first.size() : std::min(block, answer.size() - off);
      std::string b = answer.substr(off, n);
      if (test.Blocked(b.c_str(), static_cast<int>(b.size()))) return true;
      off += n;
    }
    return false;
  }

  ClientContext ctx;
  qvtest::LogCapture log;
};

TEST_F(AnswerKeywords, SeenThroughEveryCodingAndAcrossBlocks) {
  std::string page = Page(300000);
  page.replace(150000, 6, "casino");
  const std::string clean = Page(300000);
  const auto answer = [](const std::string& fields, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + fields + "\r\n" + body;
  };
  const struct {
    const char* what;
    std::string answer;
    bool blocked;
  } cases[] = {
      {"gzip", answer("Content-Encoding: gzip\r\n", qvtest::Gzip(page)), true},
      {"deflate", answer("Content-Encoding: deflate\r\n", qvtest::Deflated(page, 15)), true},
      {"br", answer("Content-Encoding: br\r\n", qvtest::Brotli(page)), true},
      {"gzip, chunked", answer("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                               qvtest::ChunkedBody(qvtest::Gzip(page), 1000)), true},
      // Split by chunk framing: found once the framing is taken away.
      {"chunked plain", answer("Transfer-Encoding: chunked\r\n", qvtest::ChunkedBody(page, 150003)), true},
      {"gzip without the word", answer("Content-Encoding: gzip\r\n", qvtest::Gzip(clean)), false},
      {"br without the word", answer("Content-Encoding: br\r\n", qvtest::Brotli(clean)), false},
      {"a lying coding, tested as it came", answer("Content-Encoding: gzip\r\n", page), true},
  };
  for (const auto& c : cases)
    for (std::size_t block : {std::size_t{200000}, std::size_t{4096}})
      EXPECT_EQ(Blocked(c.answer, block), c.blocked) << c.what << " in blocks of " << block;
}

// A deflate page whose first block brings only a byte or two of the body.
TEST_F(AnswerKeywords, SeenInADeflatePageWhoseFirstBlockHoldsLittleOfTheBody) {
  std::string page = Page(100000);
  page.replace(60000, 6, "casino");
  for (const int windowBits : {15, -15}) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: deflate\r\n\r\n" +
                               qvtest::Deflated(page, windowBits);
    const std::size_t headerLen = answer.find("\r\n\r\n") + 4;
    for (const std::size_t bodyBytes : {1, 2, 3}) {
      const std::string first = answer.substr(0, headerLen + bodyBytes);
      const std::string rest = answer.substr(first.size());
      AnswerKeywordTest test(ctx, first.c_str(), static_cast<int>(first.size()));
      const bool blocked = test.Blocked(first.c_str(), static_cast<int>(first.size())) ||
                           test.Blocked(rest.c_str(), static_cast<int>(rest.size()));
      EXPECT_TRUE(blocked) << (windowBits > 0 ? "wrapped" : "raw") << ", first block with " << bodyBytes
                           << " bytes of the body";
    }
  }
}

}  // namespace
