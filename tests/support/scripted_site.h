// A web site for tests whose answer to each path is a script: pieces of bytes with pauses between
// them, optionally held until the test releases them, then the connection closed. It reads each
// request whole (its header, and the body its Content-Length announces) before answering, and keeps
// every request it received, byte for byte.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tests/support/loopback_server.h"

namespace qvtest {

struct SiteStep {
  std::string bytes;      // sent in one go
  int pauseMs = 0;        // waited before sending
  bool hold = false;      // before sending, wait until Release()
};

// No steps: the site reads the request and closes without an answer.
struct SiteScript {
  std::vector<SiteStep> steps;
  // Behave like a keep-alive server such as nginx: stop sending the moment the client shuts its
  // sending side down, and after the whole answer close only when the client has done so (unless
  // the request said "Connection: close").
  bool keepAlive = false;
};

class ScriptedSite {
 public:
  // `ip` such as "127.0.0.2": requests for 127.0.0.1 take a route of their own in the client.
  explicit ScriptedSite(const std::string& ip = "127.0.0.2");
  ~ScriptedSite();
  ScriptedSite(const ScriptedSite&) = delete;
  ScriptedSite& operator=(const ScriptedSite&) = delete;

  void On(const std::string& path, SiteScript script);
  // The whole answer in one piece.
  void Raw(const std::string& path, std::string answer);
  // "HTTP/1.1 200 OK" with Content-Type and Content-Length, then the body.
  void Page(const std::string& path, const std::string& contentType, const std::string& body);
  // The same answer cut into pieces of `piece` bytes with `pauseMs` between them.
  void Chunked(const std::string& path, const std::string& answer, std::size_t piece, int pauseMs,
               bool keepAlive = false);

  // Lets every held step go on (now and from now on).
  void Release();
  // Connections whose script waits at a held step.
  int Held() const { return held_; }

  std::uint16_t port() const { return server_.port(); }
  std::uint32_t ipNet() const { return server_.ipNet(); }
  const std::string& ip() const { return server_.ip(); }
  // host:port as a URL or a Host field names the site.
  std::string hostPort() const { return ip() + ":" + std::to_string(port()); }
  std::vector<std::string> Requests() const;
  int Connections() const { return server_.Connections(); }

 private:
  void Serve(plat::Socket s);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::map<std::string, SiteScript> scripts_;
  std::vector<std::string> requests_;
  std::atomic<int> held_{0};
  LoopbackServer server_;  // last: it serves with the members above
};

// A request the way a site receives it is read by this: the header, then Content-Length bytes (or a
// chunked body to its last chunk).
std::string ReadHttpRequest(plat::Socket s);

}  // namespace qvtest
