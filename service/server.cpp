#include "service/server.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/message.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/threads.h"
#include "service/log.h"
#include "service/request.h"

namespace qvs {

namespace {

constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kTlsListenKey = 1;
constexpr std::uint64_t kFirstConnKey = 2;
// What a non-blocking read returns when nothing more has come yet.
constexpr int kNothingYet = -3;
// A client that died without closing (its machine gone, a link cut) is found out within two minutes.
constexpr std::uint32_t kKeepAliveIdleSec = 60;
constexpr std::uint32_t kKeepAliveIntervalSec = 10;
constexpr int kKeepAliveProbes = 6;
// The longest a request header waits to be checked, queue included.
constexpr std::uint32_t kCheckWaitMs = 5000;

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

// Connections waiting for a place, taken address by address in turn, so that a crowd from one
// address never keeps another's out; within an address, first come first served. It holds only
// keys still waiting (Remove takes out one whose time is up), and each address once.
class WaitQueue {
 public:
  enum class Verdict { kGo, kGone, kNotThis, kNoneOfThisAddress };

  void Push(std::uint32_t peer, std::uint64_t key) {
    Waiting& w = byPeer_[peer];
    w.keys.push_back(key);
    if (!w.inTurn) turn_.push_back(peer);
    w.inTurn = true;
  }

  void Remove(std::uint32_t peer, std::uint64_t key) {
    const auto it = byPeer_.find(peer);
    if (it == byPeer_.end()) return;
    std::deque<std::uint64_t>& keys = it->second.keys;
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  }

  // Offers waiting keys to `verdict` until `room` says no more may go or no address has one that
  // may; each key it says kGo to has left the queue (and was started by it), as has each kGone.
  void Dispatch(const std::function<bool()>& room, const std::function<Verdict(std::uint64_t)>& verdict) {
    std::size_t idle = 0;  // addresses in a row that had nothing to start
    while (!turn_.empty() && idle < turn_.size() && room()) {
      const std::uint32_t peer = turn_.front();
      turn_.pop_front();
      Waiting& w = byPeer_[peer];
      bool started = false;
      for (auto it = w.keys.begin(); it != w.keys.end() && !started;) {
        const Verdict v = verdict(*it);
        if (v == Verdict::kNoneOfThisAddress) break;
        if (v == Verdict::kNotThis) {
          ++it;
          continue;
        }
        started = v == Verdict::kGo;
        it = w.keys.erase(it);
      }
      idle = started ? 0 : idle + 1;
      if (w.keys.empty()) {
        byPeer_.erase(peer);
      } else {
        turn_.push_back(peer);
      }
    }
  }

 private:
  struct Waiting {
    std::deque<std::uint64_t> keys;
    bool inTurn = false;
  };
  std::unordered_map<std::uint32_t, Waiting> byPeer_;
  std::deque<std::uint32_t> turn_;
};

class Server {
 public:
  Server(const Listeners& listeners, ServiceContext& ctx, const ServerLimits& limits)
      : listeners_(listeners), ctx_(ctx), limits_(limits), poller_(plat::PollerCreate()) {}
  ~Server() { plat::PollerDestroy(poller_); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Run();

 private:
  // A connection's course: the PROXY line when it comes through the balancer, the TLS handshake on
  // the TLS link, the header (and the full-length code after it on the TLS link); then a watchdog is
  // held, a request is checked (a thread of the small check stage, or its queue first), gets an
  // exchange slot (a thread, or its queue first), or, refused, has the rest of its body read and
  // dropped before it is closed, so that the refusal is not lost to a reset.
  enum class Phase { kProxyLine, kHandshake, kHeader, kWatchdog, kCheckQueue, kChecking, kSlotQueue, kServing, kDrain };
  struct Conn {
    plat::Socket s;
    std::uint32_t peer;
    bool peerCounted = false;
    bool handshakeCounted = false;
    bool helloSeen = false;    // the peer has sent a byte of its handshake
    bool wantOutput = false;   // the poller watches for room to send too
    Phase phase;
    // The connection's bytes, which threads read and write: the socket itself, or its TLS session
    // (then `tls` too).
    std::unique_ptr<plat::Link> link;
    tls::Stream* tls = nullptr;
    unsigned char head[QV_HEADER_SIZE + QV_FULL_CODE_SIZE] = {};
    int got = 0;
    int need = QV_HEADER_SIZE;  // bytes of the opening: the header, and on the TLS link its code
    ProxyLineReader proxyLine;
    qvheader h;
    plat::Deadline deadline = plat::Deadline::Never();  // when the phase ends it; none while a thread has it
    plat::Deadline bodyBy = plat::Deadline::Never();    // when the whole request must have come
    std::size_t drainLeft = 0;
    Account account;
  };
  // What a thread hands back to the loop.
  struct Outcome {
    std::uint64_t key;
    enum Kind { kAuthenticated, kRefused, kServed } kind;
    Account account;
  };

  void AcceptAll(plat::Socket listener, bool bTls);
  bool MakeRoom(std::uint32_t newcomer);
  void Readable(std::uint64_t key);
  void ReadProxyLine(std::uint64_t key, Conn& c);
  bool Open(std::uint64_t key, Conn& c);
  void Handshake(std::uint64_t key, Conn& c);
  int ReadSome(std::uint64_t key, Conn& c, void* data, int len);
  void WatchOutput(std::uint64_t key, Conn& c, bool bOutput);
  void ReadHeader(std::uint64_t key, Conn& c);
  void ReadDrain(std::uint64_t key, Conn& c);
  void SetDeadline(std::uint64_t key, Conn& c, plat::Deadline at);
  void Expire();
  void Drop(std::uint64_t key, const char* why);
  bool TakePeer(std::uint32_t peer);
  void GivePeer(std::uint32_t peer);
  void Dispatch();
  void StartCheck(std::uint64_t key, Conn& c);
  void StartExchange(std::uint64_t key, Conn& c);
  void Post(Outcome o);
  void TakeOutcomes();
  void Drain(std::uint64_t key, Conn& c);

  const Listeners listeners_;
  ServiceContext& ctx_;
  const ServerLimits& limits_;
  plat::Poller* poller_;
  std::uint64_t nextKey_ = kFirstConnKey;
  std::unordered_map<std::uint64_t, Conn> conns_;
  // Phase deadlines, soonest first; an entry whose connection has moved on since is skipped.
  std::priority_queue<std::pair<plat::Deadline, std::uint64_t>, std::vector<std::pair<plat::Deadline, std::uint64_t>>,
                      std::greater<>>
      deadlines_;
  long total_ = 0;
  std::unordered_map<std::uint32_t, long> perPeer_;
  std::unordered_map<std::uint32_t, long> handshakesPerPeer_;
  // The check stage and the exchange slots, in all, per address and per account. Only the loop's
  // thread touches these; the threads tell it what they are done with through the inbox.
  long checking_ = 0;
  std::unordered_map<std::uint32_t, long> checkingPerPeer_;
  long exchanges_ = 0;
  std::unordered_map<std::uint32_t, long> exchangesPerPeer_;
  std::unordered_map<std::int32_t, long> exchangesPerAccount_;
  WaitQueue checkQueue_, slotQueue_;
  std::mutex inboxMutex_;
  std::vector<Outcome> inbox_;
  Throttled overTotal_, overPeer_, overCheck_, overSlots_, overHandshakes_;
};

// Counts of a map that go when they reach 0.
void Less(std::unordered_map<std::uint32_t, long>& m, std::uint32_t k) {
  const auto it = m.find(k);
  if (it != m.end() && --it->second <= 0) m.erase(it);
}
long CountOf(const std::unordered_map<std::uint32_t, long>& m, std::uint32_t k) {
  const auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

bool Server::TakePeer(std::uint32_t peer) {
  long& n = perPeer_[peer];
  if (n >= limits_.iMaxPerPeer) return false;
  ++n;
  return true;
}

void Server::GivePeer(std::uint32_t peer) { Less(perPeer_, peer); }

void Server::Drop(std::uint64_t key, const char* why) {
  const auto it = conns_.find(key);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (why) Log(key, "%s: %s", AddressText(c.peer).c_str(), why);
  plat::PollerRemove(poller_, c.s);
  plat::ShutdownBoth(c.s);
  plat::Close(c.s);
  if (c.peerCounted) GivePeer(c.peer);
  if (c.handshakeCounted) Less(handshakesPerPeer_, c.peer);
  conns_.erase(it);
  --total_;
}

void Server::SetDeadline(std::uint64_t key, Conn& c, plat::Deadline at) {
  c.deadline = at;
  if (!at.IsNever()) deadlines_.emplace(at, key);
}

// When every connection is taken, a newcomer from an address that holds fewer than the address
// with the most takes the place of one of that address's idle connections (a watchdog, or one that
// has not sent its header yet): a few addresses with thousands of watchdogs cannot keep the rest of
// the world out.
bool Server::MakeRoom(std::uint32_t newcomer) {
  std::uint32_t most = 0;
  long mostCount = 0;
  for (const auto& [peer, n] : perPeer_)
    if (n > mostCount) most = peer, mostCount = n;
  if (mostCount <= CountOf(perPeer_, newcomer) + 1) return false;
  for (auto& [key, c] : conns_)
    if (c.peer == most && c.peerCounted &&
        (c.phase == Phase::kWatchdog || c.phase == Phase::kHandshake || c.phase == Phase::kHeader)) {
      Drop(key, "the connection limit is reached and this address holds the most; closed for another address");
      return true;
    }
  return false;
}

void Server::AcceptAll(plat::Socket listener, bool bTls) {
  for (;;) {
    std::uint32_t peer = 0;
    int addrLen = 16;
    const plat::Socket s = plat::Accept(listener, &peer, &addrLen);
    if (s == plat::kInvalidSocket) {
      // Out of descriptors, for instance: the loop comes back when the listener is readable again.
      if (!plat::LastCallWouldBlock()) plat::SleepMs(10);
      return;
    }
    bool fromProxy = false;
    for (const Net& n : limits_.proxyFrom) fromProxy = fromProxy || n.Contains(peer);
    if (total_ >= limits_.iMaxConnections && (fromProxy || !MakeRoom(peer))) {
      overTotal_.Log("connection limit of " + std::to_string(limits_.iMaxConnections) + " reached; " +
                     AddressText(peer) + " closed");
      plat::Close(s);
      continue;
    }
    if (!fromProxy && !TakePeer(peer)) {
      overPeer_.Log(AddressText(peer) + ": limit of " + std::to_string(limits_.iMaxPerPeer) +
                    " connections from one address reached; closed");
      plat::Close(s);
      continue;
    }
    const std::uint64_t key = nextKey_++;
    plat::SetKeepAlive(s, kKeepAliveIdleSec, kKeepAliveIntervalSec, kKeepAliveProbes);
    std::unique_ptr<plat::Link> link;
    tls::Stream* stream = nullptr;
    std::string error;
    if (bTls) {
      std::unique_ptr<tls::Stream> session = tls::Stream::Server(*listeners_.tlsContext, s, &error);
      stream = session.get();
      link = std::move(session);
    } else {
      link = std::make_unique<plat::SocketLink>(s);
    }
    if (!link || !plat::SetBlocking(s, false) || !plat::PollerAdd(poller_, s, key)) {
      if (!link) Log(key, "%s: no TLS session: %s; closed", AddressText(peer).c_str(), error.c_str());
      if (!fromProxy) GivePeer(peer);
      plat::Close(s);
      continue;
    }
    ++total_;
    Conn& c = conns_[key];
    c.s = s;
    c.peer = peer;
    c.peerCounted = !fromProxy;
    c.link = std::move(link);
    c.tls = stream;
    c.phase = Phase::kProxyLine;
    // One deadline for the whole opening: the PROXY line, the handshake, the header and its code.
    SetDeadline(key, c, plat::Deadline::In(ctx_.cfg.iClientTimeoutMs));
    if (!fromProxy) Open(key, c);
  }
}

// Once the peer is known: the handshake on the TLS link, within the address's share of them, or
// straight to the header.
// False when that closed it.
bool Server::Open(std::uint64_t key, Conn& c) {
  if (!c.tls) {
    c.phase = Phase::kHeader;
    return true;
  }
  if (CountOf(handshakesPerPeer_, c.peer) >= limits_.iMaxHandshakesPerPeer) {
    overHandshakes_.Log(AddressText(c.peer) + ": limit of " + std::to_string(limits_.iMaxHandshakesPerPeer) +
                        " TLS handshakes at once from one address reached; closed");
    Drop(key, nullptr);
    return false;
  }
  ++handshakesPerPeer_[c.peer];
  c.handshakeCounted = true;
  c.phase = Phase::kHandshake;
  return true;
}

// The handshake runs in the loop a step at a time, as its bytes come. A peer that goes before it
// sent a byte is not worth a line (a port probe, the balancer's health check); one that goes or
// fails later is.
void Server::Handshake(std::uint64_t key, Conn& c) {
  if (!c.helloSeen) {
    char first;
    const int n = plat::Peek(c.s, &first, 1);
    if (n < 0 && plat::LastCallWouldBlock()) return;
    if (n <= 0) return Drop(key, nullptr);
    c.helloSeen = true;
  }
  const tls::Step step = c.tls->HandshakeStep();
  if (step == tls::Step::kWantRead || step == tls::Step::kWantWrite)
    return WatchOutput(key, c, step == tls::Step::kWantWrite);
  if (step == tls::Step::kFailed) return Drop(key, ("TLS handshake failed: " + c.tls->Error() + "; closed").c_str());
  WatchOutput(key, c, false);
  c.handshakeCounted = false;
  Less(handshakesPerPeer_, c.peer);
  c.phase = Phase::kHeader;
  ReadHeader(key, c);
}

void Server::WatchOutput(std::uint64_t key, Conn& c, bool bOutput) {
  if (c.wantOutput == bOutput) return;
  if (plat::PollerWatchOutput(poller_, c.s, key, bOutput)) c.wantOutput = bOutput;
}

// One non-blocking read of the connection's bytes, through its TLS session on the TLS link: the
// count, 0 at the peer's end, kNothingYet, or -1 when the connection failed.
int Server::ReadSome(std::uint64_t key, Conn& c, void* data, int len) {
  if (!c.tls) {
    const int n = plat::Recv(c.s, data, len);
    return n >= 0 ? n : plat::LastCallWouldBlock() ? kNothingYet : -1;
  }
  int n = 0;
  const tls::Step step = c.tls->RecvStep(data, len, &n);
  if (step == tls::Step::kFailed) return -1;
  // A session may have to send before it reads on (an answer to the peer's key update).
  WatchOutput(key, c, step == tls::Step::kWantWrite);
  return step == tls::Step::kDone ? n : kNothingYet;
}

// Byte by byte, so that nothing past the line is taken from what the exchange reads.
void Server::ReadProxyLine(std::uint64_t key, Conn& c) {
  for (;;) {
    char ch;
    const int n = plat::Recv(c.s, &ch, 1);
    if (n == 0 || (n < 0 && !plat::LastCallWouldBlock())) return Drop(key, nullptr);
    if (n < 0) return;
    const ProxyLineReader::Result r = c.proxyLine.Take(ch, &c.peer);
    if (r == ProxyLineReader::Result::kBad) return Drop(key, "no PROXY line from the load balancer; closed");
    if (r == ProxyLineReader::Result::kDone) break;
  }
  if (!TakePeer(c.peer)) {
    overPeer_.Log(AddressText(c.peer) + ": limit of " + std::to_string(limits_.iMaxPerPeer) +
                  " connections from one address reached; closed");
    return Drop(key, nullptr);
  }
  c.peerCounted = true;
  if (!Open(key, c)) return;
  if (c.phase == Phase::kHandshake) return Handshake(key, c);
  ReadHeader(key, c);
}

void Server::ReadHeader(std::uint64_t key, Conn& c) {
  while (c.got < c.need) {
    const int n = ReadSome(key, c, c.head + c.got, c.need - c.got);
    if (n == kNothingYet) return;
    if (n == 0) return Drop(key, c.got ? "closed before a whole header" : nullptr);
    if (n < 0) return Drop(key, c.tls ? ("TLS failed: " + c.tls->Error() + "; closed").c_str() : nullptr);
    c.got += n;
    if (c.got != QV_HEADER_SIZE || c.need != QV_HEADER_SIZE) continue;
    switch (ReadOpening(c.head, c.tls != nullptr, &c.h)) {
      case Opening::kWatchdog:
        c.phase = Phase::kWatchdog;
        SetDeadline(key, c, plat::Deadline::Never());
        Log(key, "watchdog from %s held", AddressText(c.peer).c_str());
        return;
      case Opening::kBadSizes:
        Log(key, "%s: login %d: header refused (size %u, realSize %u)", AddressText(c.peer).c_str(), c.h.login,
            c.h.size, c.h.realSize);
        return Drop(key, nullptr);
      case Opening::kCodeOnPlainLink:
        Log(key, "%s: login %d: header refused (a full-length authentication code is for TLS links)",
            AddressText(c.peer).c_str(), c.h.login);
        return Drop(key, nullptr);
      case Opening::kRequestWithCode:
        c.need += QV_FULL_CODE_SIZE;
        break;
      case Opening::kRequest:
        break;
    }
  }
  // The body is left where it is, unwatched, until the request is checked and has its slot.
  plat::PollerRemove(poller_, c.s);
  c.wantOutput = false;
  c.bodyBy = plat::Deadline::In(ctx_.cfg.iClientTimeoutMs);
  c.phase = Phase::kCheckQueue;
  SetDeadline(key, c, plat::Deadline::In(std::min(kCheckWaitMs, ctx_.cfg.iClientTimeoutMs)));
  checkQueue_.Push(c.peer, key);
  Dispatch();
}

void Server::Dispatch() {
  checkQueue_.Dispatch([this] { return checking_ < limits_.iMaxChecking; },
                       [this](std::uint64_t key) {
                         const auto it = conns_.find(key);
                         if (it == conns_.end() || it->second.phase != Phase::kCheckQueue) return WaitQueue::Verdict::kGone;
                         if (CountOf(checkingPerPeer_, it->second.peer) >= limits_.iMaxCheckingPerPeer)
                           return WaitQueue::Verdict::kNoneOfThisAddress;
                         StartCheck(key, it->second);
                         return WaitQueue::Verdict::kGo;
                       });
  slotQueue_.Dispatch([this] { return exchanges_ < limits_.iMaxExchanges; },
                      [this](std::uint64_t key) {
                        const auto it = conns_.find(key);
                        if (it == conns_.end() || it->second.phase != Phase::kSlotQueue) return WaitQueue::Verdict::kGone;
                        const Conn& c = it->second;
                        if (CountOf(exchangesPerPeer_, c.peer) >= limits_.iMaxExchangesPerPeer)
                          return WaitQueue::Verdict::kNoneOfThisAddress;
                        const auto account = exchangesPerAccount_.find(c.h.login);
                        if (account != exchangesPerAccount_.end() && account->second >= limits_.iMaxExchangesPerAccount)
                          return WaitQueue::Verdict::kNotThis;
                        StartExchange(key, it->second);
                        return WaitQueue::Verdict::kGo;
                      });
}

void Server::StartCheck(std::uint64_t key, Conn& c) {
  c.phase = Phase::kChecking;
  SetDeadline(key, c, plat::Deadline::Never());
  ++checking_;
  ++checkingPerPeer_[c.peer];
  // A TLS session sets its socket's mode itself at each call.
  if (!c.tls) plat::SetBlocking(c.s, true);
  plat::Link* link = c.link.get();
  const std::uint32_t peer = c.peer;
  const qvheader h = c.h;
  LinkAuth auth;
  auth.bTls = c.tls != nullptr;
  if (c.need > QV_HEADER_SIZE) std::memcpy(auth.code.emplace().data(), c.head + QV_HEADER_SIZE, QV_FULL_CODE_SIZE);
  const bool started = plat::StartThread([this, link, peer, h, auth, key] {
    const std::optional<Account> account = AuthenticateHeader(*link, peer, h, auth, ctx_, key);
    Post(account ? Outcome{key, Outcome::kAuthenticated, *account} : Outcome{key, Outcome::kRefused, {}});
  });
  if (!started) {
    Log(key, "no thread to check the request; closed");
    --checking_;
    Less(checkingPerPeer_, c.peer);
    Drop(key, nullptr);
  }
}

void Server::StartExchange(std::uint64_t key, Conn& c) {
  c.phase = Phase::kServing;
  SetDeadline(key, c, plat::Deadline::Never());
  ++exchanges_;
  ++exchangesPerPeer_[c.peer];
  ++exchangesPerAccount_[c.h.login];
  plat::Link* link = c.link.get();
  const bool tlsLink = c.tls != nullptr;
  const std::uint32_t peer = c.peer;
  const qvheader h = c.h;
  const plat::Deadline bodyBy = c.bodyBy;
  auto account = std::make_shared<Account>(std::move(c.account));
  const bool started = plat::StartThread([this, link, tlsLink, peer, h, account, bodyBy, key] {
    ServeExchange(*link, peer, h, tlsLink, *account, bodyBy, ctx_, key);
    // The TLS session ends with its close_notify, so that the client reads a whole end.
    if (tlsLink) link->ShutdownSend();
    Post(Outcome{key, Outcome::kServed, {}});
  });
  if (!started) {
    Log(key, "no thread for the exchange; closed");
    Post(Outcome{key, Outcome::kServed, {}});
  }
}

void Server::Post(Outcome o) {
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    inbox_.push_back(std::move(o));
  }
  plat::PollerWake(poller_);
}

void Server::TakeOutcomes() {
  std::vector<Outcome> outcomes;
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    outcomes.swap(inbox_);
  }
  for (Outcome& o : outcomes) {
    const auto it = conns_.find(o.key);
    if (it == conns_.end()) continue;
    Conn& c = it->second;
    switch (o.kind) {
      case Outcome::kAuthenticated:
        --checking_;
        Less(checkingPerPeer_, c.peer);
        c.account = std::move(o.account);
        c.phase = Phase::kSlotQueue;
        SetDeadline(o.key, c, c.bodyBy);
        slotQueue_.Push(c.peer, o.key);
        break;
      case Outcome::kRefused:
        --checking_;
        Less(checkingPerPeer_, c.peer);
        Drain(o.key, c);
        break;
      case Outcome::kServed:
        --exchanges_;
        Less(exchangesPerPeer_, c.peer);
        if (--exchangesPerAccount_[c.h.login] <= 0) exchangesPerAccount_.erase(c.h.login);
        Drop(o.key, nullptr);
        break;
    }
  }
  if (!outcomes.empty()) Dispatch();
}

// A refused request's body is read and dropped until it has all come (or its time is up): closing
// with unread bytes would reset the connection, and the client could lose the page it was sent.
void Server::Drain(std::uint64_t key, Conn& c) {
  c.phase = Phase::kDrain;
  c.drainLeft = c.h.size;
  SetDeadline(key, c, c.bodyBy);
  if ((!c.tls && !plat::SetBlocking(c.s, false)) || !plat::PollerAdd(poller_, c.s, key)) return Drop(key, nullptr);
  ReadDrain(key, c);
}

void Server::ReadDrain(std::uint64_t key, Conn& c) {
  char sink[16384];
  while (c.drainLeft > 0) {
    const int n = ReadSome(key, c, sink, static_cast<int>(std::min(sizeof sink, c.drainLeft)));
    if (n == kNothingYet) return;
    if (n <= 0) break;
    c.drainLeft -= static_cast<std::size_t>(n);
  }
  Drop(key, nullptr);
}

void Server::Readable(std::uint64_t key) {
  const auto it = conns_.find(key);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  switch (c.phase) {
    case Phase::kProxyLine:
      return ReadProxyLine(key, c);
    case Phase::kHandshake:
      return Handshake(key, c);
    case Phase::kHeader:
      return ReadHeader(key, c);
    case Phase::kDrain:
      return ReadDrain(key, c);
    case Phase::kWatchdog: {
      // Held silently until the client goes; anything it sends is read and dropped.
      char sink[512];
      for (;;) {
        const int n = ReadSome(key, c, sink, sizeof sink);
        if (n > 0) continue;
        if (n == kNothingYet) return;
        Log(key, "watchdog from %s gone", AddressText(c.peer).c_str());
        return Drop(key, nullptr);
      }
    }
    case Phase::kCheckQueue:
    case Phase::kChecking:
    case Phase::kSlotQueue:
    case Phase::kServing:
      return;  // not watched
  }
}

void Server::Expire() {
  while (!deadlines_.empty() && deadlines_.top().first.Expired()) {
    const auto [at, key] = deadlines_.top();
    deadlines_.pop();
    const auto it = conns_.find(key);
    if (it == conns_.end() || !(it->second.deadline == at)) continue;
    Conn& c = it->second;
    switch (c.phase) {
      case Phase::kHandshake:
        Drop(key, ("no TLS handshake within " + std::to_string(ctx_.cfg.iClientTimeoutMs) + " ms; closed").c_str());
        break;
      case Phase::kProxyLine:
      case Phase::kHeader:
        Drop(key, ("no whole header within " + std::to_string(ctx_.cfg.iClientTimeoutMs) + " ms; closed").c_str());
        break;
      case Phase::kCheckQueue:
        overCheck_.Log(AddressText(c.peer) + ": request not checked within " + std::to_string(kCheckWaitMs) +
                       " ms (too many checks at once); closed");
        checkQueue_.Remove(c.peer, key);
        Drop(key, nullptr);
        break;
      case Phase::kSlotQueue:
        overSlots_.Log(AddressText(c.peer) + ": login " + std::to_string(c.h.login) + ": no exchange slot within " +
                       std::to_string(ctx_.cfg.iClientTimeoutMs) + " ms (caps: " +
                       std::to_string(limits_.iMaxExchanges) + " in all, " + std::to_string(limits_.iMaxExchangesPerPeer) +
                       " per address, " + std::to_string(limits_.iMaxExchangesPerAccount) + " per account); closed");
        slotQueue_.Remove(c.peer, key);
        Drop(key, nullptr);
        break;
      case Phase::kDrain:
        Drop(key, nullptr);
        break;
      case Phase::kWatchdog:
      case Phase::kChecking:
      case Phase::kServing:
        break;
    }
  }
}

void Server::Run() {
  const bool tls = listeners_.tls != plat::kInvalidSocket;
  if (!poller_ || !plat::SetBlocking(listeners_.plain, false) ||
      !plat::PollerAdd(poller_, listeners_.plain, kListenKey) ||
      (tls && (!listeners_.tlsContext || !plat::SetBlocking(listeners_.tls, false) ||
               !plat::PollerAdd(poller_, listeners_.tls, kTlsListenKey)))) {
    Log(0, "cannot start the event loop");
    return;
  }
  std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[256]);
  for (;;) {
    plat::Deadline wake = plat::Deadline::In(1000);
    if (!deadlines_.empty()) wake = plat::Deadline::Sooner(wake, deadlines_.top().first);
    const int n = plat::PollerWait(poller_, keys.get(), 256, wake);
    for (int i = 0; i < n; ++i) {
      if (keys[i] == kListenKey)
        AcceptAll(listeners_.plain, false);
      else if (keys[i] == kTlsListenKey)
        AcceptAll(listeners_.tls, true);
      else if (keys[i] == plat::kPollerWakeKey)
        TakeOutcomes();
      else
        Readable(keys[i]);
    }
    Expire();
  }
}

}  // namespace

void RunServer(const Listeners& listeners, ServiceContext& ctx, const ServerLimits& limits) {
  Server(listeners, ctx, limits).Run();
}

}  // namespace qvs
