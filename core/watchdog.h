// The service watchdog's end, for shutdown.
#pragma once

#include <cstdint>

// Waits up to `ms` for a running watchdogRoutine to return once shutdown has cleared
// bWatchDogEnabled and closed its socket; true when none runs any more. Shutdown waits so that the
// watchdog is done with the process-wide state before the process ends and destroys it.
bool WaitForWatchDogEnd(std::uint32_t ms);
