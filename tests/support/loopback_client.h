// A test's side of a TCP conversation on loopback: pick a free port, connect (from any 127.x
// address), send, and read the whole answer until the server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace qvtest {

// A port that nothing listens on right now (bound to 0 and read back).
int FreeLoopbackPort();
// A dotted IPv4 address as the platform keeps it (network byte order in memory).
std::uint32_t Ipv4(const std::string& dotted);
// Connects to 127.0.0.1:port from fromIp (empty: let the system choose); kInvalidSocket on failure.
plat::Socket ConnectLoopback(int port, const std::string& fromIp = "");
bool SendText(plat::Socket s, const std::string& text);
// Everything the peer sends until it closes; gives up (shutting the socket down) after timeout.
std::string ReadUntilClosed(plat::Socket s, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Connect, send, read the whole answer, close. An empty answer when the server sent nothing.
std::string Exchange(int port, const std::string& request, const std::string& fromIp = "");

}  // namespace qvtest
