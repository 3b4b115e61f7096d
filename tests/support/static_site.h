// A small web site for tests: answers each request with the raw bytes registered for its path
// (status line and header included, exactly as given), then closes. Listens on a loopback address
// of the test's choice at a free port, over TLS when it is given what to present.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tls.h"
#include "platform/net.h"
#include "platform/testing.h"
#include "tests/support/loopback_server.h"

namespace qvtest {

class StaticSite {
 public:
  // `ip` such as "127.0.0.2": 127.0.0.1 itself is always fetched direct by the client.
  explicit StaticSite(const std::string& ip = "127.0.0.2", std::shared_ptr<tls::Context> tls = nullptr);
  ~StaticSite();

  // The whole answer for GET/POST of `path` (the request-URI as the site receives it).
  void Answer(const std::string& path, std::string raw);
  // "HTTP/1.1 200 OK" with Content-Type and Content-Length around `body`.
  void Page(const std::string& path, const std::string& contentType, const std::string& body);

  std::uint16_t port() const { return server_.port(); }
  std::uint32_t ipNet() const { return server_.ipNet(); }
  std::string ip() const { return server_.ip(); }
  // The requests received so far, each as the bytes of its header.
  std::vector<std::string> Requests() const;
  // TLS handshakes that failed, as the site's side words them.
  std::vector<std::string> HandshakeErrors() const;
  // The server name each TLS client asked for, in the order they came ("" for none).
  std::vector<std::string> ServerNames() const;

 private:
  void Serve(plat::Socket s);
  void Answer(plat::Link& link);

  std::shared_ptr<tls::Context> tls_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> requests_;
  std::vector<std::string> handshakeErrors_;
  std::vector<std::string> serverNames_;
  LoopbackServer server_;  // last: it serves with the members above
};

// Reads what a peer sends until it closes (or `limit` bytes).
std::string RecvUntilClosed(plat::Socket s, std::size_t limit = 64u << 20);
bool SendAll(plat::Socket s, const std::string& data);
bool RecvExactly(plat::Socket s, void* buf, std::size_t len);
// A TCP connection to ip:port, or kInvalidSocket.
plat::Socket ConnectTo(std::uint32_t ipNet, std::uint16_t port);
// Waits up to 5 s for a program just started to accept connections at ip:port; false at once when
// it ended meanwhile (a port taken, say).
bool WaitAccepting(plat::Process* process, std::uint32_t ipNet, std::uint16_t port);
std::uint32_t Ip(const std::string& dotted);

}  // namespace qvtest
