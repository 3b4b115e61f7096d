// Readiness of many sockets at once, and the open-descriptor limit that bounds how many.
#pragma once

#include <cstdint>

#include "platform/deadline.h"
#include "platform/net.h"

namespace plat {

// Readiness of many sockets at once, for a server that holds thousands of idle connections without
// a thread each (epoll on Linux). POSIX only: the one program that uses it, the reference service,
// is not built for Windows.
struct Poller;
Poller* PollerCreate();                                // nullptr on failure
void PollerDestroy(Poller* p);
// Watches s for input, its end or an error; `key` comes back with each of its events.
bool PollerAdd(Poller* p, Socket s, std::uint64_t key);
// Watches a socket PollerAdd took for room to send as well (bOutput), or for input alone again: a
// TLS session driven by non-blocking steps may have to send before it can go on.
bool PollerWatchOutput(Poller* p, Socket s, std::uint64_t key, bool bOutput);
void PollerRemove(Poller* p, Socket s);
// Waits until `by` for watched sockets with something to read (or ended, or room to send when
// asked) and writes their keys; the number written, 0 when the time ran out, -1 on error.
int PollerWait(Poller* p, std::uint64_t* keys, int maxKeys, Deadline by);
// Makes the poller's wait return, on any thread, with kPollerWakeKey among its keys (once for any
// number of calls since the last wait): how other threads hand work back to the loop.
inline constexpr std::uint64_t kPollerWakeKey = ~std::uint64_t{0};
bool PollerWake(Poller* p);
// Raises this process's limit of open descriptors as far as the system lets it; the limit now in
// force (what each connection costs a server that holds many).
long RaiseOpenFileLimit();

}  // namespace plat
