// Header lines by a scan over views of the message, the chunked coding by a small state machine.
#include "http/message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/cp1251.h"

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// More digits than this cannot be a size the proxy will ever relay.
constexpr std::size_t kMaxLengthDigits = 18;
constexpr int kMaxChunkSizeDigits = 15;
constexpr std::size_t kMaxTrailerLine = 65536;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::size_t HttpHeaderSize(std::string_view message) {
  const std::size_t end = message.find(kHeaderEnd);
  return end == std::string_view::npos ? 0 : end + kHeaderEnd.size();
}

bool HttpHeaderLines::Next(HttpHeaderLine* line) {
  if (rest_.empty()) return false;
  const std::size_t nl = rest_.find('\n');
  const std::size_t len = nl == std::string_view::npos ? rest_.size() : nl + 1;
  const std::string_view raw = rest_.substr(0, len);
  // The empty line of CR LF CR LF is not one of the header's lines, and nothing after it is.
  if (afterCrLf_ && raw == "\r\n") {
    rest_ = {};
    ended_ = true;
    return false;
  }
  rest_.remove_prefix(len);
  used_ += len;
  std::string_view text = raw;
  afterCrLf_ = false;
  if (nl != std::string_view::npos) {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
      afterCrLf_ = true;
    }
  }
  line->sLine = raw;
  line->sText = text;
  line->iColon = text.find(':');
  return true;
}

bool FindHttpField(std::string_view message, std::string_view name, std::string_view* value) {
  bool found = false;
  ForEachHttpField(message, [&](std::string_view n, const HttpHeaderLine& line) {
    if (!EqualsNoCase(n, name)) return true;
    *value = line.Value();
    found = true;
    return false;
  });
  return found;
}

HttpContentLength ContentLengthOf(std::string_view message) {
  HttpContentLength l;
  ForEachHttpField(message, [&](std::string_view name, const HttpHeaderLine& line) {
    if (!EqualsNoCase(name, "content-length")) return true;
    const std::string_view value = line.Value();
    long long v = 0;
    bool ok = !value.empty() && value.size() <= kMaxLengthDigits;
    for (const char c : ok ? value : std::string_view{}) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (!ok || (l.bPresent && v != l.iLength)) l.bValid = false;
    l.bPresent = true;
    l.iLength = v;
    return true;
  });
  if (!l.bValid) l.iLength = 0;
  return l;
}

HttpTransferCoding TransferCodingOf(std::string_view message) {
  HttpTransferCoding t;
  std::size_t codings = 0;
  ForEachHttpField(message, [&](std::string_view name, const HttpHeaderLine& line) {
    if (!EqualsNoCase(name, "transfer-encoding")) return true;
    const std::string_view value = line.Value();
    t.bPresent = true;
    codings += 1 + static_cast<std::size_t>(std::count(value.begin(), value.end(), ','));
    const std::size_t comma = value.rfind(',');
    t.bChunked = EqualsNoCase(TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
    return true;
  });
  t.bChunkedOnly = t.bChunked && codings == 1;
  return t;
}

long long ChunkedCoding::Take(std::string_view in, std::string* out) {
  if (state_ == kBad) return -1;
  if (state_ == kDone) return 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (state_) {
      case kSize: {
        const int v = HexValue(c);
        if (v >= 0) {
          if (++digits_ > kMaxChunkSizeDigits) state_ = kBad;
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
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size_, in.size() - i));
        if (out) out->append(in.data() + i, take);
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
        lineLen_ = 1;
        state_ = c == '\r' ? kFinalLF : c == '\n' ? kDone : kTrailerLine;
        break;
      case kTrailerLine:
        // Trailer fields are not used; their lines are only bounded.
        if (c == '\n')
          state_ = kTrailerStart;
        else if (++lineLen_ > kMaxTrailerLine)
          state_ = kBad;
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
  return static_cast<long long>(in.size());
}

std::string HtmlEscape(std::string_view text, HtmlRefs refs) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': {
        if (refs == HtmlRefs::kKeptBeyondCp1251 && text.substr(i, 2) == "&#") {
          // "&#" decimal digits ";" naming a character beyond windows-1251.
          std::size_t j = i + 2;
          char32_t cp = 0;
          while (j < text.size() && j < i + 9 && text[j] >= '0' && text[j] <= '9') cp = cp * 10 + (text[j++] - '0');
          if (j > i + 2 && j < text.size() && text[j] == ';' && cp <= 0x10FFFF && qv::Cp1251FromCodePoint(cp) < 0) {
            out.append(text, i, j + 1 - i);
            i = j;
            break;
          }
        }
        out += "&amp;";
        break;
      }
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

char* AddressText(std::uint32_t ipNet, char* out, std::size_t outSize) {
  unsigned char b[4];
  std::memcpy(b, &ipNet, 4);
  if (out && outSize > 0) std::snprintf(out, outSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

std::string AddressText(std::uint32_t ipNet) {
  char text[QV_HTTP_IP_SIZE];
  return AddressText(ipNet, text, sizeof text);
}
