#include "core/upstream.h"

#include <algorithm>
#include <cctype>

#include "core/qvcKernel.h"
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

}  // namespace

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
