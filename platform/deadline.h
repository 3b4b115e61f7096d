// How long a network wait may last, as one type for every wait of the programs: a point on the
// steady clock by which a whole message must have come (however many calls it takes), a limit that
// each call has anew (between bytes: a slow peer that keeps sending is never cut off), both at once,
// or no limit at all. Never() is the one spelling of "no limit"; a wall-clock change moves none of
// them.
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

  static Deadline Never() { return Deadline(false, {}, kForeverMs); }
  // One deadline ms from now for everything that follows; In(0) has passed already.
  static Deadline In(std::uint32_t ms) { return Deadline(true, Clock::now() + std::chrono::milliseconds(ms), kForeverMs); }
  // One deadline at a point of the steady clock.
  static Deadline At(Clock::time_point at) { return Deadline(true, at, kForeverMs); }
  // Each single wait may last ms, however many there are.
  static Deadline EachWait(std::uint32_t ms) { return Deadline(false, {}, ms); }
  // Both limits at once: each wait ends at whichever of the two would end it first (a limit for
  // each wait that never runs past a deadline for the whole, say).
  static Deadline Sooner(const Deadline& a, const Deadline& b) {
    const bool bAt = a.hasAt_ || b.hasAt_;
    const Clock::time_point at = !a.hasAt_ ? b.at_ : !b.hasAt_ ? a.at_ : std::min(a.at_, b.at_);
    return Deadline(bAt, at, std::min(a.eachMs_, b.eachMs_));
  }

  bool IsNever() const { return !hasAt_ && eachMs_ == kForeverMs; }
  // True when a wait may not even begin: the deadline has passed (or the limit of each wait is 0).
  bool Expired() const { return eachMs_ == 0 || (hasAt_ && Clock::now() >= at_); }
  // The longest the next wait may last: what is left of the deadline, rounded up (0 once passed),
  // and no more than the limit of each wait; kForeverMs without limit.
  std::uint32_t LeftMs() const {
    if (!hasAt_) return eachMs_;
    const auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<std::uint32_t>(std::min<std::chrono::milliseconds::rep>(ms, std::min(eachMs_, kForeverMs - 1)));
  }

  // Deadlines of points compare by when they come (one without a point comes last), for queues of
  // them; the same point is the same deadline.
  friend bool operator<(const Deadline& a, const Deadline& b) {
    if (a.hasAt_ != b.hasAt_) return a.hasAt_;
    return a.hasAt_ && a.at_ < b.at_;
  }
  friend bool operator==(const Deadline& a, const Deadline& b) {
    return a.hasAt_ == b.hasAt_ && (!a.hasAt_ || a.at_ == b.at_) && a.eachMs_ == b.eachMs_;
  }

 private:
  Deadline(bool hasAt, Clock::time_point at, std::uint32_t eachMs) : hasAt_(hasAt), at_(at), eachMs_(eachMs) {}

  bool hasAt_;
  Clock::time_point at_;
  std::uint32_t eachMs_;
};

}  // namespace plat
