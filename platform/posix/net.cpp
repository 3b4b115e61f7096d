// Sockets on POSIX: thin wrappers over the BSD socket calls, blocking, IPv4 only.
#include "platform/net.h"
#include "platform/poller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace plat {

namespace {

int Fd(Socket s) { return static_cast<int>(s); }

// A wait for poll(): -1 without limit.
int PollMs(const Deadline& by) {
  const std::uint32_t ms = by.LeftMs();
  return ms == Deadline::kForeverMs ? -1 : static_cast<int>(std::min<std::uint32_t>(ms, INT_MAX));
}

// The socket's own time-out for one direction. A deadline that has passed gets the shortest wait,
// since 0 would mean none.
bool SetLimit(Socket s, int option, const Deadline& each) {
  std::uint32_t ms = each.LeftMs();
  if (ms == Deadline::kForeverMs)
    ms = 0;
  else if (ms == 0)
    ms = 1;
  const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return ::setsockopt(Fd(s), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

sockaddr_in MakeAddr(std::uint32_t ipNet, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, &ipNet, 4);
  return sa;
}

}  // namespace

bool NetStartup() { return true; }
void NetCleanup() {}

Socket TcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kInvalidSocket : static_cast<Socket>(fd);
}

bool SetBlocking(Socket s, bool blocking) {
  const int flags = ::fcntl(Fd(s), F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(Fd(s), F_SETFL, wanted) == 0;
}

bool Bind(Socket s, std::uint32_t ipNet, std::uint16_t port) {
  // Lets a restarted program take its port back while old connections linger in TIME_WAIT; on
  // Linux this never lets two programs listen on the same port.
  const int one = 1;
  ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = MakeAddr(ipNet, port);
  return ::bind(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool Listen(Socket s, int backlog) {
  // Accepted sockets take the option over from the listening one, at no cost per connection.
  SetNoDelay(s);
  return ::listen(Fd(s), backlog == kMaxBacklog ? SOMAXCONN : backlog) == 0;
}

Socket Accept(Socket s, std::uint32_t* peerIpNet, int* addrLen) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd;
  do {
    fd = ::accept4(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) return kInvalidSocket;
  if (peerIpNet) std::memcpy(peerIpNet, &sa.sin_addr, 4);
  if (addrLen) *addrLen = static_cast<int>(len);
  return static_cast<Socket>(fd);
}

bool Connect(Socket s, std::uint32_t ipNet, std::uint16_t port) {
  const sockaddr_in sa = MakeAddr(ipNet, port);
  int rc;
  do {
    rc = ::connect(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

ConnectResult ConnectWithin(Socket s, std::uint32_t ipNet, std::uint16_t port, Deadline by) {
  if (by.IsNever()) return Connect(s, ipNet, port) ? ConnectResult::kConnected : ConnectResult::kFailed;
  if (!SetBlocking(s, false)) return ConnectResult::kFailed;
  const sockaddr_in sa = MakeAddr(ipNet, port);
  ConnectResult result = ConnectResult::kConnected;
  if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    result = ConnectResult::kFailed;
    if (errno == EINPROGRESS || errno == EINTR) {
      pollfd p{Fd(s), POLLOUT, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, PollMs(by));
      } while (rc < 0 && errno == EINTR);
      int err = 0;
      socklen_t len = sizeof err;
      if (rc == 0)
        result = ConnectResult::kTimedOut;
      else if (rc > 0 && ::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        result = ConnectResult::kConnected;
    }
  }
  SetBlocking(s, true);
  return result;
}

namespace {
// A call that ran out of its SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN on a blocking socket.
int Result(ssize_t n) {
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kTimedOut;
  return static_cast<int>(n);
}

int Receive(Socket s, void* data, int len, int flags) {
  if (len < 0) return -1;
  ssize_t n;
  do {
    n = ::recv(Fd(s), data, static_cast<size_t>(len), flags);
  } while (n < 0 && errno == EINTR);
  return Result(n);
}
}  // namespace

int Send(Socket s, const void* data, int len) {
  if (len < 0) return -1;
  ssize_t n;
  do {
    n = ::send(Fd(s), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return Result(n);
}

int Recv(Socket s, void* data, int len) { return Receive(s, data, len, 0); }
int Peek(Socket s, void* data, int len) { return Receive(s, data, len, MSG_PEEK); }

bool SetRecvLimit(Socket s, Deadline each) { return SetLimit(s, SO_RCVTIMEO, each); }
bool SetSendLimit(Socket s, Deadline each) { return SetLimit(s, SO_SNDTIMEO, each); }

int WaitReadable(const Socket* s, int n, Deadline by) {
  if (n < 1 || n > 8) return -1;
  pollfd p[8];
  for (int i = 0; i < n; ++i) p[i] = pollfd{Fd(s[i]), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(p, static_cast<nfds_t>(n), PollMs(by));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc < 0 ? -1 : 0;
  int mask = 0;
  for (int i = 0; i < n; ++i)
    if (p[i].revents != 0) mask |= 1 << i;
  return mask;
}

bool IsLocalAddress(std::uint32_t ipNet) {
  // Only the machine's own addresses can be bound to.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in sa = MakeAddr(ipNet, 0);
  const bool own = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return own;
}

void ShutdownBoth(Socket s) { ::shutdown(Fd(s), SHUT_RDWR); }
void ShutdownSend(Socket s) { ::shutdown(Fd(s), SHUT_WR); }
int Close(Socket s) { return ::close(Fd(s)); }

int CloseWaking(Socket s) {
  // Linux does not wake a thread blocked in accept() or recv() when the socket is merely closed;
  // shutting it down first does.
  ::shutdown(Fd(s), SHUT_RDWR);
  return ::close(Fd(s));
}

bool LastCallWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

struct Poller {
  int fd;
  int wake;  // an eventfd that PollerWake makes readable
};

Poller* PollerCreate() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return nullptr;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kPollerWakeKey;
  Poller* p = wake < 0 || ::epoll_ctl(fd, EPOLL_CTL_ADD, wake, &ev) != 0 ? nullptr : new (std::nothrow) Poller{fd, wake};
  if (!p) {
    if (wake >= 0) ::close(wake);
    ::close(fd);
  }
  return p;
}

void PollerDestroy(Poller* p) {
  if (!p) return;
  ::close(p->wake);
  ::close(p->fd);
  delete p;
}

bool PollerWake(Poller* p) {
  const std::uint64_t one = 1;
  return ::write(p->wake, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool PollerAdd(Poller* p, Socket s, std::uint64_t key) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = key;
  return ::epoll_ctl(p->fd, EPOLL_CTL_ADD, Fd(s), &ev) == 0;
}

bool PollerWatchOutput(Poller* p, Socket s, std::uint64_t key, bool bOutput) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (bOutput ? EPOLLOUT : 0u);
  ev.data.u64 = key;
  return ::epoll_ctl(p->fd, EPOLL_CTL_MOD, Fd(s), &ev) == 0;
}

void PollerRemove(Poller* p, Socket s) { ::epoll_ctl(p->fd, EPOLL_CTL_DEL, Fd(s), nullptr); }

int PollerWait(Poller* p, std::uint64_t* keys, int maxKeys, Deadline by) {
  constexpr int kBatch = 256;
  epoll_event ev[kBatch];
  int n;
  do {
    n = ::epoll_wait(p->fd, ev, maxKeys < kBatch ? maxKeys : kBatch, PollMs(by));
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    keys[i] = ev[i].data.u64;
    if (keys[i] != kPollerWakeKey) continue;
    std::uint64_t count;
    while (::read(p->wake, &count, sizeof count) > 0) {
    }
  }
  return n;
}

long RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit wanted = rl;
    wanted.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) rl = wanted;
  }
  return rl.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(rl.rlim_cur);
}

bool ResolveIPv4(const std::string& host, std::uint32_t* ipNet) {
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
  const int one = 1;
  return ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool NoDelay(Socket s) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

bool SetKeepAlive(Socket s, std::uint32_t idleSec, std::uint32_t intervalSec, int probes) {
  const int on = 1, idle = static_cast<int>(idleSec), interval = static_cast<int>(intervalSec);
  return ::setsockopt(Fd(s), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(Fd(s), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(Fd(s), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         ::setsockopt(Fd(s), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool LocalPort(Socket s, std::uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  *port = ntohs(sa.sin_port);
  return true;
}

}  // namespace plat
