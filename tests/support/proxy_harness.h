// The proxy core run inside a test process, a browser that talks to it from a loopback address of
// the test's choice, and the two upstream proxies the tunnel is tried against: Debian's tinyproxy,
// and a fake that records the exact CONNECT request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/qvcKernel.h"
#include "platform/net.h"
#include "platform/testing.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// A client of its own with the real accept loop on a thread of its own, listening on 127.0.0.1 at
// a free port, with the options as loading a missing options file leaves them. A test changes the
// context (options, service address, time-outs) before its requests.
class InProcessProxy {
 public:
  InProcessProxy();
  ~InProcessProxy();
  InProcessProxy(const InProcessProxy&) = delete;
  InProcessProxy& operator=(const InProcessProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits until no request thread runs and no browser socket is left in the set.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  ClientContext ctx;  // first: the loop and the request threads use it to the end

 private:
  std::uint16_t port_ = 0;
  std::thread loop_;
};

// Shorter network time-outs of a client for one test (connect, the browser's request, an awaited
// answer, an idle tunnel, in milliseconds).
void ShortenTimeouts(ClientContext& ctx, std::uint32_t connectMs, std::uint32_t requestMs, std::uint32_t answerMs,
                     std::uint32_t tunnelIdleMs);

// Owns a socket and closes it when it goes.
class SocketHandle {
 public:
  explicit SocketHandle(plat::Socket s) : s_(s) {}
  SocketHandle(SocketHandle&& o) noexcept : s_(o.s_) { o.s_ = plat::kInvalidSocket; }
  SocketHandle& operator=(SocketHandle&&) = delete;
  ~SocketHandle() {
    if (ok()) plat::Close(s_);
  }
  bool ok() const { return s_ != plat::kInvalidSocket; }
  plat::Socket get() const { return s_; }

 private:
  plat::Socket s_;
};

// A connection to 127.0.0.1:port whose local end is bound to sourceIp (any 127.x.y.z), or
// kInvalidSocket. Receives time out after timeoutMs.
plat::Socket ConnectFrom(const std::string& sourceIp, std::uint16_t port, std::uint32_t timeoutMs = 20000);
// Sends `request` from sourceIp and returns everything the proxy sent back until it closed.
std::string Fetch(std::uint16_t proxyPort, const std::string& request, const std::string& sourceIp = "127.0.0.1",
                  std::uint32_t timeoutMs = 20000);
// A proxy request for http://host/path.
std::string ProxyGet(const std::string& hostPort, const std::string& path, const std::string& extraFields = "");

// Debian's tinyproxy on a free loopback port with its own configuration, requiring Basic
// authentication; stopped (by its process) when the object goes.
class Tinyproxy {
 public:
  Tinyproxy(const std::string& login, const std::string& password);
  ~Tinyproxy();
  // The installed program, or empty text.
  static std::string Program();
  bool Start();
  std::uint16_t port() const { return port_; }
  std::string Log() const;

 private:
  TempDir dir_;
  std::string login_, password_;
  std::uint16_t port_ = 0;
  plat::Process* process_ = nullptr;
};

// An upstream proxy that records the first request of each connection (the CONNECT), answers it
// with `connectAnswer`, then reads the request that follows through the "tunnel" and answers it
// with `siteAnswer` itself.
class RecordingProxy {
 public:
  RecordingProxy(std::string connectAnswer, std::string siteAnswer);
  ~RecordingProxy();
  std::uint16_t port() const { return server_.port(); }
  std::string ConnectRequest() const;
  std::string TunnelledRequest() const;

 private:
  void Serve(plat::Socket s);

  std::string connectAnswer_, siteAnswer_;
  mutable std::mutex mutex_;
  std::string connect_, tunnelled_;
  LoopbackServer server_;  // last: it serves with the members above
};

}  // namespace qvtest
