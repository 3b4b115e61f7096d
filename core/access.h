// Admission of other machines to the proxy.
#pragma once

#include <cstdint>

struct ClientContext;

// True when the peer (network byte order) may use the proxy: the local machine always, another one
// when it matches an entry of the option "AllowHosts".
bool checkAccessRules(ClientContext& ctx, std::uint32_t peerIpNet);
