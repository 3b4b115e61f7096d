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
// Passes bytes both ways until either side closes or fails, or nothing passes for the idle time.
void RelayTunnel(const ClientContext& ctx, plat::Link& browser, plat::Link& site);
