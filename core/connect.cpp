// CONNECT tunnels: a browser asks for a byte stream to an HTTPS site, gets "200 Connection
// established", and from then on the bytes pass both ways unread and unlogged until both sides have
// closed, or the tunnel stays idle too long; with HTTPS saving on, the connection may be decrypted
// instead (core/decrypt.h). Tunnels have a budget of their own, apart from the
// request threads, so that the many idle HTTPS connections a browser keeps open never stop plain
// requests from being served.
#include "core/connect.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/access.h"
#include "core/decrypt.h"
#include "core/direct.h"
#include "core/qvcKernel.h"
#include "core/upstream.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "foundation/tls.h"
#include "http/errorpage.h"
#include "http/qvHttp.h"

namespace {

constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
// One receive of tunnel bytes; TLS records are at most 16 KiB and some overhead.
constexpr int kTunnelPiece = 32768;

void SendError(ThreadArgs* thArgs, ProxyError error) {
  const std::string answer = ErrorAnswer(error, thArgs->sHost);
  thArgs->browser->Send(answer.data(), static_cast<int>(answer.size()), AnswerWait(*thArgs->ctx));
}

// Opens the connection to the site, directly or through the user's upstream proxy; false after the
// browser was told why not.
bool OpenTunnel(ThreadArgs* thArgs, plat::Link& site, std::uint32_t ip, int port) {
  ClientContext& ctx = *thArgs->ctx;
  const UpstreamProxyOptions proxy = GetUpstreamProxyOptions(ctx);
  std::string answer;
  const OutsideResult reached =
      ReachOutside(ctx, site, {IpIntToStr(ip), ip, static_cast<std::uint16_t>(port)}, proxy, &answer);
  if (!ProxyWasAsked(reached)) {
    dbgmsg(reached == OutsideResult::kTimedOut ? "time-out: connecting to the site" : "Socket connect error.\n");
    SendError(thArgs, reached == OutsideResult::kTimedOut ? ProxyError::kTimedOut : ProxyError::kUnreachable);
    return false;
  }
  if (proxy.sProxyName.empty()) return true;
  dbgmsg("send header to proxy");
  dbgmsg("recv header to proxy");
  dbgmsg(ProxyAnswerLogLine(answer));
  if (reached != OutsideResult::kOpen) {
    SendError(thArgs, answer.empty() ? ProxyError::kTimedOut : ProxyError::kUnreachable);
    return false;
  }
  return true;
}

}  // namespace

void RelayTunnel(const ClientContext& ctx, plat::Link& browser, plat::Link& site) {
  const plat::Deadline idle = plat::Deadline::EachWait(ctx.qvTimeouts.iTunnelIdleMs);
  plat::Link* const both[2] = {&browser, &site};
  bool sending[2] = {true, true};
  char piece[kTunnelPiece];
  while (sending[0] || sending[1]) {
    // A side that has ended stays readable for good: only the others are waited on.
    plat::Link* waited[2];
    int sideOf[2];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (sending[i]) {
        waited[n] = both[i];
        sideOf[n++] = i;
      }
    const int ready = plat::WaitReadable(waited, n, idle);
    if (ready == 0) dbgmsg("time-out: idle tunnel");
    if (ready <= 0) return;
    for (int k = 0; k < n; ++k) {
      if (!(ready & (1 << k))) continue;
      const int i = sideOf[k];
      const int got = both[i]->Recv(piece, kTunnelPiece, idle);
      if (got == 0) {
        both[1 - i]->ShutdownSend();
        sending[i] = false;
      } else if (got < 0 || !both[1 - i]->SendAll(piece, static_cast<std::size_t>(got), idle)) {
        return;
      }
    }
  }
}

void processTunnel(ThreadArgs* thArgs, const std::string& host, int port) {
  dbgmsg("void processTunnel(ThreadArgs* thArgs)");
  ClientContext& ctx = *thArgs->ctx;
  if (port != ctx.iTunnelPort) {
    dbgmsg("request blocked. CONNECT to port " + IntToStr(port));
    SendError(thArgs, ProxyError::kForbiddenPort);
    return;
  }
  std::uint32_t ip = 0;
  if (!plat::ResolveIPv4(host, &ip)) {
    dbgmsg("Host unresolved");
    SendError(thArgs, ProxyError::kUnresolved);
    return;
  }
  dbgmsg("ip=" + IpIntToStr(ip));
  if (RefuseLanPeerAtThisMachine(thArgs, ip)) return;
  std::uint16_t ownPort = 0;
  if (plat::LocalPort(ctx.lsocket, &ownPort) && port == ownPort && plat::IsLocalAddress(ip)) {
    dbgmsg("request blocked. loop to the proxy itself");
    return;
  }
  // From here on the connection counts as a tunnel, not as a request thread.
  if (++ctx.iAmountTunnel > QV_MAX_TUNNELS) {
    --ctx.iAmountTunnel;
    dbgmsg("request blocked. too many tunnels");
    SendError(thArgs, ProxyError::kTooManyTunnels);
    return;
  }
  --ctx.iAmountThread;
  if (const std::shared_ptr<const tls::Context> leaf = DecryptionFor(thArgs, host)) {
    if (thArgs->browser->SendAll(kEstablished, sizeof kEstablished - 1, AnswerWait(ctx)))
      ServeDecrypted(thArgs, *leaf, host, ip, port);
    ++ctx.iAmountThread;
    --ctx.iAmountTunnel;
    return;
  }
  plat::SocketLink site(NewServerSocket(thArgs));
  if (OpenTunnel(thArgs, site, ip, port)) {
    // Bytes the browser sent after its request already belong to the site.
    const int early = thArgs->iSize - static_cast<int>(thArgs->iRequestSize);
    const plat::Deadline idle = plat::Deadline::EachWait(ctx.qvTimeouts.iTunnelIdleMs);
    if (thArgs->browser->SendAll(kEstablished, sizeof kEstablished - 1, idle) &&
        (early <= 0 || site.SendAll(thArgs->buff + thArgs->iRequestSize, static_cast<std::size_t>(early), idle))) {
      // The request buffer is not needed while the tunnel stands, which may be for long.
      delete[] thArgs->buff;
      thArgs->buff = nullptr;
      dbgmsg("tunnel open");
      RelayTunnel(ctx, *thArgs->browser, site);
      dbgmsg("tunnel closed");
    }
  }
  ++ctx.iAmountThread;
  --ctx.iAmountTunnel;
}
