// Admission of other machines: the proxy's own machine (127.0.0.1) always may use it; another
// machine only when its dotted address matches an entry of the option "AllowHosts", either whole or,
// for an entry with "*", by the text before the first "*". Text is compared byte for byte: host
// names and blanks never match. An admitted machine reaches the sites of the network and the
// Internet through the proxy, never this machine's own services.
#include "core/access.h"

#include <cstring>
#include <string>

#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/errorpage.h"
#include "http/qvHttp.h"

namespace {

// Where a connection made here arrives at this machine itself: all of 127.0.0.0/8, 0.0.0.0 (which
// the system takes for the machine), and every address of its own interfaces.
bool IsThisMachine(std::uint32_t ipNet) {
  unsigned char b[4];
  std::memcpy(b, &ipNet, 4);
  return b[0] == 127 || b[0] == 0 || plat::IsLocalAddress(ipNet);
}

}  // namespace

bool IsLocalBrowser(std::uint32_t ipNet) {
  unsigned char b[4];
  std::memcpy(b, &ipNet, 4);
  return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

bool RefuseLanPeerAtThisMachine(ThreadArgs* thArgs, std::uint32_t ip) {
  // Services of this machine (the settings page, databases, printers) answer this machine alone,
  // trusting that nobody else can reach them; through the proxy every admitted machine could.
  if (IsLocalBrowser(thArgs->ipBrowser) || !IsThisMachine(ip)) return false;
  dbgmsg("request blocked. a machine of the network asks for an address of this machine");
  const std::string answer = ErrorAnswer(ProxyError::kThisMachine, thArgs->sHost);
  thArgs->browser->Send(answer.data(), static_cast<int>(answer.size()), AnswerWait(*thArgs->ctx));
  return true;
}

bool checkAccessRules(ClientContext& ctx, std::uint32_t peerIpNet) {
  static const char kRet[] = "RET bool CheckAccessRules(sockaddr_in addr)";
  dbgmsg("bool CheckAccessRules(sockaddr_in addr)");
  unsigned char b[4];
  std::memcpy(b, &peerIpNet, 4);
  dbgmsg("remote IP:");
  for (const unsigned char byte : b) dbgmsg(IntToStr(byte));
  if (IsLocalBrowser(peerIpNet)) {
    dbgmsg("accept local connection");
    dbgmsg(kRet);
    return true;
  }
  const std::string sIp = IpIntToStr(peerIpNet);
  dbgmsg("sIp=" + sIp);
  qvLock lock(ctx.mtxProgramOptions);
  for (const std::string& entry : ctx.ProgramOptions.vsAllowHosts) {
    const std::size_t iEndPos = entry.find('*');
    if (iEndPos == std::string::npos) {
      dbgmsg("*ivsIter=" + entry);
      if (sIp == entry) {
        dbgmsg(kRet);
        return true;
      }
    } else {
      const std::string prefix = entry.substr(0, iEndPos);
      dbgmsg("ivsIter->substr(0, iEndPos)=" + prefix);
      if (sIp.substr(0, iEndPos) == prefix) {
        dbgmsg(kRet);
        return true;
      }
    }
  }
  dbgmsg(kRet);
  return false;
}
