#include "core/filters.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "http/http.h"
#include "http/qvHttp.h"

bool isBanner(ClientContext& ctx, const char* request) {
  static const char kRet[] = "RET bool isBanner(char* request)";
  dbgmsg("bool isBanner(char* request)");
  char url[QV_HTTP_LINE_SIZE];
  if (!getUrlFromRequest(url, request)) {
    dbgmsg(kRet);
    return true;
  }
  const std::string_view sUrl(url);
  bool result = false;
  {
    qvLock lock(ctx.mtxProgramOptions);
    for (const std::string& entry : ctx.ProgramOptions.vsBlockingUrls) {
      const std::size_t pos = sUrl.find(entry);
      if (pos != std::string_view::npos && pos > 0) {
        result = ctx.ProgramOptions.bBlockBanners;
        break;
      }
    }
  }
  dbgmsg(kRet);
  return result;
}

bool isBlockFileExtension(ClientContext& ctx, const char* request) {
  static const char kRet[] = "RET bool isBlockFileExtension(char* request)";
  dbgmsg("bool isBlockFileExtension(char* request)");
  char ext[QV_HTTP_EXT_SIZE];
  if (!getFileExtensionFromRequest(ext, request)) {
    dbgmsg("is not http request. request blocked");
    dbgmsg(kRet);
    return true;
  }
  bool blockActiveX, blockFlash;
  {
    qvLock lock(ctx.mtxProgramOptions);
    blockActiveX = ctx.ProgramOptions.bBlockActiveX;
    blockFlash = ctx.ProgramOptions.bBlockFlash;
  }
  if (blockActiveX && std::strcmp(ext, "ocx") == 0) {
    dbgmsg("blockActiveX=true ext=ocx");
    dbgmsg(kRet);
    return true;
  }
  if (blockFlash && std::strcmp(ext, "swf") == 0) {
    dbgmsg("blockFlash=true ext=swf");
    dbgmsg(kRet);
    return true;
  }
  dbgmsg(kRet);
  return false;
}

bool isFreeOfChargeIP(ClientContext& ctx, std::uint32_t ip) {
  static const char kRet[] = "RET bool isFreeOfChargeIP(unsigned int ip)";
  dbgmsg("bool isFreeOfChargeIP(unsigned int ip)");
  unsigned char b[4];
  std::memcpy(b, &ip, 4);
  if (b[0] == 192 && b[1] == 168) {
    dbgmsg("local cite ip free of charge");
    dbgmsg(kRet);
    return true;
  }
  // A plain text search: the snapshot is written once before the first request and only read.
  const std::size_t pos = ctx.sRouteTable.find(IpIntToStr(ip));
  if (pos != std::string::npos && pos > 0) return true;
  dbgmsg(kRet);
  return false;
}

bool isFileCantCompress(const char* sExt) {
  dbgmsg("bool isFileCantCompress(char* sExt)");
  static const char* const kIncompressible[] = {"rar", "zip", "mp3", "avi", "mpg"};
  bool result = false;
  for (const char* ext : kIncompressible)
    if (sExt && std::strcmp(sExt, ext) == 0) result = true;
  dbgmsg("RET bool isFileCantCompress(char* sExt)");
  return result;
}

namespace {

std::vector<std::string> BlockingKeywords(ClientContext& ctx) {
  qvLock lock(ctx.mtxProgramOptions);
  return ctx.ProgramOptions.vsBlockingContent;
}

// Plain text decoded from one answer for the test; past it the rest goes untested, so that a
// small coded body cannot make a request thread decode without end.
constexpr std::uint64_t kMaxPlainTested = 64u << 20;

}  // namespace

bool BadKeywordsInContent(ClientContext& ctx, const char* content) {
  static const char kRet[] = "RET bool BadKeywordsInContent(char* content)";
  dbgmsg("bool BadKeywordsInContent(char* content)");
  const std::vector<std::string> keywords = BlockingKeywords(ctx);
  const std::string_view text(content ? content : "");
  for (const std::string& keyword : keywords) {
    if (text.find(keyword) != std::string_view::npos) {
      dbgmsg("found badkeyword=");
      dbgmsg(keyword);
      dbgmsg(kRet);
      return true;
    }
  }
  dbgmsg(kRet);
  return false;
}

AnswerKeywordTest::AnswerKeywordTest(ClientContext& ctx, const char* answer, int received)
    : ctx_(ctx), keywords_(BlockingKeywords(ctx)) {
  for (const std::string& k : keywords_) longest_ = std::max(longest_, k.size());
  const std::string_view text(answer, static_cast<std::size_t>(std::max(received, 0)));
  const std::size_t size = HttpHeaderSize(text);
  if (size == 0 || keywords_.empty()) return;
  headerLeft_ = static_cast<int>(size);
  const std::string_view header = text.substr(0, size);
  chunked_ = TransferCodingOf(header).bChunked;
  ContentCoding coding = ContentCoding::kIdentity;
  std::string_view value;
  if (FindHttpField(header, "Content-Encoding", &value)) coding = ContentCodingOf(value);
  if (coding != ContentCoding::kIdentity) {
    decoder_ = std::make_unique<ContentDecoder>(coding);
    if (!decoder_->Usable()) {
      dbgmsg("content coding not known: tested as it came");
      decoder_.reset();
    }
  }
  decoding_ = chunked_ || decoder_;
}

AnswerKeywordTest::~AnswerKeywordTest() = default;

bool AnswerKeywordTest::TestPlain(std::string_view piece) {
  tested_ += piece.size();
  // Each piece is searched together with the end of the one before it.
  std::string text = carry_;
  text.append(piece);
  for (const std::string& keyword : keywords_) {
    if (text.find(keyword) != std::string::npos) {
      dbgmsg("found badkeyword=");
      dbgmsg(keyword);
      found_ = true;
      return false;
    }
  }
  const std::size_t keep = std::min(text.size(), longest_ > 0 ? longest_ - 1 : 0);
  carry_.assign(text, text.size() - keep, keep);
  return tested_ < kMaxPlainTested;
}

bool AnswerKeywordTest::Blocked(const char* block, int len) { return Blocked(block, 0, len); }

bool AnswerKeywordTest::Blocked(const char* block, int from, int len) {
  if (from <= 0) return BadKeywordsInContent(ctx_, block) || PlainBlocked(block, len);
  // The block's text ends at its first zero byte; a keyword that ends among the new bytes begins
  // at most one keyword's length before them.
  const std::size_t text = std::strlen(block);
  const std::size_t done = static_cast<std::size_t>(from);
  const std::size_t back = longest_ > 0 ? longest_ - 1 : 0;
  if (text > done && BadKeywordsInContent(ctx_, block + (done > back ? done - back : 0))) return true;
  return PlainBlocked(block + from, len - from);
}

bool AnswerKeywordTest::PlainBlocked(const char* block, int len) {
  if (found_) return true;
  if (!decoding_ || len <= 0) return false;
  std::string_view body(block, static_cast<std::size_t>(len));
  const std::size_t skip = std::min<std::size_t>(body.size(), static_cast<std::size_t>(headerLeft_));
  body.remove_prefix(skip);
  headerLeft_ -= static_cast<int>(skip);
  std::string dechunked;
  if (chunked_) {
    if (!chunks_.Decode(body, &dechunked)) {
      dbgmsg("chunked framing broken: rest tested as it came");
      decoding_ = false;
      return false;
    }
    body = dechunked;
  }
  const auto sink = [this](std::string_view piece) { return TestPlain(piece); };
  const bool ok = decoder_ ? decoder_->Feed(body, sink) : sink(body);
  if (found_) return true;
  if (!ok) {
    dbgmsg(tested_ >= kMaxPlainTested ? "decoded content too long: rest not tested"
                                      : "content does not decode: rest tested as it came");
    decoding_ = false;
  }
  return false;
}
