#include "http/framing.h"

#include "http/message.h"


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
  const std::size_t size = HttpHeaderSize(raw);
  if (size == 0) return f;
  f.sMethod = std::string(token);
  f.iHeaderLen = static_cast<int>(size);
  const std::string_view header = raw.substr(0, size);
  f.state = RequestFrame::kComplete;
  const HttpTransferCoding coding = TransferCodingOf(header);
  if (coding.bPresent) {
    // A request body whose end only the coding can tell, and which this proxy cannot tell, is refused.
    if (!coding.bChunked) f.state = RequestFrame::kBadLength;
    f.bChunked = coding.bChunked;
    return f;
  }
  const HttpContentLength l = ContentLengthOf(header);
  if (!l.bValid)
    f.state = RequestFrame::kBadLength;
  else
    f.iBodyLen = l.iLength;
  return f;
}

AnswerFrame FrameAnswer(const char* buf, int iSize, bool bHeadRequest) {
  AnswerFrame f;
  const std::string_view raw(buf, iSize > 0 ? static_cast<std::size_t>(iSize) : 0);
  const std::size_t size = HttpHeaderSize(raw);
  if (size == 0) return f;
  f.iHeaderLen = static_cast<int>(size);
  const std::string_view header = raw.substr(0, size);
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
  if (f.iStatus == 101 || TransferCodingOf(header).bPresent) return f;
  const HttpContentLength l = ContentLengthOf(header);
  if (l.bPresent && l.bValid) {
    f.body = AnswerFrame::kLength;
    f.iBodyLen = l.iLength;
  }
  return f;
}

std::string WithConnectionClose(std::string_view request) { return WithoutConnectionFields(request, true); }

std::string WithoutConnectionFields(std::string_view request, bool bClose) {
  std::string out;
  out.reserve(request.size() + 20);
  HttpHeaderLines lines(request);
  HttpHeaderLine line;
  for (bool first = true; lines.Next(&line); first = false) {
    const std::string_view name = line.IsField() ? line.Name() : line.sText;
    if (!first && (EqualsNoCase(name, "connection") || EqualsNoCase(name, "proxy-connection") ||
                   EqualsNoCase(name, "keep-alive")))
      continue;
    // Ended in CR LF whatever the browser sent, so that the site reads the lines the proxy read.
    out.append(line.sText).append("\r\n");
  }
  if (lines.HeaderSize() == 0) return std::string(request);
  out.append(bClose ? "Connection: close\r\n\r\n" : "\r\n");
  out.append(request.substr(lines.HeaderSize()));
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
