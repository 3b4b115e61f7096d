// The kernel: the process-wide state and the entry points through which the proxy core, the
// compression service client, the settings server and the tray reach each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "core/options.h"
#include "foundation/qvMutex.h"
#include "platform/platform.h"

// The largest request sent through the service, and the payload of a request buffer.
inline constexpr int QV_CLIENT_MAX_PACKET_SIZE = 200000;
// A request buffer: the payload and room for a terminating zero.
inline constexpr int QV_REQUEST_BUFFER_SIZE = 200010;
// Most request threads that may run at once.
inline constexpr int QV_MAX_REQUEST_THREADS = 100;

// One browser connection, made by the accept loop and owned by its request thread from then on.
struct ThreadArgs {
  plat::Socket sckServer = plat::kNoSocket;   // to the web site or the service; none while 0
  plat::Socket sckBrowser = plat::kNoSocket;  // the browser connection
  std::uint32_t ipBrowser = 0;                // the browser host, network byte order
  std::uint32_t ip = 0;                       // the web site, network byte order
  int port = 0;                               // the web site's port
  char* buff = nullptr;                       // QV_REQUEST_BUFFER_SIZE bytes
  int iSize = 0;                              // request bytes in buff
  int iRequestSize = 0;                       // the request's full size; -1 when it cannot be framed
};

class SettingsMan;

// ---- process-wide state ----------------------------------------------------------------------
extern std::atomic<bool> bServerEnabled;
extern std::atomic<bool> bWatchDogEnabled;
extern std::atomic<bool> bOnLine;
extern std::atomic<bool> bAuthFailed;
// Set while the crash handler runs: locks that a crashed thread may hold are then waited for only
// a bounded time.
extern std::atomic<bool> bCrashing;
extern std::atomic<plat::Socket> lsocket;
extern std::atomic<plat::Socket> sckWatchDog;
extern std::atomic<int> iNoMoneyLogin;
extern std::atomic<int> iServTimeShift;
extern std::atomic<int> iAmountThread;
extern std::atomic<SettingsMan*> SetMan;
extern std::string sRouteTable;
extern std::set<plat::Socket> setClientSockets;
extern qvMutex mtxSocketSet;
// The compression service's host and port: build settings, so that a test build (and in-process
// tests, before they start any thread) can aim them at loopback.
extern std::string serviceHostName;
extern int servicePort;

// ---- start-up, accept loop and shutdown -------------------------------------------------------
int qvcMain(int argc, char** argv);
int ProgramInit();
void waitConnection();
// Shuts the whole program down once; later callers wait 3000 ms and return.
void ProgramDeinit();
[[noreturn]] void sigtramp_segv(int sig);
// Ends the process after shutdown. Other threads may still run and use the process-wide objects,
// so those are not destroyed; every stream is flushed first.
[[noreturn]] void EndProcess(int status);
int StartSettingsMan(void* unused);
bool qvGetServerState();

// ---- proxy core ----------------------------------------------------------------------------------
bool checkAccessRules(std::uint32_t peerIpNet);
int processRequest(void* lpSocket);
int getJPEGCompressLevel();
void processRequestDirect(ThreadArgs* thArgs);
void GetRouteTable();

// ---- compression service client ----------------------------------------------------------------
void processRequestWithService(ThreadArgs* thArgs);
int watchDogRoutine(void* unused);
bool qvIsOnLine();
bool qvNoMoney();
bool qvAuthFailed();
void saveMoneyInfo(int money);
