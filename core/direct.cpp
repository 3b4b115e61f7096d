// Direct forwarding: one request goes to its web site (or through the user's upstream proxy, in a
// CONNECT tunnel) and the site's answer comes back to the browser in blocks of up to 200000 bytes,
// each tested for forbidden keywords before it is passed on; a site that pauses has what came so
// far passed on meanwhile. Answers are not changed. The sockets
// are closed by the request thread, not here.
#include "core/direct.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/connect.h"
#include "core/decrypt.h"
#include "core/filters.h"
#include "core/qvcKernel.h"
#include "core/upstream.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/errorpage.h"
#include "http/framing.h"
#include "http/http.h"
#include "http/qvHttp.h"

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
  plat::Link* site;
  long long count;     // answer bytes received so far
  int last;            // the last receive's result
  bool bContentLength; // the answer's end is told by its length
  long long iContLen;  // the answer's full size when it has a Content-Length
  AnswerKeywordTest* keywords;  // sees through the site's content coding
};

bool Finished(const Answer& a) { return a.last <= 0 || (a.bContentLength && a.count >= a.iContLen); }

void LogSiteTimeOut(int last) {
  if (last == plat::kTimedOut) dbgmsg("time-out: the site sent nothing while its answer was awaited");
}

// A block also goes on before it is full when the site pauses: once it has sent nothing for
// kQuietMs, or once the oldest byte not yet passed on has waited kMaxHoldMs, so that answers that
// stream reach the browser as they come. The block then fills on from where it was, and the keyword
// test still sees it whole.
constexpr std::uint32_t kQuietMs = 250;
constexpr std::uint32_t kMaxHoldMs = 500;

// Passes the answer on block by block until the site closes or the announced size has arrived. The
// first block starts with the `blockLen` bytes already at the start of the buffer.
void RelayBlocks(ThreadArgs* thArgs, Answer& a, int blockLen) {
  using Clock = plat::Deadline::Clock;
  char* buff = thArgs->buff;
  const plat::Deadline each = AnswerWait(*thArgs->ctx);
  plat::Link* const siteLinks[] = {a.site};
  int passed = 0;  // of the block, the bytes passed on already
  Clock::time_point lastByte = Clock::now(), heldSince = lastByte;
  while (!Finished(a)) {
    dbgmsg("send data from site to browser");
    bool paused = false;
    while (a.last > 0 && (!a.bContentLength || a.count < a.iContLen) && blockLen <= kBlock - 1) {
      if (blockLen > passed) {
        const Clock::time_point due = std::min(lastByte + std::chrono::milliseconds(kQuietMs),
                                               heldSince + std::chrono::milliseconds(kMaxHoldMs));
        if (plat::WaitReadable(siteLinks, 1, plat::Deadline::At(due)) == 0) {
          paused = true;
          break;
        }
      }
      a.last = a.site->Recv(buff + blockLen, std::min(kRelayPiece, kBlock - blockLen), each);
      if (a.last > 0) {
        lastByte = Clock::now();
        if (blockLen == passed) heldSince = lastByte;
        a.count += a.last;
        blockLen += a.last;
      }
    }
    LogSiteTimeOut(a.last);
    buff[blockLen] = '\0';
    if (a.keywords->Blocked(buff, passed, blockLen)) {
      dbgmsg("badkeywords is found. blocking");
      dbgmsg(kRet);
      return;
    }
    const int piece = blockLen - passed;
    if (thArgs->browser->Send(buff + passed, piece, each) != piece) {
      dbgmsg("send error.");
      dbgmsg(kRet);
      return;
    }
    dbgmsg("send from site to browser OK");
    passed = paused ? blockLen : 0;
    if (!paused) blockLen = 0;
  }
}

void LogContLen(long long iContLen) {
  dbgmsg("iContLen");
  dbgmsg(std::to_string(iContLen));
}

void SendError(ThreadArgs* thArgs, ProxyError error) {
  const std::string answer = ErrorAnswer(error, thArgs->sHost);
  thArgs->browser->Send(answer.data(), static_cast<int>(answer.size()), AnswerWait(*thArgs->ctx));
}

// The rest of the request body, as the browser sends it: up to the announced length, or to the end
// of the last chunk; never a byte beyond. False when the site or the browser failed.
bool RelayRequestBody(ThreadArgs* thArgs, plat::Link& site) {
  char* buff = thArgs->buff;
  plat::Link& browser = *thArgs->browser;
  // The body only has to keep coming.
  const plat::Deadline each = plat::Deadline::EachWait(thArgs->ctx->qvTimeouts.iRequestMs);
  const plat::Deadline answerWait = AnswerWait(*thArgs->ctx);
  int last = 1;
  if (thArgs->bChunked) {
    ChunkedCoding chunks;
    const std::size_t bodyAt = HttpHeaderSize(std::string_view(buff, static_cast<std::size_t>(thArgs->iSize)));
    if (chunks.FindEnd(buff + bodyAt, thArgs->iSize - bodyAt) < 0) return false;
    while (!chunks.Done()) {
      last = browser.Recv(buff, kBlock, each);
      if (last <= 0) break;
      const long long used = chunks.FindEnd(buff, static_cast<std::size_t>(last));
      if (used < 0 || !site.SendAll(buff, static_cast<std::size_t>(used), answerWait)) return false;
    }
  } else {
    long long sent = thArgs->iSize;
    while (sent < thArgs->iRequestSize) {
      last = browser.Recv(buff, static_cast<int>(std::min<long long>(kBlock, thArgs->iRequestSize - sent)), each);
      if (last <= 0) break;
      sent += last;
      if (!site.SendAll(buff, static_cast<std::size_t>(last), answerWait)) return false;
    }
  }
  if (last == plat::kTimedOut) dbgmsg("time-out: the browser's request is not complete");
  return true;
}

}  // namespace

plat::Socket NewServerSocket(ThreadArgs* thArgs) {
  if (thArgs->sckServer != plat::kNoSocket) {  // left by the service exchange
    plat::ShutdownBoth(thArgs->sckServer);
    plat::Close(thArgs->sckServer);
    thArgs->sckServer = plat::kNoSocket;
  }
  const plat::Socket s = plat::TcpSocket();
  if (s != plat::kInvalidSocket) thArgs->sckServer = s;
  return s;
}

namespace {

// Opens the connection to the site (directly or through the user's upstream proxy) and, for a
// request of a decrypted connection, the TLS session with it: the link the request goes on, or
// nullptr once the browser was told why not (or, after a proxy's refusal, nothing).
plat::Link* OpenSite(ThreadArgs* thArgs, plat::SocketLink& site, std::unique_ptr<tls::Stream>* tlsSite,
                     const UpstreamProxyOptions& proxy) {
  ClientContext& ctx = *thArgs->ctx;
  const auto port = static_cast<std::uint16_t>(thArgs->port);
  std::string answer;
  const OutsideResult reached = ReachOutside(ctx, site, {IpIntToStr(thArgs->ip), thArgs->ip, port}, proxy, &answer);
  const ProxyError failure = reached == OutsideResult::kTimedOut ? ProxyError::kTimedOut : ProxyError::kUnreachable;
  if (!proxy.sProxyName.empty()) {
    if (!ProxyWasAsked(reached)) {
      // The site cannot be reached without the proxy.
      dbgmsg("send to server error. close socket");
      if (reached == OutsideResult::kTimedOut) dbgmsg("time-out: connecting to the upstream proxy");
      SendError(thArgs, failure);
      return nullptr;
    }
    dbgmsg("send header to proxy");
    dbgmsg("recv header to proxy");
    dbgmsg(ProxyAnswerLogLine(answer));
    if (reached == OutsideResult::kRefused) {
      // Nothing of the request goes to a proxy that did not open the tunnel.
      dbgmsg("send to server error. close socket");
      return nullptr;
    }
  } else if (reached != OutsideResult::kOpen) {
    dbgmsg("Socket connect error.\n");
    dbgmsg(std::to_string(thArgs->ip));
    dbgmsg(IntToStr(port));
    if (reached == OutsideResult::kTimedOut) dbgmsg("time-out: connecting to the site");
    SendError(thArgs, failure);
    return nullptr;
  }
  if (!thArgs->bSiteTls) return &site;
  std::string why;
  const bool verified = StartSiteTls(ctx, site.socket(), thArgs->sHost, tlsSite, &why);
  if (*tlsSite && (*tlsSite)->PeerAskedCertificate()) NoteSiteAsksCertificate(thArgs);
  if (!verified) {
    dbgmsg("https: the TLS session with " + thArgs->sHost + " failed: " + why);
    // Only a certificate that was judged and refused is the site's failed check; a site that stalls
    // or speaks no TLS is one that does not answer or cannot be reached.
    const tls::Stream* stream = tlsSite->get();
    if (stream && stream->TimedOut()) {
      SendError(thArgs, ProxyError::kTimedOut);
    } else {
      const ProxyError error = stream && stream->CertificateRefused() ? ProxyError::kBadCertificate : ProxyError::kTlsFailed;
      const std::string page = ErrorAnswer(error, thArgs->sHost, why);
      thArgs->browser->Send(page.data(), static_cast<int>(page.size()), AnswerWait(ctx));
    }
    return nullptr;
  }
  return tlsSite->get();
}

}  // namespace

void processRequestDirect(ThreadArgs* thArgs) {
  dbgmsg("void processRequestDirect(ThreadArgs* thArgs)");
  dbgmsg("ip, port = " + IpIntToStr(thArgs->ip) + ":" + IntToStr(thArgs->port));
  char* buff = thArgs->buff;
  ClientContext& ctx = *thArgs->ctx;

  const UpstreamProxyOptions proxy = GetUpstreamProxyOptions(ctx);
  plat::SocketLink plainSite(NewServerSocket(thArgs));
  std::unique_ptr<tls::Stream> tlsSite;
  plat::Link* const opened = OpenSite(thArgs, plainSite, &tlsSite, proxy);
  if (!opened) {
    dbgmsg(kRet);
    return;
  }
  plat::Link& site = *opened;
  // A site that asked for the certificate we have not got refuses us once the handshake is over,
  // while the request goes or before its answer: the browser is told so.
  const auto certificateAsked = [&] {
    if (!tlsSite || !tlsSite->PeerAskedCertificate()) return false;
    SendError(thArgs, ProxyError::kAsksCertificate);
    return true;
  };

  if (!site.SendAll(buff, static_cast<std::size_t>(thArgs->iSize), AnswerWait(ctx))) {
    dbgmsg("send to server error. close socket");
    certificateAsked();
    dbgmsg(kRet);
    return;
  }
  if (!RelayRequestBody(thArgs, site)) {
    certificateAsked();
    dbgmsg(kRet);
    return;
  }

  // The answer's header. Interim answers (100 Continue) go to the browser as they come, and the
  // final answer's header is read after them.
  int received = 0;
  int last = 1;
  AnswerFrame frame;
  for (;;) {
    while (last > 0) {
      if (isHttpHeaderExists(buff, received)) break;
      if (received > kBlock - 1) break;
      last = site.Recv(buff + received, std::min(kRecvPiece, kBlock - received), AnswerWait(ctx));
      if (last > 0) received += last;
      dbgmsg("part of http-header is accepted. iRecvDataSize=");
      dbgmsg(IntToStr(last));
    }
    if (!isHttpHeaderExists(buff, received)) break;
    frame = FrameAnswer(buff, received, thArgs->bHead);
    if (!IsInterimStatus(frame.iStatus)) break;
    if (thArgs->browser->Send(buff, frame.iHeaderLen, AnswerWait(ctx)) != frame.iHeaderLen) {
      dbgmsg("send error.");
      dbgmsg(kRet);
      return;
    }
    received -= frame.iHeaderLen;
    std::memmove(buff, buff + frame.iHeaderLen, static_cast<std::size_t>(received));
  }
  if (!isHttpHeaderExists(buff, received)) {
    LogSiteTimeOut(last);
    dbgmsg("qwiudgiqwgdi");
    dbgmsg("Warning: Http header in request isn't present");
    dbgmsg("Request content=" + BodyTextForLog(static_cast<std::size_t>(received)));
    // A site that said nothing at all in time: the browser is told so.
    if (received == 0 && !certificateAsked() && last == plat::kTimedOut) SendError(thArgs, ProxyError::kTimedOut);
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
  // The site was asked to close after its answer. One that keeps the connection open all the same
  // closes once it sees the end of the request; an answer with a length is never half-closed:
  // servers such as nginx stop sending when the client shuts its side down, which would cut a long
  // download. Nor is a tunnel: the upstream proxy would take that for the end of the whole tunnel.
  const bool framed = frame.body != AnswerFrame::kUntilClose;
  if (!framed && proxy.sProxyName.empty() && !tlsSite) site.ShutdownSend();

  // An answer without a body ends at its header, a length counts from the header on, and a length
  // that is no number, or two that differ, count as none: the answer lasts until the site closes.
  AnswerKeywordTest keywords(ctx, buff, received);
  Answer a{&site, received, last, framed,
           frame.iHeaderLen + (frame.body == AnswerFrame::kLength ? frame.iBodyLen : 0), &keywords};
  if (!bContentType) {
    // A redirect or a download without Content-Type: what came with the header goes at once, the
    // rest follows like any other answer. Only a coded body is tested in that first piece.
    const int first = framed ? static_cast<int>(std::min<long long>(received, a.iContLen)) : received;
    if (keywords.PlainBlocked(buff, first)) {
      dbgmsg("badkeywords is found. blocking");
      dbgmsg(kRet);
      return;
    }
    if (thArgs->browser->Send(buff, first, AnswerWait(ctx)) != first) {
      dbgmsg("error send, in not content type request.");
      dbgmsg(kRet);
      return;
    }
    LogContLen(a.iContLen);
    RelayBlocks(thArgs, a, 0);
    return;
  }

  LogContLen(a.iContLen);
  if (framed && received >= a.iContLen) {
    // A site that sent more than it announced: the announced bytes go on, the rest is dropped.
    const int whole = static_cast<int>(std::clamp<long long>(a.iContLen, 0, received));
    dbgmsg("accept full file from service. send to browser");
    buff[whole] = '\0';
    if (keywords.Blocked(buff, whole)) {
      dbgmsg("badkeywords is found. blocking");
      dbgmsg(kRet);
      return;
    }
    if (thArgs->browser->Send(buff, whole, AnswerWait(ctx)) == whole) {
      dbgmsg("send from site to browser OK");
    } else {
      dbgmsg("send error.");
      dbgmsg(kRet);
    }
    return;
  }
  dbgmsg("accept file part. send to browser");
  dbgmsg("iRecvDataSize=" + IntToStr(last) + ", iSize=" + IntToStr(received) + ", iContLen=" +
         std::to_string(a.iContLen));
  RelayBlocks(thArgs, a, received);
}

void processUpgradeDirect(ThreadArgs* thArgs) {
  dbgmsg("upgrade: the request goes to the site and the connection then relays both ways");
  ClientContext& ctx = *thArgs->ctx;
  plat::SocketLink plainSite(NewServerSocket(thArgs));
  std::unique_ptr<tls::Stream> tlsSite;
  plat::Link* const site = OpenSite(thArgs, plainSite, &tlsSite, GetUpstreamProxyOptions(ctx));
  if (!site) return;
  if (!site->SendAll(thArgs->buff, static_cast<std::size_t>(thArgs->iSize), AnswerWait(ctx))) {
    dbgmsg("send to server error. close socket");
    return;
  }
  // The site's answer (101 Switching Protocols, or a refusal), then the upgraded protocol's bytes.
  RelayTunnel(ctx, *thArgs->browser, *site);
  dbgmsg("upgraded connection closed");
}
