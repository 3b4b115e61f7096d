#include "foundation/qvMutex.h"

#include "foundation/debug.h"
#include "platform/threads.h"

namespace {
std::string IdText(const plat::Mutex* m) { return std::to_string(plat::MutexId(m)); }
}  // namespace

qvMutex::qvMutex()
    : m_sName("QVMUTEX" + std::to_string(plat::TickCountMs())) {
  dbgmsg("qvMutex::qvMutex()");
  m_mutex = plat::MutexCreate(m_sName);
  dbgmsg("m_mutex=" + IdText(m_mutex));
}

qvMutex::~qvMutex() {
  dbgmsg("qvMutex::~qvMutex()");
  Unlock();
  plat::MutexDestroy(m_mutex);
}

bool qvMutex::Lock() {
  dbgmsg("bool qvMutex::Lock()");
  plat::MutexLock(m_mutex);
  dbgmsg("mutex handle=" + IdText(m_mutex));
  return true;
}

bool qvMutex::LockFor(std::uint32_t ms) {
  dbgmsg("bool qvMutex::Lock()");
  const bool taken = plat::MutexLockFor(m_mutex, ms);
  if (taken) dbgmsg("mutex handle=" + IdText(m_mutex));
  return taken;
}

bool qvMutex::Unlock() {
  dbgmsg("bool qvMutex::Unlock()");
  const bool ok = plat::MutexUnlock(m_mutex);
  dbgmsg(std::string("release mutex ok=") + (ok ? "1" : "0"));
  return true;
}
