// How long a network wait may last, as one type for every wait of the programs: a point on the
// steady clock by which a whole message must have come (however many calls it takes), a limit that
// each call has anew (between bytes: a slow peer that keeps sending is never cut off), or no limit
// at all. Never() is the one spelling of "no limit"; a wall-clock change moves none of them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace plat {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  // What LeftMs says of a wait without limit.
  static constexpr std::uint32_t kForeverMs = std::numeric_limits<std::uint32_t>::max();

  static Deadline Never() { return Deadline(Kind::kNever, {}, 0); }
  // One deadline ms from now for everything that follows; In(0) has passed already.
  static Deadline In(std::uint32_t ms) { return Deadline(Kind::kAt, Clock::now() + std::chrono::milliseconds(ms), 0); }
  // Each single wait may last ms, however many there are.
  static Deadline EachWait(std::uint32_t ms) { return Deadline(Kind::kEachWait, {}, ms); }

  bool IsNever() const { return kind_ == Kind::kNever; }
  // True when a wait may not even begin: the deadline has passed (a limit of 0 ms for each wait).
  bool Expired() const {
    if (kind_ == Kind::kAt) return Clock::now() >= at_;
    return kind_ == Kind::kEachWait && eachMs_ == 0;
  }
  // The longest the next wait may last: what is left, rounded up (0 once passed), the limit of each
  // wait, or kForeverMs.
  std::uint32_t LeftMs() const {
    switch (kind_) {
      case Kind::kNever:
        return kForeverMs;
      case Kind::kEachWait:
        return eachMs_;
      case Kind::kAt:
        break;
    }
    const auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<std::uint32_t>(std::min<std::chrono::milliseconds::rep>(ms, kForeverMs - 1));
  }
  // Whichever of the two ends the next wait first.
  static Deadline Sooner(const Deadline& a, const Deadline& b) {
    if (a.IsNever()) return b;
    if (b.IsNever()) return a;
    return a.Point() <= b.Point() ? a : b;
  }

 private:
  enum class Kind { kNever, kAt, kEachWait };
  Deadline(Kind kind, Clock::time_point at, std::uint32_t eachMs) : kind_(kind), at_(at), eachMs_(eachMs) {}
  Clock::time_point Point() const {
    return kind_ == Kind::kAt ? at_ : Clock::now() + std::chrono::milliseconds(eachMs_);
  }

  Kind kind_;
  Clock::time_point at_;
  std::uint32_t eachMs_;
};

}  // namespace plat
