#include "core/keepalive.h"

#include <algorithm>
#include <cstring>

#include "http/framing.h"

namespace {

// An answer header longer than this is passed on as it came, and the connection ends with it.
constexpr std::size_t kMaxHeader = 65536;
// What a browser may send while an answer is awaited before the connection stops being reusable.
constexpr std::size_t kMaxHeld = 65536;

}  // namespace

KeepAliveLink::KeepAliveLink(plat::Link& browser) : Link(browser.socket()), browser_(browser) {}

void KeepAliveLink::BeginAnswer(bool bHead, bool bLast) {
  state_ = State::kHeader;
  bHead_ = bHead;
  bLast_ = bLast;
  bFailed_ = false;
  bHold_ = false;
  header_.clear();
  left_ = 0;
  chunks_ = ChunkedCoding();
}

bool KeepAliveLink::Reusable() const { return state_ == State::kDone && !bLast_ && !bFailed_; }

void KeepAliveLink::Unread(const char* data, std::size_t n) { held_.insert(0, data, n); }

bool KeepAliveLink::HasBuffered() const { return (!bHold_ && !held_.empty()) || browser_.HasBuffered(); }

int KeepAliveLink::Recv(void* data, int len, plat::Deadline by) {
  if (len <= 0) return -1;
  if (!bHold_ && !held_.empty()) {
    const std::size_t n = std::min(held_.size(), static_cast<std::size_t>(len));
    std::memcpy(data, held_.data(), n);
    held_.erase(0, n);
    return static_cast<int>(n);
  }
  const int n = browser_.Recv(data, len, by);
  if (bHold_ && n > 0) {
    // The next request, sent before this answer has ended; a browser that sends more than a
    // request's worth meanwhile is not waited for.
    if (held_.size() + static_cast<std::size_t>(n) > kMaxHeld) bLast_ = true;
    else held_.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return n;
}

int KeepAliveLink::Peek(void* data, int len, plat::Deadline by) {
  if (len <= 0) return -1;
  if (bHold_ || held_.empty()) return browser_.Peek(data, len, by);
  const std::size_t n = std::min(held_.size(), static_cast<std::size_t>(len));
  std::memcpy(data, held_.data(), n);
  return static_cast<int>(n);
}

int KeepAliveLink::Send(const void* data, int len, plat::Deadline by) {
  if (len <= 0) return -1;
  if (bFailed_) return -1;
  if (!Take(static_cast<const char*>(data), static_cast<std::size_t>(len), by)) {
    bFailed_ = true;
    return -1;
  }
  return len;
}

bool KeepAliveLink::Pass(const char* data, std::size_t n, plat::Deadline by) {
  return n == 0 || browser_.SendAll(data, n, by);
}

bool KeepAliveLink::Take(const char* data, std::size_t n, plat::Deadline by) {
  while (n > 0) {
    switch (state_) {
      case State::kUntilClose:
        return Pass(data, n, by);
      case State::kDone:
        // A site that sent more than it announced: the rest is not part of the answer.
        return true;
      case State::kLength: {
        const std::size_t piece = static_cast<std::size_t>(std::min<long long>(left_, static_cast<long long>(n)));
        if (!Pass(data, piece, by)) return false;
        left_ -= static_cast<long long>(piece);
        if (left_ == 0) state_ = State::kDone;
        data += piece;
        n -= piece;
        break;
      }
      case State::kChunked: {
        const long long used = chunks_.FindEnd(data, n);
        if (used < 0) {
          // Broken chunks: the browser reads them as they came, and the connection ends.
          state_ = State::kUntilClose;
          bLast_ = true;
          break;
        }
        if (!Pass(data, static_cast<std::size_t>(used), by)) return false;
        if (chunks_.Done()) state_ = State::kDone;
        data += used;
        n -= static_cast<std::size_t>(used);
        break;
      }
      case State::kHeader: {
        // The header is gathered whole, so that its framing is known before any of it goes on.
        const std::size_t before = header_.size();
        header_.append(data, n);
        const std::size_t size = HttpHeaderSize(header_);
        if (size == 0 && header_.size() <= kMaxHeader) return true;
        const std::size_t used = size == 0 ? n : size - before;
        const std::string rest = header_.substr(before + used);
        header_.resize(before + used);
        if (!TakeHeader(by)) return false;
        // What came with the header is its body, or the next header after an interim one.
        return Take(rest.data(), rest.size(), by);
      }
    }
  }
  return true;
}

bool KeepAliveLink::TakeHeader(plat::Deadline by) {
  std::string header;
  header.swap(header_);
  if (HttpHeaderSize(header) == 0 || header.compare(0, 5, "HTTP/") != 0) {
    // Not an answer header the browser can frame: it gets the bytes as they are until the end.
    state_ = State::kUntilClose;
    bLast_ = true;
    return Pass(header.data(), header.size(), by);
  }
  const AnswerFrame frame = FrameAnswer(header.data(), static_cast<int>(header.size()), bHead_);
  if (IsInterimStatus(frame.iStatus)) return Pass(header.data(), header.size(), by);  // the final one follows
  if (frame.iStatus == 101) {
    // Switching protocols: from here on the bytes belong to the upgraded connection.
    state_ = State::kUntilClose;
    bLast_ = true;
    return Pass(header.data(), header.size(), by);
  }
  const bool bChunked = frame.body == AnswerFrame::kUntilClose && TransferCodingOf(header).bChunked;
  const bool bFramed = frame.body != AnswerFrame::kUntilClose || bChunked;
  // HTTP/1.0 keeps a connection only when both ends say so; such an answer ends it.
  if (!bFramed || header.compare(0, 8, "HTTP/1.1") != 0) bLast_ = true;
  if (frame.body == AnswerFrame::kNone) state_ = State::kDone;
  else if (frame.body == AnswerFrame::kLength) state_ = frame.iBodyLen > 0 ? State::kLength : State::kDone;
  else state_ = bChunked ? State::kChunked : State::kUntilClose;
  left_ = frame.iBodyLen;
  const std::string out = WithoutConnectionFields(header, bLast_);
  if (HttpHeaderSize(out) != out.size()) {
    // Lines that ended in a bare line feed, which the rewrite ends in CR LF, would end the header
    // elsewhere for the browser than for us: it gets the header as it came, and the end of the
    // connection tells it the end of the answer.
    state_ = State::kUntilClose;
    bLast_ = true;
    return Pass(header.data(), header.size(), by);
  }
  return Pass(out.data(), out.size(), by);
}
