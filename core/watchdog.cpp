// The service watchdog: one connection to the compression service, held open for as long as the
// service keeps it, tells the rest of the system whether the service can be reached. A lost or
// refused connection is tried again every 5000 ms until shutdown. While HTTPS saving is on the
// connection is a TLS link whose certificate must pass: one that fails keeps the service offline.
#include "core/watchdog.h"

#include <atomic>
#include <string>

#include "core/qvcKernel.h"
#include "core/upstream.h"
#include "foundation/debug.h"
#include "foundation/qvMutex.h"
#include "foundation/tls.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "protocol/packets.h"

namespace {

constexpr std::uint32_t kRetryPauseMs = 5000;
constexpr std::uint32_t kPauseStepMs = 100;
// The held connection is idle by design, so a service that died without closing (its machine gone,
// the network cut) is noticed only by TCP keepalive: probes from 15 s of silence on, every 4 s, end
// the connection once they go unanswered, within 35 s here and 55 s where the system sends 10.
constexpr std::uint32_t kKeepAliveIdleSec = 15;
constexpr std::uint32_t kKeepAliveIntervalSec = 4;
constexpr int kKeepAliveProbes = 5;

// ctx.mtxWatchDogSocket guards the hand-over of sckWatchDog between the watchdog and shutdown. The
// watchdog alone closes its socket; shutdown only shuts it down to wake a blocked call. So the
// socket's number stays the watchdog's until its own close, and no call of the watchdog can reach a
// number that shutdown freed and another thread has since been given. Held for no network wait.

// How often a held connection looks whether the options still ask for its kind of link: turning
// HTTPS saving on or off (or naming another certificate) takes the watchdog to the other link.
constexpr std::uint32_t kKindCheckMs = 500;

// How a hold ended: the service went, or the options now ask for another link.
enum class HoldEnd { kLost, kKindChanged };

// Over TLS the socket also turns readable for records that hold no byte of the stream (the session
// tickets a TLS 1.3 service sends after the handshake): true when what came was only such, taken
// without waiting (a receive that runs out of its time leaves a Windows socket unusable).
bool OnlyTlsRecords(plat::Link& service) {
  auto* const stream = dynamic_cast<tls::Stream*>(&service);
  if (!stream) return false;
  char c;
  int n = 0;
  const tls::Step step = stream->RecvStep(&c, 1, &n);
  return step == tls::Step::kWantRead || step == tls::Step::kWantWrite;
}

// Online while the connection stands: the service takes the ping and sends nothing, so any return of
// the one-byte receive (a byte, the close, an error, or shutdown closing the socket) ends it. The
// connection is held as long as the service keeps it and the options want its kind.
HoldEnd HoldConnection(ClientContext& ctx, plat::Link& service, const ServiceLinkKind& kind) {
  dbgmsg("we is on line");
  ctx.bOnLine = true;
  ctx.bServiceTlsUp = kind.bTls;
  if (ctx.bWatchDogEnabled) ctx.events->ServiceStateChanged(true);
  const unsigned char ping[QV_HEADER_SIZE] = {};
  service.SendAll(ping, QV_HEADER_SIZE, plat::Deadline::EachWait(ctx.qvTimeouts.iAnswerMs));
  HoldEnd end = HoldEnd::kLost;
  // The wait, not the receive, has the limit: a receive is made only once there is something to
  // take (a byte, the end, an error), and shutdown's wake ends the wait as it ended the receive.
  plat::Link* const links[] = {&service};
  while (ctx.bWatchDogEnabled) {
    if (plat::WaitReadable(links, 1, plat::Deadline::In(kKindCheckMs)) == 0) {
      if (WantedServiceLink(ctx) == kind) continue;
      end = HoldEnd::kKindChanged;
      break;
    }
    if (!ctx.bWatchDogEnabled || !OnlyTlsRecords(service)) break;
  }
  ctx.bServiceTlsUp = false;
  ctx.bOnLine = false;
  dbgmsg(end == HoldEnd::kKindChanged ? "watchdog: the options ask for another link to the service"
                                      : "connect lost");
  return end;
}

// Logs a TLS problem when it is not the one logged last (*sLast: why the last attempt found no TLS
// link), so that a reason is logged once, not every 5 s.
void NoteTlsProblem(std::string* sLast, const std::string& sLine) {
  if (*sLast == sLine) return;
  *sLast = sLine;
  dbgmsg(sLine);
}

// Starts TLS on the connected link; false after noting why not.
bool StartTls(ClientContext& ctx, ServiceLink& link, const ServiceLinkKind& kind, std::string* problem) {
  std::string sError;
  switch (link.StartTls(ctx, kind.sCertFile, false, &sError)) {
    case ServiceLink::Tls::kUp:
      dbgmsg("watchdog: the service's certificate is verified");
      problem->clear();
      return true;
    case ServiceLink::Tls::kRefused:
      NoteTlsProblem(problem, "watchdog: the service's certificate is refused: " + sError);
      return false;
    case ServiceLink::Tls::kFailed:
      NoteTlsProblem(problem, "watchdog: no TLS link to the service: " + sError);
      return false;
  }
  return false;
}

// One attempt: the connection to the service, through the user's upstream proxy when there is
// one, over TLS while HTTPS saving is on, held while it stands.
HoldEnd TryOnce(ClientContext& ctx, plat::Socket s, const UpstreamProxyOptions& proxy, const ServiceLinkKind& kind,
                std::string* problem) {
  const bool viaProxy = !proxy.sProxyName.empty();
  const OutsideTarget service = ServiceTarget(ctx, kind);
  const OutsideResult connected = ConnectOutside(ctx, s, service, proxy);
  if (viaProxy && connected == OutsideResult::kUnresolved) {
    dbgmsg("gethostbyname failed");
    return HoldEnd::kLost;
  }
  ServiceLink link(s);
  if (connected == OutsideResult::kOpen) plat::SetKeepAlive(s, kKeepAliveIdleSec, kKeepAliveIntervalSec, kKeepAliveProbes);
  // Shutting down a socket that is not yet connected does not stick: a shutdown that came before
  // the connection stood shows in the flag instead.
  if (connected == OutsideResult::kOpen && ctx.bWatchDogEnabled) {
    if (!viaProxy) {
      if (!kind.bTls || StartTls(ctx, link, kind, problem)) return HoldConnection(ctx, link.link(), kind);
      return HoldEnd::kLost;
    }
    // The proxy's answer is awaited within the answer time-out, so that a proxy that never answers
    // does not keep the watchdog from trying again.
    std::string answer;
    const OutsideResult tunnel = OpenProxyTunnel(ctx, link.link(), service, proxy, &answer);
    dbgmsg("send header to proxy");
    dbgmsg("recv header to proxy");
    dbgmsg(ProxyAnswerLogLine(answer));
    if (tunnel == OutsideResult::kOpen && (!kind.bTls || StartTls(ctx, link, kind, problem))) {
      const HoldEnd end = HoldConnection(ctx, link.link(), kind);
      if (end == HoldEnd::kKindChanged) return end;
    }
  }
  if (viaProxy) dbgmsg("watchdog: service not available");
  return HoldEnd::kLost;
}

// The pause between attempts, cut short by shutdown and by the options asking for another link.
void Pause(ClientContext& ctx, const ServiceLinkKind& kind) {
  for (std::uint32_t waited = 0; waited < kRetryPauseMs && ctx.bWatchDogEnabled; waited += kPauseStepMs) {
    plat::SleepMs(kPauseStepMs);
    if (waited % kKindCheckMs == 0 && WantedServiceLink(ctx) != kind) return;
  }
}

}  // namespace

// Once shutdown has begun the icon is gone and the process may be ending under this thread, so the
// service state is announced only while the watchdog is enabled.
int watchDogRoutine(ClientContext& ctx) {
  ++ctx.iWatchDogsRunning;
  dbgmsg("void watchDogRoutine(void)");
  std::string problem;
  while (ctx.bWatchDogEnabled) {
    const ServiceLinkKind kind = WantedServiceLink(ctx);
    if (!kind.bTls) problem.clear();
    HoldEnd end = HoldEnd::kLost;
    const plat::Socket s = plat::TcpSocket();
    {
      // Shutdown clears the flag before it looks at the slot: a socket stored after that would
      // never be woken, so none is.
      qvLock lock(ctx.mtxWatchDogSocket);
      if (!ctx.bWatchDogEnabled) {
        if (s != plat::kInvalidSocket) plat::Close(s);
        break;
      }
      ctx.sckWatchDog = s;
    }
    if (s != plat::kInvalidSocket) {
      plat::SetBlocking(s, true);
      if (ctx.bWatchDogEnabled) ctx.events->ServiceStateChanged(false);
      end = TryOnce(ctx, s, GetUpstreamProxyOptions(ctx), kind, &problem);
    }
    ctx.bOnLine = false;
    if (ctx.bWatchDogEnabled) ctx.events->ServiceStateChanged(false);
    {
      qvLock lock(ctx.mtxWatchDogSocket);
      ctx.sckWatchDog = plat::kNoSocket;
    }
    // Out of the slot, shutdown can no longer reach it: closed once, here.
    if (s != plat::kInvalidSocket) plat::Close(s);
    if (end != HoldEnd::kKindChanged) Pause(ctx, kind);
  }
  --ctx.iWatchDogsRunning;
  return 0;
}

void WakeWatchDog(ClientContext& ctx) {
  // A crashed thread may have died holding the lock; shutdown must not hang on it.
  if (!ctx.mtxWatchDogSocket.LockFor(1000)) return;
  const plat::Socket s = ctx.sckWatchDog.exchange(plat::kNoSocket);
  if (s != plat::kNoSocket && s != plat::kInvalidSocket) plat::ShutdownBoth(s);
  ctx.mtxWatchDogSocket.Unlock();
}

bool WaitForWatchDogEnd(ClientContext& ctx, std::uint32_t ms) {
  for (std::uint32_t waited = 0; ctx.iWatchDogsRunning > 0 && waited < ms; waited += 10) plat::SleepMs(10);
  return ctx.iWatchDogsRunning == 0;
}

bool qvIsOnLine(ClientContext& ctx) {
  dbgmsg("bool qvIsOnLine(void)");
  const bool b = ctx.bOnLine;
  dbgmsg(b ? "bOnLine=1" : "bOnLine=0");
  return b;
}

bool qvNoMoney(ClientContext& ctx) { return ctx.iNoMoneyLogin != 0; }

bool qvAuthFailed(ClientContext& ctx) { return ctx.bAuthFailed; }

bool ServiceTlsUp(const ClientContext& ctx) { return ctx.bServiceTlsUp && ctx.bOnLine; }
