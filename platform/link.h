// A link: one connection's byte stream as the code that relays it sees it, with a deadline on every
// wait. The plain one is a connected socket; a TLS session over that socket is another kind, so
// that the loops reading a browser, a site or the service stay the same whichever the link is. A
// link does not own its socket: whoever opened the socket closes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/deadline.h"
#include "platform/net.h"

namespace plat {

class Link {
 public:
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // One receive of at most len bytes that waits no longer than `by` allows: the number received, 0
  // once the peer has ended its side, kTimedOut, or -1 on failure.
  virtual int Recv(void* data, int len, Deadline by) = 0;
  // The same, leaving the bytes in the link for the next Recv.
  virtual int Peek(void* data, int len, Deadline by) = 0;
  // One send of at most len bytes: the number the link took, kTimedOut, or -1 on failure.
  virtual int Send(const void* data, int len, Deadline by) = 0;
  // Ends this side's sending; the peer reads the end of the stream.
  virtual void ShutdownSend() = 0;
  // True when bytes have come in that the link holds already, so that the socket's readiness does
  // not show them (the rest of a TLS record). A plain socket holds none.
  virtual bool HasBuffered() const { return false; }

  // The connection's socket, to wait on or to close; the link's bytes are read through the link.
  Socket socket() const { return s_; }

  // All len bytes, or false when a call failed or ran out of `by` (a deadline for the whole, or
  // Deadline::EachWait for each call).
  bool SendAll(const void* data, std::size_t len, Deadline by);
  bool RecvAll(void* data, std::size_t len, Deadline by);

 protected:
  explicit Link(Socket s) : s_(s) {}

 private:
  Socket s_;
};

// A connected socket as a link. Each call's deadline becomes the socket's own time-out for that
// direction, set again only when it changes, so that a loop whose calls all have the same limit
// costs no more system calls than the calls themselves.
class SocketLink final : public Link {
 public:
  explicit SocketLink(Socket s) : Link(s) {}

  int Recv(void* data, int len, Deadline by) override;
  int Peek(void* data, int len, Deadline by) override;
  int Send(const void* data, int len, Deadline by) override;
  void ShutdownSend() override;

 private:
  // The socket's time-outs as this link last set them; 0 until it has (the socket's own are not
  // known).
  std::uint32_t recvArmedMs_ = 0;
  std::uint32_t sendArmedMs_ = 0;
};

// Waits until one of n links (at most 8) has bytes to read, its peer ended or failed: a bit mask of
// those links (bit i for links[i]), at once for those holding bytes already; 0 when `by` came
// first, -1 on error.
int WaitReadable(Link* const* links, int n, Deadline by);

}  // namespace plat
