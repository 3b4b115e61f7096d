// The kernel: the process-wide state and the entry points through which the proxy core, the
// compression service client, the settings server and the tray reach each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "core/options.h"
#include "foundation/qvMutex.h"
#include "platform/link.h"
#include "platform/platform.h"

// The largest request sent through the service, and the payload of a request buffer.
inline constexpr int QV_CLIENT_MAX_PACKET_SIZE = 200000;
// A request buffer: the payload and room for a terminating zero.
inline constexpr int QV_REQUEST_BUFFER_SIZE = 200010;
// Most request threads that may run at once.
inline constexpr int QV_MAX_REQUEST_THREADS = 100;
// Most CONNECT tunnels open at once. They are counted apart from the request threads, so that
// browsers that keep many encrypted connections open never keep a plain request from being served.
inline constexpr int QV_MAX_TUNNELS = 500;

// One browser connection, made by the accept loop and owned by its request thread from then on.
struct ThreadArgs {
  plat::Socket sckServer = plat::kNoSocket;   // to the web site or the service; none while 0
  plat::Socket sckBrowser = plat::kNoSocket;  // the browser connection
  plat::Link* browser = nullptr;              // how its bytes are read and written (on sckBrowser)
  std::uint32_t ipBrowser = 0;                // the browser host, network byte order
  std::uint32_t ip = 0;                       // the web site, network byte order
  int port = 0;                               // the web site's port
  char* buff = nullptr;                       // QV_REQUEST_BUFFER_SIZE bytes
  int iSize = 0;                              // request bytes in buff
  long long iRequestSize = 0;                 // the request's full size; -1 when it cannot be framed
  bool bChunked = false;                      // the body is chunked and ends with its last chunk
  bool bHead = false;                         // a HEAD request: its answer has no body
  std::string sHost;                          // the site as the request names it, for error pages
};

// How long a connection waits on its peer. Build settings (QV_*_TIMEOUT_MS), not options; in-process
// tests shorten them before they start the proxy. Every receive and send is given its deadline from
// them, so that a loop that waits on a silent peer sees its call fail and ends only its own
// connection.
struct QvTimeouts {
  std::atomic<std::uint32_t> iConnectMs;     // connecting to a site, the upstream proxy or the service
  std::atomic<std::uint32_t> iRequestMs;     // the browser's request (header and body), between bytes
  std::atomic<std::uint32_t> iAnswerMs;      // a site or the service that sends nothing meanwhile
  std::atomic<std::uint32_t> iTunnelIdleMs;  // a tunnel with no byte in either direction
};
extern QvTimeouts qvTimeouts;
// Each wait on a site or the service that is to answer, and on a browser that is to take an answer.
inline plat::Deadline AnswerWait() { return plat::Deadline::EachWait(qvTimeouts.iAnswerMs); }
// The one port that CONNECT may name (443); a build setting that in-process tests aim elsewhere.
extern std::atomic<int> iTunnelPort;
// CONNECT tunnels open now.
extern std::atomic<int> iAmountTunnel;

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
// True, after the browser was sent a 403 page, when a browser on another machine asks for one of
// this machine's addresses (loopback included) at any port.
bool RefuseLanPeerAtThisMachine(ThreadArgs* thArgs, std::uint32_t ip);
int processRequest(void* lpSocket);
int getJPEGCompressLevel();
void processRequestDirect(ThreadArgs* thArgs);
// Serves a CONNECT request whose target is host:port: the tunnel, or an error answer.
void processTunnel(ThreadArgs* thArgs, const std::string& host, int port);
// A new socket for the site (or the upstream proxy), stored in thArgs->sckServer at once so that
// the request thread closes it; one left there by the service exchange is closed first.
plat::Socket NewServerSocket(ThreadArgs* thArgs);
void GetRouteTable();

// ---- compression service client ----------------------------------------------------------------
void processRequestWithService(ThreadArgs* thArgs);
int watchDogRoutine(void* unused);
bool qvIsOnLine();
bool qvNoMoney();
bool qvAuthFailed();
void saveMoneyInfo(int money);
