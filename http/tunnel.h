// The upstream proxy tunnel: when the user reaches the Internet only through an HTTP proxy of the
// local network, every connection the client opens to the outside (a web site, the compression
// service, the watchdog's) goes to that proxy instead and asks it for a tunnel with one CONNECT
// request. The caller connects, sends, logs its own line, receives once and logs its own lines;
// what the answer means is the caller's business.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

// Most bytes of the proxy's answer that are read, in one receive.
inline constexpr int QV_PROXY_ANSWER_SIZE = 10000;

// The proxy's port from its option text: the leading number, cut toward zero, low 16 bits.
std::uint16_t ProxyPortFromText(const std::string& sProxyPort);

// The CONNECT request for target:port with Basic credentials made of login, ":" and password.
std::string ProxyConnectRequest(const std::string& target, int port, const std::string& sProxyLogin,
                                const std::string& sProxyPassword);
// Sends that request in one send call; the result is not examined.
void SendProxyConnect(plat::Socket s, const std::string& target, int port, const std::string& sProxyLogin,
                      const std::string& sProxyPassword);
// One receive of at most QV_PROXY_ANSWER_SIZE bytes: the bytes the proxy answered (none when the
// receive failed or the proxy closed). Whatever else the proxy sent stays in the socket.
std::string RecvProxyAnswer(plat::Socket s);
