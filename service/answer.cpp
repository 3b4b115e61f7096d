// The answer relay: reads the site's header, then streams or gathers; see answer.h.
#include "service/answer.h"

#include <algorithm>
#include <utility>

#include "service/decode.h"
#include "service/limits.h"

namespace qvs {

namespace {

// An answer header longer than this is not one we can read: passed on as it is.
constexpr std::size_t kMaxAnswerHeader = 65536;

}  // namespace

AnswerRelay::AnswerRelay(const AnswerSettings& settings, ContentFn content, ImageFn image)
    : cfg_(settings), content_(std::move(content)), image_(std::move(image)) {}

AnswerRelay::~AnswerRelay() = default;

void AnswerRelay::ReadHeader() {
  const std::size_t end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (pending_.size() > kMaxAnswerHeader) headerKnown_ = true;  // streams as it is
    return;
  }
  headerKnown_ = true;
  headerLen_ = end + 4;
  const std::string_view header(pending_.data(), headerLen_);
  if (!header.starts_with("HTTP/")) return;
  const HttpContentLength length = ContentLengthOf(header);
  if (length.bPresent && length.bValid) {
    bounded_ = true;
    expected_ = headerLen_ + static_cast<std::uint64_t>(length.iLength);
  }
  const HttpTransferCoding transfer = TransferCodingOf(header);
  bool chunked = false;
  if (transfer.bPresent) {
    // A transfer coding frames the body, whatever Content-Length says.
    bounded_ = false;
    if (transfer.bChunked) chunks_ = std::make_unique<ChunkedCoding>();
    // Codings under the chunks that the service does not undo: passed on as they came.
    if (!transfer.bChunkedOnly) return;
    chunked = true;
  }
  std::string_view v;
  if (FindHttpField(header, "Content-Encoding", &v)) coding_ = ContentCodingOf(v);
  const std::size_t sp = header.find(' ');
  const std::string_view status = sp == std::string_view::npos ? "" : header.substr(sp + 1, 3);
  std::string_view typeField;
  FindHttpField(header, "Content-Type", &typeField);
  std::string type = LowerAscii(typeField.substr(0, typeField.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  const bool picture = type == "image/jpeg" || type == "image/jpg" || type == "image/pjpeg" || type == "image/png" ||
                       type == "image/x-png" || type == "image/gif";
  const bool decodable = coding_ != ContentCoding::kIdentity && coding_ != ContentCoding::kUnknown;
  picture_ = picture && status == "200" && coding_ == ContentCoding::kIdentity &&
             PhotoQualityForLevel(cfg_.iJpegLevel, PhotoFormat::kJpeg) > 0;
  const std::size_t limit = picture_ ? cfg_.iMaxImage : cfg_.iMaxGathered;
  // Gathered whole, an event stream would reach the browser only when it ends.
  stream_ = type == "text/event-stream";
  gather_ = (picture_ || decodable || chunked) && !stream_ && !(bounded_ && expected_ - headerLen_ > limit);
  if (!gather_) picture_ = false;
  // What is gathered with its length known takes its room at once, not by doubling; what the
  // budget cannot hold streams as it comes.
  if (gather_ && bounded_) {
    if (Reserve(static_cast<std::size_t>(expected_), picture_ ? "image" : "answer"))
      pending_.reserve(static_cast<std::size_t>(expected_));
    else
      gather_ = picture_ = false;
  }
}

bool AnswerRelay::Complete() const {
  if (!headerKnown_) return false;
  if (bounded_) return received_ >= expected_;
  return chunks_ && chunks_->Done();
}

bool AnswerRelay::Flush(bool all) {
  while (ok_ && (pending_.size() >= cfg_.iChunk || (all && !pending_.empty()))) {
    const std::size_t n = std::min(cfg_.iChunk, pending_.size());
    ok_ = content_(pending_.data(), n);
    pending_.erase(0, n);
  }
  return ok_;
}

bool AnswerRelay::Reserve(std::size_t extra, const char* what) {
  return !cfg_.reserve || cfg_.reserve(pending_.capacity() + dechunked_.capacity() + extra, what);
}

// Gives up gathering: what came so far, and all that follows, goes on as the site sent it. The
// chunked coding is still followed, now only to tell where the answer ends.
bool AnswerRelay::StreamFromNow() {
  gather_ = picture_ = false;
  dechunked_.clear();
  dechunked_.shrink_to_fit();
  return Flush(false);
}

bool AnswerRelay::Feed(const char* data, std::size_t len) {
  if (!ok_) return false;
  lastFed_ = std::chrono::steady_clock::now();
  const std::size_t heldBefore = pending_.size();
  const bool ok = Take(data, len);
  // What is left held after blocks went out is the newest bytes (less than one block, and so less
  // than this piece); else it is held since its first byte came.
  if (heldBefore == 0 || pending_.size() < heldBefore + len) heldSince_ = lastFed_;
  return ok;
}

std::optional<std::chrono::steady_clock::time_point> AnswerRelay::ReleaseDue() const {
  if (!ok_ || !headerKnown_ || pending_.empty() || picture_) return std::nullopt;
  return std::min(lastFed_ + std::chrono::milliseconds(cfg_.iQuietMs),
                  heldSince_ + std::chrono::milliseconds(cfg_.iMaxHoldMs));
}

bool AnswerRelay::Release() {
  if (!ok_ || pending_.empty() || picture_) return ok_;
  if (gather_ && !StreamFromNow()) return false;
  return Flush(true);
}

bool AnswerRelay::Take(const char* data, std::size_t len) {
  const std::uint64_t start = received_;
  received_ += len;
  pending_.append(data, len);
  if (!headerKnown_) {
    ReadHeader();
    if (!headerKnown_) return true;
  }
  if (chunks_) {
    // Only the body's bytes, which start after the header.
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(len, headerLen_ > start ? headerLen_ - start : 0));
    const std::string_view body(data + skip, len - skip);
    if (gather_) {
      if (!chunks_->Decode(body, &dechunked_)) {
        chunks_.reset();
        return StreamFromNow();
      }
    } else {
      const long long used = chunks_->FindEnd(body.data(), body.size());
      if (used < 0)
        chunks_.reset();
      else if (chunks_->Done())  // what follows the last chunk is no part of the answer
        pending_.resize(pending_.size() - (body.size() - static_cast<std::size_t>(used)));
    }
  }
  if (!gather_) return Flush(stream_);
  const std::size_t limit = picture_ ? cfg_.iMaxImage : cfg_.iMaxGathered;
  if (pending_.size() - headerLen_ > limit || !Reserve(0, picture_ ? "image" : "answer")) return StreamFromNow();
  return true;
}

// The header travels with the start of the body, as it would have streamed; the body is not copied
// again, since it may be tens of megabytes.
bool AnswerRelay::SendWhole(std::string header, const std::string& body) {
  pending_.clear();
  pending_.shrink_to_fit();
  std::size_t off = 0;
  if (header.size() < cfg_.iChunk) {
    off = std::min(body.size(), cfg_.iChunk - header.size());
    header.append(body, 0, off);
  }
  pending_ = std::move(header);
  if (!Flush(true)) return false;
  for (; ok_ && off < body.size(); off += cfg_.iChunk)
    ok_ = content_(body.data() + off, std::min(cfg_.iChunk, body.size() - off));
  return ok_;
}

void AnswerRelay::Finish() {
  if (!ok_) return;
  if (!gather_) {
    Flush(true);
    return;
  }
  std::string header = pending_.substr(0, headerLen_);
  std::string body;
  if (chunks_) {
    if (!chunks_->Done()) {  // cut short by the site
      Flush(true);
      return;
    }
    body = std::move(dechunked_);
  } else {
    body = pending_.substr(headerLen_);
    if (bounded_ && body.size() < expected_ - headerLen_) {  // cut short by the site
      Flush(true);
      return;
    }
    // A site that sent more than it announced: the rest is not part of the answer.
    if (bounded_) body.resize(expected_ - headerLen_);
  }
  if (coding_ != ContentCoding::kIdentity) {
    std::string plain;
    // Room for what text usually unpacks to; a body that would unpack past it goes as it came.
    const std::size_t room = std::min<std::size_t>(kMaxDecodedBody, std::max<std::size_t>(body.size() * 32, 4u << 20));
    const std::size_t state = DecoderBytes(coding_, body);
    if (state == 0 || !Reserve(body.size() + room + state, "answer") || !DecodeBody(coding_, body, room, &plain)) {
      Flush(true);
      return;
    }
    body = std::move(plain);
    header = WithHeaderField(header, "Content-Encoding", nullptr);
  }
  header = WithHeaderField(header, "Transfer-Encoding", nullptr);
  if (picture_) {
    PictureJob job;
    job.iLevel = cfg_.iJpegLevel;
    job.formats = cfg_.formats;
    job.reserve = [&](std::size_t n) { return Reserve(body.size() + n, "image"); };
    Picture smaller;
    const bool made = RecompressPicture(body, job, &smaller);
    if (made) header = WithHeaderField(header, "Content-Type", &smaller.sType);
    const std::string& picture = made ? smaller.sData : body;
    const std::string length = std::to_string(picture.size());
    header = WithHeaderField(header, "Content-Length", &length);
    ok_ = content_(header.data(), header.size()) && image_(picture, body.size());
    return;
  }
  const std::string length = std::to_string(body.size());
  header = WithHeaderField(header, "Content-Length", &length);
  SendWhole(std::move(header), body);
}

}  // namespace qvs
