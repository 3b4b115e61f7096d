#include "service/request.h"

#include <cstring>

#include "http/framing.h"
#include "http/message.h"
#include "service/limits.h"

namespace qvs {

namespace {

constexpr std::size_t kMaxProxyLine = 107;  // the longest PROXY v1 line, CR LF included
constexpr std::string_view kProxyStart = "PROXY ";

// A dotted IPv4 address alone (no range), into network order.
bool ReadAddress(std::string_view text, std::uint32_t* ipNet) {
  Net n;
  if (text.find('/') != std::string_view::npos || !ParseNet(std::string(text), &n)) return false;
  const unsigned char bytes[4] = {static_cast<unsigned char>(n.base >> 24), static_cast<unsigned char>(n.base >> 16),
                                  static_cast<unsigned char>(n.base >> 8), static_cast<unsigned char>(n.base)};
  std::memcpy(ipNet, bytes, 4);
  return true;
}

bool ReadPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Text of a field value or a target: no control character but the tab (a lone CR or LF in a field
// would end it for one reader and not for another).
bool IsFieldText(std::string_view s, bool tabAllowed) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && !(tabAllowed && c == '\t')) || b == 0x7F) return false;
  }
  return true;
}

// "http://host:port/path": the host and port.
std::string_view AbsoluteTargetHost(std::string_view target) {
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme > 5) return {};
  std::string_view rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');  // a user part is nobody's business
  return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

bool IsHttpVersion(std::string_view v) {
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' &&
         v[7] <= '9';
}

}  // namespace

ProxyLineReader::Result ProxyLineReader::Take(char c, std::uint32_t* peer) {
  line_ += c;
  const std::size_t k = line_.size() - 1;
  if (k < kProxyStart.size() && c != kProxyStart[k]) return Result::kBad;
  if (c == '\n') return ParseProxyLine(line_, peer) ? Result::kDone : Result::kBad;
  if (k > 0 && line_[k - 1] == '\r') return Result::kBad;  // CR only before the LF
  if (c != '\r' && (c < ' ' || c > '~')) return Result::kBad;
  return line_.size() < kMaxProxyLine ? Result::kMore : Result::kBad;
}

bool ParseProxyLine(std::string_view line, std::uint32_t* peer) {
  if (line.size() > kMaxProxyLine || line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
  line.remove_suffix(2);
  for (const char c : line)
    if (c < ' ' || c > '~') return false;
  if (line == "PROXY UNKNOWN" || line.substr(0, 14) == "PROXY UNKNOWN ") return true;
  if (line.substr(0, 11) != "PROXY TCP4 ") return false;
  // Source and destination address, source and destination port, one blank apart.
  std::string_view fields[4];
  std::string_view rest = line.substr(11);
  for (int i = 0; i < 3; ++i) {
    const std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    fields[i] = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
  }
  fields[3] = rest;
  std::uint32_t source = 0, destination = 0;
  if (!ReadAddress(fields[0], &source) || !ReadAddress(fields[1], &destination) || !ReadPort(fields[2]) ||
      !ReadPort(fields[3]))
    return false;
  *peer = source;
  return true;
}

bool RequestSizesAcceptable(const qvheader& h) {
  return h.size != 0 && h.size <= kMaxRequestBody && h.realSize != 0 && h.realSize <= kMaxRequest;
}

Opening ReadOpening(const unsigned char raw[QV_HEADER_SIZE], bool bTlsLink, qvheader* h) {
  if (IsWatchdogPing(raw)) return Opening::kWatchdog;
  *h = ParseQvHeader(raw);
  if (!RequestSizesAcceptable(*h)) return Opening::kBadSizes;
  if (!(h->reserved & QV_HEADER_FULL_CODE)) return Opening::kRequest;
  return bTlsLink ? Opening::kRequestWithCode : Opening::kCodeOnPlainLink;
}

bool ReadSiteRequest(std::string_view request, SiteRequest* out) {
  if (request.size() > kMaxRequest) return false;
  const RequestFrame f = FrameRequest(request.data(), static_cast<int>(request.size()));
  if (f.state != RequestFrame::kComplete || f.sMethod == "CONNECT") return false;
  HttpHeaderLines lines(request);
  HttpHeaderLine line;
  // Every line ends in CR LF: a bare LF ends a line for some readers and not for others.
  auto crLf = [](const HttpHeaderLine& l) { return l.sLine.size() == l.sText.size() + 2; };
  if (!lines.Next(&line) || !crLf(line)) return false;
  const std::string_view requestLine = line.sText;
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.substr(0, sp1) != f.sMethod) return false;
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty() || !IsFieldText(target, false) || !IsHttpVersion(requestLine.substr(sp2 + 1))) return false;
  std::string_view host = AbsoluteTargetHost(target);
  bool hostField = false;
  while (lines.Next(&line)) {
    if (!crLf(line) || !line.IsField() || line.iColon == 0) return false;
    const std::string_view name = line.sText.substr(0, line.iColon);
    for (const char c : name)
      if (!IsTokenChar(c)) return false;
    if (!IsFieldText(line.sText.substr(line.iColon + 1), true)) return false;
    if (!hostField && EqualsNoCase(name, "host")) {
      hostField = true;
      if (host.empty()) host = line.Value();
    }
  }
  if (lines.HeaderSize() != static_cast<std::size_t>(f.iHeaderLen)) return false;
  const std::string_view body = request.substr(lines.HeaderSize());
  if (f.bChunked) {
    ChunkedCoding chunks;
    if (chunks.FindEnd(body.data(), body.size()) != static_cast<long long>(body.size()) || !chunks.Done()) return false;
  } else if (static_cast<long long>(body.size()) != f.iBodyLen) {
    return false;
  }
  out->sLine = std::string(requestLine.substr(0, 200));
  out->sHost = std::string(host.substr(0, 200));
  return true;
}

std::string_view TlsNameOfHost(std::string_view host) {
  if (host.substr(0, 1) != "[") return host.substr(0, host.find(':'));
  const std::size_t end = host.find(']');
  return end == std::string_view::npos ? host : host.substr(1, end - 1);
}

}  // namespace qvs
