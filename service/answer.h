// What the service makes of a site's answer before it goes on the link. Plain answers stream
// through in blocks. An answer that came coded (gzip, deflate, br, zstd) or chunked is gathered,
// decoded and sent plain, with Content-Encoding and Transfer-Encoding gone and Content-Length
// right, so that bzip2 finds text to work on; a JPEG, PNG or GIF picture is gathered and made
// smaller (service/image.h). Whatever does not decode, or would pass a bound, goes on exactly as it
// came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

 private:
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
