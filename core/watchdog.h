// The service watchdog: one connection to the compression service, held open for as long as the
// service keeps it, tells the rest of the client whether the service can be reached.
#pragma once

#include <cstdint>

struct ClientContext;

// The watchdog thread: tries the service until shutdown clears ctx.bWatchDogEnabled. Returns 0.
int watchDogRoutine(ClientContext& ctx);

// Wakes the watchdog's blocked connect, send or receive once shutdown has cleared bWatchDogEnabled:
// its socket is shut down, not closed; the watchdog closes it itself as it ends.
void WakeWatchDog(ClientContext& ctx);

// Waits up to `ms` for a running watchDogRoutine to return once shutdown has cleared
// bWatchDogEnabled and woken it; true when none runs any more. Shutdown waits so that the
// watchdog is done with the client's state before the process ends and destroys it.
bool WaitForWatchDogEnd(ClientContext& ctx, std::uint32_t ms);

// The service state as the rest of the client asks for it.
bool qvIsOnLine(ClientContext& ctx);
bool qvNoMoney(ClientContext& ctx);
bool qvAuthFailed(ClientContext& ctx);
// True while the watchdog holds a TLS link to the service whose certificate passed (HTTPS saving
// on, service online): the decrypting code sends a request through the service (ThreadArgs'
// bSiteTls set) only then, and otherwise fetches it itself.
bool ServiceTlsUp(const ClientContext& ctx);
