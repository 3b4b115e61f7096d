// Sockets: blocking TCP over IPv4, each wait bounded by a deadline.
#pragma once

#include <cstdint>
#include <string>

#include "platform/deadline.h"

namespace plat {

//
// An IPv4 address travels through the system as a 32-bit value whose bytes in memory are the
// address in network order (what the socket interface puts in sin_addr), so 127.0.0.1 is
// 0x0100007F on a little-endian machine. Ports are plain host-order numbers here.

using Socket = std::uintptr_t;
inline constexpr Socket kNoSocket = 0;                 // "no socket" in the kernel's records
inline constexpr Socket kInvalidSocket = ~Socket{0};   // what a failed TcpSocket or Accept returns
inline constexpr int kMaxBacklog = -1;                 // Listen with the system's largest backlog

// Starts and ends the socket library for the whole process (Winsock 2.2; nothing on POSIX).
bool NetStartup();
void NetCleanup();

Socket TcpSocket();                                    // kInvalidSocket on failure
bool SetBlocking(Socket s, bool blocking);
// Binds to ipNet (0: all local addresses) at port. A restarted program can bind again at once,
// but a port that another program listens on stays refused.
bool Bind(Socket s, std::uint32_t ipNet, std::uint16_t port);
// Listens; every connection accepted on the socket has the send delay off (SetNoDelay), since each
// one relays or answers.
bool Listen(Socket s, int backlog);
// Waits for a connection. On failure returns kInvalidSocket; *addrLen is the length of the peer
// address record the system filled in (16 for IPv4), left as passed in when nothing was filled.
Socket Accept(Socket s, std::uint32_t* peerIpNet, int* addrLen);
bool Connect(Socket s, std::uint32_t ipNet, std::uint16_t port);
enum class ConnectResult { kConnected, kFailed, kTimedOut };
// Connect that gives up at `by` (Never: at the system's own limit); the socket stays blocking.
ConnectResult ConnectWithin(Socket s, std::uint32_t ipNet, std::uint16_t port, Deadline by);
// What a send or receive returns when its wait ran out.
inline constexpr int kTimedOut = -2;
// One send or receive call, waiting as long as the socket's own limits allow (SetRecvLimit,
// SetSendLimit; a new socket has none); the system's result (-1 on error, kTimedOut). Sending to a
// closed peer never raises a signal. A deadline for each call is what plat::Link adds.
int Send(Socket s, const void* data, int len);
int Recv(Socket s, void* data, int len);
// A receive that leaves what it copies in the socket, for the next Recv to take.
int Peek(Socket s, void* data, int len);
// Limits how long each later receive (send) on the socket may wait before it returns kTimedOut: as
// long as is left of `each` now (the limit itself for Deadline::EachWait; Never: no limit; a
// deadline already passed: the shortest wait there is). The other direction keeps its limit.
bool SetRecvLimit(Socket s, Deadline each);
bool SetSendLimit(Socket s, Deadline each);
// Waits until one of n sockets (at most 8) has something to read, or its peer closed or failed:
// a bit mask of those sockets (bit i for s[i]), 0 when `by` came first, -1 on error.
int WaitReadable(const Socket* s, int n, Deadline by);
// True when ipNet is one of this machine's own addresses (a connection to it comes back here).
bool IsLocalAddress(std::uint32_t ipNet);
void ShutdownBoth(Socket s);
void ShutdownSend(Socket s);
int Close(Socket s);
// Closes a socket so that a call waiting on it in another thread (an Accept on a listening socket, a
// Recv on a connection) returns at once.
int CloseWaking(Socket s);
// The first IPv4 address of a host name or dotted address; safe on many threads at once.
bool ResolveIPv4(const std::string& host, std::uint32_t* ipNet);
// Turns the send delay (Nagle's algorithm) off, so that a short piece relayed (a header, the last
// bytes of a block, a TLS record) leaves at once instead of waiting for the peer's acknowledgement.
bool SetNoDelay(Socket s);
bool NoDelay(Socket s);  // whether it is off
// Turns TCP keepalive on: after idleSec without traffic the system probes the peer every intervalSec
// and ends the connection (its waits then fail) when `probes` probes in a row go unanswered, so that
// a peer that died without closing goes within minutes. Windows always sends 10 probes.
bool SetKeepAlive(Socket s, std::uint32_t idleSec, std::uint32_t intervalSec, int probes);
// The local port a socket is bound to (tests bind port 0 and read the port back).
bool LocalPort(Socket s, std::uint16_t* port);
// True when the last socket call of this thread failed only because a non-blocking socket had
// nothing to give or no room to take (EAGAIN/EWOULDBLOCK), not because the connection broke.
bool LastCallWouldBlock();

}  // namespace plat
