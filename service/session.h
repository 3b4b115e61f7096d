// One client connection of the service: a watchdog held open, or one request answered as packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "service/accounts.h"

namespace qvs {

struct ServiceConfig {
  std::uint32_t iTimeWindowSec = 300;      // how far a header's time may lie from the service clock
  std::int64_t iPricePerMb = 100;          // hundredths charged per megabyte sent to the client
  std::uint32_t iClientTimeoutMs = 30000;  // a request connection that stays silent this long is dropped
  std::uint32_t iSiteTimeoutMs = 60000;    // likewise a web site
  std::size_t iChunk = 150000;             // content bytes per packet (always under the client's 200000)
  std::size_t iMaxImage = 8u << 20;        // larger JPEG answers pass through unchanged
};

// Serves the connection to its end and closes the socket.
void ServeConnection(plat::Socket s, std::uint32_t peerIpNet, AccountStore& accounts, const ServiceConfig& cfg,
                     std::uint64_t conn);

// The service clock: seconds since 1970 in 32 bits, the reference of every header's time.
std::uint32_t ServiceClock();

}  // namespace qvs
