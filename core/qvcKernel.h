// The kernel's state: the context record that holds everything the proxy core, the compression
// service client, the settings server and the tray share, and the record of one browser connection.
// The program makes one context and hands it to every part (app/); a test makes its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "core/decrypt.h"
#include "core/events.h"
#include "core/history.h"
#include "core/options.h"
#include "foundation/qvMutex.h"
#include "platform/link.h"
#include "platform/net.h"

// The largest request sent through the service, and the payload of a request buffer.
inline constexpr int QV_CLIENT_MAX_PACKET_SIZE = 200000;
// A request buffer: the payload and room for a terminating zero.
inline constexpr int QV_REQUEST_BUFFER_SIZE = 200010;
// Most request threads that may run at once.
inline constexpr int QV_MAX_REQUEST_THREADS = 100;
// Most CONNECT tunnels open at once. They are counted apart from the request threads, so that
// browsers that keep many encrypted connections open never keep a plain request from being served.
inline constexpr int QV_MAX_TUNNELS = 500;

// How long a connection waits on its peer. Build settings (QV_*_TIMEOUT_MS), not options; in-process
// tests shorten them in their context before they start the proxy. Every receive and send is given
// its deadline from them, so that a loop that waits on a silent peer sees its call fail and ends only
// its own connection.
struct QvTimeouts {
  std::atomic<std::uint32_t> iConnectMs;     // connecting to a site, the upstream proxy or the service
  std::atomic<std::uint32_t> iRequestMs;     // the browser's request (header and body), between bytes
  std::atomic<std::uint32_t> iAnswerMs;      // a site or the service that sends nothing meanwhile
  std::atomic<std::uint32_t> iTunnelIdleMs;  // a tunnel with no byte in either direction
};

class KeepAliveLink;
class SettingsMan;

// Everything one client shares between its threads. Flags and counters are atomic single words; mtxProgramOptions guards the options record and what is counted
// into it (the statistics, the days of the history, the sealed proxy password), mtxSocketSet the
// set of open browser sockets. The members are built in this order, the two locks (whose
// constructors log) after the records.
struct ClientContext {
  ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  Program_Options ProgramOptions;
  std::string sRouteTable;  // written once before the first request thread, then only read
  std::set<plat::Socket> setClientSockets;
  qvMutex mtxProgramOptions;
  qvMutex mtxSocketSet;
  SealedProxyPassword sealedProxyPassword;  // under mtxProgramOptions
  TrafficDays history;                      // under mtxProgramOptions
  double _dTotalTraffic = 0;                // uncompressed bytes since the last periodic save; under the lock

  std::atomic<bool> bServerEnabled{false};
  std::atomic<bool> bWatchDogEnabled{true};
  std::atomic<bool> bOnLine{false};
  std::atomic<bool> bAuthFailed{false};
  // Set while the crash handler runs: locks that a crashed thread may hold are then waited for only
  // a bounded time.
  std::atomic<bool> bCrashing{false};
  // Set by the first caller of ProgramDeinit.
  std::atomic<bool> bEndOK{false};
  std::atomic<plat::Socket> lsocket{plat::kNoSocket};
  std::atomic<plat::Socket> sckWatchDog{plat::kNoSocket};
  std::atomic<int> iNoMoneyLogin{0};
  // When the last no-money packet came (the tick count), and how long requests go direct after it
  // before one asks the service again: a minute unless a test shortens it.
  std::atomic<std::uint32_t> iNoMoneySinceMs{0};
  std::atomic<std::uint32_t> iNoMoneyRetryMs{60000};
  std::atomic<int> iServTimeShift{0};
  std::atomic<int> iAmountThread{0};
  std::atomic<int> iAmountTunnel{0};  // CONNECT tunnels open now
  // Watchdogs running now, and the lock of the hand-over of sckWatchDog between the watchdog and
  // shutdown (watchdog.cpp).
  std::atomic<int> iWatchDogsRunning{0};
  qvMutex mtxWatchDogSocket;
  // The settings server, made by the program's wiring; the kernel only keeps its place.
  std::atomic<SettingsMan*> SetMan{nullptr};

  // The compression service's host and port: the program's build settings, which a test build and
  // in-process tests aim at loopback before any thread starts.
  std::string serviceHostName;
  int servicePort = 0;
  int serviceTlsPort = 0;  // its TLS links, used while HTTPS saving is on
  // True while the watchdog holds a TLS link to the service whose certificate was verified: what
  // decrypted requests wait for (ServiceTlsUp in core/watchdog.h).
  std::atomic<bool> bServiceTlsUp{false};
  QvTimeouts qvTimeouts;
  // The one port that CONNECT may name (443); in-process tests aim it elsewhere.
  std::atomic<int> iTunnelPort{443};
  // Who is told of the service state, activity and changed options; set before any thread starts.
  ClientEvents* events;
  // Hosts whose CONNECTs are tunnelled, not decrypted, for the rest of the run.
  TunnelledHosts tunnelledHosts;
};

// One browser connection, made by the accept loop and owned by its request thread from then on.
struct ThreadArgs {
  ClientContext* ctx = nullptr;               // the client it belongs to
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
  // Set by the decrypting code for a request read from a browser's TLS: the service reaches the
  // site over TLS too, and the request travels to the service only over a TLS link.
  bool bSiteTls = false;
  KeepAliveLink* keepAlive = nullptr;  // `browser` as that code sees it, while it serves one
};

// Each wait on a site or the service that is to answer, and on a browser that is to take an answer.
inline plat::Deadline AnswerWait(const ClientContext& ctx) { return plat::Deadline::EachWait(ctx.qvTimeouts.iAnswerMs); }
