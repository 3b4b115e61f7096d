// Request intake: the thread of one browser connection reads the request into its buffer, finds
// the target host and port, applies the blocking rules, rewrites the request into the form sent on,
// resolves the host and chooses the route (directly to the site, or through the compression
// service). Whatever happens, the thread ends by closing both sockets and freeing what it owns; one
// connection carries one request.
#include "core/intake.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/access.h"
#include "core/connect.h"
#include "core/decrypt.h"
#include "core/direct.h"
#include "core/exchange.h"
#include "core/filters.h"
#include "core/keepalive.h"
#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/errorpage.h"
#include "http/framing.h"
#include "http/http.h"
#include "http/message.h"
#include "http/qvHttp.h"

namespace {

constexpr char kNotModified[] = "HTTP/1.1 304 Not Modified\r\n\r\n";

bool IsLocalHost(std::uint32_t ipNet) {
  unsigned char b[4];
  std::memcpy(b, &ipNet, 4);
  return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

// True when a request for (ip, port) would come straight back to this proxy: forwarding it would
// connect the proxy to itself again and again until every request thread waits on the next. Any
// address of the machine counts, not only loopback.
bool LoopsToItself(ClientContext& ctx, std::uint32_t ip, std::uint16_t port) {
  std::uint16_t ownPort = 0;
  return plat::LocalPort(ctx.lsocket, &ownPort) && port == ownPort && plat::IsLocalAddress(ip);
}

bool IsJpegExtension(const char* ext) { return std::strcmp(ext, "peg") == 0 || std::strcmp(ext, "jpg") == 0; }

bool HasField(const char* name, const char* request) {
  char value[QV_HTTP_VALUE_SIZE];
  return getParameterFromHttpHeader(name, value, request);
}

// Leaves room in the buffer for what the header correction adds ("Connection: close").
constexpr int kReadLimit = QV_CLIENT_MAX_PACKET_SIZE - 1024;

// Receives the request until its header and the body it announces have arrived (a chunked body
// only up to the header), the buffer is full, the bytes are no request at all, or the browser stops
// sending.
int ReceiveRequest(const ClientContext& ctx, plat::Link& browser, char* buff, RequestFrame* frame) {
  int received = 0;
  int last = 1;
  // The header has one deadline in all, so a browser that trickles a byte now and then cannot hold
  // the thread; the body only has to keep coming.
  const plat::Deadline header = plat::Deadline::In(ctx.qvTimeouts.iRequestMs);
  const plat::Deadline body = plat::Deadline::EachWait(ctx.qvTimeouts.iRequestMs);
  while (last > 0) {
    *frame = FrameRequest(buff, received);
    if (frame->state == RequestFrame::kNotHttp || frame->state == RequestFrame::kBadLength) break;
    if (frame->state == RequestFrame::kComplete &&
        (frame->bChunked || frame->iHeaderLen + frame->iBodyLen <= received))
      break;
    if (received > kReadLimit - 1) break;
    const bool bHeader = frame->state == RequestFrame::kIncomplete;
    if (bHeader && header.Expired()) {
      dbgmsg("time-out: the browser's request is not complete");
      break;
    }
    last = browser.Recv(buff + received, kReadLimit - received, bHeader ? header : body);
    if (last > 0) received += last;
    dbgmsg("accept http-header part from browser. iRecvDataSize=");
    dbgmsg(IntToStr(last));
    if (last == plat::kTimedOut) dbgmsg("time-out: the browser's request is not complete");
  }
  return received;
}

// The size of the request as it stands in buff: bytes after it (a second request sent in the same
// packet) are never passed on.
int OneRequest(const RequestFrame& frame, const char* buff, int iSize) {
  if (frame.bChunked) {
    ChunkedCoding chunks;
    const long long used = chunks.FindEnd(buff + frame.iHeaderLen, static_cast<std::size_t>(iSize - frame.iHeaderLen));
    return chunks.Done() ? frame.iHeaderLen + static_cast<int>(used) : iSize;
  }
  return static_cast<int>(std::min<long long>(iSize, frame.iHeaderLen + frame.iBodyLen));
}

// A request of the form "GET /http://site/path": the browser addressed the proxy as the site.
bool IsSecondForm(const char* buff) {
  char url[QV_HTTP_LINE_SIZE];
  return getUrlFromRequest(url, buff) && std::strlen(url) > 10 && std::strncmp(url, "/http:", 6) == 0;
}

// The rewritten request as it goes on: origin form, and the site asked to close after its answer.
std::string Corrected(const char* buff, int iSize) {
  return WithConnectionClose(CorrectingHeader(std::string_view(buff, static_cast<std::size_t>(iSize))));
}

void SendToBrowser(ThreadArgs* thArgs, const char* data, int len) {
  thArgs->browser->Send(data, len, AnswerWait(*thArgs->ctx));
}

void Refuse(ThreadArgs* thArgs, ProxyError error, const char* line) {
  dbgmsg(line);
  const std::string answer = ErrorAnswer(error, thArgs->sHost);
  SendToBrowser(thArgs, answer.data(), static_cast<int>(answer.size()));
}

// A CONNECT request: its target is the request line's second word.
void ServeConnect(ThreadArgs* thArgs, const char* buff) {
  char target[QV_HTTP_LINE_SIZE];
  std::string host;
  int port = 0;
  if (!getUrlFromRequest(target, buff) || !ParseConnectTarget(target, &host, &port)) {
    Refuse(thArgs, ProxyError::kBadRequest, "request refused. bad CONNECT target");
    return;
  }
  dbgmsg("Host=");
  dbgmsg(host);
  dbgmsg("Port=");
  dbgmsg(IntToStr(port));
  thArgs->sHost = host;
  processTunnel(thArgs, host, port);
}

// True when the request's target is in origin form ("/path") and its Host field, if any, names the
// decrypted connection's host: a decrypted request never reaches any other site.
bool ForTheDecryptedSite(const char* buff, const DecryptedSite& site) {
  char url[QV_HTTP_LINE_SIZE];
  if (!getUrlFromRequest(url, buff) || url[0] != '/') return false;
  std::string_view host;
  if (!FindHttpField(buff, "Host", &host)) return true;
  // "host" or "host:443"
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']') == std::string_view::npos &&
      host.substr(colon + 1) == std::to_string(site.port))
    host = host.substr(0, colon);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return EqualsNoCase(host, site.sHost);
}

// The request is all in the buffer: the next one on the connection begins after it.
bool WholeInBuffer(const RequestFrame& frame, const char* buff, int received) {
  if (frame.state != RequestFrame::kComplete) return false;
  if (!frame.bChunked) return frame.iHeaderLen + frame.iBodyLen <= received;
  ChunkedCoding chunks;
  chunks.FindEnd(buff + frame.iHeaderLen, static_cast<std::size_t>(received - frame.iHeaderLen));
  return chunks.Done();
}

// Everything between receiving and the clean-up; returns on the first reason to stop. `tls` is the
// site of a decrypted connection, whose requests name no other; nullptr for a plain connection.
// True when a decrypted connection may carry the next request.
bool ServeRequest(ThreadArgs* thArgs, char* buff, const DecryptedSite* tls) {
  ClientContext& ctx = *thArgs->ctx;
  RequestFrame frame;
  int iSize = ReceiveRequest(ctx, *thArgs->browser, buff, &frame);
  if (frame.state != RequestFrame::kComplete && frame.state != RequestFrame::kBadLength) {
    // On a decrypted connection, the browser closing a connection it kept is no fault.
    if (!tls || iSize > 0) dbgmsg("Warning: isHttpHeaderExists = false");
    return false;
  }
  const bool whole = WholeInBuffer(frame, buff, iSize);
  if (tls) {
    if (whole) {
      const int used = OneRequest(frame, buff, iSize);
      tls->browser->Unread(buff + used, static_cast<std::size_t>(iSize - used));
    }
    // A request that is not whole in the buffer has its answer end the connection: what follows it
    // is read by nobody.
    tls->browser->BeginAnswer(frame.sMethod == "HEAD", !whole);
  }
  if (tls && frame.sMethod == "CONNECT") {
    thArgs->sHost = tls->sHost;
    Refuse(thArgs, ProxyError::kBadRequest, "request refused. CONNECT on a decrypted connection");
    return false;
  }
  if (frame.sMethod == "CONNECT") {
    // What follows the header belongs to the tunnel: it goes on to the site, and is never logged.
    dbgmsg(RequestTextForLog(std::string_view(buff, static_cast<std::size_t>(frame.iHeaderLen))));
    thArgs->iSize = iSize;
    thArgs->iRequestSize = frame.iHeaderLen;
    ServeConnect(thArgs, buff);
    return false;
  }
  if (frame.state == RequestFrame::kComplete) iSize = OneRequest(frame, buff, iSize);
  buff[iSize] = '\0';
  dbgmsg(RequestTextForLog(buff));

  if (tls) {
    thArgs->sHost = tls->sHost;
    if (!ForTheDecryptedSite(buff, *tls)) {
      Refuse(thArgs, ProxyError::kBadRequest, "request refused. not for the site of the decrypted connection");
      return false;
    }
  }
  // The second form names the site in its URL, and is served in this one pass: the site is taken
  // from the rewritten request, whose Host field names it.
  std::string corrected;
  if (!tls && IsSecondForm(buff)) corrected = Corrected(buff, iSize);
  const char* named = corrected.empty() ? buff : corrected.c_str();
  // An absolute URL names the site whatever the Host field says; without either, anything would be
  // a guess.
  char url[QV_HTTP_LINE_SIZE];
  const std::string site = tls ? std::string() : getUrlFromRequest(url, named) ? AbsoluteUrlSite(url) : std::string();
  if (!tls && site.empty() && !HasField("Host", named)) return false;
  char host[QV_HTTP_VALUE_SIZE];
  int rawPort = 80;
  if (tls) {
    std::snprintf(host, sizeof host, "%s", tls->sHost.c_str());
    rawPort = tls->port;
  } else if (!site.empty()) {
    // As the Host field is read: the name up to the colon, the port the number after it.
    const std::size_t colon = site.find(':');
    std::snprintf(host, sizeof host, "%.*s", static_cast<int>(std::min(site.size(), colon)), site.c_str());
    if (colon != std::string::npos)
      rawPort = static_cast<int>(std::clamp(std::strtol(site.c_str() + colon + 1, nullptr, 10), -1L, 65536L));
  } else {
    if (!getHostFromRequest(host, named)) return false;
    rawPort = getPortFromRequest(named);
  }
  const auto port = static_cast<std::uint16_t>(rawPort);
  dbgmsg("Host=");
  dbgmsg(host);
  dbgmsg("Port=");
  dbgmsg(IntToStr(rawPort));
  if (host[0] == '\0') return false;
  thArgs->sHost = host;
  if (frame.state == RequestFrame::kBadLength) {
    Refuse(thArgs, ProxyError::kBadRequest, "request refused. bad Content-Length or Transfer-Encoding");
    return false;
  }
  if (rawPort < 1 || rawPort > 65535) {
    Refuse(thArgs, ProxyError::kBadRequest, "request refused. port out of range");
    return false;
  }

  int settingsPort;
  {
    qvLock lock(ctx.mtxProgramOptions);
    settingsPort = ctx.ProgramOptions.iSettingsPort;
  }
  // Judged on the browser of this connection, whichever form its request has.
  if (!tls && port == settingsPort && !IsLocalHost(thArgs->ipBrowser)) {
    dbgmsg("blocking of remote connection at settings port.");
    return false;
  }
  if (isBanner(ctx, buff)) {
    dbgmsg("request blocked. banner");
    return false;
  }
  if (isBlockFileExtension(ctx, buff)) {
    dbgmsg("request blocked. ext");
    return false;
  }
  // A WebSocket: the request goes to the site as it came, its Connection field kept.
  std::string_view upgrade;
  if (tls && FindHttpField(buff, "Upgrade", &upgrade)) {
    tls->browser->BeginAnswer(false, true);
    thArgs->ip = tls->ip;
    thArgs->port = tls->port;
    thArgs->iSize = iSize = OneRequest(frame, buff, iSize);
    thArgs->bSiteTls = true;
    processUpgradeDirect(thArgs);
    return false;
  }

  if (corrected.empty()) corrected = Corrected(buff, iSize);
  if (corrected.size() > static_cast<std::size_t>(QV_CLIENT_MAX_PACKET_SIZE)) {
    Refuse(thArgs, ProxyError::kBadRequest, "request refused. header too large");
    return false;
  }
  iSize = static_cast<int>(corrected.size());
  std::memcpy(buff, corrected.data(), static_cast<std::size_t>(iSize));
  buff[iSize] = '\0';

  // A decrypted connection's site was resolved for its CONNECT, which also ruled out the loop.
  std::uint32_t ip = tls ? tls->ip : 0;
  if (!tls && !plat::ResolveIPv4(host, &ip)) {
    Refuse(thArgs, ProxyError::kUnresolved, "Host unresolved");
    return false;
  }
  dbgmsg("ip=" + IpIntToStr(ip));
  if (!tls && RefuseLanPeerAtThisMachine(thArgs, ip)) return false;
  if (!tls && LoopsToItself(ctx, ip, port)) {
    dbgmsg("request blocked. loop to the proxy itself");
    return false;
  }

  const RequestFrame sent = FrameRequest(buff, iSize);
  const long long iRequestSize = sent.bChunked ? -1 : sent.iHeaderLen + sent.iBodyLen;
  dbgmsg("iRequestSize=");
  dbgmsg(std::to_string(iRequestSize));
  dbgmsg("iSize=");
  dbgmsg(IntToStr(iSize));
  thArgs->ip = ip;
  thArgs->port = port;
  thArgs->iSize = iSize;
  thArgs->iRequestSize = iRequestSize;
  thArgs->bChunked = sent.bChunked;
  thArgs->bHead = sent.sMethod == "HEAD";
  thArgs->bSiteTls = tls != nullptr;

  char ext[QV_HTTP_EXT_SIZE];
  if (getFileExtensionFromRequest(ext, buff) && IsJpegExtension(ext) &&
      (HasField("If-Range", buff) || HasField("If-None-Match", buff))) {
    // The browser keeps the copy of the picture it has.
    dbgmsg("'is modified' request");
    SendToBrowser(thArgs, kNotModified, static_cast<int>(sizeof kNotModified - 1));
    return tls && tls->browser->Reusable();
  }

  char sTmp[QV_HTTP_EXT_SIZE];
  if (!getFileExtensionFromRequest(sTmp, buff)) sTmp[0] = '\0';
  bool direct = false;
  if (NoMoneySendsDirect(ctx)) {
    dbgmsg("if: iNoMoneyLogin != 0");
    direct = true;
  }
  // The service takes a request only whole, in one piece.
  if (iRequestSize >= QV_CLIENT_MAX_PACKET_SIZE || iRequestSize > iSize || iRequestSize < 0) {
    dbgmsg("if: iRequestSize >= QV_CLIENT_MAX_PACKET_SIZE");
    direct = true;
  }
  if (!ctx.bOnLine) {
    dbgmsg("if: !bOnLine");
    direct = true;
  }
  // A decrypted request travels to the service only over a TLS link.
  if (tls && ctx.bOnLine && !ServiceTlsUp(ctx)) {
    dbgmsg("if: no TLS link to the service");
    direct = true;
  }
  if (isFreeOfChargeIP(ctx, ip)) {
    dbgmsg("if: isFreeOfChargeIP(ip)");
    direct = true;
  }
  if (isFileCantCompress(sTmp)) {
    dbgmsg("if: isFileCantCompress(sTmp)");
    direct = true;
  }
  if (IsLocalHost(ip)) {
    dbgmsg("ip != 16777343, ip = " + IpIntToStr(ip));
    direct = true;
  }
  if (sent.sMethod != "GET" && sent.sMethod != "POST") {
    dbgmsg("if: method " + sent.sMethod);
    direct = true;
  }
  if (direct) {
    processRequestDirect(thArgs);
  } else {
    // The browser is watched for leaving while the service answers; what it sends meanwhile is
    // the next request.
    if (tls) tls->browser->HoldIncoming(true);
    processRequestWithService(thArgs);
  }
  return tls && tls->browser->Reusable();
}

void CloseSocket(plat::Socket s) {
  if (s == plat::kNoSocket || s == plat::kInvalidSocket) return;
  plat::ShutdownBoth(s);
  plat::Close(s);
}

}  // namespace

int processRequest(void* lpSocket) {
  dbgmsg("void processRequest(IN PVOID lpSocket)");
  auto* thArgs = static_cast<ThreadArgs*>(lpSocket);
  ClientContext& ctx = *thArgs->ctx;  // counted by the accept loop that started this thread
  dbgmsg("threadMap[index].sckBrowser");
  dbgmsg(std::to_string(thArgs->sckBrowser));

  plat::SocketLink browser(thArgs->sckBrowser);
  thArgs->browser = &browser;
  char* buff = new (std::nothrow) char[QV_REQUEST_BUFFER_SIZE];
  thArgs->buff = buff;  // a tunnel gives it back early
  if (buff)
    ServeRequest(thArgs, buff, nullptr);
  else
    dbgmsg("Error: no memory for the request buffer");
  thArgs->browser = nullptr;

  // Out of the set before the number can be reused by a connection accepted meanwhile.
  {
    qvLock lock(ctx.mtxSocketSet);
    ctx.setClientSockets.erase(thArgs->sckBrowser);
  }
  CloseSocket(thArgs->sckBrowser);
  CloseSocket(thArgs->sckServer);
  delete[] thArgs->buff;
  delete thArgs;
  dbgmsg("processRequest OK");
  const int left = --ctx.iAmountThread;
  dbgmsg("iAmountThread=");
  dbgmsg(IntToStr(left));
  dbgmsg("RET void processRequest(IN PVOID lpSocket)");
  return 0;
}

int getJPEGCompressLevel(ClientContext& ctx) {
  dbgmsg("int getJPEGCompressLevel(void)");
  int level;
  {
    qvLock lock(ctx.mtxProgramOptions);
    switch (ctx.ProgramOptions.iJpegLvl) {
      case 1: level = 1; break;
      case 2: level = 4; break;
      default: level = 2; break;
    }
  }
  dbgmsg("RET int getJPEGCompressLevel(void)");
  return level;
}

bool ServeDecryptedRequest(ThreadArgs* thArgs, const DecryptedSite& site) {
  thArgs->sckServer = plat::kNoSocket;
  thArgs->iSize = 0;
  thArgs->iRequestSize = 0;
  thArgs->bChunked = thArgs->bHead = false;
  return ServeRequest(thArgs, thArgs->buff, &site);
}
