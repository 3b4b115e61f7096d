// The clock, threads and locks.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace plat {

std::uint32_t TickCountMs();                           // milliseconds since boot, wrapping at 2^32
void SleepMs(std::uint32_t ms);
std::int64_t UtcNow();                                 // seconds since 1970-01-01 00:00 UTC
bool UtcCalendar(std::int64_t t, std::tm* out);        // thread-safe gmtime
bool LocalCalendar(std::int64_t t, std::tm* out);      // thread-safe localtime; false out of range
std::uint32_t CurrentThreadId();                       // the system's id of the calling thread
// Runs body on a detached thread of its own; nobody joins it. The thread may be one kept from an
// earlier body (so its id can repeat in the log), and bodies that run at the same time always have
// threads of their own.
bool StartThread(std::function<void()> body);
// Runs body on a detached thread of its own that never takes the stop signals of InstallStopHandler,
// even when started before it (the log's writer starts with the first line, before main).
bool StartBackgroundThread(std::function<void()> body);

// An exclusive, non-recursive lock that knows its owner: unlocking a lock the calling thread does
// not hold fails (and changes nothing) instead of corrupting it.
struct Mutex;
Mutex* MutexCreate(const std::string& name);
void MutexLock(Mutex* m);
bool MutexLockFor(Mutex* m, std::uint32_t ms);         // false when not taken within ms
bool MutexUnlock(Mutex* m);                            // false when the caller did not hold it
void MutexDestroy(Mutex* m);
std::uint64_t MutexId(const Mutex* m);                 // a number that names the lock in logs

}  // namespace plat
