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

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Types whose bodies come compressed by their own format: a packet coding spends CPU on them for
// nothing. Text types and anything not named here are coded.
bool CompressedType(const std::string& type) {
  static const char* const kTypes[] = {
      "font/woff", "font/woff2", "application/font-woff", "application/font-woff2", "application/x-font-woff",
      "application/zip", "application/x-zip-compressed", "application/gzip", "application/x-gzip",
      "application/x-bzip2", "application/x-xz", "application/x-7z-compressed", "application/vnd.rar",
      "application/x-rar-compressed", "application/zstd", "application/x-brotli", "application/java-archive",
      "application/vnd.android.package-archive", "application/ogg", "application/vnd.apple.mpegurl",
      "application/dash+xml"};
  if (type.compare(0, 6, "video/") == 0 || type.compare(0, 6, "audio/") == 0) return true;
  if (type.compare(0, 6, "image/") == 0)
    return type != "image/svg+xml" && type != "image/bmp" && type != "image/x-icon" &&
           type != "image/vnd.microsoft.icon" && type != "image/tiff";
  for (const char* t : kTypes)
    if (type == t) return true;
  return false;
}

bool ParseLength(const std::string& text, std::uint64_t* v) {
  if (text.empty() || text.size() > 15) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *v = n;
  return true;
}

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
  const std::string header = pending_.substr(0, headerLen_);
  if (header.compare(0, 5, "HTTP/") != 0) return;
  std::string v;
  std::uint64_t length = 0;
  if (HttpHeaderField(header, "Content-Length", &v) && ParseLength(v, &length)) {
    bounded_ = true;
    expected_ = headerLen_ + length;
  }
  if (HttpHeaderField(header, "Transfer-Encoding", &v)) {
    // Chunked is the only transfer coding a site sends to an HTTP/1.1 client; it frames the body,
    // whatever Content-Length says.
    chunked_ = LowerAscii(v) == "chunked";
    bounded_ = false;
    if (!chunked_) return;  // something else: passed on as it came
    chunks_ = std::make_unique<ChunkedDecoder>();
  }
  if (HttpHeaderField(header, "Content-Encoding", &v)) coding_ = ContentCodingOf(v);
  const std::size_t sp = header.find(' ');
  const std::string status = sp == std::string::npos ? "" : header.substr(sp + 1, 3);
  std::string type;
  HttpHeaderField(header, "Content-Type", &type);
  type = LowerAscii(type.substr(0, type.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  const bool picture = type == "image/jpeg" || type == "image/jpg" || type == "image/pjpeg" || type == "image/png" ||
                       type == "image/x-png" || type == "image/gif";
  const bool decodable = coding_ != ContentCoding::kIdentity && coding_ != ContentCoding::kUnknown;
  // What comes coded is compressed as it comes; decoded, it is coded on the link unless its type
  // is compressed of its own.
  compressedType_ = CompressedType(type);
  pack_ = !compressedType_ && coding_ == ContentCoding::kIdentity;
  picture_ = picture && status == "200" && coding_ == ContentCoding::kIdentity &&
             PhotoQualityForLevel(cfg_.iJpegLevel, PhotoFormat::kJpeg) > 0;
  const std::size_t limit = picture_ ? cfg_.iMaxImage : cfg_.iMaxGathered;
  gather_ = (picture_ || decodable || chunked_) && !(bounded_ && expected_ - headerLen_ > limit);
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
    ok_ = content_(pending_.data(), n, pack_);
    pending_.erase(0, n);
  }
  return ok_;
}

bool AnswerRelay::Reserve(std::size_t extra, const char* what) {
  return !cfg_.reserve || cfg_.reserve(pending_.capacity() + dechunked_.capacity() + extra, what);
}

// Gives up gathering: what came so far, and all that follows, goes on as the site sent it.
bool AnswerRelay::StreamFromNow() {
  gather_ = picture_ = false;
  chunks_.reset();
  dechunked_.clear();
  dechunked_.shrink_to_fit();
  return Flush(false);
}

bool AnswerRelay::Feed(const char* data, std::size_t len) {
  if (!ok_) return false;
  received_ += len;
  const std::size_t before = pending_.size();
  pending_.append(data, len);
  if (!headerKnown_) {
    ReadHeader();
    if (!headerKnown_) return true;
  }
  if (!gather_) return Flush(false);
  if (chunks_) {
    // Only the body's bytes, which start after the header.
    const std::size_t from = std::max(before, headerLen_);
    if (!chunks_->Feed(std::string_view(pending_).substr(from), &dechunked_)) return StreamFromNow();
  }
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
    ok_ = content_(body.data() + off, std::min(cfg_.iChunk, body.size() - off), pack_);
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
    pack_ = !compressedType_;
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
    ok_ = content_(header.data(), header.size(), true) && image_(picture, body.size());
    return;
  }
  const std::string length = std::to_string(body.size());
  header = WithHeaderField(header, "Content-Length", &length);
  SendWhole(std::move(header), body);
}

}  // namespace qvs
