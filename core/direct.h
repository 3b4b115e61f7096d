// Direct forwarding: a request goes to its web site, directly or through the user's upstream proxy.
#pragma once

#include "platform/net.h"

struct ThreadArgs;

void processRequestDirect(ThreadArgs* thArgs);
// A new socket for the site (or the upstream proxy), stored in thArgs->sckServer at once so that
// the request thread closes it; one left there by the service exchange is closed first.
plat::Socket NewServerSocket(ThreadArgs* thArgs);
