// The service's connections: one thread runs an event loop that accepts on the plain listener and
// the TLS one, makes each TLS link's handshake in non-blocking steps, reads each opening header, and
// holds every watchdog connection without a thread of its own. A request's header is
// checked by a small stage of threads; only once it authenticated does it get an exchange slot and
// a thread for its exchange. Connection caps per peer address and in all close a connection over
// them at once; a request over a check or slot cap waits its turn (address by address) until its
// time is up. Every connection has TCP keepalive.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/tls.h"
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
  long iMaxHandshakesPerPeer = 32;    // TLS handshakes at once from one peer address (the loop's CPU)
  // Peers (a load balancer such as HAProxy) whose connections begin with a PROXY protocol v1 line
  // that names the real client; its address then counts for the caps and the login delays.
  std::vector<Net> proxyFrom;
};

// Where the service listens: the plain link, and the TLS one with what it presents when it has one.
struct Listeners {
  plat::Socket plain = plat::kInvalidSocket;
  plat::Socket tls = plat::kInvalidSocket;
  std::shared_ptr<tls::Context> tlsContext;
};

// Serves the listeners until the process ends.
void RunServer(const Listeners& listeners, ServiceContext& ctx, const ServerLimits& limits);

}  // namespace qvs
