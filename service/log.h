// The service's log: plain lines on standard error, "2026-01-31 12:00:00 [connection] message".
#pragma once

#include <cstdint>

namespace qvs {

// `conn` 0 is the service itself.
void Log(std::uint64_t conn, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qvs
