// An HTTPS site in the test process for the decrypting proxy: TLS with a certificate of the test's
// choice (a leaf of a throwaway authority, expired, for another name, self-signed), HTTP/1.1 with
// keep-alive, and each path's answer written by a handler of the test, which may stream, pause or
// take the connection over (a WebSocket echo). It can ask the client for a certificate, and keeps
// every request and the connections it served.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tls.h"
#include "tests/support/loopback_server.h"

namespace qvtest {

class TlsTestSite {
 public:
  // The handler writes the answer to `request` on `link`; it returns true when the connection may
  // carry the next request.
  using Handler = std::function<bool(const std::string& request, plat::Link& link)>;

  // `server` presents the site's certificate; bAskCertificate asks the client for one and refuses
  // a client without.
  TlsTestSite(std::shared_ptr<tls::Context> server, const std::string& ip = "127.0.0.2");
  ~TlsTestSite();
  TlsTestSite(const TlsTestSite&) = delete;
  TlsTestSite& operator=(const TlsTestSite&) = delete;

  void On(const std::string& path, Handler handler);
  // "HTTP/1.1 200 OK" with the type and a Content-Length; extraFields end in CR LF each.
  void Page(const std::string& path, const std::string& type, const std::string& body,
            const std::string& extraFields = "");

  std::uint16_t port() const { return server_.port(); }
  const std::string& ip() const { return server_.ip(); }
  std::vector<std::string> Requests() const;
  int Connections() const { return server_.Connections(); }
  int Handshakes() const { return handshakes_; }
  std::string LastHandshakeError() const;

 private:
  void Serve(plat::Socket s);

  std::shared_ptr<tls::Context> tls_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> requests_;
  std::string lastError_;
  std::atomic<int> handshakes_{0};
  LoopbackServer server_;  // last: it serves with the members above
};

// A server context that asks the client for a certificate and fails the handshake without one.
std::shared_ptr<tls::Context> AskingForClientCertificate(std::shared_ptr<tls::Context> server);

}  // namespace qvtest
