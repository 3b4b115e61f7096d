#include "tests/support/exchange_runner.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/exchange.h"
#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "foundation/md5.h"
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

namespace {

// One exchange on a thread of its own, as a request thread runs it; `browse` is the browser's side,
// on the calling thread. The time the exchange ended.
std::chrono::steady_clock::time_point RunExchange(ClientContext& ctx, const std::string& request, std::uint32_t siteIp, int sitePort,
                                                  SocketPair& pair, const std::function<void()>& browse,
                                                  bool siteTls = false) {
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
  args.bSiteTls = siteTls;
  std::chrono::steady_clock::time_point ended;
  std::thread t([&] {
    processRequestWithService(&args);
    ended = std::chrono::steady_clock::now();
    if (args.sckServer != plat::kNoSocket) {
      plat::ShutdownBoth(args.sckServer);
      plat::Close(args.sckServer);
    }
    plat::ShutdownBoth(pair.client);
  });
  browse();
  t.join();
  return ended;
}

}  // namespace

std::string ExchangeThroughService(ClientContext& ctx, const std::string& request, std::uint32_t siteIp, int sitePort,
                                   bool siteTls) {
  SocketPair pair;
  std::string got;
  RunExchange(ctx, request, siteIp, sitePort, pair, [&] { got = RecvUntilClosed(pair.browser); }, siteTls);
  return got;
}

std::chrono::milliseconds ExchangeUntilTheBrowserLeaves(ClientContext& ctx, const std::string& request, std::uint32_t siteIp, int sitePort,
                                                        std::size_t leaveAfter) {
  SocketPair pair;
  std::chrono::steady_clock::time_point left;
  const auto ended = RunExchange(ctx, request, siteIp, sitePort, pair, [&] {
    std::size_t got = 0;
    char buf[4096];
    while (got < leaveAfter) {
      const int n = plat::Recv(pair.browser, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    plat::Close(pair.browser);
    pair.browser = plat::kInvalidSocket;
    left = std::chrono::steady_clock::now();
  });
  return std::chrono::duration_cast<std::chrono::milliseconds>(ended - left);
}

void WatchdogThread::Start() {
  Stop();
  ctx_.bWatchDogEnabled = true;
  thread_ = std::thread([this] { watchDogRoutine(ctx_); });
}

void WatchdogThread::Stop() {
  if (!thread_.joinable()) return;
  ctx_.bWatchDogEnabled = false;
  WakeWatchDog(ctx_);
  thread_.join();
}

std::string PasswordDigest(const char* password) {
  char d[33];
  md5str(d, password);
  return d;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace qvtest
