// Sockets on Windows: Winsock 2.2, blocking, IPv4 only.
#include "platform/net.h"
#include "platform/win32/win32.h"

#include <mstcpip.h>

#include <cstring>
#include <mutex>

namespace plat {

namespace {

SOCKET Sock(Socket s) { return static_cast<SOCKET>(s); }

// A wait for select(), or nullptr without limit.
timeval* SelectWait(const Deadline& by, timeval* tv) {
  const std::uint32_t ms = by.LeftMs();
  if (ms == Deadline::kForeverMs) return nullptr;
  tv->tv_sec = static_cast<long>(ms / 1000);
  tv->tv_usec = static_cast<long>((ms % 1000) * 1000);
  return tv;
}

// The socket's own time-out for one direction. A deadline that has passed gets the shortest wait,
// since 0 would mean none.
bool SetLimit(Socket s, int option, const Deadline& each) {
  DWORD ms = each.LeftMs();
  if (ms == Deadline::kForeverMs)
    ms = 0;
  else if (ms == 0)
    ms = 1;
  return ::setsockopt(Sock(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

sockaddr_in MakeAddr(std::uint32_t ipNet, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, &ipNet, 4);
  return sa;
}

// The first socket call starts Winsock once for the life of the process, so that a socket made
// before NetStartup (or after NetCleanup, by a thread still winding down) works as on POSIX. The
// kernel's NetStartup and NetCleanup still start and end their own use of the library.
void EnsureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
  });
}

// Sockets are kernel handles, inherited by every child process started with inheritance; the
// logger and a relaunched client must not hold the proxy's sockets open.
Socket NotInherited(SOCKET s) {
  if (s == INVALID_SOCKET) return kInvalidSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

}  // namespace

bool NetStartup() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  if (LOBYTE(wsa.wVersion) != 2 || HIBYTE(wsa.wVersion) != 2) {
    ::WSACleanup();
    return false;
  }
  return true;
}

void NetCleanup() { ::WSACleanup(); }

Socket TcpSocket() {
  EnsureWinsock();
  return NotInherited(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

bool SetBlocking(Socket s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(Sock(s), FIONBIO, &nonBlocking) == 0;
}

bool Bind(Socket s, std::uint32_t ipNet, std::uint16_t port) {
  // No SO_REUSEADDR here: on Windows it would let a second program bind a port that is already
  // listened on. Without it a restarted program binds again at once all the same, since Windows
  // does not hold a listening port for connections that linger in TIME_WAIT.
  const sockaddr_in sa = MakeAddr(ipNet, port);
  return ::bind(Sock(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool Listen(Socket s, int backlog) {
  SetNoDelay(s);
  return ::listen(Sock(s), backlog == kMaxBacklog ? SOMAXCONN : backlog) == 0;
}

Socket Accept(Socket s, std::uint32_t* peerIpNet, int* addrLen) {
  sockaddr_in sa{};
  int len = sizeof sa;
  SOCKET c;
  // A connection that the peer reset while it waited in the backlog is not a failure of the
  // listening socket. Any other error (the socket closed by shutdown among them) is returned.
  do {
    len = sizeof sa;
    c = ::accept(Sock(s), reinterpret_cast<sockaddr*>(&sa), &len);
  } while (c == INVALID_SOCKET && ::WSAGetLastError() == WSAECONNRESET);
  if (c == INVALID_SOCKET) return kInvalidSocket;
  if (peerIpNet) std::memcpy(peerIpNet, &sa.sin_addr, 4);
  if (addrLen) *addrLen = len;
  // Whether Winsock carries the option over from the listening socket is not written down.
  SetNoDelay(static_cast<Socket>(c));
  return NotInherited(c);
}

bool Connect(Socket s, std::uint32_t ipNet, std::uint16_t port) {
  const sockaddr_in sa = MakeAddr(ipNet, port);
  return ::connect(Sock(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

ConnectResult ConnectWithin(Socket s, std::uint32_t ipNet, std::uint16_t port, Deadline by) {
  if (by.IsNever()) return Connect(s, ipNet, port) ? ConnectResult::kConnected : ConnectResult::kFailed;
  if (!SetBlocking(s, false)) return ConnectResult::kFailed;
  const sockaddr_in sa = MakeAddr(ipNet, port);
  ConnectResult result = ConnectResult::kConnected;
  if (::connect(Sock(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    result = ConnectResult::kFailed;
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      // Winsock reports a refused connection in the exception set, not the write set.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(Sock(s), &writable);
      FD_SET(Sock(s), &failed);
      timeval tv{};
      const int rc = ::select(0, nullptr, &writable, &failed, SelectWait(by, &tv));
      int err = 0;
      int len = sizeof err;
      if (rc == 0)
        result = ConnectResult::kTimedOut;
      else if (rc > 0 && FD_ISSET(Sock(s), &writable) &&
               ::getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0)
        result = ConnectResult::kConnected;
    }
  }
  SetBlocking(s, true);
  return result;
}

namespace {
int Result(int n) { return (n == SOCKET_ERROR && ::WSAGetLastError() == WSAETIMEDOUT) ? kTimedOut : n; }
}  // namespace

int Send(Socket s, const void* data, int len) {
  if (len < 0) return -1;
  return Result(::send(Sock(s), static_cast<const char*>(data), len, 0));
}

int Recv(Socket s, void* data, int len) {
  if (len < 0) return -1;
  return Result(::recv(Sock(s), static_cast<char*>(data), len, 0));
}

int Peek(Socket s, void* data, int len) {
  if (len < 0) return -1;
  return Result(::recv(Sock(s), static_cast<char*>(data), len, MSG_PEEK));
}

bool SetRecvLimit(Socket s, Deadline each) { return SetLimit(s, SO_RCVTIMEO, each); }
bool SetSendLimit(Socket s, Deadline each) { return SetLimit(s, SO_SNDTIMEO, each); }

bool LastCallWouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

int WaitReadable(const Socket* s, int n, Deadline by) {
  if (n < 1 || n > 8) return -1;
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  for (int i = 0; i < n; ++i) {
    FD_SET(Sock(s[i]), &readable);
    FD_SET(Sock(s[i]), &failed);
  }
  timeval tv{};
  const int rc = ::select(0, &readable, nullptr, &failed, SelectWait(by, &tv));
  if (rc <= 0) return rc < 0 ? -1 : 0;
  int mask = 0;
  for (int i = 0; i < n; ++i)
    if (FD_ISSET(Sock(s[i]), &readable) || FD_ISSET(Sock(s[i]), &failed)) mask |= 1 << i;
  return mask;
}

bool IsLocalAddress(std::uint32_t ipNet) {
  // Only the machine's own addresses can be bound to.
  EnsureWinsock();
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return false;
  const sockaddr_in sa = MakeAddr(ipNet, 0);
  const bool own = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::closesocket(fd);
  return own;
}

void ShutdownBoth(Socket s) { ::shutdown(Sock(s), SD_BOTH); }
void ShutdownSend(Socket s) { ::shutdown(Sock(s), SD_SEND); }
int Close(Socket s) { return ::closesocket(Sock(s)); }

int CloseWaking(Socket s) {
  // Closing a socket ends the calls that wait on it in other threads on Windows; the shutdown
  // first makes a connection's peer see the end at once as well.
  ::shutdown(Sock(s), SD_BOTH);
  return ::closesocket(Sock(s));
}

bool ResolveIPv4(const std::string& host, std::uint32_t* ipNet) {
  // Winsock resolves an empty name to the machine's own addresses; no host is named there.
  if (host.empty()) return false;
  EnsureWinsock();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  std::memcpy(ipNet, &sa->sin_addr, 4);
  ::freeaddrinfo(res);
  return true;
}

bool SetNoDelay(Socket s) {
  const BOOL on = TRUE;
  return ::setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool NoDelay(Socket s) {
  DWORD on = 0;
  int len = sizeof on;
  return ::getsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), &len) == 0 && on != 0;
}

bool SetKeepAlive(Socket s, std::uint32_t idleSec, std::uint32_t intervalSec, int) {
  // The probe count is the system's own (10) since Windows Vista.
  tcp_keepalive values{1, idleSec * 1000, intervalSec * 1000};
  DWORD returned = 0;
  return ::WSAIoctl(Sock(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

bool LocalPort(Socket s, std::uint16_t* port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(Sock(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  *port = ntohs(sa.sin_port);
  return true;
}

}  // namespace plat
