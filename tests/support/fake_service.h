// A scriptable compression service for the client's tests. Request connections get their answers
// from a script (packets, raw bytes, reading a time-shift reply, closing); watchdog connections
// (28 zero bytes) are held until the test drops them. It can also stand behind a fake upstream
// proxy: it then first reads the CONNECT request and answers it with a text of the test's choice.
// Given a server context it is the service's TLS port: each connection (after the CONNECT) is a TLS
// handshake first, and a header with QV_HEADER_FULL_CODE brings the 32 bytes of its code.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/tls.h"
#include "platform/link.h"
#include "platform/net.h"
#include "protocol/packets.h"
#include "tests/support/exchange_runner.h"
#include "tests/support/loopback_server.h"

namespace qvtest {

// The bytes of one answer packet: its 16-byte header and `body` (whatever `size` says).
std::string PacketBytes(std::uint16_t type, std::uint32_t size, std::uint32_t realSize, std::int32_t money,
                        const std::string& body = "");
// A packet whose size is the body's length.
std::string Packet(std::uint16_t type, const std::string& body, std::uint32_t realSize, std::int32_t money = 0);
// `text` compressed as one bzip2 stream.
std::string Bz2(const std::string& text);
// One bzip2 stream unpacked into at most `room` bytes; "<not bzip2>" when it does not unpack.
std::string Unbz2(const std::string& data, std::size_t room);

class FakeService {
 public:
  struct Action {
    enum Kind { kSend, kReadReply, kPauseMs } kind;
    std::string bytes;
    std::uint32_t ms = 0;
  };
  using Script = std::vector<Action>;
  static Action Send(std::string bytes) { return {Action::kSend, std::move(bytes)}; }
  static Action ReadReply() { return {Action::kReadReply, {}}; }
  static Action PauseMs(std::uint32_t ms) { return {Action::kPauseMs, {}, ms}; }

  // What one request connection brought.
  struct Request {
    qvheader header;
    std::string headerBytes;   // the 28 bytes as they came
    std::string body;          // `size` bytes
    std::string connect;       // the CONNECT request before it, when behind a proxy
    std::string fullCode;      // the 32 bytes after a header that announces them
    std::vector<qvheader> replies;
    std::vector<std::string> replyCodes;  // the same after each reply
  };

  FakeService();
  explicit FakeService(std::shared_ptr<tls::Context> tls);
  ~FakeService();

  std::uint16_t port() const { return server_.port(); }
  // The scripts for the next request connections, one each, in order of arrival; a connection
  // without a script of its own is closed after its request has been read.
  void Expect(Script script);
  // Act as an upstream proxy first: read a CONNECT request and send `answer`; when `thenService` is
  // false the connection is closed after that.
  void BehindProxy(std::string answer, bool thenService = true);

  std::vector<Request> Requests() const;
  bool WaitForRequests(std::size_t n, std::uint32_t ms) const;
  // Watchdog connections that came (pings received) and that are still held.
  int WatchdogsSeen() const { return watchdogsSeen_; }
  int WatchdogsHeld() const;
  bool WaitForWatchdogs(int seen, std::uint32_t ms) const;
  // CONNECT requests seen by the proxy role, including those of watchdog connections.
  std::vector<std::string> Connects() const;
  // Closes every held watchdog connection.
  void DropWatchdogs();
  // Connections accepted, and TLS handshakes that failed (the client refused the certificate).
  int Connections() const { return server_.Connections(); }
  int FailedHandshakes() const { return failedHandshakes_; }
  // TLS handshakes that resumed an earlier session.
  int ResumedHandshakes() const { return resumedHandshakes_; }

 private:
  void Serve(plat::Socket s);
  void ServeLink(plat::Link& link, Request r);

  std::shared_ptr<tls::Context> tls_;
  std::atomic<int> failedHandshakes_{0};
  std::atomic<int> resumedHandshakes_{0};
  mutable std::mutex mutex_;
  std::deque<Script> scripts_;
  std::vector<Request> requests_;
  std::vector<std::string> connects_;
  std::set<plat::Socket> watchdogs_;
  std::string proxyAnswer_;
  bool proxy_ = false;
  bool proxyThenService_ = true;
  std::atomic<int> watchdogsSeen_{0};
  LoopbackServer server_;  // last: it serves with the members above
};

}  // namespace qvtest
