// The service exchange. The request goes to the compression service as a qvheader and a bzip2
// body; the answer comes back as packets whose contents are relayed to the browser in arrival order
// until the service closes the connection. On the way the exchange keeps the estimate of the
// service clock, records what the service says of the account (no money, authentication failed,
// balance) and counts the traffic: as "before compression" what the site sent, where the service
// tells it (a site-size packet), else the plain bytes the packets carried. An account without money
// hands the request to direct forwarding, and so does a service that fails before its answer
// began. A browser that leaves ends the exchange at once: the rest of the answer would only be
// paid for.
#include "core/exchange.h"

#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/accounting.h"
#include "core/decrypt.h"
#include "core/direct.h"
#include "core/filters.h"
#include "core/intake.h"
#include "core/qvcKernel.h"
#include "core/upstream.h"
#include "foundation/debug.h"
#include "http/errorpage.h"
#include "http/http.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "protocol/hash.h"
#include "protocol/packets.h"

namespace {

const char kRetProcess[] = "RET void processRequestWithService(ThreadArgs* thArgs)";
const char kRetSend[] = "RET void sendDataToServer(SOCKET ssocket, int ip, int port, char* buff , int iSize)";

struct Credentials {
  int iLogin = 0;
  std::string sPassword;
};

Credentials AccountCredentials(ClientContext& ctx) {
  qvLock lock(ctx.mtxProgramOptions);
  return {ctx.ProgramOptions.iLogin, ctx.ProgramOptions.sPassword};
}

// What a wait for the service's next bytes ended with.
enum class Awaited { kService, kBrowserLeft, kTimedOut };

// Waits, within the answer time-out, until the service has sent something (or ended or failed),
// watching the browser's link meanwhile. Browsers never half-close: an end of file or a reset from
// the browser means it has left. Bytes it sends meanwhile belong to no request of this connection
// (it carries one) and are dropped.
Awaited AwaitService(const ClientContext& ctx, plat::Link& service, plat::Link& browser) {
  const plat::Deadline by = plat::Deadline::In(ctx.qvTimeouts.iAnswerMs);
  plat::Link* const links[] = {&service, &browser};
  for (;;) {
    const int ready = plat::WaitReadable(links, 2, by);
    if (ready == 0) return Awaited::kTimedOut;
    if (ready > 0 && (ready & 2)) {
      char dropped[4096];
      const int n = browser.Recv(dropped, sizeof dropped, AnswerWait(ctx));
      if (n == 0 || (n < 0 && n != plat::kTimedOut)) return Awaited::kBrowserLeft;
    }
    if (ready < 0 || (ready & 1)) return Awaited::kService;
  }
}

// One receive from the service once it has sent something: the count, 0 at its end, below 0 on a
// failure or when the browser left or the wait timed out (*bBrowserLeft tells which).
int RecvFromService(const ClientContext& ctx, plat::Link& service, plat::Link& browser, void* data, int len, bool* bBrowserLeft) {
  switch (AwaitService(ctx, service, browser)) {
    case Awaited::kBrowserLeft:
      *bBrowserLeft = true;
      return -1;
    case Awaited::kTimedOut:
      return plat::kTimedOut;
    case Awaited::kService:
      break;
  }
  return service.Recv(data, len, AnswerWait(ctx));
}

// Reads one packet header. A header can reach us in more than one piece (the network splits the
// stream where it likes), so the read goes on until 16 bytes are in or the service has closed.
bool RecvServiceHeader(const ClientContext& ctx, plat::Link& service, plat::Link& browser, unsigned char raw[QV_SERVICE_HEADER_SIZE],
                       bool* bBrowserLeft) {
  int got = 0;
  while (got < QV_SERVICE_HEADER_SIZE) {
    const int n = RecvFromService(ctx, service, browser, raw + got, QV_SERVICE_HEADER_SIZE - got, bBrowserLeft);
    if (n == plat::kTimedOut) dbgmsg("time-out: the service sent nothing while its answer was awaited");
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// Content for the browser; false once it can take no more (it left, or stopped reading for the
// answer time-out), which ends the exchange.
bool SendToBrowser(const ClientContext& ctx, plat::Link& browser, const char* data, int len) {
  if (len <= 0 || browser.Send(data, len, AnswerWait(ctx)) == len) return true;
  dbgmsg("send to browser failed: the exchange is ended");
  return false;
}

// The service failed before its answer began, while the request is still in the buffer: it goes
// direct, as the watchdog would have routed it had it seen the service gone. Once the service had
// the whole request it may have passed it on to the site already, so only a GET is sent again; any
// other request gets the error page rather than reaching the site twice.
void ServeWithoutService(ThreadArgs* thArgs, bool bRequestSent) {
  const bool bGet = thArgs->iSize >= 4 && std::string_view(thArgs->buff, 4) == "GET ";
  if (bRequestSent && !bGet) {
    dbgmsg("the service failed after it took the request: not sent again");
    const std::string answer = ErrorAnswer(ProxyError::kServiceFailed, thArgs->sHost);
    thArgs->browser->Send(answer.data(), static_cast<int>(answer.size()), AnswerWait(*thArgs->ctx));
    return;
  }
  dbgmsg("the service failed before its answer began: the request goes direct");
  processRequestDirect(thArgs);
}

// The content of a packet as it may appear in the log: only the first packet of an answer holds its
// header, logged with the Set-Cookie values left out; every body is logged as its length.
void LogContent(const char* text, bool* bFirstContent) {
  const std::string_view content(text);
  const bool header = *bFirstContent && content.substr(0, 5) == "HTTP/";
  *bFirstContent = false;
  dbgmsg(header ? HttpTextForLog(content, {"Set-Cookie"}) : BodyTextForLog(content.size()));
}

using Unpacker = std::unique_ptr<char[]> (*)(const char* body, std::uint32_t size, std::uint32_t realSize,
                                              unsigned int* outLen);

// Unpacks a bz2 or br packet's body and delivers it unless it holds a forbidden keyword; false when
// the browser took it not.
bool DeliverPacked(ClientContext& ctx, plat::Link& browser, Unpacker unpack, const char* body, const serviceHeader& h,
                   bool* bFirstContent, const char* failedLine, const char* deliveredLine) {
  unsigned int outLen = 0;
  const std::unique_ptr<char[]> area = unpack(body, h.size, h.realSize, &outLen);
  if (!area) {
    dbgmsg(failedLine);
    return true;
  }
  LogContent(area.get(), bFirstContent);
  if (!BadKeywordsInContent(ctx, area.get()) &&
      !SendToBrowser(ctx, browser, area.get(), static_cast<int>(std::min<std::uint64_t>(h.realSize, outLen))))
    return false;
  dbgmsg(deliveredLine);
  return true;
}

// Opens the connection to the service, through the user's upstream proxy when there is one, and
// over TLS when `kind` says so. False after logging why not.
bool ConnectToService(ClientContext& ctx, ServiceLink& service, const ServiceLinkKind& kind) {
  const UpstreamProxyOptions proxy = GetUpstreamProxyOptions(ctx);
  std::string answer;
  const OutsideResult reached = ReachOutside(ctx, service.link(), ServiceTarget(ctx, kind), proxy, &answer);
  if (proxy.sProxyName.empty()) {
    if (reached == OutsideResult::kUnresolved) dbgmsg("Service hostent error");
    if (reached != OutsideResult::kOpen && reached != OutsideResult::kUnresolved) dbgmsg("Service socket failed");
    if (reached != OutsideResult::kOpen) return false;
  } else {
    if (!ProxyWasAsked(reached)) {
      dbgmsg(reached == OutsideResult::kUnresolved ? "Proxy hostent error" : "Proxy socket failed");
      return false;
    }
    dbgmsg("send header to proxy 2");
    dbgmsg("recv header to proxy");
    // A proxy that does not open the tunnel leaves the service as unreachable as a refused connection.
    if (reached != OutsideResult::kOpen) {
      dbgmsg("Service socket failed");
      return false;
    }
  }
  if (!kind.bTls) return true;
  // A link whose certificate fails carries nothing: not the request, not the account's code.
  std::string sError;
  switch (service.StartTls(ctx, kind.sCertFile, true, &sError)) {
    case ServiceLink::Tls::kUp:
      return true;
    case ServiceLink::Tls::kRefused:
      dbgmsg("service exchange: the service's certificate is refused: " + sError);
      return false;
    case ServiceLink::Tls::kFailed:
      dbgmsg("service exchange: no TLS link to the service: " + sError);
      return false;
  }
  return false;
}

// One send of the header or body on a plain link, as it always was; on a TLS link, which may take
// a record at a time, all of it. The number sent, or what the failing call reported.
int SendToService(const ClientContext& ctx, plat::Link& service, bool bTls, const void* data, int len) {
  if (!bTls) return service.Send(data, len, AnswerWait(ctx));
  return service.SendAll(data, static_cast<std::size_t>(len), AnswerWait(ctx)) ? len : -1;
}

}  // namespace

bool sendDataToServer(ClientContext& ctx, plat::Link& ssocket, std::uint32_t ip, int port, char* buff, int iSize,
                      bool bTlsLink, bool bSiteTls) {
  dbgmsg("void sendDataToServer(SOCKET ssocket, int ip, int port, char* buff , int iSize)");
  const std::uint32_t time = ServiceTimeEstimate(plat::TickCountMs(), ctx.iServTimeShift);
  const Credentials account = AccountCredentials(ctx);
  qvheader h;
  h.login = account.iLogin;
  h.ip = ip;
  h.port = static_cast<std::uint16_t>(port);
  h.authCode = static_cast<std::uint16_t>(getAuthCode(account.sPassword, static_cast<std::int32_t>(time)));
  h.jpegLevel = static_cast<std::uint16_t>(getJPEGCompressLevel(ctx));
  h.reserved = QV_HEADER_UNPACKS_BROTLI | QV_HEADER_TAKES_SITE_SIZE | (bSiteTls ? QV_HEADER_SITE_OVER_TLS : 0);
  h.time = time;
  h.realSize = static_cast<std::uint32_t>(iSize);

  const unsigned int room = static_cast<unsigned int>(std::max(iSize, 0)) + QV_BZ2_ROOM;
  char* compBuff = new (std::nothrow) char[room];
  if (!compBuff) {
    dbgmsg("compBuff alloc failed");
    dbgmsg(kRetSend);
    return false;
  }
  unsigned int compLen = room;
  if (iSize < 0 || BZ2_bzBuffToBuffCompress(compBuff, &compLen, buff, static_cast<unsigned int>(iSize), 9, 0, 0) !=
                       BZ_OK) {
    dbgmsg("bz2 is not worked. N1");
    delete[] compBuff;
    dbgmsg(kRetSend);
    return false;
  }
  h.size = compLen;
  const std::string head = ServiceHeaderBytes(h, bTlsLink, account.sPassword);
  int iLen = SendToService(ctx, ssocket, bTlsLink, head.data(), static_cast<int>(head.size()));
  if (iLen != static_cast<int>(head.size())) {
    dbgmsg("can't send qvheader");
    dbgmsg("iLen=");
    dbgmsg(static_cast<double>(iLen));
    delete[] compBuff;
    dbgmsg(kRetSend);
    return false;
  }
  iLen = SendToService(ctx, ssocket, bTlsLink, compBuff, static_cast<int>(compLen));
  if (iLen != static_cast<int>(compLen)) {
    dbgmsg("can't send qvbody");
    dbgmsg("iLen=");
    dbgmsg(static_cast<double>(iLen));
    delete[] compBuff;
    dbgmsg(kRetSend);
    return false;
  }
  delete[] compBuff;
  dbgmsg(kRetSend);
  return true;
}

void processRequestWithService(ThreadArgs* thArgs) {
  dbgmsg("void processRequestWithService(ThreadArgs* thArgs)");
  ClientContext& ctx = *thArgs->ctx;
  const ServiceLinkKind kind = WantedServiceLink(ctx);
  // What the browser sent over TLS crosses no plain link: with the mode just turned off it goes
  // direct.
  if (thArgs->bSiteTls && !kind.bTls) {
    dbgmsg("service exchange: the request came over TLS and the service's link is plain: it goes direct");
    ServeWithoutService(thArgs, false);
    dbgmsg(kRetProcess);
    return;
  }
  const plat::Socket s = plat::TcpSocket();
  // Stored at once, so that the request thread disposes of it on every path.
  thArgs->sckServer = s == plat::kInvalidSocket ? plat::kNoSocket : s;
  ServiceLink link(s);
  if (!ConnectToService(ctx, link, kind)) {
    ServeWithoutService(thArgs, false);
    dbgmsg(kRetProcess);
    return;
  }
  plat::Link& service = link.link();
  if (!sendDataToServer(ctx, service, thArgs->ip, thArgs->port, thArgs->buff, thArgs->iSize, link.IsTls(),
                        thArgs->bSiteTls)) {
    dbgmsg("send to service qvheader and body FAILED. exit");
    ServeWithoutService(thArgs, false);
    dbgmsg(kRetProcess);
    return;
  }
  dbgmsg("send to service qvheader and body OK");

  char* const buff = thArgs->buff;
  plat::Link& browser = *thArgs->browser;
  // Answer bodies are received into the request buffer: once one has come, the request is gone.
  bool requestOverwritten = false;
  bool bFirstContent = true;
  bool bBrowserLeft = false;
  bool bSiteAsksCertificate = false;
  // What the packets since the last site-size packet counted as traffic before compression.
  std::uint64_t iPlainCounted = 0;
  for (;;) {
    unsigned char raw[QV_SERVICE_HEADER_SIZE];
    if (!RecvServiceHeader(ctx, service, browser, raw, &bBrowserLeft)) {
      // The service has ended the answer, or failed before it began.
      if (bBrowserLeft) {
        dbgmsg("the browser left: the exchange is ended");
      } else if (!requestOverwritten && bSiteAsksCertificate) {
        // Sent direct, the request would be asked the same.
        const std::string answer = ErrorAnswer(ProxyError::kAsksCertificate, thArgs->sHost);
        browser.Send(answer.data(), static_cast<int>(answer.size()), AnswerWait(ctx));
      } else if (!requestOverwritten) {
        ServeWithoutService(thArgs, true);
        dbgmsg(kRetProcess);
      }
      return;
    }
    const serviceHeader h = ParseServiceHeader(raw);
    dbgmsg("qvheader accepted from service");
    dbgmsg("serviceHeader.size = ");
    dbgmsg(static_cast<double>(h.size));

    if (h.type == QV_PACKET_NOMONEY) {
      ctx.iNoMoneyLogin = static_cast<int>(h.size);
      ctx.iNoMoneySinceMs = plat::TickCountMs();
      dbgmsg("no money at account");
      // Late in an answer the buffer holds answer bytes, which must never go to the site as a
      // request; the browser keeps what it got, and the next request goes direct.
      if (requestOverwritten) {
        dbgmsg("no money after the answer began: the request is not sent direct");
        dbgmsg(kRetProcess);
        return;
      }
      processRequestDirect(thArgs);
      dbgmsg(kRetProcess);
      return;
    }
    ctx.events->ServiceActivity();
    if (h.type == QV_PACKET_TIMESHIFT) {
      const Credentials account = AccountCredentials(ctx);
      qvheader reply;
      reply.login = account.iLogin;
      reply.time = h.size;
      reply.authCode = static_cast<std::uint16_t>(getAuthCode(account.sPassword, static_cast<std::int32_t>(h.size)));
      const std::int32_t shift = TimeShiftFor(h.size, plat::TickCountMs());
      ctx.iServTimeShift = shift;
      const std::string out = ServiceHeaderBytes(reply, link.IsTls(), account.sPassword);
      SendToService(ctx, service, link.IsTls(), out.data(), static_cast<int>(out.size()));
      dbgmsg("iServTimeShift=");
      dbgmsg(static_cast<double>(shift));
      continue;
    }
    if (h.size > QV_MAX_PACKET_BODY) {
      dbgmsg("Warning: big packet. Skipping");
      return;
    }
    int count = 0;
    int last = 1;
    const int size = static_cast<int>(h.size);
    while (count < size && last > 0) {
      ctx.events->ServiceActivity();
      last = RecvFromService(ctx, service, browser, buff + count, size - count, &bBrowserLeft);
      if (last > 0) count += last;
      if (last > 0) requestOverwritten = true;
      dbgmsg("receive packet body part");
    }
    if (bBrowserLeft) {
      dbgmsg("the browser left: the exchange is ended");
      return;
    }
    dbgmsg("iSize serviceHeader.size = ");
    dbgmsg(static_cast<double>(count));
    dbgmsg(static_cast<double>(h.size));
    dbgmsg("qvbody accepted from service");
    saveMoneyInfo(ctx, h.money);
    if (count != size) {
      dbgmsg("Warning accept not all data. skip");
      dbgmsg(kRetProcess);
      return;
    }
    // The service serves the account again: it has money.
    ctx.iNoMoneyLogin = 0;
    ctx.bAuthFailed = h.type == QV_PACKET_AUTHFAILED;
    bool delivered = true;
    switch (h.type) {
      case QV_PACKET_TYPE0:
        break;
      case QV_PACKET_BZ2:
        delivered = DeliverPacked(ctx, browser, UnpackBz2Packet, buff, h, &bFirstContent, "bz2 don't worked. skeep packet",
                                  "qvpacket is bz2. decompress and send to browser OK");
        break;
      case QV_PACKET_BROTLI:
        delivered = DeliverPacked(ctx, browser, UnpackBrotliPacket, buff, h, &bFirstContent,
                                  "br packet does not unpack. skip packet",
                                  "qvpacket is br. decompress and send to browser OK");
        break;
      case QV_PACKET_SITESIZE:
        // The answer counts as what the site sent, not as the plain bytes its packets carried.
        dbgmsg("qvpacket is site size");
        dbgmsg(static_cast<double>(h.realSize));
        CountSiteSize(ctx, h.realSize, iPlainCounted);
        iPlainCounted = 0;
        continue;
      case QV_PACKET_SITE_ASKS_CERTIFICATE:
        // Only a request of a decrypted connection can be told so; to any other it is unknown.
        if (thArgs->bSiteTls) {
          bSiteAsksCertificate = true;
          NoteSiteAsksCertificate(thArgs);
          continue;
        }
        dbgmsg("Unknow packet.");
        break;
      case QV_PACKET_NOCOMPRESS:
        // The body is searched, and logged, up to its first zero byte; all of it is delivered.
        buff[size] = '\0';
        LogContent(buff, &bFirstContent);
        delivered = BadKeywordsInContent(ctx, buff) || SendToBrowser(ctx, browser, buff, size);
        if (delivered) dbgmsg("qvpacket is nocompress. send to browser OK");
        break;
      case QV_PACKET_JPG:
        if (size != 0) {
          delivered = SendToBrowser(ctx, browser, buff, size);
          if (delivered) dbgmsg("qvpacket is jpg. send to browser OK");
        }
        break;
      default:
        dbgmsg("Unknow packet.");
        break;
    }
    CountServiceTraffic(ctx, h.size, h.realSize);
    iPlainCounted += h.realSize;
    // The rest of the answer would be fetched, and paid for, for nobody.
    if (!delivered) return;
  }
}

bool NoMoneySendsDirect(const ClientContext& ctx) {
  return ctx.iNoMoneyLogin != 0 && plat::TickCountMs() - ctx.iNoMoneySinceMs < ctx.iNoMoneyRetryMs;
}
