// Request intake: the thread of one browser connection reads the request into its buffer, finds
// the target host and port, applies the blocking rules, rewrites the request into the form sent on,
// resolves the host and chooses the route (directly to the site, or through the compression
// service). Whatever happens, the thread ends by closing both sockets and freeing what it owns; one
// connection carries one request.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/filters.h"
#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/http.h"
#include "http/qvHttp.h"

namespace {

constexpr char kNotModified[] = "HTTP/1.1 304 Not Modified\r\n\r\n";

bool IsLocalHost(std::uint32_t ipNet) {
  unsigned char b[4];
  std::memcpy(b, &ipNet, 4);
  return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

bool IsLoopback(std::uint32_t ipNet) {
  unsigned char b[4];
  std::memcpy(b, &ipNet, 4);
  return b[0] == 127 || ipNet == 0;
}

// True when a request for (ip, port) would come straight back to this proxy and, rewritten, still
// name the proxy itself: forwarding it would connect the proxy to itself again and again until every
// request thread waits on the next. A request of the form "GET /http://site/..." passes, since its
// rewritten Host field names the real site.
bool LoopsToItself(std::uint32_t ip, std::uint16_t port, const char* corrected) {
  std::uint16_t ownPort = 0;
  if (!IsLoopback(ip) || !plat::LocalPort(lsocket, &ownPort) || port != ownPort) return false;
  char host[QV_HTTP_VALUE_SIZE];
  if (!getHostFromRequest(host, corrected) || host[0] == '\0') return false;
  const auto nextPort = static_cast<std::uint16_t>(getPortFromRequest(corrected));
  std::uint32_t nextIp = 0;
  return plat::ResolveIPv4(host, &nextIp) && IsLoopback(nextIp) && nextPort == ownPort;
}

bool IsJpegExtension(const char* ext) { return std::strcmp(ext, "peg") == 0 || std::strcmp(ext, "jpg") == 0; }

bool HasField(const char* name, const char* request) {
  char value[QV_HTTP_VALUE_SIZE];
  return getParameterFromHttpHeader(name, value, request);
}

// Receives the request until it is complete, the buffer is full, or the browser stops sending.
int ReceiveRequest(plat::Socket browser, char* buff) {
  int received = 0;
  int last = 1;
  while (last > 0) {
    const int size = getRequestSize(buff, received);
    if (size >= 0 && size <= received) break;
    if (received > QV_CLIENT_MAX_PACKET_SIZE - 1) break;
    last = plat::Recv(browser, buff + received, QV_CLIENT_MAX_PACKET_SIZE - received);
    if (last > 0) received += last;
    dbgmsg("accept http-header part from browser. iRecvDataSize=");
    dbgmsg(IntToStr(last));
  }
  return received;
}

// Everything between receiving and the clean-up; returns on the first reason to stop.
void ServeRequest(ThreadArgs* thArgs, char* buff) {
  int iSize = ReceiveRequest(thArgs->sckBrowser, buff);
  if (!isHttpHeaderExists(buff, iSize)) {
    dbgmsg("Warning: isHttpHeaderExists = false");
    return;
  }
  buff[iSize] = '\0';
  dbgmsg(RequestTextForLog(buff));

  char host[QV_HTTP_VALUE_SIZE];
  if (!getHostFromRequest(host, buff)) return;
  // The port is kept as a 16-bit number, whatever the Host field says.
  const auto port = static_cast<std::uint16_t>(getPortFromRequest(buff));
  dbgmsg("Host=");
  dbgmsg(host);
  dbgmsg("Port=");
  dbgmsg(IntToStr(port));
  if (host[0] == '\0') return;

  int settingsPort;
  {
    qvLock lock(mtxProgramOptions);
    settingsPort = ProgramOptions.iSettingsPort;
  }
  if (port == settingsPort && !IsLocalHost(thArgs->ipBrowser)) {
    dbgmsg("blocking of remote connection at settings port.");
    return;
  }
  if (isBanner(buff)) {
    dbgmsg("request blocked. banner");
    return;
  }
  if (isBlockFileExtension(buff)) {
    dbgmsg("request blocked. ext");
    return;
  }

  const std::string corrected = CorrectingHeader(std::string_view(buff, static_cast<std::size_t>(iSize)));
  // Only a request of the second form with several Host fields can grow; it is cut to the buffer.
  iSize = static_cast<int>(std::min<std::size_t>(corrected.size(), QV_CLIENT_MAX_PACKET_SIZE));
  std::memcpy(buff, corrected.data(), static_cast<std::size_t>(iSize));
  buff[iSize] = '\0';

  std::uint32_t ip = 0;
  if (!plat::ResolveIPv4(host, &ip)) {
    dbgmsg("Host unresolved");
    return;
  }
  dbgmsg("ip=" + IpIntToStr(ip));
  if (LoopsToItself(ip, port, buff)) {
    dbgmsg("request blocked. loop to the proxy itself");
    return;
  }

  const int iRequestSize = getRequestSize(buff, iSize);
  dbgmsg("iRequestSize=");
  dbgmsg(IntToStr(iRequestSize));
  dbgmsg("iSize=");
  dbgmsg(IntToStr(iSize));
  thArgs->ip = ip;
  thArgs->port = port;
  thArgs->iSize = iSize;
  thArgs->iRequestSize = iRequestSize;

  char ext[QV_HTTP_EXT_SIZE];
  if (getFileExtensionFromRequest(ext, buff) && IsJpegExtension(ext) &&
      (HasField("If-Range", buff) || HasField("If-None-Match", buff))) {
    // The browser keeps the copy of the picture it has.
    dbgmsg("'is modified' request");
    plat::Send(thArgs->sckBrowser, kNotModified, static_cast<int>(sizeof kNotModified - 1));
    return;
  }

  char sTmp[QV_HTTP_EXT_SIZE];
  if (!getFileExtensionFromRequest(sTmp, buff)) sTmp[0] = '\0';
  bool direct = false;
  if (iNoMoneyLogin != 0) {
    dbgmsg("if: iNoMoneyLogin != 0");
    direct = true;
  }
  if (iRequestSize >= QV_CLIENT_MAX_PACKET_SIZE) {
    dbgmsg("if: iRequestSize >= QV_CLIENT_MAX_PACKET_SIZE");
    direct = true;
  }
  if (!bOnLine) {
    dbgmsg("if: !bOnLine");
    direct = true;
  }
  if (isFreeOfChargeIP(ip)) {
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
  if (direct)
    processRequestDirect(thArgs);
  else
    processRequestWithService(thArgs);
}

void CloseSocket(plat::Socket s) {
  if (s == plat::kNoSocket || s == plat::kInvalidSocket) return;
  plat::ShutdownBoth(s);
  plat::Close(s);
}

}  // namespace

int processRequest(void* lpSocket) {
  dbgmsg("void processRequest(IN PVOID lpSocket)");
  ++iAmountThread;
  auto* thArgs = static_cast<ThreadArgs*>(lpSocket);
  dbgmsg("threadMap[index].sckBrowser");
  dbgmsg(std::to_string(thArgs->sckBrowser));

  char* buff = new (std::nothrow) char[QV_REQUEST_BUFFER_SIZE];
  thArgs->buff = buff;
  if (buff)
    ServeRequest(thArgs, buff);
  else
    dbgmsg("Error: no memory for the request buffer");

  // Out of the set before the number can be reused by a connection accepted meanwhile.
  {
    qvLock lock(mtxSocketSet);
    setClientSockets.erase(thArgs->sckBrowser);
  }
  CloseSocket(thArgs->sckBrowser);
  CloseSocket(thArgs->sckServer);
  delete[] buff;
  delete thArgs;
  dbgmsg("processRequest OK");
  const int left = --iAmountThread;
  dbgmsg("iAmountThread=");
  dbgmsg(IntToStr(left));
  dbgmsg("RET void processRequest(IN PVOID lpSocket)");
  return 0;
}

int getJPEGCompressLevel() {
  dbgmsg("int getJPEGCompressLevel(void)");
  int level;
  {
    qvLock lock(mtxProgramOptions);
    switch (ProgramOptions.iJpegLvl) {
      case 1: level = 1; break;
      case 2: level = 4; break;
      default: level = 2; break;
    }
  }
  dbgmsg("RET int getJPEGCompressLevel(void)");
  return level;
}
