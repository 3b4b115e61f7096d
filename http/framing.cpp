#include "http/framing.h"

#include <algorithm>
#include <cstring>

#include "http/http.h"

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// More digits than this cannot be a size the proxy will ever relay.
constexpr std::size_t kMaxLengthDigits = 18;


std::string_view Trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Calls f(name, value) for every field line of the header (the first line excluded).
template <typename F>
void ForEachField(std::string_view header, F&& f) {
  std::size_t pos = header.find('\n');
  while (pos != std::string_view::npos && pos + 1 < header.size()) {
    const std::size_t start = pos + 1;
    const std::size_t nl = header.find('\n', start);
    std::string_view line = header.substr(start, (nl == std::string_view::npos ? header.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) f(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    pos = nl;
  }
}

struct Lengths {
  bool present = false;
  bool valid = true;
  long long value = 0;
};

// Every Content-Length field must be the same plain decimal number.
Lengths ContentLengthOf(std::string_view header) {
  Lengths l;
  ForEachField(header, [&](std::string_view name, std::string_view value) {
    if (!EqualsNoCase(name, "content-length")) return;
    long long v = 0;
    bool ok = !value.empty() && value.size() <= kMaxLengthDigits;
    for (const char c : ok ? value : std::string_view{}) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (!ok || (l.present && v != l.value)) l.valid = false;
    l.present = true;
    l.value = v;
  });
  return l;
}

bool HasTransferEncoding(std::string_view header, bool* chunked) {
  bool present = false;
  ForEachField(header, [&](std::string_view name, std::string_view value) {
    if (!EqualsNoCase(name, "transfer-encoding")) return;
    present = true;
    // The body is chunked when chunked is the last coding.
    const std::size_t comma = value.rfind(',');
    *chunked = EqualsNoCase(Trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
  });
  return present;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsProxyMethod(std::string_view method) {
  for (const std::string_view m : {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT"})
    if (method == m) return true;
  return false;
}

RequestFrame FrameRequest(const char* buf, int iSize) {
  RequestFrame f;
  const std::string_view raw(buf, iSize > 0 ? static_cast<std::size_t>(iSize) : 0);
  // The method must come first; a connection that starts with anything else (a TLS hello sent to
  // the proxy port, binary junk) is not HTTP, and waiting for its header would be waiting for ever.
  const std::size_t space = raw.find(' ');
  const std::string_view token = raw.substr(0, space);
  for (const char c : token)
    if (c < 'A' || c > 'Z') {
      f.state = RequestFrame::kNotHttp;
      return f;
    }
  if (token.size() > 7 || (space != std::string_view::npos && !IsProxyMethod(token))) {
    f.state = RequestFrame::kNotHttp;
    return f;
  }
  const std::size_t end = raw.find(kHeaderEnd);
  if (end == std::string_view::npos) return f;
  f.sMethod = std::string(token);
  f.iHeaderLen = static_cast<int>(end + kHeaderEnd.size());
  const std::string_view header = raw.substr(0, end + 2);
  f.state = RequestFrame::kComplete;
  bool chunked = false;
  if (HasTransferEncoding(header, &chunked)) {
    // A request body whose end only the coding can tell, and which this proxy cannot tell, is refused.
    if (!chunked) f.state = RequestFrame::kBadLength;
    f.bChunked = chunked;
    return f;
  }
  const Lengths l = ContentLengthOf(header);
  if (!l.valid)
    f.state = RequestFrame::kBadLength;
  else
    f.iBodyLen = l.value;
  return f;
}

AnswerFrame FrameAnswer(const char* buf, int iSize, bool bHeadRequest) {
  AnswerFrame f;
  const std::string_view raw(buf, iSize > 0 ? static_cast<std::size_t>(iSize) : 0);
  const std::size_t end = raw.find(kHeaderEnd);
  if (end == std::string_view::npos) return f;
  f.iHeaderLen = static_cast<int>(end + kHeaderEnd.size());
  const std::string_view header = raw.substr(0, end + 2);
  // "HTTP/1.1 200 OK": the three digits after the first blank.
  const std::size_t sp = header.find(' ');
  if (sp != std::string_view::npos && sp + 3 < header.size()) {
    int status = 0;
    for (std::size_t i = sp + 1; i < sp + 4 && status >= 0; ++i)
      status = (header[i] >= '0' && header[i] <= '9') ? status * 10 + (header[i] - '0') : -1;
    f.iStatus = status < 0 ? 0 : status;
  }
  if (bHeadRequest || IsInterimStatus(f.iStatus) || f.iStatus == 204 || f.iStatus == 304) {
    f.body = AnswerFrame::kNone;
    return f;
  }
  bool chunked = false;
  if (f.iStatus == 101 || HasTransferEncoding(header, &chunked)) return f;
  const Lengths l = ContentLengthOf(header);
  if (l.present && l.valid) {
    f.body = AnswerFrame::kLength;
    f.iBodyLen = l.value;
  }
  return f;
}

long long ChunkedBodyEnd::Feed(const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = data[i];
    switch (state_) {
      case kSize: {
        const int v = HexValue(c);
        if (v >= 0) {
          if (++digits_ > 15) state_ = kBad;
          size_ = size_ * 16 + static_cast<unsigned>(v);
        } else if (digits_ == 0) {
          state_ = kBad;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = kSizeExt;
        } else if (c == '\r') {
          state_ = kSizeLF;
        } else if (c == '\n') {
          state_ = size_ == 0 ? kTrailerStart : kData;
        } else {
          state_ = kBad;
        }
        break;
      }
      case kSizeExt:
        if (c == '\r') state_ = kSizeLF;
        if (c == '\n') state_ = size_ == 0 ? kTrailerStart : kData;
        break;
      case kSizeLF:
        state_ = c == '\n' ? (size_ == 0 ? kTrailerStart : kData) : kBad;
        break;
      case kData: {
        const std::size_t take = static_cast<std::size_t>(std::min<unsigned long long>(size_, n - i));
        size_ -= take;
        i += take - 1;
        if (size_ == 0) state_ = kDataCR;
        break;
      }
      case kDataCR:
        state_ = c == '\r' ? kDataLF : c == '\n' ? kSize : kBad;
        digits_ = 0;
        break;
      case kDataLF:
        state_ = c == '\n' ? kSize : kBad;
        break;
      case kTrailerStart:
        state_ = c == '\r' ? kFinalLF : c == '\n' ? kDone : kTrailerLine;
        break;
      case kTrailerLine:
        if (c == '\n') state_ = kTrailerStart;
        break;
      case kFinalLF:
        state_ = c == '\n' ? kDone : kBad;
        break;
      case kDone:
      case kBad:
        break;
    }
    if (state_ == kBad) return -1;
    if (state_ == kDone) return static_cast<long long>(i + 1);
  }
  return static_cast<long long>(n);
}

std::string WithConnectionClose(std::string_view request) {
  const std::size_t end = request.find(kHeaderEnd);
  if (end == std::string_view::npos) return std::string(request);
  std::string out;
  out.reserve(request.size() + 20);
  std::size_t pos = 0;
  bool first = true;
  while (pos < end + 2) {
    const std::size_t nl = request.find("\r\n", pos);
    const std::string_view line = request.substr(pos, nl - pos);
    pos = nl + 2;
    if (!first) {
      const std::size_t colon = line.find(':');
      const std::string_view name = colon == std::string_view::npos ? line : Trim(line.substr(0, colon));
      if (EqualsNoCase(name, "connection") || EqualsNoCase(name, "proxy-connection") ||
          EqualsNoCase(name, "keep-alive"))
        continue;
    }
    first = false;
    out.append(line).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  out.append(request.substr(end + kHeaderEnd.size()));
  return out;
}

bool ParseConnectTarget(std::string_view target, std::string* host, int* port) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= target.size() || target.size() - colon > 6)
    return false;
  int p = 0;
  for (const char c : target.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  std::string_view h = target.substr(0, colon);
  // An IPv6 literal in brackets is not served (IPv4 only), but its brackets are not part of a name.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return false;
  *host = std::string(h);
  *port = p;
  return true;
}
