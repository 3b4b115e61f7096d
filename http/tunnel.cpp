#include "http/tunnel.h"

#include "foundation/base64.h"
#include "foundation/qvString.h"

std::uint16_t ProxyPortFromText(const std::string& sProxyPort) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(DblToInt(StrToDbl(sProxyPort))) & 0xFFFFu);
}

std::string ProxyConnectRequest(const std::string& target, int port, const std::string& sProxyLogin,
                                const std::string& sProxyPassword) {
  const std::string credentials = Base64::encode(sProxyLogin + ":" + sProxyPassword);
  return "CONNECT " + target + ":" + IntToStr(port) +
         " HTTP/1.0\r\nUser-Agent: Mozilla/4.08 [en] (WinNT; U)\r\nAuthorization: Basic " + credentials +
         "\r\nProxy-Authorization: Basic " + credentials + "\r\n\r\n";
}
