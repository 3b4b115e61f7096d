// An exclusive lock with trace lines. The system has two: one for the options record, one for the set
// of open browser connections. A thread that releases a lock it does not hold changes nothing; the
// log shows "release mutex ok=0".
#pragma once

#include <cstdint>
#include <string>

namespace plat {
struct Mutex;
}

class qvMutex {
 public:
  qvMutex();
  ~qvMutex();
  qvMutex(const qvMutex&) = delete;
  qvMutex& operator=(const qvMutex&) = delete;

  bool Lock();    // waits without limit; true in every case
  bool Unlock();  // true in every case
  // Waits at most `ms`; for the crash handler, which must not hang on a lock a crashed thread held.
  bool LockFor(std::uint32_t ms);

 private:
  plat::Mutex* m_mutex;
  std::string m_sName;
};

// Holds a qvMutex for a scope.
class qvLock {
 public:
  explicit qvLock(qvMutex& m) : m_(m) { m_.Lock(); }
  ~qvLock() { m_.Unlock(); }
  qvLock(const qvLock&) = delete;
  qvLock& operator=(const qvLock&) = delete;

 private:
  qvMutex& m_;
};
