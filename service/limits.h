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

// Site addresses: public ones are reached; loopback, private, link-local, multicast and the other
// special ranges are refused unless a range the operator allowed holds them.
class SiteNets {
 public:
  void Allow(const Net& n) { allowed_.push_back(n); }
  bool Reachable(std::uint32_t ipNet) const;

 private:
  std::vector<Net> allowed_;
};

// Failed logins, counted per login and per peer address. The first kFreeFailures of a run go
// unhindered; after that the key waits a delay that doubles from kFirstDelaySec up to
// kMaxDelaySec before its next try is looked at. A success ends the run.
class LoginGuard {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::int64_t kFirstDelaySec = 1;
  static constexpr std::int64_t kMaxDelaySec = 300;

  // 0 when a try may be checked now, else the seconds still to wait (the try is refused unchecked).
  std::int64_t Wait(std::int32_t login, std::uint32_t peerIpNet, std::int64_t nowMs);
  // Counts a failure; true when it starts a slowed-down run (to be logged, once per run).
  bool Failed(std::int32_t login, std::uint32_t peerIpNet, std::int64_t nowMs);
  void Succeeded(std::int32_t login, std::uint32_t peerIpNet);

 private:
  struct Entry {
    int failures = 0;
    std::int64_t notBeforeMs = 0;
    std::int64_t lastMs = 0;
  };
  static std::uint64_t LoginKey(std::int32_t login) { return std::uint64_t{1} << 32 | static_cast<std::uint32_t>(login); }
  static std::uint64_t PeerKey(std::uint32_t peer) { return peer; }
  bool Count(std::uint64_t key, std::int64_t nowMs);
  void Prune(std::int64_t nowMs);

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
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
