// The service's connections: one thread runs an event loop that accepts, reads each opening
// header, and holds every watchdog connection without a thread of its own. A request's header is
// checked by a small stage of threads; only once it authenticated does it get an exchange slot and
// a thread for its exchange. Connection caps per peer address and in all close a connection over
// them at once; a request over a check or slot cap waits its turn (address by address) until its
// time is up. Every connection has TCP keepalive.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/net.h"
#include "service/limits.h"
#include "service/session.h"

namespace qvs {

struct ServerLimits {
  long iMaxConnections = 16384;       // all connections at once, watchdogs and exchanges
  long iMaxPerPeer = 256;             // from one peer address
  long iMaxExchanges = 256;           // exchanges served at once (a thread each), authenticated ones only
  long iMaxExchangesPerPeer = 32;     // of them for one peer address
  long iMaxExchangesPerAccount = 32;  // of them for one account
  long iMaxChecking = 64;             // request headers being checked at once (a thread each)
  long iMaxCheckingPerPeer = 8;       // of them from one peer address
  // Peers (a load balancer such as HAProxy) whose connections begin with a PROXY protocol v1 line
  // that names the real client; its address then counts for the caps and the login delays.
  std::vector<Net> proxyFrom;
};

// Serves `listening` until the process ends.
void RunServer(plat::Socket listening, ServiceContext& ctx, const ServerLimits& limits);

}  // namespace qvs
