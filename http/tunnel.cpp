#include "http/tunnel.h"

#include <vector>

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

void SendProxyConnect(plat::Socket s, const std::string& target, int port, const std::string& sProxyLogin,
                      const std::string& sProxyPassword) {
  const std::string request = ProxyConnectRequest(target, port, sProxyLogin, sProxyPassword);
  plat::Send(s, request.data(), static_cast<int>(request.size()));
}

std::string RecvProxyAnswer(plat::Socket s) {
  std::vector<char> answer(QV_PROXY_ANSWER_SIZE);
  const int n = plat::Recv(s, answer.data(), QV_PROXY_ANSWER_SIZE);
  return n > 0 ? std::string(answer.data(), static_cast<std::size_t>(n)) : std::string();
}
