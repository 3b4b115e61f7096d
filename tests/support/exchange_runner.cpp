#include "tests/support/exchange_runner.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/exchange.h"
#include "core/qvcKernel.h"
#include "tests/support/static_site.h"

namespace qvtest {

SocketPair::SocketPair() {
  const plat::Socket l = plat::TcpSocket();
  std::uint16_t port = 0;
  if (l == plat::kInvalidSocket || !plat::Bind(l, Ip("127.0.0.1"), 0) || !plat::Listen(l, 1) ||
      !plat::LocalPort(l, &port))
    throw std::runtime_error("no socket pair");
  browser = ConnectTo(Ip("127.0.0.1"), port);
  std::uint32_t peer = 0;
  int len = 16;
  client = plat::Accept(l, &peer, &len);
  plat::Close(l);
}

SocketPair::~SocketPair() {
  if (client != plat::kInvalidSocket) plat::Close(client);
  if (browser != plat::kInvalidSocket) plat::Close(browser);
}

std::string SocketPair::BrowserReceived() {
  if (client != plat::kInvalidSocket) {
    plat::ShutdownBoth(client);
    plat::Close(client);
    client = plat::kInvalidSocket;
  }
  return RecvUntilClosed(browser);
}

std::string ExchangeThroughService(ClientContext& ctx, const std::string& request, std::uint32_t siteIp,
                                   int sitePort) {
  SocketPair pair;
  std::unique_ptr<char[]> buff(new char[QV_REQUEST_BUFFER_SIZE]);
  std::memcpy(buff.get(), request.data(), request.size());
  ThreadArgs args;
  args.ctx = &ctx;
  args.sckBrowser = pair.client;
  plat::SocketLink browser(pair.client);
  args.browser = &browser;
  args.ip = siteIp;
  args.port = sitePort;
  args.buff = buff.get();
  args.iSize = static_cast<int>(request.size());
  args.iRequestSize = args.iSize;
  std::thread t([&] {
    processRequestWithService(&args);
    if (args.sckServer != plat::kNoSocket) {
      plat::ShutdownBoth(args.sckServer);
      plat::Close(args.sckServer);
    }
    plat::ShutdownBoth(pair.client);
  });
  const std::string got = RecvUntilClosed(pair.browser);
  t.join();
  return got;
}

}  // namespace qvtest
