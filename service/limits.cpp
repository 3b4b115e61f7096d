#include "service/limits.h"

#include <algorithm>

namespace qvs {

namespace {

std::uint32_t HostOrder(std::uint32_t ipNet) {
  const auto* b = reinterpret_cast<const unsigned char*>(&ipNet);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

constexpr Net Range(unsigned a, unsigned b, unsigned c, unsigned d, int prefix) {
  return Net{a << 24 | b << 16 | c << 8 | d, prefix};
}

// Every range that is not the public Internet: "this network", private (RFC 1918), shared address
// space, loopback, link-local, the IETF and documentation blocks, benchmarking, multicast, the
// reserved block and broadcast.
constexpr Net kRefused[] = {
    Range(0, 0, 0, 0, 8),       Range(10, 0, 0, 0, 8),     Range(100, 64, 0, 0, 10), Range(127, 0, 0, 0, 8),
    Range(169, 254, 0, 0, 16),  Range(172, 16, 0, 0, 12),  Range(192, 0, 0, 0, 24),  Range(192, 0, 2, 0, 24),
    Range(192, 168, 0, 0, 16),  Range(198, 18, 0, 0, 15),  Range(198, 51, 100, 0, 24), Range(203, 0, 113, 0, 24),
    Range(224, 0, 0, 0, 4),     Range(240, 0, 0, 0, 4),
};

}  // namespace

bool Net::Contains(std::uint32_t ipNet) const {
  if (prefix == 0) return true;
  const std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (HostOrder(ipNet) & mask) == (base & mask);
}

bool ParseNet(const std::string& text, Net* net) {
  std::uint32_t parts[5] = {};
  int count = 0;
  std::size_t i = 0;
  const std::size_t slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  while (count < 4) {
    std::size_t digits = 0;
    std::uint32_t v = 0;
    while (i < addr.size() && addr[i] >= '0' && addr[i] <= '9' && digits < 4) v = v * 10 + (addr[i++] - '0'), ++digits;
    if (digits == 0 || v > 255) return false;
    parts[count++] = v;
    if (count < 4 && (i >= addr.size() || addr[i++] != '.')) return false;
  }
  if (i != addr.size()) return false;
  int prefix = 32;
  if (slash != std::string::npos) {
    const std::string p = text.substr(slash + 1);
    if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = std::stoi(p);
    if (prefix > 32) return false;
  }
  net->base = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  net->prefix = prefix;
  return true;
}

bool SiteNets::Reachable(std::uint32_t ipNet) const {
  for (const Net& n : allowed_)
    if (n.Contains(ipNet)) return true;
  for (const Net& n : kRefused)
    if (n.Contains(ipNet)) return false;
  return true;
}

std::int64_t LoginGuard::Wait(std::int32_t login, std::uint32_t peerIpNet, std::int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t wait = 0;
  for (const std::uint64_t key : {LoginKey(login), PeerKey(peerIpNet)}) {
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.notBeforeMs > nowMs)
      wait = std::max(wait, (it->second.notBeforeMs - nowMs + 999) / 1000);
  }
  return wait;
}

bool LoginGuard::Count(std::uint64_t key, std::int64_t nowMs) {
  Entry& e = entries_[key];
  ++e.failures;
  e.lastMs = nowMs;
  if (e.failures < kFreeFailures) return false;
  const int doublings = std::min(e.failures - kFreeFailures, 20);
  const std::int64_t delay = std::min(kMaxDelaySec, kFirstDelaySec << doublings);
  e.notBeforeMs = nowMs + delay * 1000;
  return e.failures == kFreeFailures;
}

bool LoginGuard::Failed(std::int32_t login, std::uint32_t peerIpNet, std::int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() > 100000) Prune(nowMs);
  const bool a = Count(LoginKey(login), nowMs);
  const bool b = Count(PeerKey(peerIpNet), nowMs);
  return a || b;
}

void LoginGuard::Succeeded(std::int32_t login, std::uint32_t peerIpNet) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(LoginKey(login));
  entries_.erase(PeerKey(peerIpNet));
}

// Forgets runs that have been quiet for longer than the longest delay, so that a flood of addresses
// cannot grow the table without end.
void LoginGuard::Prune(std::int64_t nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (nowMs - it->second.lastMs > 2 * kMaxDelaySec * 1000)
      it = entries_.erase(it);
    else
      ++it;
  }
}

bool MemoryBudget::Take(std::size_t n, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (n > limit_) return false;
  if (!freed_.wait_for(lock, wait, [&] { return used_ <= limit_ - n; })) return false;
  used_ += n;
  return true;
}

void MemoryBudget::Give(std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= n;
  }
  if (n) freed_.notify_all();
}

std::size_t MemoryBudget::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

bool BudgetShare::GrowTo(std::size_t n) {
  if (n <= held_) return true;
  if (!budget_.Take(n - held_)) return false;
  held_ = n;
  return true;
}

}  // namespace qvs
