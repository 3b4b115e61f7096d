// The service watchdog's end, for shutdown.
#pragma once

#include <cstdint>

// Wakes the watchdog's blocked connect, send or receive once shutdown has cleared bWatchDogEnabled:
// its socket is shut down, not closed; the watchdog closes it itself as it ends.
void WakeWatchDog();

// Waits up to `ms` for a running watchdogRoutine to return once shutdown has cleared
// bWatchDogEnabled and woken it; true when none runs any more. Shutdown waits so that the
// watchdog is done with the process-wide state before the process ends and destroys it.
bool WaitForWatchDogEnd(std::uint32_t ms);
