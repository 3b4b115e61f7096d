// Clock, threads, locks, processes and crash-safe files on POSIX.
#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform/threads.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace plat {

// ---- time ------------------------------------------------------------------------------------

std::uint32_t TickCountMs() {
  timespec ts{};
  // CLOCK_BOOTTIME counts from boot and keeps counting through suspend, like the Windows tick count.
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void SleepMs(std::uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::int64_t UtcNow() { return static_cast<std::int64_t>(::time(nullptr)); }

bool UtcCalendar(std::int64_t t, std::tm* out) {
  const time_t tt = static_cast<time_t>(t);
  return ::gmtime_r(&tt, out) != nullptr;
}

bool LocalCalendar(std::int64_t t, std::tm* out) {
  const time_t tt = static_cast<time_t>(t);
  return ::localtime_r(&tt, out) != nullptr;
}

namespace {
// Raised in a forked child, whose one thread has a new id but the parent's cached one.
std::atomic<unsigned> g_forkGeneration{0};
void NewForkGeneration() { ++g_forkGeneration; }
}  // namespace

std::uint32_t CurrentThreadId() {
  // Asked for every log line; the system is asked once per thread.
  static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, NewForkGeneration) == 0;
  (void)forkHandled;
  thread_local unsigned generation = ~0u;
  thread_local std::uint32_t id = 0;
  const unsigned now = g_forkGeneration.load(std::memory_order_relaxed);
  if (generation != now) {
    id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    generation = now;
  }
  return id;
}

// ---- threads ---------------------------------------------------------------------------------

namespace {

// The crash handler saves the options and starts a new instance on this stack.
constexpr std::size_t kSignalStackSize = 256 * 1024;

// Each thread needs an alternate signal stack of its own, or a stack overflow in it could not run
// the crash handler.
struct SignalStack {
  void* mem = nullptr;
  SignalStack() {
    mem = std::malloc(kSignalStackSize);
    if (!mem) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kSignalStackSize;
    ::sigaltstack(&ss, nullptr);
  }
  ~SignalStack() {
    if (!mem) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    std::free(mem);
  }
};

// Threads are kept for a while after their body ends and given the next body, because starting a
// thread and ending it is costly in a process with many threads: its stack and its signal stack are
// mapped and unmapped each time, and every unmapping interrupts all the process's other threads to
// flush their address caches. At a hundred requests in flight that was most of the cost of one.
constexpr int kIdleThreadMs = 10000;

struct ThreadPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>*> bodies;  // waiting for a kept thread
  int idle = 0;                                // kept threads waiting for a body
};
ThreadPool* g_pool = new ThreadPool;  // never destroyed: kept threads may outlive static destruction

void* ThreadEntry(void* arg) {
  SignalStack stack;
  std::function<void()>* body = static_cast<std::function<void()>*>(arg);
  while (body) {
    (*body)();
    delete body;
    body = nullptr;
    std::unique_lock<std::mutex> lock(g_pool->mutex);
    ++g_pool->idle;
    g_pool->wake.wait_for(lock, std::chrono::milliseconds(kIdleThreadMs), [] { return !g_pool->bodies.empty(); });
    --g_pool->idle;
    if (!g_pool->bodies.empty()) {
      body = g_pool->bodies.front();
      g_pool->bodies.pop_front();
    }
  }
  return nullptr;
}

// A forked child has only the forking thread: the kept ones stayed behind in the parent.
void ForgetKeptThreads() {
  g_pool = new ThreadPool;  // the parent's may be locked by a thread that is not here
}

}  // namespace

bool StartThread(std::function<void()> body) {
  static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, ForgetKeptThreads) == 0;
  (void)forkHandled;
  auto* heapBody = new std::function<void()>(std::move(body));
  {
    std::lock_guard<std::mutex> lock(g_pool->mutex);
    if (g_pool->idle > static_cast<int>(g_pool->bodies.size())) {
      g_pool->bodies.push_back(heapBody);
      g_pool->wake.notify_one();
      return true;
    }
  }
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = ::pthread_create(&tid, &attr, ThreadEntry, heapBody);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapBody;
    return false;
  }
  return true;
}

bool StartBackgroundThread(std::function<void()> body) {
  // A new thread starts with its creator's signal mask: blocked here for the moment of its start.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGQUIT);
  if (::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous) != 0) return false;
  bool started = true;
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// ---- locks -----------------------------------------------------------------------------------

struct Mutex {
  pthread_mutex_t m;
  std::uint64_t id;
};

namespace {
std::atomic<std::uint64_t> g_nextMutexId{1};
}

Mutex* MutexCreate(const std::string& /*name*/) {
  auto* mx = new Mutex;
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  // Error-checking: an unlock by a thread that does not hold the lock fails instead of releasing it.
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  ::pthread_mutex_init(&mx->m, &attr);
  ::pthread_mutexattr_destroy(&attr);
  mx->id = g_nextMutexId.fetch_add(1);
  return mx;
}

void MutexLock(Mutex* m) { ::pthread_mutex_lock(&m->m); }

bool MutexLockFor(Mutex* m, std::uint32_t ms) {
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  return ::pthread_mutex_timedlock(&m->m, &until) == 0;
}

bool MutexUnlock(Mutex* m) { return ::pthread_mutex_unlock(&m->m) == 0; }

void MutexDestroy(Mutex* m) {
  if (!m) return;
  ::pthread_mutex_destroy(&m->m);
  delete m;
}

std::uint64_t MutexId(const Mutex* m) { return m ? m->id : 0; }

// ---- processes -------------------------------------------------------------------------------

void ProcessSetup() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      const int nul = ::open("/dev/null", O_RDWR);
      if (nul >= 0 && nul != fd) {
        ::dup2(nul, fd);
        ::close(nul);
      }
    }
  }
}

bool IsSuperuser() { return ::geteuid() == 0; }

std::string OwnExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

bool SetWorkingDirectory(const std::string& dir) { return ::chdir(dir.c_str()) == 0; }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

namespace {

// The log starts its logger while the program's globals are still being built, so these are made
// on first use rather than at a point of the start-up order.
std::mutex& PipeMutex() {
  static std::mutex m;
  return m;
}
std::map<std::FILE*, pid_t>& PipeChildren() {
  // Never destroyed: the log closes its pipe during the program's last destructors.
  static auto* children = new std::map<std::FILE*, pid_t>;
  return *children;
}

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A child starts with no signal blocked and SIGPIPE at its default, whatever the thread that
// starts it has (the stop handler blocks SIGINT and SIGTERM in every thread; the crash handler
// starts the new instance from inside a signal handler).
struct SpawnAttributes {
  posix_spawnattr_t a;
  explicit SpawnAttributes(bool ownGroup) {
    ::posix_spawnattr_init(&a);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&a, &none);
    ::posix_spawnattr_setsigdefault(&a, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
      ::posix_spawnattr_setpgroup(&a, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&a, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&a); }
};

}  // namespace

std::FILE* SpawnWithInputPipe(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // A larger pipe than the default 64 KiB: the log's writer hands over up to a megabyte at a time,
  // and each time the pipe is full both sides wait for the other. Best effort: the system may refuse.
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  // A group of its own: Ctrl-C in the terminal signals the whole foreground group, and the reader
  // of a pipe must outlive the writer to take its last lines; it ends at the end of its input.
  SpawnAttributes attr(/*ownGroup=*/true);
  pid_t pid = -1;
  auto argv = Argv(program, args);
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr.a, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fds[1], "w");
  if (!f) {
    ::close(fds[1]);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(PipeMutex());
  PipeChildren()[f] = pid;
  return f;
}

int ClosePipeAndWait(std::FILE* pipe) {
  if (!pipe) return -1;
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(PipeMutex());
    auto it = PipeChildren().find(pipe);
    if (it != PipeChildren().end()) {
      pid = it->second;
      PipeChildren().erase(it);
    }
  }
  std::fclose(pipe);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = -1;
  auto argv = Argv(program, args);
  SpawnAttributes attr(/*ownGroup=*/false);
  if (::posix_spawn(&pid, program.c_str(), nullptr, &attr.a, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = -1;
  auto argv = Argv(program, args);
  SpawnAttributes attr(/*ownGroup=*/false);
  short flags = 0;
  ::posix_spawnattr_getflags(&attr.a, &flags);
  // A session of its own: a terminal's Ctrl-C or hang-up meant for the crashed instance's group
  // does not reach the new one. Every descriptor of ours is close-on-exec.
  ::posix_spawnattr_setflags(&attr.a, static_cast<short>(flags | POSIX_SPAWN_SETSID));
  return ::posix_spawn(&pid, program.c_str(), nullptr, &attr.a, argv.data(), environ) == 0;
}

struct Process {
  pid_t pid;
  bool ended = false;
  int status = -1;
};

Process* StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir) {
  // posix_spawn has no portable way to set the child's folder; fork and exec is short and exact.
  auto argv = Argv(program, args);
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return new Process{pid};
}

bool WaitProcess(Process* p, std::uint32_t timeoutMs, int* exitStatus) {
  const std::uint32_t start = TickCountMs();
  while (!p->ended) {
    int status = 0;
    const pid_t r = ::waitpid(p->pid, &status, WNOHANG);
    if (r == p->pid) {
      p->ended = true;
      p->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (TickCountMs() - start >= timeoutMs) return false;
    SleepMs(5);
  }
  if (exitStatus) *exitStatus = p->status;
  return true;
}

void StopProcess(Process* p) {
  if (!p->ended) ::kill(p->pid, SIGTERM);
}

void KillProcess(Process* p) {
  if (!p->ended) ::kill(p->pid, SIGKILL);
}

void ReleaseProcess(Process* p) {
  if (!p) return;
  if (!p->ended) {
    ::kill(p->pid, SIGKILL);
    ::waitpid(p->pid, nullptr, 0);
  }
  delete p;
}

int ProcessId(const Process* p) { return static_cast<int>(p->pid); }

namespace {
void (*g_crashHandler)(int) = nullptr;
void OnCrashSignal(int sig) {
  if (g_crashHandler) g_crashHandler(sig);
  ::_exit(0);
}
// The main thread's alternate stack; other threads get theirs in ThreadEntry.
SignalStack* g_mainSignalStack = nullptr;
}  // namespace

void InstallCrashHandler(void (*handler)(int)) {
  g_crashHandler = handler;
  if (!g_mainSignalStack) g_mainSignalStack = new SignalStack;
  struct sigaction sa{};
  sa.sa_handler = OnCrashSignal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER lets a second fault during the handler reach the default action instead of hanging.
  sa.sa_flags = SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
  ::sigaction(SIGSEGV, &sa, nullptr);
}

bool InstallStopHandler(void (*onStop)()) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked here, the signals stay blocked in every thread started from now on; only the waiting
  // thread takes them, so no other thread is ever interrupted by them.
  if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return false;
  return StartThread([stopSignals, onStop] {
    int sig = 0;
    while (::sigwait(&stopSignals, &sig) != 0) {
    }
    onStop();
  });
}

int ReadInput(void* buf, int len) {
  if (len <= 0) return 0;
  ssize_t n;
  do {
    n = ::read(0, buf, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// ---- files -----------------------------------------------------------------------------------

void WriteUnbuffered(std::FILE* f, const void* data, std::size_t len) {
  const int fd = ::fileno(f);
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

bool WriteWithin(std::FILE* f, const void* data, std::size_t len, std::uint32_t ms) {
  const int fd = ::fileno(f);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  const char* p = static_cast<const char*>(data);
  const std::uint32_t start = TickCountMs();
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const std::uint32_t spent = TickCountMs() - start;
    if (spent >= ms) return false;
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(ms - spent));
  }
  return true;
}

bool SyncFile(std::FILE* f) {
  if (std::fflush(f) != 0) return false;
  return ::fsync(::fileno(f)) == 0;
}

std::FILE* OpenLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);  // a file made by an earlier version may be readable by all
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) ::close(fd);
  return f;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

std::FILE* CreatePrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  // The mode of open() applies only to a file it creates; one left behind keeps its own.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
  return f;
}

bool RestrictToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  if ((st.st_mode & 077) == 0) return true;
  return ::chmod(path.c_str(), st.st_mode & 0700) == 0;
}

}  // namespace plat
