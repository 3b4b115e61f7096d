#include "tests/support/heap_peak.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#endif

#ifdef QV_TEST_ASAN
// The sanitizer allocator's interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace qvtest {

namespace {

#ifdef QV_TEST_ASAN
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_mark{0};

// Called by the allocator on every allocation and free: nothing here may allocate.
void OnMalloc(const volatile void*, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  const std::int64_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void OnFree(const volatile void* p) {
  g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)),
                   std::memory_order_relaxed);
}

const bool g_hooked = [] {
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return true;
}();
#else
std::size_t g_markRss = 0;

// The field of /proc/self/status in kB, as bytes.
std::size_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1)) * 1024;
  return 0;
}
#endif

}  // namespace

void MarkHeap() {
#ifdef QV_TEST_ASAN
  (void)g_hooked;
  // Live bytes before the hooks were in place are unknown: the mark is what is live now, as far
  // as the hooks have seen, and the peak starts there.
  g_mark = g_live.load();
  g_peak = g_mark.load();
#else
  // Writing 5 to clear_refs sets the peak resident size back to the present one.
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  g_markRss = StatusBytes("VmRSS:");
#endif
}

std::size_t HeapPeakSinceMark() {
#ifdef QV_TEST_ASAN
  return static_cast<std::size_t>(std::max<std::int64_t>(0, g_peak.load() - g_mark.load()));
#else
  const std::size_t peak = StatusBytes("VmHWM:");
  return peak > g_markRss ? peak - g_markRss : 0;
#endif
}

const char* HeapMeasure() {
#ifdef QV_TEST_ASAN
  return "live heap";
#else
  return "resident";
#endif
}

}  // namespace qvtest
