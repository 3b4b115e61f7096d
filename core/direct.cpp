// Direct forwarding: one request goes to its web site (or through the user's upstream proxy, in a
// CONNECT tunnel) and the site's answer comes back to the browser in blocks of up to 200000 bytes,
// each tested for forbidden keywords before it is passed on. Answers are not changed. The sockets
// are closed by the request thread, not here.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/filters.h"
#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/http.h"
#include "http/qvHttp.h"
#include "http/tunnel.h"

namespace {

constexpr const char* kRet = "RET void processRequestDirect(ThreadArgs* thArgs)";
constexpr int kBlock = QV_CLIENT_MAX_PACKET_SIZE;  // largest block passed on, largest body piece
constexpr int kRecvPiece = 1000;                   // largest single receive of the answer header
// Largest single receive while a block of the body fills. Blocks fill to the same borders whatever
// the receive size, so it shows nowhere but in the system calls: at 1000 bytes a receive each,
// the calls alone cap a download near 400-550 MB/s on loopback and cost the CPU time of 16 times
// as many calls.
constexpr int kRelayPiece = 16384;

// What the relay of the answer needs to know.
struct Answer {
  plat::Socket site;
  long long count;     // answer bytes received so far
  int last;            // the last receive's result
  bool bContentLength;
  long long iContLen;  // the answer's full size when it has a Content-Length
};

bool Finished(const Answer& a) { return a.last <= 0 || (a.bContentLength && a.count >= a.iContLen); }

// Passes the answer on block by block until the site closes or the announced size has arrived. The
// first block starts with the `blockLen` bytes already at the start of the buffer.
void RelayBlocks(ThreadArgs* thArgs, Answer& a, int blockLen) {
  char* buff = thArgs->buff;
  while (!Finished(a)) {
    dbgmsg("send data from site to browser");
    while (a.last > 0 && (!a.bContentLength || a.count < a.iContLen) && blockLen <= kBlock - 1) {
      a.last = plat::Recv(a.site, buff + blockLen, std::min(kRelayPiece, kBlock - blockLen));
      if (a.last > 0) {
        a.count += a.last;
        blockLen += a.last;
      }
    }
    buff[blockLen] = '\0';
    if (BadKeywordsInContent(buff)) {
      dbgmsg("badkeywords is found. blocking");
      dbgmsg(kRet);
      return;
    }
    if (plat::Send(thArgs->sckBrowser, buff, blockLen) != blockLen) {
      dbgmsg("send error.");
      dbgmsg(kRet);
      return;
    }
    dbgmsg("send from site to browser OK");
    blockLen = 0;
  }
}

int ReadContLen(const char* buff, int received) {
  const int iContLen = getRequestSize(buff, received);
  dbgmsg("iContLen");
  dbgmsg(IntToStr(iContLen));
  return iContLen;
}

}  // namespace

void processRequestDirect(ThreadArgs* thArgs) {
  dbgmsg("void processRequestDirect(ThreadArgs* thArgs)");
  dbgmsg("ip, port = " + IpIntToStr(thArgs->ip) + ":" + IntToStr(thArgs->port));
  char* buff = thArgs->buff;

  if (thArgs->sckServer != plat::kNoSocket) {  // left by the service exchange
    plat::ShutdownBoth(thArgs->sckServer);
    plat::Close(thArgs->sckServer);
    thArgs->sckServer = plat::kNoSocket;
  }
  const plat::Socket site = plat::TcpSocket();
  if (site != plat::kInvalidSocket) thArgs->sckServer = site;

  const UpstreamProxyOptions proxy = GetUpstreamProxyOptions();
  const auto port = static_cast<std::uint16_t>(thArgs->port);
  if (!proxy.sProxyName.empty()) {
    // A proxy that cannot be reached shows only as the failing send below.
    if (ConnectToProxy(site, proxy.sProxyName, proxy.sProxyPort)) {
      SendProxyConnect(site, IpIntToStr(thArgs->ip), port, proxy.sProxyLogin, proxy.sProxyPassword);
      dbgmsg("send header to proxy");
      const std::string answer = RecvProxyAnswer(site);
      dbgmsg("recv header to proxy");
      dbgmsg("proxy answer: " + HttpTextForLog(answer, {"Set-Cookie"}));
    }
  } else if (!plat::Connect(site, thArgs->ip, port)) {
    dbgmsg("Socket connect error.\n");
    dbgmsg(std::to_string(thArgs->ip));
    dbgmsg(IntToStr(port));
    dbgmsg(kRet);
    return;
  }

  if (plat::Send(site, buff, thArgs->iSize) != thArgs->iSize) {
    dbgmsg("send to server error. close socket");
    dbgmsg(kRet);
    return;
  }
  // The rest of a body that did not fit the buffer, as the browser sends it.
  long long sent = thArgs->iSize;
  int last = 1;
  while (last > 0 && sent < thArgs->iRequestSize) {
    last = plat::Recv(thArgs->sckBrowser, buff, kBlock);
    if (last > 0) {
      sent += last;
      if (plat::Send(site, buff, last) != last) {
        dbgmsg(kRet);
        return;
      }
    }
  }

  // The answer's header.
  int received = 0;
  last = 1;
  while (last > 0) {
    if (isHttpHeaderExists(buff, received)) break;
    if (received > kBlock - 1) break;
    last = plat::Recv(site, buff + received, std::min(kRecvPiece, kBlock - received));
    if (last > 0) received += last;
    dbgmsg("part of http-header is accepted. iRecvDataSize=");
    dbgmsg(IntToStr(last));
  }
  if (!isHttpHeaderExists(buff, received)) {
    dbgmsg("qwiudgiqwgdi");
    dbgmsg("Warning: Http header in request isn't present");
    dbgmsg("Request content=" + BodyTextForLog(static_cast<std::size_t>(received)));
    dbgmsg(kRet);
    return;
  }

  buff[received] = '\0';
  char value[QV_HTTP_VALUE_SIZE];
  const bool bContentType = getParameterFromHttpHeader("Content-Type", value, buff);
  const bool bContentLength = getParameterFromHttpHeader("Content-Length", value, buff);
  dbgmsg(bContentType ? "bContentType = true" : "bContentType = false");
  dbgmsg(bContentLength ? "bContentLength = true" : "bContentLength = false");
  dbgmsg("buff=" + HttpTextForLog(std::string_view(buff, static_cast<std::size_t>(received)), {"Set-Cookie"}));
  // An answer without Content-Length ends when the site closes, and a keep-alive site closes once it
  // sees the end of the request. An answer with one is never half-closed: servers such as nginx stop
  // sending when the client shuts its side down, which would cut a long download. Nor is a tunnel:
  // the upstream proxy would take that for the end of the whole tunnel.
  if (!bContentLength && proxy.sProxyName.empty()) plat::ShutdownSend(site);

  Answer a{site, received, last, bContentLength, 0};
  if (!bContentType) {
    // A redirect or a download without Content-Type: what came with the header goes at once, the
    // rest follows like any other answer.
    if (plat::Send(thArgs->sckBrowser, buff, received) != received) {
      dbgmsg("error send, in not content type request.");
      dbgmsg(kRet);
      return;
    }
    a.iContLen = ReadContLen(buff, received);
    RelayBlocks(thArgs, a, 0);
    return;
  }

  a.iContLen = ReadContLen(buff, received);
  if (bContentLength && received >= a.iContLen) {
    // A site that sent more than it announced: the announced bytes go on, the rest is dropped.
    const int whole = static_cast<int>(std::clamp<long long>(a.iContLen, 0, received));
    dbgmsg("accept full file from service. send to browser");
    buff[whole] = '\0';
    if (BadKeywordsInContent(buff)) {
      dbgmsg("badkeywords is found. blocking");
      dbgmsg(kRet);
      return;
    }
    if (plat::Send(thArgs->sckBrowser, buff, whole) == whole) {
      dbgmsg("send from site to browser OK");
    } else {
      dbgmsg("send error.");
      dbgmsg(kRet);
    }
    return;
  }
  dbgmsg("accept file part. send to browser");
  dbgmsg("iRecvDataSize=" + IntToStr(last) + ", iSize=" + IntToStr(received) + ", iContLen=" +
         IntToStr(static_cast<int>(a.iContLen)));
  RelayBlocks(thArgs, a, received);
}
