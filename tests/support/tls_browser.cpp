#include "tests/support/tls_browser.h"

#include "http/message.h"

namespace qvtest {

Answer ReadAnswer(plat::Link& link, bool head, std::uint32_t ms) {
  Answer a;
  std::string in;
  char buf[16384];
  const plat::Deadline by = plat::Deadline::In(ms);
  std::size_t size = 0;
  while ((size = HttpHeaderSize(in)) == 0) {
    const int n = link.Recv(buf, sizeof buf, by);
    if (n <= 0) {
      a.body = in;
      return a;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  a.header = in.substr(0, size);
  in.erase(0, size);
  const HttpContentLength length = ContentLengthOf(a.header);
  const bool chunked = TransferCodingOf(a.header).bChunked;
  const bool none = head || a.header.find(" 304 ") != std::string::npos || a.header.find(" 204 ") != std::string::npos;
  ChunkedCoding chunks;
  for (;;) {
    if (none) {
      a.framed = true;
      return a;
    }
    if (chunked) {
      const long long used = chunks.FindEnd(in.data(), in.size());
      a.body += in.substr(0, used < 0 ? in.size() : static_cast<std::size_t>(used));
      in.clear();
      if (chunks.Done()) {
        a.framed = true;
        return a;
      }
    } else {
      a.body += in;
      in.clear();
      if (length.bPresent && a.body.size() >= static_cast<std::size_t>(length.iLength)) {
        a.framed = a.body.size() == static_cast<std::size_t>(length.iLength);
        return a;
      }
    }
    const int n = link.Recv(buf, sizeof buf, by);
    if (n <= 0) return a;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

bool HasField(const std::string& header, const std::string& name, const std::string& value) {
  std::string_view v;
  return FindHttpField(header, name, &v) && EqualsNoCase(v, value);
}

Browser::Browser(std::uint16_t proxyPort, const std::string& host, std::uint16_t port, const std::string& from)
    : host_(host), sock_(ConnectFrom(from, proxyPort)) {
  const std::string target = host + ":" + std::to_string(port);
  const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  plat::SocketLink plain(sock_.get());
  if (!plain.SendAll(connect.data(), connect.size(), plat::Deadline::In(5000))) return;
  // Exactly the proxy's answer header, nothing of the TLS after it.
  char c;
  while (HttpHeaderSize(established_) == 0 && plain.Recv(&c, 1, plat::Deadline::In(10000)) == 1) established_ += c;
}

bool Browser::Handshake(const std::string& trust, const std::vector<std::string>& alpn) {
  std::string error;
  ctx_ = tls::Context::Client(trust, alpn, &error);
  if (!ctx_) return false;
  tls_ = tls::Stream::Client(*ctx_, sock_.get(), host_, &error);
  return tls_ && tls_->Handshake(plat::Deadline::In(10000));
}

bool Browser::Send(const std::string& request) {
  return tls_->SendAll(request.data(), request.size(), plat::Deadline::In(5000));
}

Answer Browser::Get(const std::string& path, const std::string& extra, const std::string& method) {
  if (!Send(method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nAccept: */*\r\n" + extra + "\r\n")) return {};
  return ReadAnswer(*tls_, method == "HEAD");
}

bool Browser::Ended(std::uint32_t ms) {
  char c;
  const int n = tls_->Recv(&c, 1, plat::Deadline::In(ms));
  return n == 0 || (n < 0 && n != plat::kTimedOut);
}

}  // namespace qvtest
