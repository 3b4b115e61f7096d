// Direct forwarding: a request goes to its web site, directly or through the user's upstream proxy.
#pragma once

#include "platform/net.h"

struct ThreadArgs;

// A request of a decrypted connection goes to the site over TLS (ThreadArgs::bSiteTls), verified
// for the host the CONNECT named; a certificate that fails gets the error page that says why.
void processRequestDirect(ThreadArgs* thArgs);
// A request that asks to upgrade the connection (a WebSocket): sent to the site as it came, its
// Connection field kept, and then the bytes relayed both ways as in a tunnel.
void processUpgradeDirect(ThreadArgs* thArgs);
// A new socket for the site (or the upstream proxy), stored in thArgs->sckServer at once so that
// the request thread closes it; one left there by the service exchange is closed first.
plat::Socket NewServerSocket(ThreadArgs* thArgs);
