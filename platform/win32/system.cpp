// Clock, threads, locks, processes and crash-safe files on Windows.
#include "platform/files.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "platform/win32/win32.h"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace plat {

// ---- time ------------------------------------------------------------------------------------

std::uint32_t TickCountMs() { return static_cast<std::uint32_t>(::GetTickCount()); }

void SleepMs(std::uint32_t ms) { ::Sleep(ms); }

std::int64_t UtcNow() { return static_cast<std::int64_t>(::_time64(nullptr)); }

bool UtcCalendar(std::int64_t t, std::tm* out) {
  const __time64_t tt = t;
  return ::_gmtime64_s(out, &tt) == 0;
}

bool LocalCalendar(std::int64_t t, std::tm* out) {
  const __time64_t tt = t;
  return ::_localtime64_s(out, &tt) == 0;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::GetCurrentThreadId()); }

// ---- threads ---------------------------------------------------------------------------------

namespace {

// Stack kept back for the crash handler when a thread overflows its stack.
constexpr ULONG kCrashStackReserve = 64 * 1024;

DWORD WINAPI ThreadEntry(LPVOID arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  ULONG reserve = kCrashStackReserve;
  ::SetThreadStackGuarantee(&reserve);
  (*body)();
  return 0;
}

}  // namespace

bool StartThread(std::function<void()> body) {
  auto* heapBody = new std::function<void()>(std::move(body));
  HANDLE h = ::CreateThread(nullptr, 0, ThreadEntry, heapBody, 0, nullptr);
  if (!h) {
    delete heapBody;
    return false;
  }
  ::CloseHandle(h);
  return true;
}

bool StartBackgroundThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    return false;
  }
  return true;
}

// ---- locks -----------------------------------------------------------------------------------

// A kernel mutex without a name: a named one is shared by every process that opens the same
// name, and the lock names ("QVMUTEX" and the tick count) repeat across instances and within one
// millisecond. Kernel mutexes are recursive and this lock must not be, so the owner is kept
// beside it: a thread that holds the lock neither takes it again nor deepens it.
struct Mutex {
  HANDLE h;
  std::atomic<DWORD> owner{0};
};

Mutex* MutexCreate(const std::string& /*name*/) {
  HANDLE h = ::CreateMutexA(nullptr, FALSE, nullptr);
  if (!h) return nullptr;
  auto* m = new Mutex;
  m->h = h;
  return m;
}

namespace {

bool Take(Mutex* m, DWORD ms) {
  const DWORD self = ::GetCurrentThreadId();
  if (m->owner.load() == self) return false;
  const DWORD rc = ::WaitForSingleObject(m->h, ms);
  // An abandoned mutex (its owner ended while holding it) is ours now, as after a normal wait.
  if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) return false;
  m->owner.store(self);
  return true;
}

}  // namespace

void MutexLock(Mutex* m) {
  if (m) Take(m, INFINITE);
}

bool MutexLockFor(Mutex* m, std::uint32_t ms) { return m && Take(m, ms); }

bool MutexUnlock(Mutex* m) {
  if (!m || m->owner.load() != ::GetCurrentThreadId()) return false;
  m->owner.store(0);
  return ::ReleaseMutex(m->h) != 0;
}

void MutexDestroy(Mutex* m) {
  if (!m) return;
  ::CloseHandle(m->h);
  delete m;
}

std::uint64_t MutexId(const Mutex* m) {
  return m ? static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m->h)) : 0;
}

// ---- processes -------------------------------------------------------------------------------

void ProcessSetup() {
  // No error boxes of the system for a background program: a missing disk or a failed load is a
  // result, and a crash goes to the crash handler, not to a dialog nobody answers.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The standard streams carry bytes: the log's lines must arrive as written, and a byte 26 in
  // text mode would end the logger's input.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

std::string OwnExecutablePath() {
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= 32768) return std::string();
    buf.resize(buf.size() * 2);
  }
}

bool SetWorkingDirectory(const std::string& dir) { return ::SetCurrentDirectoryA(dir.c_str()) != 0; }

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

bool IsSuperuser() { return false; }

namespace win32 {

std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each one must be doubled.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace win32

namespace {

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = win32::QuoteArgument(program);
  for (const auto& a : args) line += ' ' + win32::QuoteArgument(a);
  return line;
}

// The log starts its logger while the program's globals are being made, maybe before this file's:
// the table is made on first use.
struct PipeChildren {
  std::mutex mutex;
  std::map<std::FILE*, HANDLE> children;
};
PipeChildren& Pipes() {
  static PipeChildren* const pipes = new PipeChildren;  // never destroyed: the log closes last
  return *pipes;
}

bool Inheritable(HANDLE h) {
  DWORD flags = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags) &&
         (flags & HANDLE_FLAG_INHERIT);
}

// Starts a program with `input` (may be null) as its standard input and the caller's standard
// output and error, in `workDir` (empty: the caller's). Only these handles are inherited, nothing
// else the process holds open. The process handle, or null.
HANDLE StartChild(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir, HANDLE input, DWORD creationFlags) {
  HANDLE handles[3];
  DWORD count = 0;
  if (!Inheritable(input)) input = nullptr;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!Inheritable(out)) out = nullptr;
  if (!Inheritable(err)) err = nullptr;
  if (input) handles[count++] = input;
  if (out) handles[count++] = out;
  if (err && err != out) handles[count++] = err;

  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  std::unique_ptr<char[]> listMem;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  if (count > 0) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    listMem.reset(new char[size]);
    list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMem.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return nullptr;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return nullptr;
    }
    si.lpAttributeList = list;
    creationFlags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  std::string line = CommandLine(program, args);
  const BOOL started = ::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, count > 0,
                                        creationFlags, nullptr, workDir.empty() ? nullptr : workDir.c_str(),
                                        &si.StartupInfo, &pi);
  if (list) ::DeleteProcThreadAttributeList(list);
  if (!started) return nullptr;
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

int WaitForExit(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(process, &code) != 0;
  ::CloseHandle(process);
  return known ? static_cast<int>(code) : -1;
}

}  // namespace

std::FILE* SpawnWithInputPipe(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return nullptr;
  // The child gets the read end only; the write end stays ours.
  ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  // CREATE_NO_WINDOW: a console program started by the windowless client gets no console window
  // on the desktop. A group of its own: a Ctrl-C meant for the client does not end the logger,
  // which lives on until its input ends.
  HANDLE child =
      StartChild(program, args, std::string(), readEnd, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
  ::CloseHandle(readEnd);
  if (!child) {
    ::CloseHandle(writeEnd);
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(writeEnd), _O_WRONLY | _O_BINARY);
  std::FILE* f = fd >= 0 ? ::_fdopen(fd, "wb") : nullptr;
  if (!f) {
    if (fd >= 0) ::_close(fd);
    else ::CloseHandle(writeEnd);
    WaitForExit(child);
    return nullptr;
  }
  PipeChildren& pipes = Pipes();
  std::lock_guard<std::mutex> lock(pipes.mutex);
  pipes.children[f] = child;
  return f;
}

int ClosePipeAndWait(std::FILE* pipe) {
  if (!pipe) return -1;
  HANDLE child = nullptr;
  {
    PipeChildren& pipes = Pipes();
    std::lock_guard<std::mutex> lock(pipes.mutex);
    auto it = pipes.children.find(pipe);
    if (it != pipes.children.end()) {
      child = it->second;
      pipes.children.erase(it);
    }
  }
  std::fclose(pipe);
  return child ? WaitForExit(child) : -1;
}

int ReadInput(void* buf, int len) {
  if (len <= 0) return 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!in || in == INVALID_HANDLE_VALUE) return 0;  // no input at all: already at its end
  DWORD n = 0;
  if (::ReadFile(in, buf, static_cast<DWORD>(len), &n, nullptr)) return static_cast<int>(n);
  // The writer closed its end of the pipe: the end of the input, not an error.
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

int RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  HANDLE child = StartChild(program, args, std::string(), nullptr, 0);
  return child ? WaitForExit(child) : -1;
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Only the standard handles are inherited (StartChild); the new instance is a process of its own
  // that nobody waits for.
  HANDLE child = StartChild(program, args, std::string(), nullptr, CREATE_NEW_PROCESS_GROUP);
  if (!child) return false;
  ::CloseHandle(child);
  return true;
}

struct Process {
  HANDLE h;
  DWORD pid;
  bool ended = false;
  bool terminated = false;  // ended by StopProcess or KillProcess
  int status = -1;
};

Process* StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir) {
  HANDLE child = StartChild(program, args, workDir, nullptr, 0);
  if (!child) return nullptr;
  return new Process{child, ::GetProcessId(child)};
}

bool WaitProcess(Process* p, std::uint32_t timeoutMs, int* exitStatus) {
  if (!p->ended) {
    if (::WaitForSingleObject(p->h, timeoutMs) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    p->ended = true;
    // Ended from outside, like a signal on POSIX: no exit status of its own.
    p->status = !p->terminated && ::GetExitCodeProcess(p->h, &code) ? static_cast<int>(code) : -1;
  }
  if (exitStatus) *exitStatus = p->status;
  return true;
}

// Windows has no polite request to end a windowless process from outside: it is ended.
void StopProcess(Process* p) { KillProcess(p); }

void KillProcess(Process* p) {
  if (p->ended || p->terminated) return;
  p->terminated = true;
  ::TerminateProcess(p->h, 1);
}

void ReleaseProcess(Process* p) {
  if (!p) return;
  if (!p->ended) {
    KillProcess(p);
    ::WaitForSingleObject(p->h, INFINITE);
  }
  ::CloseHandle(p->h);
  delete p;
}

int ProcessId(const Process* p) { return static_cast<int>(p->pid); }

namespace {

void (*g_crashHandler)(int) = nullptr;
std::atomic<DWORD> g_crashingThread{0};
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
HANDLE g_overflowEvent = nullptr;

// Only the first fault runs the handler. A fault inside the handler ends the process at once; a
// fault in another thread meanwhile waits for the handler to end the process.
bool FirstFault() {
  DWORD none = 0;
  const DWORD self = ::GetCurrentThreadId();
  if (g_crashingThread.compare_exchange_strong(none, self)) return true;
  if (none == self) ::TerminateProcess(::GetCurrentProcess(), 0);
  ::Sleep(INFINITE);
  return false;
}

// After a stack overflow the faulting thread has a few hundred bytes of stack left, too little
// for the handler and, under Wine, for the search of the exception handlers itself. So the fault
// is taken in a vectored handler, the first one the system calls, which only wakes this thread,
// made in advance with a stack of its own, to run the crash handler.
DWORD WINAPI OverflowThread(LPVOID) {
  ::WaitForSingleObject(g_overflowEvent, INFINITE);
  g_crashHandler(SIGSEGV);
  ::TerminateProcess(::GetCurrentProcess(), 0);
  return 0;
}

LONG CALLBACK OverflowHandler(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  if (FirstFault()) ::SetEvent(g_overflowEvent);
  ::Sleep(INFINITE);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The unhandled-exception filter stands for the segmentation-fault signal: an access violation in
// any thread that nothing else handled. The handler runs in the faulting thread, as a signal
// handler would, so that a lock the thread holds does not stop it. The process ends with status 0.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  const bool fault = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR ||
                     code == EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
  if (!fault) return g_previousFilter ? g_previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
  if (FirstFault()) g_crashHandler(SIGSEGV);
  ::TerminateProcess(::GetCurrentProcess(), 0);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallCrashHandler(void (*handler)(int)) {
  if (!handler || g_crashHandler) return;
  g_crashHandler = handler;
  ULONG reserve = kCrashStackReserve;
  ::SetThreadStackGuarantee(&reserve);
  g_overflowEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_overflowEvent) {
    HANDLE t = ::CreateThread(nullptr, 256 * 1024, OverflowThread, nullptr, 0, nullptr);
    if (t) {
      ::CloseHandle(t);
      ::AddVectoredExceptionHandler(1, OverflowHandler);
    }
  }
  g_previousFilter = ::SetUnhandledExceptionFilter(CrashFilter);
}

namespace {

void (*g_onStop)() = nullptr;
std::atomic<bool> g_stopRequested{false};

void StopOnce() {
  if (!g_stopRequested.exchange(true)) g_onStop();
}

// Runs on a thread that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      StopOnce();
      return TRUE;
    default:
      return FALSE;
  }
}

// A program without a console hears of the end of the session only through a top-level window
// (a message-only window gets no broadcasts). The process may be ended as soon as WM_ENDSESSION
// has been answered, so the stop runs before the answer.
LRESULT CALLBACK SessionWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wParam) StopOnce();
    return 0;
  }
  return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

void SessionWatch() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SessionWindowProc;
  wc.hInstance = ::GetModuleHandleA(nullptr);
  wc.lpszClassName = "QuorvelClientSession";
  if (!::RegisterClassExA(&wc)) return;
  if (!::CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                         wc.hInstance, nullptr))
    return;
  MSG msg;
  while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
}

}  // namespace

bool InstallStopHandler(void (*onStop)()) {
  if (!onStop || g_onStop) return false;
  g_onStop = onStop;
  const bool console = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  return StartThread(SessionWatch) && console;
}

// ---- random ---------------------------------------------------------------------------------

bool RandomBytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    const ULONG n = len > 0x10000000 ? 0x10000000 : static_cast<ULONG>(len);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += n;
    len -= n;
  }
  return true;
}

// ---- files -----------------------------------------------------------------------------------

void WriteUnbuffered(std::FILE* f, const void* data, std::size_t len) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  const char* p = static_cast<const char*>(data);
  while (len > 0 && h != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    const DWORD chunk = len > 0x10000000u ? 0x10000000u : static_cast<DWORD>(len);
    if (!::WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    len -= written;
  }
}

bool WriteWithin(std::FILE* f, const void* data, std::size_t len, std::uint32_t ms) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  if (h == INVALID_HANDLE_VALUE) return false;
  // A pipe in no-wait mode takes what fits and returns at once.
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  const bool pipe = ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr) != 0;
  const char* p = static_cast<const char*>(data);
  const std::uint32_t start = TickCountMs();
  while (len > 0) {
    DWORD written = 0;
    // Small pieces: a no-wait pipe writes nothing of a piece larger than its free room.
    const DWORD chunk = len > 512 ? 512 : static_cast<DWORD>(len);
    if (!::WriteFile(h, p, chunk, &written, nullptr)) return false;
    p += written;
    len -= written;
    if (written > 0) continue;
    if (!pipe || TickCountMs() - start >= ms) return false;
    ::Sleep(1);
  }
  return true;
}

bool SyncFile(std::FILE* f) {
  if (std::fflush(f) != 0) return false;
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  return h != INVALID_HANDLE_VALUE && ::FlushFileBuffers(h) != 0;
}

std::FILE* OpenLogFile(const std::string& path) {
  // FILE_SHARE_DELETE: another process that holds the log open (a second logger, a viewer that
  // shares it so) does not keep this one from rotating it.
  HANDLE h = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "ab");
  if (!f) ::_close(fd);
  return f;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         0;
}

// The program's folder is the user's own (or one the installer gave the user): its rights are the
// ones wanted, so the file simply inherits them.
std::FILE* CreatePrivateFile(const std::string& path) { return std::fopen(path.c_str(), "wb"); }

bool RestrictToOwner(const std::string& /*path*/) { return true; }

}  // namespace plat
