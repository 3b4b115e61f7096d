// Runs the client's service exchange in the test's own process, as a request thread runs it, with
// a browser's end that reads all the while. Whatever stands at the context's serviceHostName and
// servicePort answers: the scriptable fake service or the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/platform.h"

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
// browser received.
std::string ExchangeThroughService(ClientContext& ctx, const std::string& request, std::uint32_t siteIp,
                                   int sitePort);

// The same with a browser that goes away (closes its end, unread bytes and all) once it has received
// `leaveAfter` bytes: how long the exchange went on after that.
std::chrono::milliseconds ExchangeUntilTheBrowserLeaves(ClientContext& ctx, const std::string& request, std::uint32_t siteIp, int sitePort,
                                                        std::size_t leaveAfter);

}  // namespace qvtest
