// CONNECT tunnels: a browser asks for a byte stream to an HTTPS site, gets "200 Connection
// established", and from then on the bytes pass both ways unread and unlogged until either side
// closes or the tunnel stays idle too long. Tunnels have a budget of their own, apart from the
// request threads, so that the many idle HTTPS connections a browser keeps open never stop plain
// requests from being served.
#include <cstring>
#include <string>

#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/errorpage.h"
#include "http/qvHttp.h"
#include "http/tunnel.h"

namespace {

constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
// One receive of tunnel bytes; TLS records are at most 16 KiB and some overhead.
constexpr int kTunnelPiece = 32768;

bool SendAll(plat::Socket s, const char* data, int len) {
  while (len > 0) {
    const int n = plat::Send(s, data, len);
    if (n <= 0) return false;
    data += n;
    len -= n;
  }
  return true;
}

void SendError(ThreadArgs* thArgs, ProxyError error) {
  const std::string answer = ErrorAnswer(error, thArgs->sHost);
  plat::Send(thArgs->sckBrowser, answer.data(), static_cast<int>(answer.size()));
}

// Reads the upstream proxy's answer to the CONNECT up to the end of its header (within the usual
// 10000 bytes): the tunnel's bytes may follow at once and must not be lost or taken for the answer.
std::string RecvProxyHeader(plat::Socket s) {
  std::string answer;
  char c;
  while (answer.size() < QV_PROXY_ANSWER_SIZE && answer.find("\r\n\r\n") == std::string::npos) {
    if (plat::Recv(s, &c, 1) != 1) break;
    answer += c;
  }
  return answer;
}

bool TunnelStands(const std::string& answer) {
  // "HTTP/1.0 200 ..." or "HTTP/1.1 200 ...": any 2xx opens the tunnel.
  return answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0 && answer.find(' ') == 8 && answer[9] == '2' &&
         answer.find("\r\n\r\n") != std::string::npos;
}

// Opens the connection to the site, directly or through the user's upstream proxy; false after the
// browser was told why not.
bool OpenTunnel(ThreadArgs* thArgs, std::uint32_t ip, int port) {
  const UpstreamProxyOptions proxy = GetUpstreamProxyOptions();
  plat::ConnectResult connected;
  if (proxy.sProxyName.empty()) {
    connected = ConnectRemote(thArgs, ip, static_cast<std::uint16_t>(port));
  } else {
    std::uint32_t proxyIp = 0;
    connected = plat::ResolveIPv4(proxy.sProxyName, &proxyIp)
                    ? ConnectRemote(thArgs, proxyIp, ProxyPortFromText(proxy.sProxyPort))
                    : plat::ConnectResult::kFailed;
  }
  if (connected != plat::ConnectResult::kConnected) {
    dbgmsg(connected == plat::ConnectResult::kTimedOut ? "time-out: connecting to the site" : "Socket connect error.\n");
    SendError(thArgs, connected == plat::ConnectResult::kTimedOut ? ProxyError::kTimedOut : ProxyError::kUnreachable);
    return false;
  }
  if (proxy.sProxyName.empty()) return true;
  SendProxyConnect(thArgs->sckServer, IpIntToStr(ip), port, proxy.sProxyLogin, proxy.sProxyPassword);
  dbgmsg("send header to proxy");
  const std::string answer = RecvProxyHeader(thArgs->sckServer);
  dbgmsg("recv header to proxy");
  dbgmsg("proxy answer: " + answer);
  if (!TunnelStands(answer)) {
    SendError(thArgs, answer.empty() ? ProxyError::kTimedOut : ProxyError::kUnreachable);
    return false;
  }
  return true;
}

// Passes bytes both ways until either side closes or fails, or nothing passes for the idle time.
void Relay(plat::Socket browser, plat::Socket site) {
  const std::uint32_t idleMs = qvTimeouts.iTunnelIdleMs;
  plat::SetTimeouts(browser, idleMs, idleMs);
  plat::SetTimeouts(site, idleMs, idleMs);
  const plat::Socket both[2] = {browser, site};
  char piece[kTunnelPiece];
  for (;;) {
    const int ready = plat::WaitReadable(both, 2, idleMs);
    if (ready == 0) dbgmsg("time-out: idle tunnel");
    if (ready <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(ready & (1 << i))) continue;
      const int n = plat::Recv(both[i], piece, kTunnelPiece);
      if (n <= 0 || !SendAll(both[1 - i], piece, n)) return;
    }
  }
}

}  // namespace

void processTunnel(ThreadArgs* thArgs, const std::string& host, int port) {
  dbgmsg("void processTunnel(ThreadArgs* thArgs)");
  if (port != iTunnelPort) {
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
  std::uint16_t ownPort = 0;
  if (plat::LocalPort(lsocket, &ownPort) && port == ownPort && plat::IsLocalAddress(ip)) {
    dbgmsg("request blocked. loop to the proxy itself");
    return;
  }
  // From here on the connection counts as a tunnel, not as a request thread.
  if (++iAmountTunnel > QV_MAX_TUNNELS) {
    --iAmountTunnel;
    dbgmsg("request blocked. too many tunnels");
    SendError(thArgs, ProxyError::kTooManyTunnels);
    return;
  }
  --iAmountThread;
  if (OpenTunnel(thArgs, ip, port)) {
    // Bytes the browser sent after its request already belong to the site.
    const int early = thArgs->iSize - static_cast<int>(thArgs->iRequestSize);
    if (SendAll(thArgs->sckBrowser, kEstablished, static_cast<int>(sizeof kEstablished - 1)) &&
        (early <= 0 || SendAll(thArgs->sckServer, thArgs->buff + thArgs->iRequestSize, early))) {
      // The request buffer is not needed while the tunnel stands, which may be for long.
      delete[] thArgs->buff;
      thArgs->buff = nullptr;
      dbgmsg("tunnel open");
      Relay(thArgs->sckBrowser, thArgs->sckServer);
      dbgmsg("tunnel closed");
    }
  }
  ++iAmountThread;
  --iAmountTunnel;
}
