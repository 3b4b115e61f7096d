// The content filters: what is blocked (banner URLs, ActiveX and Flash files, content with a
// forbidden keyword) and what is sent directly instead of through the service (sites of the local
// network, files the service cannot make smaller). They read the options under their lock and keep
// no state, so any number of request threads may ask at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "protocol/content_coding.h"

struct ClientContext;

// True when the request's URL holds a listed banner text after its first byte and banners are
// blocked, and when the request has no URL at all.
bool isBanner(ClientContext& ctx, const char* request);
// True for a request for an .ocx or .swf file that the user blocks, and for one without an
// extension at all.
bool isBlockFileExtension(ClientContext& ctx, const char* request);
// True for a site in 192.168.0.0/16 or whose dotted address occurs in the route table snapshot.
bool isFreeOfChargeIP(ClientContext& ctx, std::uint32_t ip);
// True for the extensions of archives, music and video.
bool isFileCantCompress(const char* sExt);
// True when the text (up to its first zero byte) holds one of the forbidden keywords.
bool BadKeywordsInContent(ClientContext& ctx, const char* content);

// The keyword test of one answer that is relayed block by block. Each block is tested as it
// stands (BadKeywordsInContent); when the site sent the body chunked or coded (gzip, deflate,
// br), the body is also decoded, for the test only, and the plain text tested, keywords that span
// two blocks included. What the browser gets is not changed here.
class AnswerKeywordTest {
 public:
  // `answer` starts with the answer's whole header (status line to the empty line).
  AnswerKeywordTest(ClientContext& ctx, const char* answer, int received);
  ~AnswerKeywordTest();
  // True when the block (zero-terminated at `len`; the first block starts with the header) or
  // the plain text it carries holds a forbidden keyword.
  bool Blocked(const char* block, int len);
  // The same for a block whose first `from` bytes were tested and passed on already (it went out
  // in pieces, as the site paused): what the whole block would show, keywords across the pieces'
  // borders included, tested on the new bytes alone.
  bool Blocked(const char* block, int from, int len);
  // The decoded text alone: for a piece that is passed on without the test of its bytes.
  bool PlainBlocked(const char* block, int len);

 private:
  bool TestPlain(std::string_view piece);

  ClientContext& ctx_;
  std::vector<std::string> keywords_;
  std::size_t longest_ = 0;
  int headerLeft_ = 0;       // header bytes still to pass before the body
  bool decoding_ = false;    // whether the body goes through the decoders
  bool chunked_ = false;     // decided as the framing decides (TransferCodingOf)
  ChunkedCoding chunks_;
  std::unique_ptr<ContentDecoder> decoder_;
  std::string carry_;        // the end of the plain text so far, for keywords across pieces
  std::uint64_t tested_ = 0;
  bool found_ = false;
};
