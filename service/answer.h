// What the service makes of a site's answer before it goes on the link. Plain answers stream
// through in blocks. An answer that came coded (gzip, deflate, br, zstd) or chunked is gathered,
// decoded and sent plain, with Content-Encoding and Transfer-Encoding gone and Content-Length
// right, so that bzip2 finds text to work on; a JPEG, PNG or GIF picture is gathered and made
// smaller (service/image.h). Whatever does not decode, or would pass a bound, goes on exactly as it
// came. Answers that stream reach the client as they come: what is held goes on once the site has
// been quiet for a moment or the oldest byte held has waited a little longer (ReleaseDue); an
// answer still being gathered then streams as it came, and an event stream (text/event-stream) is
// never gathered and goes on piece by piece. Only pictures are always waited for whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/message.h"
#include "protocol/content_coding.h"
#include "service/image.h"

namespace qvs {

struct AnswerSettings {
  int iJpegLevel = 2;
  PictureFormats formats;              // what the browser takes besides JPEG, PNG and GIF
  std::size_t iChunk = 150000;         // content bytes per block handed out
  std::size_t iMaxImage = 8u << 20;    // larger pictures pass unchanged
  std::size_t iMaxGathered = 16u << 20;  // a coded or chunked answer larger than this streams as it came
  // What is held goes on once the site has sent nothing for iQuietMs, or once the oldest byte held
  // has waited iMaxHoldMs: long enough for the bursts of an ordinary answer from a distant site, short
  // enough that a stream's pieces reach the browser well within a second.
  std::uint32_t iQuietMs = 250;
  std::uint32_t iMaxHoldMs = 500;
  // Makes what this answer holds at least n bytes of the service's memory, for `what` ("answer",
  // "image"); false when the budget cannot give it, and the answer then goes on as it came. Unset:
  // no budget.
  std::function<bool(std::size_t n, const char* what)> reserve;
};

class AnswerRelay {
 public:
  // One block of content (header or body bytes), at most iChunk long.
  using ContentFn = std::function<bool(const char* data, std::size_t len)>;
  // A picture's body (made smaller, or as it came); `original` is its length as the site sent it.
  using ImageFn = std::function<bool(const std::string& picture, std::uint64_t original)>;

  AnswerRelay(const AnswerSettings& settings, ContentFn content, ImageFn image);
  ~AnswerRelay();

  // The next bytes from the site. False once a block could not be handed out (the client went).
  bool Feed(const char* data, std::size_t len);
  // True once the answer is whole by its own framing (Content-Length reached, last chunk read).
  bool Complete() const;
  // The site closed, or the answer is complete: what is held goes out.
  void Finish();
  // When what is held is to go on even if the site sends nothing more; nothing while nothing is
  // held that may go early (nothing held, the header not whole yet, a picture gathered whole).
  std::optional<std::chrono::steady_clock::time_point> ReleaseDue() const;
  // The site sent nothing until ReleaseDue: what is held goes out now, and an answer that was being
  // gathered streams as it came from now on. False once a block could not be handed out.
  bool Release();

 private:
  bool Take(const char* data, std::size_t len);
  void ReadHeader();
  bool Flush(bool all);
  bool StreamFromNow();
  bool SendWhole(std::string header, const std::string& body);
  bool Reserve(std::size_t extra, const char* what);

  AnswerSettings cfg_;
  ContentFn content_;
  ImageFn image_;
  std::string pending_;          // received and not handed out
  bool headerKnown_ = false;
  std::size_t headerLen_ = 0;
  bool gather_ = false;          // held whole until the end
  bool picture_ = false;         // a JPEG, PNG or GIF to make smaller
  bool stream_ = false;          // an event stream: each piece goes on as it comes
  std::chrono::steady_clock::time_point lastFed_{};    // when the site last sent something
  std::chrono::steady_clock::time_point heldSince_{};  // when the oldest byte held came
  bool bounded_ = false;         // Content-Length given
  std::uint64_t expected_ = 0;   // header plus Content-Length
  std::uint64_t received_ = 0;
  ContentCoding coding_ = ContentCoding::kIdentity;
  // The chunked coding, decided as the framing decides: decoded while the answer is gathered,
  // else followed to tell where it ends. Gone once it proved broken: the answer then lasts until
  // the site closes.
  std::unique_ptr<ChunkedCoding> chunks_;
  std::string dechunked_;
  bool ok_ = true;
};

}  // namespace qvs
