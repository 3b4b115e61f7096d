#include "tests/support/loopback_server.h"

#include <stdexcept>

#include "platform/net.h"
#include "platform/threads.h"
#include "tests/support/static_site.h"

namespace qvtest {

LoopbackServer::LoopbackServer(const std::string& ip, int backlog, std::function<void(plat::Socket)> serve)
    : ip_(ip), ipNet_(Ip(ip)), serve_(std::move(serve)) {
  plat::NetStartup();
  listen_ = plat::TcpSocket();
  if (listen_ == plat::kInvalidSocket || !plat::Bind(listen_, ipNet_, 0) || !plat::Listen(listen_, backlog) ||
      !plat::LocalPort(listen_, &port_))
    throw std::runtime_error("cannot listen on " + ip);
  plat::StartThread([this] {
    for (;;) {
      std::uint32_t peer = 0;
      int len = 16;
      const plat::Socket s = plat::Accept(listen_, &peer, &len);
      if (s == plat::kInvalidSocket || stopping_) {
        if (s != plat::kInvalidSocket) plat::Close(s);
        break;
      }
      ++active_;
      ++connections_;
      if (!plat::StartThread([this, s] {
            serve_(s);
            --active_;
          })) {
        plat::Close(s);
        --active_;
      }
    }
    acceptDone_ = true;
  });
}

LoopbackServer::~LoopbackServer() {
  StopAccepting();
  WaitUntilIdle();
}

void LoopbackServer::StopAccepting() {
  if (stopping_.exchange(true)) return;
  plat::CloseWaking(listen_);
}

void LoopbackServer::WaitUntilIdle() {
  for (int i = 0; i < 1000 && (!acceptDone_ || active_ > 0); ++i) plat::SleepMs(10);
}

}  // namespace qvtest
