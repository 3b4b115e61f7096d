// The service's connections: one thread runs an event loop that accepts, reads each opening
// header, and holds every watchdog connection without a thread of its own; a request connection is
// handed to a thread for its exchange. Caps per peer address and in all close a connection over
// them at once.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "service/limits.h"
#include "service/session.h"

namespace qvs {

struct ServerLimits {
  long iMaxConnections = 16384;  // all connections at once, watchdogs and exchanges
  long iMaxPerPeer = 256;        // from one peer address
  long iMaxExchanges = 256;      // exchanges served at once (a thread each)
  // Peers (a load balancer such as HAProxy) whose connections begin with a PROXY protocol v1 line
  // that names the real client; its address then counts for the caps and the login delays.
  std::vector<Net> proxyFrom;
};

// Serves `listening` until the process ends.
void RunServer(plat::Socket listening, ServiceContext& ctx, const ServerLimits& limits);

}  // namespace qvs
