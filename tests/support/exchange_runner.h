// Runs the client's service exchange in the test's own process, as a request thread runs it, with
// a browser's end that reads all the while, and the client's watchdog on a thread of its own.
// Whatever stands at the context's service address answers: the scriptable fake service or the
// real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/net.h"

struct ClientContext;

namespace qvtest {

// Two connected loopback sockets: `client` stands for the browser's end inside the proxy,
// `browser` is what the browser reads.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  // Closes the proxy's end and returns everything the browser received.
  std::string BrowserReceived();
  plat::Socket client = plat::kInvalidSocket;
  plat::Socket browser = plat::kInvalidSocket;
};

// Runs one exchange of ctx with the service (ctx.serviceHostName, ctx.servicePort) as a request
// thread would, for `request` to siteIp:sitePort, with the browser reading all the while; what the
// browser received. siteTls: the request is one the browser sent over TLS (decrypted).
std::string ExchangeThroughService(ClientContext& ctx, const std::string& request, std::uint32_t siteIp,
                                   int sitePort, bool siteTls = false);

// The same with a browser that goes away (closes its end, unread bytes and all) once it has received
// `leaveAfter` bytes: how long the exchange went on after that.
std::chrono::milliseconds ExchangeUntilTheBrowserLeaves(ClientContext& ctx, const std::string& request, std::uint32_t siteIp, int sitePort,
                                                        std::size_t leaveAfter);

// The watchdog of a context as the program runs it; Stop (and the end of the object) ends it as
// shutdown does: the flag cleared, the watchdog woken, its end awaited.
class WatchdogThread {
 public:
  explicit WatchdogThread(ClientContext& ctx) : ctx_(ctx) {}
  ~WatchdogThread() { Stop(); }
  WatchdogThread(const WatchdogThread&) = delete;
  WatchdogThread& operator=(const WatchdogThread&) = delete;
  // Enables the context's watchdog and starts it.
  void Start();
  void Stop();

 private:
  ClientContext& ctx_;
  std::thread thread_;
};

// The password digest as the options keep it: 32 lower-case hexadecimal characters of MD5.
std::string PasswordDigest(const char* password);

// Polls cond until it holds (true) or the time is up (false).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace qvtest
