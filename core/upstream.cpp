#include "core/upstream.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/qvcKernel.h"
#include "foundation/hmac.h"
#include "http/http.h"
#include "http/tunnel.h"

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The proxy's answer up to the end of its header, at most QV_PROXY_ANSWER_SIZE bytes. Each piece is
// looked at before it is taken, and only the header's bytes are taken: the tunnel's first bytes
// stay in the link for whoever reads the tunnel.
std::string RecvProxyHeader(plat::Link& link, plat::Deadline by) {
  std::string answer;
  char piece[1024];
  while (answer.size() < static_cast<std::size_t>(QV_PROXY_ANSWER_SIZE)) {
    const int room = static_cast<int>(std::min(sizeof piece, QV_PROXY_ANSWER_SIZE - answer.size()));
    const int n = link.Peek(piece, room, by);
    if (n <= 0) break;
    const std::size_t before = answer.size();
    answer.append(piece, static_cast<std::size_t>(n));
    // The empty line may begin in an earlier piece.
    const std::size_t end = answer.find(kHeaderEnd, before < 3 ? 0 : before - 3);
    if (end != std::string::npos) answer.resize(end + kHeaderEnd.size());
    // What was looked at is there, so taking it does not wait.
    if (!link.RecvAll(piece, answer.size() - before, by) || end != std::string::npos) break;
  }
  return answer;
}

// One client context for every site: the roots are read once, when the first site is reached.
std::shared_ptr<tls::Context> SiteContext(std::string* sError) {
  static std::mutex mutex;
  static std::shared_ptr<tls::Context> made;
  std::lock_guard<std::mutex> lock(mutex);
  if (!made) made = tls::Context::Client("", {"http/1.1"}, sError);
  return made;
}

}  // namespace

bool StartSiteTls(ClientContext& ctx, plat::Socket s, const std::string& sHost, std::unique_ptr<tls::Stream>* stream,
                  std::string* sError) {
  stream->reset();
  const std::shared_ptr<tls::Context> context = SiteContext(sError);
  if (!context) return false;
  *stream = tls::Stream::Client(*context, s, sHost, sError);
  if (!*stream) return false;
  if ((*stream)->Handshake(plat::Deadline::In(ctx.qvTimeouts.iConnectMs))) return true;
  *sError = (*stream)->Error();
  return false;
}

OutsideResult ConnectOutside(ClientContext& ctx, plat::Socket s, const OutsideTarget& target,
                             const UpstreamProxyOptions& proxy) {
  std::uint32_t ip = target.ip;
  std::uint16_t port = target.port;
  if (!proxy.sProxyName.empty()) {
    if (!plat::ResolveIPv4(proxy.sProxyName, &ip)) return OutsideResult::kUnresolved;
    port = ProxyPortFromText(proxy.sProxyPort);
  } else if (ip == 0 && !plat::ResolveIPv4(target.sName, &ip)) {
    return OutsideResult::kUnresolved;
  }
  if (s == plat::kInvalidSocket) return OutsideResult::kUnreachable;
  switch (plat::ConnectWithin(s, ip, port, plat::Deadline::In(ctx.qvTimeouts.iConnectMs))) {
    case plat::ConnectResult::kConnected:
      break;
    case plat::ConnectResult::kTimedOut:
      return OutsideResult::kTimedOut;
    case plat::ConnectResult::kFailed:
      return OutsideResult::kUnreachable;
  }
  plat::SetNoDelay(s);
  return OutsideResult::kOpen;
}

OutsideResult OpenProxyTunnel(ClientContext& ctx, plat::Link& link, const OutsideTarget& target,
                              const UpstreamProxyOptions& proxy, std::string* answer) {
  const std::string request = ProxyConnectRequest(target.sName, target.port, proxy.sProxyLogin, proxy.sProxyPassword);
  // One send; a proxy that did not take it gives no answer either.
  link.Send(request.data(), static_cast<int>(request.size()), AnswerWait(ctx));
  // The whole answer within the time-out, so that a proxy trickling bytes cannot hold the caller.
  *answer = RecvProxyHeader(link, plat::Deadline::In(ctx.qvTimeouts.iAnswerMs));
  return ProxyTunnelOpened(*answer) ? OutsideResult::kOpen : OutsideResult::kRefused;
}

OutsideResult ReachOutside(ClientContext& ctx, plat::Link& link, const OutsideTarget& target,
                           const UpstreamProxyOptions& proxy, std::string* answer) {
  answer->clear();
  const OutsideResult connected = ConnectOutside(ctx, link.socket(), target, proxy);
  if (connected != OutsideResult::kOpen || proxy.sProxyName.empty()) return connected;
  return OpenProxyTunnel(ctx, link, target, proxy, answer);
}

bool ProxyTunnelOpened(std::string_view answer) {
  const std::size_t lineEnd = answer.find("\r\n");
  if (lineEnd == std::string_view::npos || answer.find(kHeaderEnd) == std::string_view::npos) return false;
  // "HTTP/1.0 200 Connection established", "HTTP/1.1 204": the version, then a 2xx code.
  const std::string_view line = answer.substr(0, lineEnd);
  const std::size_t space = line.find(' ');
  if (line.substr(0, 5) != "HTTP/" || space == std::string_view::npos || space + 4 > line.size()) return false;
  const std::string_view code = line.substr(space + 1, 3);
  const bool digits = std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return digits && code[0] == '2' && (space + 4 == line.size() || line[space + 4] == ' ');
}

std::string ProxyAnswerLogLine(std::string_view answer) {
  return "proxy answer: " + HttpTextForLog(answer, {"Set-Cookie"});
}

ServiceLinkKind WantedServiceLink(ClientContext& ctx) {
  qvLock lock(ctx.mtxProgramOptions);
  if (!ctx.ProgramOptions.bHttpsSaving) return {};
  return {true, ctx.ProgramOptions.sServiceCertFile};
}

OutsideTarget ServiceTarget(const ClientContext& ctx, const ServiceLinkKind& kind) {
  return {ctx.serviceHostName, 0, static_cast<std::uint16_t>(kind.bTls ? ctx.serviceTlsPort : ctx.servicePort)};
}

namespace {

// Reading the system's roots costs more than a handshake, so the context of a trust file is made
// once and shared by every link after it (a file that failed is read again next time), and so is
// the last session an exchange could resume.
struct ServiceTlsCache {
  std::mutex mutex;
  std::string sCertFile;
  std::shared_ptr<tls::Context> context;
  std::string sSessionFor;  // the host and port the session was made with
  tls::Session session;
};

ServiceTlsCache& TlsCache() {
  static ServiceTlsCache cache;
  return cache;
}

std::shared_ptr<tls::Context> ServiceTrust(const std::string& sCertFile, const std::string& sPeer,
                                           tls::Session* session, std::string* sError) {
  ServiceTlsCache& cache = TlsCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.context || cache.sCertFile != sCertFile) {
    std::shared_ptr<tls::Context> made = tls::Context::Client(sCertFile, {}, sError);
    if (!made) return nullptr;
    cache.context = std::move(made);
    cache.sCertFile = sCertFile;
    cache.session.reset();
  }
  if (session && cache.sSessionFor == sPeer) *session = cache.session;
  return cache.context;
}

std::string PeerKey(const ClientContext& ctx) { return ctx.serviceHostName + ":" + std::to_string(ctx.serviceTlsPort); }

}  // namespace

ServiceLink::~ServiceLink() {
  if (!tls_ || sPeer_.empty()) return;
  tls::Session session = tls_->Resumable();
  if (!session) return;
  ServiceTlsCache& cache = TlsCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Only a session of the context in force: another was verified against another trust.
  if (cache.context.get() != context_.get()) return;
  cache.sSessionFor = sPeer_;
  cache.session = std::move(session);
}

ServiceLink::Tls ServiceLink::StartTls(ClientContext& ctx, const std::string& sCertFile, bool bResume,
                                       std::string* sError) {
  const std::string sPeer = PeerKey(ctx);
  tls::Session session;
  std::shared_ptr<tls::Context> trust = ServiceTrust(sCertFile, sPeer, bResume ? &session : nullptr, sError);
  if (!trust) return Tls::kFailed;
  std::unique_ptr<tls::Stream> stream = tls::Stream::Client(*trust, plain_.socket(), ctx.serviceHostName, sError);
  if (!stream) return Tls::kFailed;
  stream->Resume(session);
  if (!stream->Handshake(plat::Deadline::In(ctx.qvTimeouts.iConnectMs))) {
    *sError = stream->Error();
    return stream->CertificateRefused() ? Tls::kRefused : Tls::kFailed;
  }
  tls_ = std::move(stream);
  context_ = std::move(trust);
  if (bResume) sPeer_ = sPeer;
  return Tls::kUp;
}

std::string ServiceHeaderBytes(qvheader h, bool bTlsLink, const std::string& sPassword) {
  if (bTlsLink) h.reserved |= QV_HEADER_FULL_CODE;
  unsigned char raw[QV_HEADER_SIZE];
  PackQvHeader(h, raw);
  std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
  if (bTlsLink) {
    const tls::Mac code = tls::LinkAuthCode(sPassword, static_cast<std::uint32_t>(h.login), static_cast<std::int32_t>(h.time));
    bytes.append(reinterpret_cast<const char*>(code.data()), code.size());
  }
  return bytes;
}
