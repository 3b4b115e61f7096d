// CONNECT tunnels to HTTPS sites.
#pragma once

#include <string>

struct ClientContext;
struct ThreadArgs;
namespace plat {
class Link;
}

// Serves a CONNECT request whose target is host:port: the tunnel, or an error answer.
void processTunnel(ThreadArgs* thArgs, const std::string& host, int port);
// Passes bytes both ways until both sides have ended their sending, either fails, or nothing passes
// for the idle time. A side that ends its sending (a client that has sent its whole request, a
// server that has said all it will) may still read: the other side is told by the end of its
// stream, and what it sends back still passes.
void RelayTunnel(const ClientContext& ctx, plat::Link& browser, plat::Link& site);
