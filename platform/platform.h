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
bool Listen(Socket s, int backlog);
// Waits for a connection. On failure returns kInvalidSocket; *addrLen is the length of the peer
// address record the system filled in (16 for IPv4), left as passed in when nothing was filled.
Socket Accept(Socket s, std::uint32_t* peerIpNet, int* addrLen);
bool Connect(Socket s, std::uint32_t ipNet, std::uint16_t port);
// One send or receive call; the system's result (-1 on error). Sending to a closed peer never
// raises a signal.
int Send(Socket s, const void* data, int len);
int Recv(Socket s, void* data, int len);
void ShutdownBoth(Socket s);
void ShutdownSend(Socket s);
int Close(Socket s);
// Closes a socket so that a call waiting on it in another thread (an Accept on a listening socket, a
// Recv on a connection) returns at once.
int CloseWaking(Socket s);
// The first IPv4 address of a host name or dotted address; safe on many threads at once.
bool ResolveIPv4(const std::string& host, std::uint32_t* ipNet);
// The local port a socket is bound to (tests bind port 0 and read the port back).
bool LocalPort(Socket s, std::uint16_t* port);

// ---------------------------------------------------------------------------------------------
// Time and threads.

std::uint32_t TickCountMs();                           // milliseconds since boot, wrapping at 2^32
void SleepMs(std::uint32_t ms);
std::int64_t UtcNow();                                 // seconds since 1970-01-01 00:00 UTC
bool UtcCalendar(std::int64_t t, std::tm* out);        // thread-safe gmtime
bool LocalCalendar(std::int64_t t, std::tm* out);      // thread-safe localtime; false out of range
std::uint32_t CurrentThreadId();                       // the system's id of the calling thread
// Starts a detached thread; nobody joins it.
bool StartThread(std::function<void()> body);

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

// Starts `program` (a path, run directly, never through a shell) with the read end of a pipe as its
// standard input and returns the write end, or nullptr. ClosePipeAndWait closes it and waits until
// the program has ended, returning its exit status (-1 when unknown).
std::FILE* SpawnWithInputPipe(const std::string& program, const std::vector<std::string>& args = {});
int ClosePipeAndWait(std::FILE* pipe);
// Runs a program directly (no shell) and waits for it; its exit status, or -1 when it did not start.
int RunAndWait(const std::string& program, const std::vector<std::string>& args);

// Calls handler(signal number) on a segmentation fault in any thread, on a stack of its own so that
// a stack overflow is caught too.
void InstallCrashHandler(void (*handler)(int));

// Pushes a written file's bytes to the disk; false when the system reports an error.
bool SyncFile(std::FILE* f);
// Puts `from` in the place of `to` in one step (an existing `to` is replaced).
bool ReplaceFile(const std::string& from, const std::string& to);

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

}  // namespace plat
