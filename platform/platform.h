// The one door to the operating system. Everything the client, its tests and its helper programs need
// from the system (sockets, clock, threads, locks, processes, files that must survive a crash, the
// desktop, the user's secret store) is a small free function here; platform/posix/ and
// platform/win32/ implement it. No other directory includes an operating-system header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/deadline.h"

namespace plat {

// ---------------------------------------------------------------------------------------------
// Sockets: blocking TCP over IPv4.
//
// An IPv4 address travels through the system as a 32-bit value whose bytes in memory are the
// address in network order (what the socket interface puts in sin_addr), so 127.0.0.1 is
// 0x0100007F on a little-endian machine. Ports are plain host-order numbers here.

using Socket = std::uintptr_t;
inline constexpr Socket kNoSocket = 0;                 // "no socket" in the kernel's records
inline constexpr Socket kInvalidSocket = ~Socket{0};   // what a failed TcpSocket or Accept returns
inline constexpr int kMaxBacklog = -1;                 // Listen with the system's largest backlog

// Starts and ends the socket library for the whole process (Winsock 2.2; nothing on POSIX).
bool NetStartup();
void NetCleanup();

Socket TcpSocket();                                    // kInvalidSocket on failure
bool SetBlocking(Socket s, bool blocking);
// Binds to ipNet (0: all local addresses) at port. A restarted program can bind again at once,
// but a port that another program listens on stays refused.
bool Bind(Socket s, std::uint32_t ipNet, std::uint16_t port);
// Listens; every connection accepted on the socket has the send delay off (SetNoDelay), since each
// one relays or answers.
bool Listen(Socket s, int backlog);
// Waits for a connection. On failure returns kInvalidSocket; *addrLen is the length of the peer
// address record the system filled in (16 for IPv4), left as passed in when nothing was filled.
Socket Accept(Socket s, std::uint32_t* peerIpNet, int* addrLen);
bool Connect(Socket s, std::uint32_t ipNet, std::uint16_t port);
enum class ConnectResult { kConnected, kFailed, kTimedOut };
// Connect that gives up at `by` (Never: at the system's own limit); the socket stays blocking.
ConnectResult ConnectWithin(Socket s, std::uint32_t ipNet, std::uint16_t port, Deadline by);
// What a send or receive returns when its wait ran out.
inline constexpr int kTimedOut = -2;
// One send or receive call, waiting as long as the socket's own limits allow (SetRecvLimit,
// SetSendLimit; a new socket has none); the system's result (-1 on error, kTimedOut). Sending to a
// closed peer never raises a signal. A deadline for each call is what plat::Link adds.
int Send(Socket s, const void* data, int len);
int Recv(Socket s, void* data, int len);
// A receive that leaves what it copies in the socket, for the next Recv to take.
int Peek(Socket s, void* data, int len);
// Limits how long each later receive (send) on the socket may wait before it returns kTimedOut: as
// long as is left of `each` now (the limit itself for Deadline::EachWait; Never: no limit; a
// deadline already passed: the shortest wait there is). The other direction keeps its limit.
bool SetRecvLimit(Socket s, Deadline each);
bool SetSendLimit(Socket s, Deadline each);
// Waits until one of n sockets (at most 8) has something to read, or its peer closed or failed:
// a bit mask of those sockets (bit i for s[i]), 0 when `by` came first, -1 on error.
int WaitReadable(const Socket* s, int n, Deadline by);
// True when ipNet is one of this machine's own addresses (a connection to it comes back here).
bool IsLocalAddress(std::uint32_t ipNet);
void ShutdownBoth(Socket s);
void ShutdownSend(Socket s);
int Close(Socket s);
// Closes a socket so that a call waiting on it in another thread (an Accept on a listening socket, a
// Recv on a connection) returns at once.
int CloseWaking(Socket s);
// The first IPv4 address of a host name or dotted address; safe on many threads at once.
bool ResolveIPv4(const std::string& host, std::uint32_t* ipNet);
// Turns the send delay (Nagle's algorithm) off, so that a short piece relayed (a header, the last
// bytes of a block, a TLS record) leaves at once instead of waiting for the peer's acknowledgement.
bool SetNoDelay(Socket s);
bool NoDelay(Socket s);  // whether it is off
// Turns TCP keepalive on: after idleSec without traffic the system probes the peer every intervalSec
// and ends the connection (its waits then fail) when `probes` probes in a row go unanswered, so that
// a peer that died without closing goes within minutes. Windows always sends 10 probes.
bool SetKeepAlive(Socket s, std::uint32_t idleSec, std::uint32_t intervalSec, int probes);
// The local port a socket is bound to (tests bind port 0 and read the port back).
bool LocalPort(Socket s, std::uint16_t* port);
// True when the last socket call of this thread failed only because a non-blocking socket had
// nothing to give or no room to take (EAGAIN/EWOULDBLOCK), not because the connection broke.
bool LastCallWouldBlock();

// Readiness of many sockets at once, for a server that holds thousands of idle connections without
// a thread each (epoll on Linux). POSIX only: the one program that uses it, the reference service,
// is not built for Windows.
struct Poller;
Poller* PollerCreate();                                // nullptr on failure
void PollerDestroy(Poller* p);
// Watches s for input, its end or an error; `key` comes back with each of its events.
bool PollerAdd(Poller* p, Socket s, std::uint64_t key);
void PollerRemove(Poller* p, Socket s);
// Waits until `by` for watched sockets with something to read (or ended) and writes their keys; the
// number written, 0 when the time ran out, -1 on error.
int PollerWait(Poller* p, std::uint64_t* keys, int maxKeys, Deadline by);
// Makes the poller's wait return, on any thread, with kPollerWakeKey among its keys (once for any
// number of calls since the last wait): how other threads hand work back to the loop.
inline constexpr std::uint64_t kPollerWakeKey = ~std::uint64_t{0};
bool PollerWake(Poller* p);
// Raises this process's limit of open descriptors as far as the system lets it; the limit now in
// force (what each connection costs a server that holds many).
long RaiseOpenFileLimit();

// ---------------------------------------------------------------------------------------------
// Time and threads.

std::uint32_t TickCountMs();                           // milliseconds since boot, wrapping at 2^32
void SleepMs(std::uint32_t ms);
std::int64_t UtcNow();                                 // seconds since 1970-01-01 00:00 UTC
bool UtcCalendar(std::int64_t t, std::tm* out);        // thread-safe gmtime
bool LocalCalendar(std::int64_t t, std::tm* out);      // thread-safe localtime; false out of range
std::uint32_t CurrentThreadId();                       // the system's id of the calling thread
// Runs body on a detached thread of its own; nobody joins it. The thread may be one kept from an
// earlier body (so its id can repeat in the log), and bodies that run at the same time always have
// threads of their own.
bool StartThread(std::function<void()> body);
// Runs body on a detached thread of its own that never takes the stop signals of InstallStopHandler,
// even when started before it (the log's writer starts with the first line, before main).
bool StartBackgroundThread(std::function<void()> body);

// An exclusive, non-recursive lock that knows its owner: unlocking a lock the calling thread does
// not hold fails (and changes nothing) instead of corrupting it.
struct Mutex;
Mutex* MutexCreate(const std::string& name);
void MutexLock(Mutex* m);
bool MutexLockFor(Mutex* m, std::uint32_t ms);         // false when not taken within ms
bool MutexUnlock(Mutex* m);                            // false when the caller did not hold it
void MutexDestroy(Mutex* m);
std::uint64_t MutexId(const Mutex* m);                 // a number that names the lock in logs

// ---------------------------------------------------------------------------------------------
// Processes and files.

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kExeSuffix = "";
#endif

// Makes the process fit for a long-running server: a broken pipe is an error result, not a signal,
// and the standard descriptors exist (so no socket ever gets the number 0).
void ProcessSetup();
std::string OwnExecutablePath();                       // the full path of the running program
bool SetWorkingDirectory(const std::string& dir);
int CurrentProcessId();
// True when the process runs as the POSIX superuser (root), whom some servers refuse to run as;
// false on Windows, which has no such user.
bool IsSuperuser();

// Starts `program` (a path, run directly, never through a shell) with the read end of a pipe as its
// standard input and returns the write end, or nullptr. ClosePipeAndWait closes it and waits until
// the program has ended, returning its exit status (-1 when unknown).
std::FILE* SpawnWithInputPipe(const std::string& program, const std::vector<std::string>& args = {});
int ClosePipeAndWait(std::FILE* pipe);
// Reads from the standard input what is there (waiting until at least one byte is): the number of
// bytes read, 0 at the end of the input, -1 on error.
int ReadInput(void* buf, int len);
// Runs a program directly (no shell) and waits for it; its exit status, or -1 when it did not start.
int RunAndWait(const std::string& program, const std::vector<std::string>& args);
// Starts a program directly (no shell) in the working directory and does not wait for it: it lives
// on when the caller ends, holding none of the caller's files, sockets or pipes, in a session (on
// Windows a process group) of its own. Safe in the crash handler. False when it did not start.
bool StartDetached(const std::string& program, const std::vector<std::string>& args);

// A child process of our own, for tests and tools that run the real programs.
struct Process;
Process* StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir);
// Waits up to timeoutMs (0: just look) for the process to end; false while it still runs. The exit
// status is -1 when it ended by a signal.
bool WaitProcess(Process* p, std::uint32_t timeoutMs, int* exitStatus);
void StopProcess(Process* p);   // asks it to end (SIGTERM; on Windows it is ended)
void KillProcess(Process* p);   // ends it at once
void ReleaseProcess(Process* p);
int ProcessId(const Process* p);

// Calls handler(signal number) on a segmentation fault in any thread, on a stack of its own so that
// a stack overflow is caught too.
void InstallCrashHandler(void (*handler)(int));
// Calls onStop once, on a thread of its own (never inside a signal handler), when the user or the
// system asks the program to stop: Ctrl-C or a termination signal on POSIX, a console close or
// log-off on Windows. Must be called before any other thread is started. Programs started later
// inherit the request to ignore these signals, so the logger lives on until its input ends.
bool InstallStopHandler(void (*onStop)());

// Writes straight to the file's descriptor, past its stdio buffer and lock: for the crash handler,
// which may have interrupted a thread inside that lock. Safe in a signal handler.
void WriteUnbuffered(std::FILE* f, const void* data, std::size_t len);
// The same, giving up after `ms` milliseconds (0: what can be written at once) when the reader does
// not take the bytes; true when all were written. Safe in a signal handler. It leaves the file's
// writes unblocking: for the crash handler's last lines only.
bool WriteWithin(std::FILE* f, const void* data, std::size_t len, std::uint32_t ms);

// Pushes a written file's bytes to the disk; false when the system reports an error.
bool SyncFile(std::FILE* f);
// Opens a log file for appending, creating it when missing: on POSIX readable and writable by its
// owner only (an existing file is made so too); on Windows shared so that other processes may read
// and write it and it may be renamed or deleted while it is open. nullptr on failure.
std::FILE* OpenLogFile(const std::string& path);
// Puts `from` in the place of `to` in one step (an existing `to` is replaced).
bool ReplaceFile(const std::string& from, const std::string& to);
// Opens a file for writing in binary mode, created or cut to zero length, that only its owner can
// read: mode 0600 on POSIX (an existing file is narrowed too); on Windows the file takes the rights
// of the user's own folder. nullptr on failure.
std::FILE* CreatePrivateFile(const std::string& path);
// Takes the rights of every other user away from an existing file (POSIX; nothing on Windows, where
// the folder's rights apply). False when the file exists and could not be changed.
bool RestrictToOwner(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Desktop.

// The start-up error box (text and title in windows-1251), with an error icon and one OK button.
// Without a desktop the text goes to standard error and the call returns at once.
void ShowStartupError(const std::string& text, const std::string& title);
// Asks the system to run the program in its Windows 98 compatibility mode from the next start on
// (a value named after exePath under the user's compatibility key; nothing off Windows).
void SetCompatibilityMode(const std::string& exePath);
// Starts writing a text listing of the machine's routes, interface addresses and gateways (dotted
// addresses) into fileName in the working directory. May return before the file is complete.
bool StartRouteListing(const std::string& fileName);

// ---------------------------------------------------------------------------------------------
// The current user's secret store: a short secret sealed so that only the same user on the same
// machine can open it again.

bool ProtectSecret(const std::string& clear, std::string* sealed);
bool UnprotectSecret(const std::string& sealed, std::string* clear);

// Fills out with len bytes from the system's cryptographic random source; false when it failed.
bool RandomBytes(void* out, std::size_t len);

// ---------------------------------------------------------------------------------------------
// The system's certificate stores, and the computer's name that the client's own authority carries.
// Certificates travel as their DER bytes.

// The computer's name as the user knows it (Windows: its NetBIOS name; POSIX: the host name), in
// UTF-8; empty when the system does not tell.
std::string ComputerNameUtf8();

// The certificates the system trusts as roots for every program (Windows: the Root store the
// current user sees, the machine's included). POSIX has no such store apart from OpenSSL's own
// files, which OpenSSL reads itself: none.
std::vector<std::string> SystemRootCertificates();
// The current user's Root store (Windows), where the client's own authority goes while HTTPS saving
// is on. Adding and removing make Windows ask the user first, so they may wait until the user
// answers; a refusal is a failure. Remove is true when the store no longer holds the certificate,
// whether it held it or not. POSIX has no such store: all three are false.
// Whether the system has such a store (Windows) at all.
bool HasUserRootStore();
bool AddUserRootCertificate(const std::string& der);
bool RemoveUserRootCertificate(const std::string& der);
bool UserRootHasCertificate(const std::string& der);

// ---------------------------------------------------------------------------------------------
// The tray shell: the notification-area icon, its pictures and menu, and the hidden window whose
// messages the tray thread pumps. Win32 talks to the real shell; the POSIX build has no desktop and
// uses the headless shell of platform/headless_tray.h, which records every call.
//
// Method names avoid the names that <windows.h> turns into macros. Handles (module, window, icon,
// menu) are plain numbers, 0 meaning none. Message numbers and flags
// are the Windows ones, so that the Win32 shell passes them through unchanged. Texts are
// windows-1251 bytes.

using TrayHandle = std::uintptr_t;
// The window procedure's shape: window, message, first and second parameter; the result.
using TrayWindowProc = std::intptr_t (*)(TrayHandle window, std::uint32_t message, std::uintptr_t wParam,
                                         std::intptr_t lParam);

// Shell_NotifyIconA's commands and the record's flags.
inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimModify = 1;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNifMessage = 1;
inline constexpr std::uint32_t kNifIcon = 2;
inline constexpr std::uint32_t kNifTip = 4;
inline constexpr std::uint32_t kNifInfo = 16;
inline constexpr std::uint32_t kNiifInfo = 1;  // the balloon's information icon
// The window messages the tray handles, and the icon events that arrive as the callback's lParam.
inline constexpr std::uint32_t kWmDestroy = 2;
inline constexpr std::uint32_t kWmClose = 16;
inline constexpr std::uint32_t kWmCommand = 273;
inline constexpr std::uint32_t kWmLButtonDown = 513;
inline constexpr std::uint32_t kWmRButtonDown = 516;
inline constexpr std::uint32_t kWmUser = 1024;
inline constexpr std::uint32_t kNinBalloonShow = kWmUser + 2;
inline constexpr std::uint32_t kNinBalloonHide = kWmUser + 3;

// The fields of the shell's notification-icon record (NOTIFYICONDATAA) that the tray sets. The Win32
// shell copies them into a whole, zeroed NOTIFYICONDATAA; cbSize is the size the tray declares.
struct TrayIconRecord {
  std::uint32_t cbSize = 0;
  TrayHandle hWnd = 0;
  std::uint32_t uID = 0;
  std::uint32_t uFlags = 0;
  std::uint32_t uCallbackMessage = 0;
  TrayHandle hIcon = 0;
  char szTip[128] = {};
  char szInfo[256] = {};
  std::uint32_t uTimeout = 0;
  char szInfoTitle[64] = {};
  std::uint32_t dwInfoFlags = 0;
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // The program's own module, which holds the icon and menu resources and owns the window class.
  virtual TrayHandle ModuleHandle() = 0;
  // An icon resource by name ("#103"); 0 when the module has none.
  virtual TrayHandle LoadIconResource(TrayHandle module, const char* name) = 0;
  // A menu resource by number (501); 0 when the module has none.
  virtual TrayHandle LoadMenuResource(TrayHandle module, int id) = 0;
  // Registers the class of the hidden window with its window procedure; false on failure.
  virtual bool RegisterWindowClass(TrayHandle module, const char* className, TrayWindowProc proc) = 0;
  // Creates the never-shown window of that class; 0 on failure. The window belongs to the calling
  // thread: its messages are pumped there.
  virtual TrayHandle CreateHiddenWindow(TrayHandle module, const char* className, const char* title) = 0;
  // Shell_NotifyIconA with kNimAdd, kNimModify or kNimDelete; the shell's answer.
  virtual bool NotifyIcon(std::uint32_t command, const TrayIconRecord& record) = 0;
  // Takes at most one waiting message of the calling thread and dispatches it to its window's
  // procedure; true when a message was taken. Never waits.
  virtual bool PumpOneMessage() = 0;
  // Sets (checked) or clears the check mark of a menu item, found by its command id.
  virtual void SetMenuItemCheck(TrayHandle menu, int id, bool checked) = 0;
  // Reads the cursor position, brings the window to the foreground and shows the first pop-up of
  // the menu there; the chosen item later arrives at the window as kWmCommand with its id.
  virtual void PopupMenuAtCursor(TrayHandle window, TrayHandle menu) = 0;
  // ShellExecuteA with the verb "open" and show mode 5; failures are not reported.
  virtual void ShellOpen(const char* file, const char* parameters) = 0;
  // Destroys the window; the window procedure receives kWmDestroy before the call returns.
  virtual void DestroyHiddenWindow(TrayHandle window) = 0;
  virtual void PostQuit(int code) = 0;  // PostQuitMessage
  // The message the shell sends to every top-level window when the notification area starts again
  // (after Explorer restarted): "TaskbarCreated", registered once per session; 0 when unknown.
  virtual std::uint32_t TaskbarCreatedMessage() = 0;
  // DefWindowProcA: what the system does with a message the tray does not handle.
  virtual std::intptr_t DefaultWindowProc(TrayHandle window, std::uint32_t message, std::uintptr_t wParam,
                                          std::intptr_t lParam) = 0;
};

// The platform's shell: the Windows shell, or the headless one on POSIX. Lives for the whole process.
TrayShell& SystemTrayShell();
// The shell the tray talks to: the system's, unless a test routed the tray to another one.
TrayShell& CurrentTrayShell();
// Test hook: sends the tray's shell calls to `shell` (nullptr: back to the system's). The caller
// keeps `shell` alive for as long as the tray may use it.
void UseTrayShell(TrayShell* shell);

}  // namespace plat
