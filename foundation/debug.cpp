#include "foundation/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/platform.h"

class qvdebug qvdebug;

namespace {

constexpr int kLineLimit = 10'000'000;

// One counter per limited entry point; they run independently.
enum Entry { kString, kCharPtr, kDouble, kPrintf, kEntries };
std::atomic<int> g_lines[kEntries];

std::atomic<qvLogSink*> g_testSink{nullptr};
std::once_flag g_started;
// Serialises writes to the pipe with its closing at exit.
std::mutex g_pipeMutex;

// Lines on their way to the pipe. Many request threads log at once; a write and a flush per line,
// each under one lock, made them queue for the lock and for the system. Instead a thread hands its
// whole line over and, when no other thread is writing, writes every line waiting in one go. Lines
// stay whole and in each thread's order, and no line waits once it has been handed over: the thread
// that writes looks again for lines before it stops.
struct PendingLine {
  PendingLine* next;
  std::string text;
};
std::atomic<PendingLine*> g_pending{nullptr};  // newest first
std::atomic<bool> g_writing{false};
std::atomic<bool> g_crashMode{false};
std::atomic<std::size_t> g_pendingBytes{0};
// When the logger falls this far behind, threads wait for it rather than pile lines up in memory.
constexpr std::size_t kMostPendingBytes = 8u << 20;

void WriteToPipe(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_pipeMutex);
  if (qvdebug.fLogFile) {
    std::fwrite(text.data(), 1, text.size(), qvdebug.fLogFile);
    std::fflush(qvdebug.fLogFile);
  }
}

// Writes every waiting line, unless another thread is doing so; that one then takes ours too.
void WritePending() {
  while (!g_writing.exchange(true)) {
    PendingLine* newest;
    while ((newest = g_pending.exchange(nullptr)) != nullptr) {
      PendingLine* oldest = nullptr;
      while (newest) {
        PendingLine* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
      }
      std::string batch;
      for (PendingLine* p = oldest; p; p = p->next) batch += p->text;
      while (oldest) {
        PendingLine* next = oldest->next;
        delete oldest;
        oldest = next;
      }
      WriteToPipe(batch);
      g_pendingBytes -= batch.size();
    }
    g_writing.store(false);
    // A line handed over while the writer was stopping would otherwise wait for the next one.
    if (g_pending.load() == nullptr) return;
  }
}

void HandOver(std::string&& line) {
  const std::size_t size = line.size();
  auto* p = new PendingLine{g_pending.load(std::memory_order_relaxed), std::move(line)};
  g_pendingBytes += size;
  while (!g_pending.compare_exchange_weak(p->next, p)) {
  }
  WritePending();
  while (g_pendingBytes.load() > kMostPendingBytes) {
    plat::SleepMs(1);
    WritePending();
  }
}

// Counts a line against its entry point's limit; false once the limit is passed. The counter stops
// at the limit so that it cannot wrap in a process that runs for years.
bool Admit(Entry e) {
  if (g_lines[e].load(std::memory_order_relaxed) >= kLineLimit) return false;
  return g_lines[e].fetch_add(1, std::memory_order_relaxed) < kLineLimit;
}

void Emit(const char* message, std::size_t len) {
  std::string line;
  line.reserve(len + 48);
  line += '<';
  line += std::to_string(plat::CurrentThreadId());
  line += "> ";
  line += gettime();
  line += " : ";
  line.append(message, len);
  line += '\n';
  if (qvLogSink* sink = g_testSink.load(std::memory_order_acquire)) {
    sink->WriteLine(line.data(), line.size());
    return;
  }
  if (g_crashMode.load()) {
    if (std::FILE* f = qvdebug.fLogFile) plat::WriteUnbuffered(f, line.data(), line.size());
    return;
  }
  HandOver(std::move(line));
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
  std::lock_guard<std::mutex> lock(g_pipeMutex);
  fLogFile = plat::SpawnWithInputPipe(std::string(".") + plat::kPathSeparator + program);
}

qvdebug::~qvdebug() {
  // The last lines first: wait for a thread that is writing, then write what is left.
  while (g_writing.load() || g_pending.load() != nullptr) {
    WritePending();
    if (g_writing.load()) plat::SleepMs(1);
  }
  std::FILE* f;
  {
    std::lock_guard<std::mutex> lock(g_pipeMutex);
    f = fLogFile;
    fLogFile = nullptr;
  }
  // Waits for the logger to take the last lines and end.
  if (f) plat::ClosePipeAndWait(f);
}

qvLogSink* qvdebug::SetSink(qvLogSink* sink) { return g_testSink.exchange(sink); }

void qvdebug::CrashMode() { g_crashMode = true; }

std::string gettime() {
  // Formatting the date is the costliest part of a line; a thread formats each second once.
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cached[50] = {};
  const std::int64_t now = plat::UtcNow();
  if (now != cachedSecond) {
    std::tm tm{};
    if (!plat::UtcCalendar(now, &tm) ||
        std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S", &tm) == 0)
      cached[0] = '\0';
    cachedSecond = now;
  }
  return cached;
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
