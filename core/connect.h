// CONNECT tunnels to HTTPS sites.
#pragma once

#include <string>

struct ThreadArgs;

// Serves a CONNECT request whose target is host:port: the tunnel, or an error answer.
void processTunnel(ThreadArgs* thArgs, const std::string& host, int port);
