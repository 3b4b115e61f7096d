// A test's side of a raw TCP conversation on loopback, from any 127.x address, in pieces as the
// test chooses, with the whole answer read until the server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/net.h"

namespace qvtest {

// A dotted IPv4 address as the platform keeps it (network byte order in memory).
std::uint32_t Ipv4(const std::string& dotted);
// Connects to 127.0.0.1:port from fromIp (empty: let the system choose); kInvalidSocket on failure.
plat::Socket ConnectLoopback(int port, const std::string& fromIp = "");
bool SendText(plat::Socket s, const std::string& text);
// Everything the peer sends until it closes; gives up (shutting the socket down) after timeout.
std::string ReadUntilClosed(plat::Socket s, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Connect from fromIp, send, read the whole answer, close; empty when the server sent nothing.
std::string ExchangeFrom(const std::string& fromIp, int port, const std::string& request);

}  // namespace qvtest
