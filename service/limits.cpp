#include "service/limits.h"

#include <algorithm>
#include <iterator>

#include "platform/net.h"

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

SiteNets::Refusal SiteNets::Check(std::uint32_t ipNet, std::uint16_t port) const {
  for (const Net& n : refused_)
    if (n.Contains(ipNet)) return Refusal::kLoadBalancer;
  for (const Listener& l : listeners_) {
    // 0.0.0.0 reaches this machine too.
    if (port == l.port && (ipNet == l.ipNet || ipNet == 0 || (l.ipNet == 0 && plat::IsLocalAddress(ipNet))))
      return Refusal::kOwnAddress;
  }
  if (!Reachable(ipNet)) return Refusal::kNotPublic;
  for (const Ports& p : ports_)
    if (port >= p.first && port <= p.last) return Refusal::kNone;
  return Refusal::kPort;
}

bool SiteNets::Reachable(std::uint32_t ipNet) const {
  for (const Net& n : allowed_)
    if (n.Contains(ipNet)) return true;
  for (const Net& n : kRefused)
    if (n.Contains(ipNet)) return false;
  return true;
}

namespace {
constexpr std::int64_t kHourMs = 3600 * 1000;
}  // namespace

bool LoginGuard::Run::Count(int free, std::int64_t nowMs) {
  if (Over(nowMs)) failures = 0;
  ++failures;
  lastMs = nowMs;
  if (failures < free) return false;
  const int doublings = std::min(failures - free, 20);
  notBeforeMs = nowMs + std::min(kMaxDelaySec, kFirstDelaySec << doublings) * 1000;
  return failures == free;
}

void LoginGuard::Address::MoveTo(std::int64_t h) {
  if (h <= hour) return;
  if (h - hour >= kWindowHours)
    std::fill(std::begin(perHour), std::end(perHour), 0);
  else
    for (std::int64_t x = hour + 1; x <= h; ++x) perHour[x % kWindowHours] = 0;
  hour = h;
}

int LoginGuard::Address::InWindow() const {
  int n = 0;
  for (const std::uint8_t c : perHour) n += c;
  return n;
}

std::int64_t LoginGuard::Address::WindowFreesAtMs() const {
  for (std::int64_t h = std::max<std::int64_t>(0, hour - kWindowHours + 1); h <= hour; ++h)
    if (perHour[h % kWindowHours] != 0) return (h + kWindowHours) * kHourMs;
  return 0;
}

std::uint64_t LoginGuard::NetworkKey(std::uint32_t peerIpNet) {
  return std::uint64_t{1} << 32 | HostOrder(peerIpNet) >> 16;
}

LoginGuard::Address* LoginGuard::FindAddress(std::uint32_t peerIpNet) {
  auto it = addresses_.find(peerIpNet);
  if (it == addresses_.end()) it = addresses_.find(NetworkKey(peerIpNet));
  return it == addresses_.end() ? nullptr : &it->second;
}

LoginGuard::Address& LoginGuard::AddressOf(std::uint32_t peerIpNet) {
  const auto own = addresses_.find(peerIpNet);
  if (own != addresses_.end()) return own->second;
  if (ownAddresses_ >= kMaxAddresses) return addresses_[NetworkKey(peerIpNet)];
  ++ownAddresses_;
  return addresses_[peerIpNet];
}

std::int64_t LoginGuard::Wait(std::int32_t login, std::uint32_t peerIpNet, std::int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t untilMs = 0;
  const auto pair = pairs_.find(PairKey(login, peerIpNet));
  if (pair != pairs_.end()) untilMs = pair->second.notBeforeMs;
  if (Address* a = FindAddress(peerIpNet)) {
    untilMs = std::max(untilMs, a->run.notBeforeMs);
    a->MoveTo(nowMs / kHourMs);
    if (a->InWindow() >= kDailyFailures) untilMs = std::max(untilMs, a->WindowFreesAtMs());
  }
  return untilMs > nowMs ? (untilMs - nowMs + 999) / 1000 : 0;
}

LoginGuard::Started LoginGuard::Failed(std::int32_t login, std::uint32_t peerIpNet, std::int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ownAddresses_ >= kMaxAddresses || pairs_.size() >= kMaxPairs) Prune(nowMs);
  Address& a = AddressOf(peerIpNet);
  a.MoveTo(nowMs / kHourMs);
  std::uint8_t& thisHour = a.perHour[a.hour % kWindowHours];
  if (thisHour < 255) ++thisHour;
  const bool daily = a.InWindow() == kDailyFailures;
  const bool address = a.run.Count(kAddressFreeFailures, nowMs);
  bool pair = false;
  const std::uint64_t key = PairKey(login, peerIpNet);
  if (pairs_.size() < kMaxPairs || pairs_.count(key)) pair = pairs_[key].Count(kFreeFailures, nowMs);
  return daily ? Started::kDailyLimit : address ? Started::kAddressDelays : pair ? Started::kPairDelays : Started::kNothing;
}

void LoginGuard::Succeeded(std::int32_t login, std::uint32_t peerIpNet) {
  std::lock_guard<std::mutex> lock(mutex_);
  pairs_.erase(PairKey(login, peerIpNet));
}

std::size_t LoginGuard::Records() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairs_.size() + addresses_.size();
}

// Forgets runs that are over and addresses with no failure left in their window. At most every ten
// seconds: a table full of live records is not scanned again for every failure of a flood.
void LoginGuard::Prune(std::int64_t nowMs) {
  if (nowMs - prunedMs_ < 10000) return;
  prunedMs_ = nowMs;
  for (auto it = pairs_.begin(); it != pairs_.end();)
    it = it->second.Over(nowMs) ? pairs_.erase(it) : std::next(it);
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    it->second.MoveTo(nowMs / kHourMs);
    if (!it->second.run.Over(nowMs) || it->second.InWindow() > 0) {
      ++it;
      continue;
    }
    if (it->first >> 32 == 0) --ownAddresses_;
    it = addresses_.erase(it);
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
