// What keeps one service safe among many clients: which site addresses it may reach, how failed
// logins are slowed down, and how much memory the answers in flight may take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvs {

// An IPv4 range; addresses are 32-bit values in network order, as everywhere in the system.
struct Net {
  std::uint32_t base = 0;  // host order
  int prefix = 0;
  bool Contains(std::uint32_t ipNet) const;
};
// Reads "A.B.C.D/N" (or a lone address, /32); false for anything else.
bool ParseNet(const std::string& text, Net* net);

// Which sites the service fetches from. Addresses: public ones are reached; loopback, private,
// link-local, multicast and the other special ranges are refused unless a range the operator
// allowed holds them. Ports: 80 and 443 unless the operator allowed more. Never reached, whatever
// is allowed: the service's own listening addresses, and the load balancers that open their
// connections with PROXY lines (a request sent there could pass as any client).
class SiteNets {
 public:
  enum class Refusal { kNone, kNotPublic, kPort, kOwnAddress, kLoadBalancer };

  void Allow(const Net& n) { allowed_.push_back(n); }
  void AllowPorts(std::uint16_t first, std::uint16_t last) { ports_.push_back({first, last}); }
  void RefuseNet(const Net& n) { refused_.push_back(n); }
  // An address this service listens on (ipNet 0: all of the machine's addresses).
  void RefuseListener(std::uint32_t ipNet, std::uint16_t port) { listeners_.push_back({ipNet, port}); }
  Refusal Check(std::uint32_t ipNet, std::uint16_t port) const;
  bool Reachable(std::uint32_t ipNet) const;

 private:
  struct Ports {
    std::uint16_t first, last;
  };
  struct Listener {
    std::uint32_t ipNet;
    std::uint16_t port;
  };
  std::vector<Net> allowed_;
  std::vector<Ports> ports_ = {{80, 80}, {443, 443}};
  std::vector<Net> refused_;
  std::vector<Listener> listeners_;
};

// Failed logins. Each failure counts for its login from its address (a pair) and for its address
// across all logins. A run of failures goes unhindered for a few tries, then waits a delay that
// doubles from kFirstDelaySec up to kMaxDelaySec before the next try is looked at; a run that has
// been quiet for twice the longest delay is over. Only a success of the pair's login from the
// pair's address ends a pair's run; nothing but time ends an address's, and no address fails more
// than kDailyFailures times in any 24 hours. A login's failures from one address never slow it
// down from another, so that nobody can keep an owner out from elsewhere.
//
// The table is bounded: beyond kMaxAddresses addresses, an address without a record of its own is
// counted with the others of its /16 network that overflowed (there are at most 65536 of those);
// beyond kMaxPairs pairs, new pairs go uncounted (their addresses still are).
class LoginGuard {
 public:
  static constexpr int kFreeFailures = 3;          // of a pair, before its delays start
  static constexpr int kAddressFreeFailures = 10;  // of an address, across its logins
  static constexpr std::int64_t kFirstDelaySec = 1;
  static constexpr std::int64_t kMaxDelaySec = 300;
  static constexpr int kDailyFailures = 100;       // of an address in any 24 hours
  static constexpr std::size_t kMaxAddresses = 65536;
  static constexpr std::size_t kMaxPairs = 131072;

  // What a failure started, to be logged once.
  enum class Started { kNothing, kPairDelays, kAddressDelays, kDailyLimit };

  // 0 when a try may be checked now, else the seconds still to wait (the try is refused unchecked).
  std::int64_t Wait(std::int32_t login, std::uint32_t peerIpNet, std::int64_t nowMs);
  Started Failed(std::int32_t login, std::uint32_t peerIpNet, std::int64_t nowMs);
  void Succeeded(std::int32_t login, std::uint32_t peerIpNet);
  // Records held: pairs, and addresses (/16 networks included).
  std::size_t Records();

 private:
  static constexpr int kWindowHours = 25;  // any 24 hours lie within 25 whole ones
  struct Run {
    int failures = 0;
    std::int64_t notBeforeMs = 0;
    std::int64_t lastMs = 0;
    // Counts a failure; true when it is the one that starts the delays.
    bool Count(int free, std::int64_t nowMs);
    bool Over(std::int64_t nowMs) const { return nowMs - lastMs > 2 * kMaxDelaySec * 1000; }
  };
  struct Address {
    Run run;
    std::int64_t hour = 0;  // the latest hour counted in perHour
    std::uint8_t perHour[kWindowHours] = {};
    void MoveTo(std::int64_t hour);
    int InWindow() const;
    // When the oldest failures of the window leave it.
    std::int64_t WindowFreesAtMs() const;
  };
  static std::uint64_t PairKey(std::int32_t login, std::uint32_t peer) {
    return std::uint64_t{static_cast<std::uint32_t>(login)} << 32 | peer;
  }
  static std::uint64_t NetworkKey(std::uint32_t peerIpNet);
  Address* FindAddress(std::uint32_t peerIpNet);
  Address& AddressOf(std::uint32_t peerIpNet);
  void Prune(std::int64_t nowMs);

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Run> pairs_;
  std::unordered_map<std::uint64_t, Address> addresses_;  // by address, or by NetworkKey
  std::size_t ownAddresses_ = 0;                          // of them, single addresses
  std::int64_t prunedMs_ = -1000000000;
};

// Bytes held by answers in flight, against one limit for the whole service. What cannot be had at
// once is waited for a while (other answers' pictures take a second or so), then done without (an
// image is relayed as it came instead of being gathered and recompressed).
class MemoryBudget {
 public:
  static constexpr std::chrono::milliseconds kWait{2000};

  explicit MemoryBudget(std::size_t limit = 512u << 20) : limit_(limit) {}
  void SetLimit(std::size_t limit) { limit_ = limit; }
  // Takes n bytes, waiting up to `wait` for other holders to give them back; false when they
  // did not, or n is more than the whole limit.
  bool Take(std::size_t n, std::chrono::milliseconds wait = kWait);
  void Give(std::size_t n);
  std::size_t used() const;
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
};

// A share of the budget, given back when it goes.
class BudgetShare {
 public:
  explicit BudgetShare(MemoryBudget& b) : budget_(b) {}
  ~BudgetShare() { budget_.Give(held_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  // Makes the share at least n bytes; false (the share unchanged) when the budget cannot give it.
  bool GrowTo(std::size_t n);
  std::size_t held() const { return held_; }

 private:
  MemoryBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace qvs
