// The most memory the process held at once since a mark: live heap bytes as the sanitizer's
// allocator counts them where the tests run under AddressSanitizer (its shadow and quarantine
// would swamp the resident size), else the kernel's peak resident size. Linux only, like the
// service.
#pragma once

#include <cstddef>

namespace qvtest {

// Starts counting from now.
void MarkHeap();
// Bytes above what was held at the mark, at the most since then.
std::size_t HeapPeakSinceMark();
// What was measured: "live heap" or "resident".
const char* HeapMeasure();

}  // namespace qvtest
