// A browser of the decrypting proxy's tests: a CONNECT through the proxy, then TLS over the tunnel
// it opened, trusting the file of the test's choice (the proxy's local authority, or the sites' own
// one when the CONNECT is to be tunnelled), and HTTP/1.1 requests on the one connection, each
// answer read as a browser frames it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tls.h"
#include "tests/support/proxy_harness.h"

namespace qvtest {

// One answer as a browser reads it: by its length, its chunks, or the connection's end.
struct Answer {
  std::string header;
  std::string body;   // as it came (chunks included); without a header, whatever did come
  bool framed = false;  // it ended where its framing said, not by the connection's end
};
Answer ReadAnswer(plat::Link& link, bool head = false, std::uint32_t ms = 10000);

// The header has the field with this value (compared without case).
bool HasField(const std::string& header, const std::string& name, const std::string& value);

class Browser {
 public:
  // Sends "CONNECT host:port" from the loopback address `from` and reads the proxy's answer header.
  Browser(std::uint16_t proxyPort, const std::string& host, std::uint16_t port, const std::string& from = "127.0.0.1");
  const std::string& established() const { return established_; }
  bool Tunnel() const { return established_.rfind("HTTP/1.1 200 Connection established\r\n", 0) == 0; }

  // The handshake, as a client of host, trusting the PEM file `trust`.
  bool Handshake(const std::string& trust, const std::vector<std::string>& alpn = {"http/1.1"});
  tls::Stream& link() { return *tls_; }
  std::string Error() const { return tls_ ? tls_->Error() : "no stream"; }

  bool Send(const std::string& request);
  // A request for path with a Host field and `extra` fields (each ending in CR LF), and its answer.
  Answer Get(const std::string& path, const std::string& extra = "", const std::string& method = "GET");
  // True when the proxy ended the connection within ms.
  bool Ended(std::uint32_t ms = 5000);

 private:
  std::string host_;
  SocketHandle sock_;
  std::string established_;
  std::shared_ptr<tls::Context> ctx_;
  std::unique_ptr<tls::Stream> tls_;
};

}  // namespace qvtest
