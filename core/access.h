// Admission of other machines to the proxy.
#pragma once

#include <cstdint>

struct ClientContext;
struct ThreadArgs;

// True when the browser (network byte order) runs on this machine: its connection comes from
// 127.0.0.1. Only such a browser may be decrypted for, or open the settings page.
bool IsLocalBrowser(std::uint32_t ipNet);
// True when the peer (network byte order) may use the proxy: the local machine always, another one
// when it matches an entry of the option "AllowHosts".
bool checkAccessRules(ClientContext& ctx, std::uint32_t peerIpNet);
// True, after the browser was sent a 403 page, when a browser on another machine asks for one of
// this machine's addresses (loopback included) at any port.
bool RefuseLanPeerAtThisMachine(ThreadArgs* thArgs, std::uint32_t ip);
