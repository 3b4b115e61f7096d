// The upstream proxy tunnel: when the user reaches the Internet only through an HTTP proxy of the
// local network, every connection the client opens to the outside (a web site, the compression
// service, the watchdog's) goes to that proxy instead and asks it for a tunnel with one CONNECT
// request. This is the request's text and the proxy's address; sending it, reading the answer and
// judging it is core/upstream.h's.
#pragma once

#include <cstdint>
#include <string>

// Most bytes of the proxy's answer that are read.
inline constexpr int QV_PROXY_ANSWER_SIZE = 10000;

// The proxy's port from its option text: the leading number, cut toward zero, low 16 bits.
std::uint16_t ProxyPortFromText(const std::string& sProxyPort);

// The CONNECT request for target:port with Basic credentials made of login, ":" and password.
std::string ProxyConnectRequest(const std::string& target, int port, const std::string& sProxyLogin,
                                const std::string& sProxyPassword);
