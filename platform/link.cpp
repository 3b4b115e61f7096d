#include "platform/link.h"

#include <algorithm>

namespace plat {

namespace {

// The most one call is asked to move, so that a length always fits the calls' int.
constexpr std::size_t kMaxPiece = 1 << 20;

// Arms one direction of the socket for a call that may wait `by`: false when it may not wait at
// all. A limit for each wait keeps its value from call to call, and so is set once.
bool Arm(Socket s, const Deadline& by, std::uint32_t* armedMs, bool (*set)(Socket, Deadline)) {
  if (by.Expired()) return false;
  const std::uint32_t ms = by.LeftMs();
  if (ms != *armedMs) {
    set(s, by.IsNever() ? by : Deadline::EachWait(ms));
    *armedMs = ms;
  }
  return true;
}

// Calls `once` on what is left until all len bytes have gone; false at the first call that moved
// none.
template <class Byte, class Once>
bool Whole(Byte* p, std::size_t len, Once once) {
  while (len > 0) {
    const int n = once(p, static_cast<int>(std::min(len, kMaxPiece)));
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool Link::SendAll(const void* data, std::size_t len, Deadline by) {
  return Whole(static_cast<const char*>(data), len, [&](const char* p, int n) { return Send(p, n, by); });
}

bool Link::RecvAll(void* data, std::size_t len, Deadline by) {
  return Whole(static_cast<char*>(data), len, [&](char* p, int n) { return Recv(p, n, by); });
}

int SocketLink::Recv(void* data, int len, Deadline by) {
  if (!Arm(socket(), by, &recvArmedMs_, SetRecvLimit)) return kTimedOut;
  return plat::Recv(socket(), data, len);
}

int SocketLink::Peek(void* data, int len, Deadline by) {
  if (!Arm(socket(), by, &recvArmedMs_, SetRecvLimit)) return kTimedOut;
  return plat::Peek(socket(), data, len);
}

int SocketLink::Send(const void* data, int len, Deadline by) {
  if (!Arm(socket(), by, &sendArmedMs_, SetSendLimit)) return kTimedOut;
  return plat::Send(socket(), data, len);
}

void SocketLink::ShutdownSend() { plat::ShutdownSend(socket()); }

int WaitReadable(Link* const* links, int n, Deadline by) {
  if (n < 1 || n > 8) return -1;
  int held = 0;
  Socket sockets[8];
  for (int i = 0; i < n; ++i) {
    if (links[i]->HasBuffered()) held |= 1 << i;
    sockets[i] = links[i]->socket();
  }
  if (held != 0) return held;
  return WaitReadable(sockets, n, by);
}

}  // namespace plat
