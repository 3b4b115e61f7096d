#include "foundation/debug.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/threads.h"

class qvdebug qvdebug;

namespace {

constexpr int kLineLimit = 10'000'000;
// How long the end of the process waits for the last lines to reach the pipe, and the crash handler
// for the lines written before the crash.
constexpr std::uint32_t kFlushWaitMs = 5000;
constexpr std::uint32_t kCrashFlushWaitMs = 500;
// All the crash path's own lines together wait no longer than this for a logger that does not read.
constexpr std::uint32_t kCrashWriteMs = 1000;

// One counter per limited entry point; they run independently.
enum Entry { kString, kCharPtr, kDouble, kPrintf, kEntries };
std::atomic<int> g_lines[kEntries];

std::atomic<qvLogSink*> g_testSink{nullptr};
std::once_flag g_started;
// The process whose writer thread runs: a forked child has none until it starts its own.
std::atomic<int> g_writerProcess{0};
std::mutex g_writerStartMutex;
// Serialises writes to the pipe with its closing at exit, and the crash handler's lines with the
// writer's batches. Timed, because the crash handler must not wait for ever.
std::timed_mutex g_pipeMutex;
std::atomic<bool> g_crashMode{false};
std::atomic<std::uint32_t> g_crashStartMs{0};

// Lines on their way to the pipe. A request writes some 400 lines; a lock, a write and a flush per
// line made the request threads queue for the lock and for the system. Instead each thread copies
// its lines into a ring of its own, and one writer thread takes what the rings hold, whole lines
// only, and writes it in one call. No thread waits for another to log, lines stay whole and in each
// thread's order, and the memory stays what the rings take (a thread's ring is reused by a later
// thread once it has ended and its lines are written).
//
// A logger that stops reading but lives on (suspended, its disk stalled) holds the writer in its
// write for as long as it likes. No other thread waits for it: once the writer's write has stood
// still for kStalledMs (or a thread has waited kLongestWaitMs for room, or there is no writer), a
// line that finds no room is dropped and counted, and the writer reports the count in a line of its
// own when the pipe takes its bytes again.
constexpr std::size_t kRingBytes = 64 * 1024;
// A longer line is handed to the writer on its own, in the thread's order.
constexpr std::size_t kLongestRingLine = kRingBytes / 2;
constexpr std::size_t kBatchBytes = 1024 * 1024;
// The writer writes a batch in pieces of this size and notes the time after each.
constexpr std::size_t kWritePiece = 64 * 1024;
constexpr std::uint32_t kStalledMs = 500;
constexpr std::uint32_t kLongestWaitMs = 1000;
// Rings kept at most: threads that find none free while the logger stalls drop their lines instead
// of taking more memory.
constexpr int kMostRings = 256;
// Passes of a millisecond without a line before the writer sleeps until it is woken.
constexpr int kQuietPassesBeforeSleep = 200;

struct Ring {
  Ring* next = nullptr;                 // the list of all rings; set before publishing, never changed
  std::atomic<bool> owned{true};
  // On lines of their own: the owner writes head and the writer tail, each reading the other's.
  alignas(64) std::atomic<std::uint64_t> head{0};  // bytes the owner has put in (whole lines)
  alignas(64) std::atomic<std::uint64_t> tail{0};  // bytes the writer has taken
  // A line too long for the ring, to be written after the ring's first longAt bytes: set by the
  // owner when empty, taken (deleted and emptied) by the writer.
  std::atomic<std::string*> longLine{nullptr};
  std::atomic<std::uint64_t> longAt{0};
  char data[kRingBytes];
};
std::atomic<Ring*> g_rings{nullptr};
std::atomic<int> g_ringCount{0};

std::mutex g_wakeMutex;
std::condition_variable g_wake;
bool g_wakeRequested = false;           // under g_wakeMutex
std::atomic<bool> g_writerIdle{false};  // the writer waits on g_wake
std::atomic<bool> g_writerBusy{false};  // the writer holds lines it has taken but not yet written
std::atomic<bool> g_inWrite{false};     // the writer is in a write to the pipe
std::atomic<std::uint32_t> g_writeSinceMs{0};  // when the pipe last took a piece (or the write began)
std::atomic<std::uint64_t> g_dropped{0};       // lines dropped and not yet reported

void WakeWriter() {
  {
    std::lock_guard<std::mutex> lock(g_wakeMutex);
    g_wakeRequested = true;
  }
  g_wake.notify_one();
}

bool WriterStalled() {
  return g_inWrite.load(std::memory_order_acquire) &&
         plat::TickCountMs() - g_writeSinceMs.load(std::memory_order_relaxed) >= kStalledMs;
}

// The writer's way to the pipe.
void WriteToPipe(const char* data, std::size_t len) {
  std::lock_guard<std::timed_mutex> lock(g_pipeMutex);
  std::FILE* f = qvdebug.fLogFile;
  if (!f) return;
  g_writeSinceMs.store(plat::TickCountMs(), std::memory_order_relaxed);
  g_inWrite.store(true, std::memory_order_release);
  for (std::size_t at = 0; at < len; at += kWritePiece) {
    plat::WriteUnbuffered(f, data + at, std::min(kWritePiece, len - at));
    g_writeSinceMs.store(plat::TickCountMs(), std::memory_order_relaxed);
  }
  g_inWrite.store(false, std::memory_order_release);
}

bool AnyPending() {
  if (g_dropped.load() != 0) return true;
  for (Ring* r = g_rings.load(); r; r = r->next)
    if (r->head.load() != r->tail.load() || r->longLine.load() != nullptr) return true;
  return false;
}

// Puts lines into the batch, writing it first when they would not fit.
class Batch {
 public:
  explicit Batch(char* buf) : buf_(buf) {}
  void Add(const char* p, std::size_t n) {
    if (fill_ + n > kBatchBytes) Write();
    std::memcpy(buf_ + fill_, p, n);
    fill_ += n;
  }
  // The ring's bytes from `from` to `to`, which may wrap.
  void AddRing(const Ring& r, std::uint64_t from, std::uint64_t to) {
    const std::size_t n = static_cast<std::size_t>(to - from);
    if (n == 0) return;
    // Another ring's lines must not come between the two halves of a line: both go in together.
    if (fill_ + n > kBatchBytes) Write();
    const std::size_t at = static_cast<std::size_t>(from % kRingBytes);
    const std::size_t first = std::min(n, kRingBytes - at);
    std::memcpy(buf_ + fill_, r.data + at, first);
    std::memcpy(buf_ + fill_ + first, r.data, n - first);
    fill_ += n;
  }
  void Write() {
    if (fill_ > 0) WriteToPipe(buf_, fill_);
    fill_ = 0;
  }

 private:
  char* buf_;
  std::size_t fill_ = 0;
};

std::string DroppedLine(std::uint64_t dropped);

// Takes every ring's lines and writes them; the number of bytes written.
std::size_t WriteWaitingLines(char* buf) {
  g_writerBusy.store(true);
  Batch batch(buf);
  std::size_t total = 0;
  for (Ring* r = g_rings.load(); r; r = r->next) {
    const std::uint64_t tail = r->tail.load(std::memory_order_relaxed);
    const std::uint64_t head = r->head.load(std::memory_order_acquire);
    // Read after head: a long line put in after the lines above carries a place beyond them and
    // waits for the next pass.
    std::string* longLine = r->longLine.load(std::memory_order_acquire);
    const std::uint64_t longAt = longLine ? r->longAt.load(std::memory_order_relaxed) : head;
    if (longLine && longAt <= head) {
      batch.AddRing(*r, tail, longAt);
      batch.Write();
      WriteToPipe(longLine->data(), longLine->size());
      total += longLine->size();
      delete longLine;
      r->longLine.store(nullptr, std::memory_order_release);
      batch.AddRing(*r, longAt, head);
    } else {
      batch.AddRing(*r, tail, head);
    }
    total += static_cast<std::size_t>(head - tail);
    r->tail.store(head, std::memory_order_release);
  }
  // What was dropped while the pipe took nothing, once it takes bytes again.
  if (const std::uint64_t dropped = g_dropped.exchange(0)) {
    const std::string line = DroppedLine(dropped);
    batch.Add(line.data(), line.size());
    total += line.size();
  }
  batch.Write();
  g_writerBusy.store(false);
  return total;
}

// While lines come, the writer looks for them every millisecond, so that many threads' lines go in
// one write and no thread has to wake it (a wake-up per line cost more than the line). After a
// quiet while it sleeps until a thread wakes it with the first line; a thread whose ring is half
// full wakes it at once.
void WriterLoop() {
  static char batch[kBatchBytes];
  int quietPasses = 0;
  for (;;) {
    const std::size_t written = WriteWaitingLines(batch);
    if (written >= kBatchBytes / 4) continue;  // more is waiting: on at once
    quietPasses = written > 0 ? 0 : quietPasses + 1;
    const bool asleep = quietPasses > kQuietPassesBeforeSleep;
    if (asleep) {
      g_writerIdle.store(true);
      // A line put in after the pass above but before the flag was seen would otherwise wait.
      if (AnyPending()) {
        g_writerIdle.store(false);
        continue;
      }
    }
    {
      std::unique_lock<std::mutex> lock(g_wakeMutex);
      g_wake.wait_for(lock, std::chrono::milliseconds(asleep ? 1000 : 1), [] { return g_wakeRequested; });
      g_wakeRequested = false;
    }
    if (asleep) {
      g_writerIdle.store(false);
      quietPasses = 0;
    }
  }
}

void EnsureWriter() {
  const int self = plat::CurrentProcessId();
  if (g_writerProcess.load() == self) return;
  std::lock_guard<std::mutex> lock(g_writerStartMutex);
  if (g_writerProcess.load() == self) return;
  if (plat::StartBackgroundThread(WriterLoop)) g_writerProcess.store(self);
}

// The calling thread's ring, claimed on its first line and given back when the thread ends.
struct RingHolder {
  Ring* ring = nullptr;
  ~RingHolder() {
    if (ring) ring->owned.store(false, std::memory_order_release);
    ring = nullptr;
  }
};
thread_local RingHolder t_ring;

bool RingEmpty(const Ring& r) { return r.head.load() == r.tail.load() && r.longLine.load() == nullptr; }

// The calling thread's ring, or null when every ring is taken and no more may be made.
Ring* OwnRing() {
  if (t_ring.ring) return t_ring.ring;
  for (Ring* r = g_rings.load(); r; r = r->next) {
    bool free = false;
    // A ring is taken over only when its last owner's lines have all been written.
    if (!r->owned.load() && RingEmpty(*r) && r->owned.compare_exchange_strong(free, true)) {
      if (RingEmpty(*r)) return t_ring.ring = r;
      r->owned.store(false);
    }
  }
  if (g_ringCount.fetch_add(1) >= kMostRings) {
    g_ringCount.fetch_sub(1);
    return nullptr;
  }
  Ring* r = new Ring;  // kept for the life of the process
  r->next = g_rings.load();
  while (!g_rings.compare_exchange_weak(r->next, r)) {
  }
  return t_ring.ring = r;
}

// Waits until every line handed over so far is in the pipe, or the time is up.
void WaitUntilWritten(std::uint32_t ms) {
  const std::uint32_t start = plat::TickCountMs();
  if (AnyPending()) EnsureWriter();
  while ((AnyPending() || g_writerBusy.load()) && plat::TickCountMs() - start < ms) {
    WakeWriter();
    plat::SleepMs(1);
  }
}

// Waits while the writer makes progress until `room` holds: false (the line is to be dropped) once
// the writer's write stands still, there is no writer, or the wait has been long.
template <typename Room>
bool WaitForRoom(const Room& room) {
  const std::uint32_t start = plat::TickCountMs();
  for (int tries = 0; !room(); ++tries) {
    if (tries == 0) EnsureWriter();
    if (WriterStalled() || g_writerProcess.load() != plat::CurrentProcessId() ||
        plat::TickCountMs() - start >= kLongestWaitMs)
      return false;
    WakeWriter();
    if (tries < 16)
      std::this_thread::yield();
    else
      plat::SleepMs(1);
  }
  return true;
}

void Drop() {
  g_dropped.fetch_add(1, std::memory_order_relaxed);
  WakeWriter();
}

void HandOver(const char* prefix, std::size_t prefixLen, const char* message, std::size_t len) {
  // Checked against the process only now and then: a line of a forked child waits at most until its
  // ring fills or the log is flushed.
  if (g_writerProcess.load(std::memory_order_relaxed) == 0) EnsureWriter();
  Ring* r = OwnRing();
  if (!r) return Drop();
  const std::size_t total = prefixLen + len + 1;
  const std::uint64_t head = r->head.load(std::memory_order_relaxed);
  if (total > kLongestRingLine) {
    if (!WaitForRoom([r] { return r->longLine.load(std::memory_order_acquire) == nullptr; })) return Drop();
    auto* line = new std::string;
    line->reserve(total);
    line->append(prefix, prefixLen).append(message, len) += '\n';
    r->longAt.store(head, std::memory_order_relaxed);
    r->longLine.store(line, std::memory_order_release);
    WakeWriter();
    return;
  }
  if (!WaitForRoom([r, head, total] {
        return kRingBytes - static_cast<std::size_t>(head - r->tail.load(std::memory_order_acquire)) >= total;
      }))
    return Drop();
  std::size_t at = static_cast<std::size_t>(head % kRingBytes);
  auto put = [r, &at](const char* p, std::size_t n) {
    const std::size_t first = std::min(n, kRingBytes - at);
    std::memcpy(r->data + at, p, first);
    std::memcpy(r->data, p + first, n - first);
    at = (at + n) % kRingBytes;
  };
  put(prefix, prefixLen);
  put(message, len);
  put("\n", 1);
  r->head.store(head + total, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::size_t used = static_cast<std::size_t>(head + total - r->tail.load(std::memory_order_relaxed));
  const bool halfFull = used >= kRingBytes / 2 && used - total < kRingBytes / 2;
  if (halfFull || g_writerIdle.load(std::memory_order_relaxed)) WakeWriter();
}

// Counts a line against its entry point's limit; false once the limit is passed. A thread takes
// the right to kQuotaLines lines at a time from the shared counter: one counter bumped by every
// thread for every line cost more than the rest of the line. No more lines than the limit are ever
// written; what a thread that ends leaves of its share only brings the limit a little nearer, as the
// lost increments of unsynchronised counters would move it. The shared counter stops near the limit
// so that it cannot wrap in a process that runs for years.
constexpr int kQuotaLines = 1024;
thread_local int t_quota[kEntries] = {};

bool Admit(Entry e) {
  int& left = t_quota[e];
  if (left > 0) {
    --left;
    return true;
  }
  if (g_lines[e].load(std::memory_order_relaxed) >= kLineLimit) return false;
  const int before = g_lines[e].fetch_add(kQuotaLines, std::memory_order_relaxed);
  if (before >= kLineLimit) return false;
  left = std::min(kQuotaLines, kLineLimit - before) - 1;
  return true;
}

// Writes the time into out (50 bytes); its length. A thread formats each second once.
std::size_t FormatTime(char* out) {
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cached[50] = {};
  thread_local std::size_t cachedLen = 0;
  const std::int64_t now = plat::UtcNow();
  if (now != cachedSecond) {
    std::tm tm{};
    cachedLen = plat::UtcCalendar(now, &tm) ? std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S", &tm) : 0;
    cached[cachedLen] = '\0';
    cachedSecond = now;
  }
  std::memcpy(out, cached, cachedLen + 1);
  return cachedLen;
}

// "<thread> time : ", made again only when the second changes.
struct LinePrefix {
  char text[80];
  std::size_t len;
};
const LinePrefix& Prefix() {
  thread_local LinePrefix prefix{};
  thread_local std::int64_t second = -1;
  const std::int64_t now = plat::UtcNow();
  if (now != second) {
    char time[50];
    FormatTime(time);
    const int n = std::snprintf(prefix.text, sizeof prefix.text, "<%u> %s : ",
                                static_cast<unsigned>(plat::CurrentThreadId()), time);
    prefix.len = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof prefix.text - 1) : 0;
    second = now;
  }
  return prefix;
}

// The writer's line about the lines dropped while the logger did not read.
std::string DroppedLine(std::uint64_t dropped) {
  const LinePrefix& prefix = Prefix();
  char text[100];
  const int n = std::snprintf(text, sizeof text, "log: %llu lines dropped while the logger did not read",
                              static_cast<unsigned long long>(dropped));
  return std::string(prefix.text, prefix.len) + std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0) + '\n';
}

// What is left of the crash path's time for its lines.
std::uint32_t CrashTimeLeftMs() {
  const std::uint32_t spent = plat::TickCountMs() - g_crashStartMs.load();
  return spent < kCrashWriteMs ? kCrashWriteMs - spent : 0;
}

void Emit(const char* message, std::size_t len) {
  const LinePrefix& prefix = Prefix();
  if (qvLogSink* sink = g_testSink.load(std::memory_order_acquire)) {
    std::string line;
    line.reserve(prefix.len + len + 1);
    line.append(prefix.text, prefix.len).append(message, len) += '\n';
    sink->WriteLine(line.data(), line.size());
    return;
  }
  if (g_crashMode.load()) {
    std::string line;
    line.append(prefix.text, prefix.len).append(message, len) += '\n';
    // The writer may be in the middle of a batch, a crashed thread may hold the lock for ever, and
    // the logger may not read: the crash path's lines share one bound in time.
    const bool locked = g_pipeMutex.try_lock_for(std::chrono::milliseconds(CrashTimeLeftMs()));
    if (std::FILE* f = qvdebug.fLogFile) plat::WriteWithin(f, line.data(), line.size(), CrashTimeLeftMs());
    if (locked) g_pipeMutex.unlock();
    return;
  }
  HandOver(prefix.text, prefix.len, message, len);
}

bool Active() {
  std::call_once(g_started, [] { qvdebug.Start(); });
  return g_testSink.load(std::memory_order_acquire) != nullptr || qvdebug.fLogFile != nullptr;
}

void Limited(Entry e, const char* message, std::size_t len) {
  if (!Admit(e)) return;
  if (Active()) Emit(message, len);
}

}  // namespace

void qvdebug::Start() {
  const std::string program = std::string("qvlogger") + plat::kExeSuffix;
  std::FILE* probe = std::fopen(program.c_str(), "rb");
  if (!probe) return;
  std::fclose(probe);
  // The logger in the working directory, started directly: its path is "./qvlogger", not a name
  // to be looked up.
  std::lock_guard<std::timed_mutex> lock(g_pipeMutex);
  fLogFile = plat::SpawnWithInputPipe(std::string(".") + plat::kPathSeparator + program);
}

qvdebug::~qvdebug() {
  // The last lines first.
  Flush();
  // A writer held in its write by a logger that does not read keeps the pipe: it is left open.
  if (!g_pipeMutex.try_lock_for(std::chrono::milliseconds(kFlushWaitMs))) return;
  std::FILE* f = fLogFile;
  fLogFile = nullptr;
  g_pipeMutex.unlock();
  // Waits for the logger to take the last lines and end.
  if (f) plat::ClosePipeAndWait(f);
}

void qvdebug::Flush() { WaitUntilWritten(g_crashMode ? kCrashFlushWaitMs : kFlushWaitMs); }

qvLogSink* qvdebug::SetSink(qvLogSink* sink) { return g_testSink.exchange(sink); }

void qvdebug::CrashMode() {
  // What the threads wrote before the crash goes first, if the writer can still take it.
  WaitUntilWritten(kCrashFlushWaitMs);
  g_crashStartMs = plat::TickCountMs();
  g_crashMode = true;
}

std::string gettime() {
  char text[50];
  const std::size_t n = FormatTime(text);
  return std::string(text, n);
}

void dbgmsg(const std::string& s) { Limited(kString, s.data(), s.size()); }

void dbgmsg(const char* s) {
  if (!s) s = "";
  Limited(kCharPtr, s, std::char_traits<char>::length(s));
}

void dbgmsg(double d) {
  if (!Admit(kDouble) || !Active()) return;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%g", d);
  Emit(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void dprintf(const char* format, ...) {
  if (!Admit(kPrintf) || !Active()) return;
  char buf[1000];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  Emit(buf, n < static_cast<int>(sizeof buf) ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

void failed(const char* s) {
  const std::string msg = std::string("Program failed. ") + (s ? s : "");
  if (Active()) Emit(msg.data(), msg.size());
  stop();
}

void stop() {
  static const char msg[] = "Program stoped. Exit";
  if (Active()) Emit(msg, sizeof msg - 1);
  std::exit(1);
}

void DbgSaveDump() {}
