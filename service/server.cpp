#include "service/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/message.h"
#include "service/log.h"

namespace qvs {

namespace {

constexpr std::uint64_t kListenKey = 0;
constexpr std::size_t kMaxProxyLine = 107;  // the longest PROXY v1 line, CR LF included

// Log lines for events that a flood repeats: at most one a second, with the count of the rest.
class Throttled {
 public:
  void Log(const std::string& text) {
    const std::int64_t now = SteadyMs();
    if (now - last_ < 1000) {
      ++quiet_;
      return;
    }
    if (quiet_ > 0)
      qvs::Log(0, "%s (and %llu more like it in the last second)", text.c_str(), static_cast<unsigned long long>(quiet_));
    else
      qvs::Log(0, "%s", text.c_str());
    last_ = now;
    quiet_ = 0;
  }

 private:
  std::int64_t last_ = -1000000;
  std::uint64_t quiet_ = 0;
};

// The real client of a PROXY v1 line ("PROXY TCP4 SRC DST SPORT DPORT\r\n"); false for a line that
// is not one. "PROXY UNKNOWN" keeps the connection's own peer.
bool ParseProxyLine(const std::string& line, std::uint32_t* peer) {
  if (line.rfind("PROXY UNKNOWN", 0) == 0) return true;
  if (line.rfind("PROXY TCP4 ", 0) != 0) return false;
  const std::size_t end = line.find(' ', 11);
  if (end == std::string::npos) return false;
  Net n;
  if (!ParseNet(line.substr(11, end - 11), &n) || n.prefix != 32) return false;
  const std::uint32_t b = n.base;
  const unsigned char bytes[4] = {static_cast<unsigned char>(b >> 24), static_cast<unsigned char>(b >> 16),
                                  static_cast<unsigned char>(b >> 8), static_cast<unsigned char>(b)};
  std::memcpy(peer, bytes, 4);
  return true;
}

class Server {
 public:
  Server(plat::Socket ls, ServiceContext& ctx, const ServerLimits& limits)
      : ls_(ls), ctx_(ctx), limits_(limits), poller_(plat::PollerCreate()) {}
  ~Server() { plat::PollerDestroy(poller_); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Run();

 private:
  enum class Phase { kProxyLine, kHeader, kWatchdog };
  struct Conn {
    plat::Socket s;
    std::uint32_t peer;
    bool peerCounted = false;
    Phase phase;
    unsigned char head[QV_HEADER_SIZE];
    int got = 0;
    std::string proxyLine;
  };

  void AcceptAll();
  void Readable(std::uint64_t key);
  void ReadProxyLine(std::uint64_t key, Conn& c);
  void ReadHeader(std::uint64_t key, Conn& c);
  void Expire();
  void Drop(std::uint64_t key, const char* why);
  bool TakePeer(std::uint32_t peer);
  void GivePeer(std::uint32_t peer);
  void StartExchange(std::uint64_t key, Conn& c);

  plat::Socket ls_;
  ServiceContext& ctx_;
  const ServerLimits& limits_;
  plat::Poller* poller_;
  std::uint64_t nextKey_ = 1;
  std::unordered_map<std::uint64_t, Conn> conns_;
  // Connections that have not yet shown what they are, in the order of their deadlines (all wait
  // the same time, so the order of arrival is the order of expiry).
  std::deque<std::pair<std::uint64_t, std::int64_t>> deadlines_;
  std::atomic<long> total_{0};
  std::atomic<long> exchanges_{0};
  std::mutex peersMutex_;  // exchange threads give their peer back
  std::unordered_map<std::uint32_t, long> perPeer_;
  Throttled overTotal_, overPeer_, overExchanges_;
};

bool Server::TakePeer(std::uint32_t peer) {
  std::lock_guard<std::mutex> lock(peersMutex_);
  long& n = perPeer_[peer];
  if (n >= limits_.iMaxPerPeer) return false;
  ++n;
  return true;
}

void Server::GivePeer(std::uint32_t peer) {
  std::lock_guard<std::mutex> lock(peersMutex_);
  const auto it = perPeer_.find(peer);
  if (it != perPeer_.end() && --it->second <= 0) perPeer_.erase(it);
}

void Server::Drop(std::uint64_t key, const char* why) {
  const auto it = conns_.find(key);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (why) Log(key, "%s: %s", AddressText(c.peer).c_str(), why);
  plat::PollerRemove(poller_, c.s);
  plat::ShutdownBoth(c.s);
  plat::Close(c.s);
  if (c.peerCounted) GivePeer(c.peer);
  conns_.erase(it);
  --total_;
}

void Server::AcceptAll() {
  for (;;) {
    std::uint32_t peer = 0;
    int addrLen = 16;
    const plat::Socket s = plat::Accept(ls_, &peer, &addrLen);
    if (s == plat::kInvalidSocket) {
      // Out of descriptors, for instance: the loop comes back when the listener is readable again.
      if (!plat::LastCallWouldBlock()) plat::SleepMs(10);
      return;
    }
    if (total_ >= limits_.iMaxConnections) {
      overTotal_.Log("connection limit of " + std::to_string(limits_.iMaxConnections) + " reached; " +
                     AddressText(peer) + " closed");
      plat::Close(s);
      continue;
    }
    bool fromProxy = false;
    for (const Net& n : limits_.proxyFrom) fromProxy = fromProxy || n.Contains(peer);
    if (!fromProxy && !TakePeer(peer)) {
      overPeer_.Log(AddressText(peer) + ": limit of " + std::to_string(limits_.iMaxPerPeer) +
                    " connections from one address reached; closed");
      plat::Close(s);
      continue;
    }
    const std::uint64_t key = nextKey_++;
    if (!plat::SetBlocking(s, false) || !plat::PollerAdd(poller_, s, key)) {
      if (!fromProxy) GivePeer(peer);
      plat::Close(s);
      continue;
    }
    ++total_;
    Conn c{s, peer, !fromProxy, fromProxy ? Phase::kProxyLine : Phase::kHeader, {}, 0, {}};
    conns_.emplace(key, std::move(c));
    deadlines_.emplace_back(key, SteadyMs() + ctx_.cfg.iClientTimeoutMs);
  }
}

// Byte by byte, so that nothing past the line is taken from what the exchange reads.
void Server::ReadProxyLine(std::uint64_t key, Conn& c) {
  for (;;) {
    char ch;
    const int n = plat::Recv(c.s, &ch, 1);
    if (n == 0 || (n < 0 && !plat::LastCallWouldBlock())) return Drop(key, nullptr);
    if (n < 0) return;
    c.proxyLine += ch;
    static const std::string kStart = "PROXY ";
    const std::size_t k = c.proxyLine.size() - 1;
    if ((k < kStart.size() && ch != kStart[k]) || (ch != '\r' && ch != '\n' && (ch < ' ' || ch > '~')))
      return Drop(key, "no PROXY line from the load balancer; closed");
    if (c.proxyLine.size() >= 2 && c.proxyLine.compare(c.proxyLine.size() - 2, 2, "\r\n") == 0) break;
    if (c.proxyLine.size() >= kMaxProxyLine) return Drop(key, "no PROXY line from the load balancer; closed");
  }
  if (!ParseProxyLine(c.proxyLine, &c.peer)) return Drop(key, "no PROXY line from the load balancer; closed");
  c.proxyLine.clear();
  if (!TakePeer(c.peer)) {
    overPeer_.Log(AddressText(c.peer) + ": limit of " + std::to_string(limits_.iMaxPerPeer) +
                  " connections from one address reached; closed");
    return Drop(key, nullptr);
  }
  c.peerCounted = true;
  c.phase = Phase::kHeader;
  ReadHeader(key, c);
}

void Server::ReadHeader(std::uint64_t key, Conn& c) {
  while (c.got < QV_HEADER_SIZE) {
    const int n = plat::Recv(c.s, c.head + c.got, QV_HEADER_SIZE - c.got);
    if (n == 0) return Drop(key, c.got ? "closed before a whole header" : nullptr);
    if (n < 0) {
      if (!plat::LastCallWouldBlock()) Drop(key, nullptr);
      return;
    }
    c.got += n;
  }
  if (IsWatchdogPing(c.head)) {
    c.phase = Phase::kWatchdog;
    Log(key, "watchdog from %s held", AddressText(c.peer).c_str());
    return;
  }
  StartExchange(key, c);
}

void Server::StartExchange(std::uint64_t key, Conn& c) {
  if (exchanges_ >= limits_.iMaxExchanges) {
    overExchanges_.Log("limit of " + std::to_string(limits_.iMaxExchanges) + " exchanges at once reached; " +
                       AddressText(c.peer) + " closed");
    return Drop(key, nullptr);
  }
  plat::PollerRemove(poller_, c.s);
  auto header = std::make_shared<std::array<unsigned char, QV_HEADER_SIZE>>();
  std::memcpy(header->data(), c.head, QV_HEADER_SIZE);
  const plat::Socket s = c.s;
  const std::uint32_t peer = c.peer;
  const bool counted = c.peerCounted;
  conns_.erase(key);
  plat::SetBlocking(s, true);
  ++exchanges_;
  const bool started = plat::StartThread([this, s, peer, counted, header, key] {
    ServeExchange(s, peer, header->data(), ctx_, key);
    if (counted) GivePeer(peer);
    --exchanges_;
    --total_;
  });
  if (!started) {
    Log(key, "no thread for the exchange; closed");
    plat::Close(s);
    if (counted) GivePeer(peer);
    --exchanges_;
    --total_;
  }
}

void Server::Readable(std::uint64_t key) {
  const auto it = conns_.find(key);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  switch (c.phase) {
    case Phase::kProxyLine:
      return ReadProxyLine(key, c);
    case Phase::kHeader:
      return ReadHeader(key, c);
    case Phase::kWatchdog: {
      // Held silently until the client goes; anything it sends is read and dropped.
      char sink[512];
      for (;;) {
        const int n = plat::Recv(c.s, sink, sizeof sink);
        if (n > 0) continue;
        if (n < 0 && plat::LastCallWouldBlock()) return;
        Log(key, "watchdog from %s gone", AddressText(c.peer).c_str());
        return Drop(key, nullptr);
      }
    }
  }
}

void Server::Expire() {
  const std::int64_t now = SteadyMs();
  while (!deadlines_.empty() && deadlines_.front().second <= now) {
    const std::uint64_t key = deadlines_.front().first;
    deadlines_.pop_front();
    const auto it = conns_.find(key);
    if (it != conns_.end() && it->second.phase != Phase::kWatchdog)
      Drop(key, ("no whole header within " + std::to_string(ctx_.cfg.iClientTimeoutMs) + " ms; closed").c_str());
  }
}

void Server::Run() {
  if (!poller_ || !plat::SetBlocking(ls_, false) || !plat::PollerAdd(poller_, ls_, kListenKey)) {
    Log(0, "cannot start the event loop");
    return;
  }
  std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[256]);
  for (;;) {
    int timeout = 1000;
    if (!deadlines_.empty())
      timeout = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(1000, deadlines_.front().second - SteadyMs())));
    const int n = plat::PollerWait(poller_, keys.get(), 256, timeout);
    for (int i = 0; i < n; ++i) {
      if (keys[i] == kListenKey)
        AcceptAll();
      else
        Readable(keys[i]);
    }
    Expire();
  }
}

}  // namespace

void RunServer(plat::Socket listening, ServiceContext& ctx, const ServerLimits& limits) {
  Server(listening, ctx, limits).Run();
}

}  // namespace qvs
