// The icon lock: it guards the icon record and the menu's check marks, each change together with
// the shell call that follows it. It is taken before the options lock (the tip and the check marks
// read a copy of the options while holding it), never while the options lock is held.
#pragma once

#include <cstdint>

namespace WinSysTray {

class IconLock {
 public:
  IconLock();                          // waits without limit
  explicit IconLock(std::uint32_t ms);  // waits at most ms
  ~IconLock();
  IconLock(const IconLock&) = delete;
  IconLock& operator=(const IconLock&) = delete;
  bool Held() const { return held_; }

 private:
  bool held_;
};

}  // namespace WinSysTray
