// One request connection of the service: a request answered as packets. Watchdog connections never
// come here; the event loop (service/server.h) holds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/packets.h"
#include "platform/platform.h"
#include "service/accounts.h"
#include "service/limits.h"

namespace qvs {

struct ServiceConfig {
  std::uint32_t iTimeWindowSec = 300;      // how far a header's time may lie from the service clock
  std::int64_t iPricePerMb = 100;          // hundredths charged per megabyte sent to the client
  std::uint32_t iClientTimeoutMs = 30000;  // longest wait for a client's read or write
  std::uint32_t iSiteTimeoutMs = 60000;    // likewise a web site
  std::size_t iChunk = 150000;             // content bytes per packet (always under the client's 200000)
  std::size_t iMaxImage = 8u << 20;        // larger JPEG answers pass through unchanged
};

// Everything the connections of one service share.
struct ServiceContext {
  explicit ServiceContext(AccountStore& a) : accounts(a) {}
  AccountStore& accounts;
  ServiceConfig cfg;
  SiteNets sites;
  LoginGuard logins;
  MemoryBudget memory;
};

// Serves a request connection whose 28-byte header has been read, to its end, and closes the
// socket. Nothing that happens in it (not even running out of memory) ends more than this exchange.
void ServeExchange(plat::Socket s, std::uint32_t peerIpNet, const unsigned char header[QV_HEADER_SIZE],
                   ServiceContext& ctx, std::uint64_t conn);

// The service clock: seconds since 1970 in 32 bits, the reference of every header's time.
std::uint32_t ServiceClock();

// Milliseconds of a steady clock, for time-outs and delays.
std::int64_t SteadyMs();

}  // namespace qvs
