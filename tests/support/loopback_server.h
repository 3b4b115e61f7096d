// The accept loop that the tests' fake peers share: listens on a loopback address at a free port
// and serves each connection on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/net.h"

namespace qvtest {

class LoopbackServer {
 public:
  // `serve` owns the connection's socket and closes it. Throws when the address cannot be listened on.
  LoopbackServer(const std::string& ip, int backlog, std::function<void(plat::Socket)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Takes no more connections; connections being served go on.
  void StopAccepting();
  // Waits (at most about ten seconds) until the accept loop and every connection are done. The
  // owner calls it before anything that `serve` uses goes away.
  void WaitUntilIdle();

  std::uint16_t port() const { return port_; }
  std::uint32_t ipNet() const { return ipNet_; }
  const std::string& ip() const { return ip_; }
  int Connections() const { return connections_; }

 private:
  std::string ip_;
  std::uint32_t ipNet_ = 0;
  std::uint16_t port_ = 0;
  plat::Socket listen_ = plat::kInvalidSocket;
  std::function<void(plat::Socket)> serve_;
  std::atomic<int> active_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> acceptDone_{false};
};

}  // namespace qvtest
