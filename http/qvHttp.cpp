#include "http/qvHttp.h"

#include <vector>

#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "http/framing.h"
#include "http/http.h"

namespace {

// The request line with its absolute request-URI (which begins with "http://") in origin form: the
// scheme and host are cut, and a URI that has no path after the host gets "/", so that the line
// always reads method, path, version.
std::string OriginFormLine(const std::string& line, const std::string& method, const std::string& uri) {
  std::size_t uriStart = line.find_first_not_of(' ');
  if (uriStart == std::string::npos) return line;
  uriStart = line.find_first_not_of(' ', uriStart + method.size());
  if (uriStart == std::string::npos || line.compare(uriStart, uri.size(), uri) != 0) return line;
  constexpr std::size_t kScheme = 7;  // "http://"
  const std::size_t hostEnd = uri.find_first_of("/?", kScheme);
  std::string path;
  if (hostEnd == std::string::npos)
    path = "/";
  else if (uri[hostEnd] == '?')
    path.append("/").append(uri, hostEnd, std::string::npos);
  else
    path = uri.substr(hostEnd);
  return line.substr(0, uriStart) + path + line.substr(uriStart + uri.size());
}

// `rest` (what follows the "//" of a URL) without the user part ("user:password@") of its
// authority, which must not reach a site's Host field or the log.
std::string_view WithoutUserPart(std::string_view rest) {
  const std::size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

}  // namespace

std::string AbsoluteUrlSite(std::string_view uri) {
  if (!uri.starts_with("http://")) return std::string();
  const std::string_view rest = WithoutUserPart(uri.substr(7));
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string GetHttpHeader(std::string_view text) {
  dbgmsg("void getHeader(char* header, char* request, long iSize)");
  if (text.size() <= 9) return std::string();
  const std::size_t size = HttpHeaderSize(text);
  if (size <= 4) return std::string();  // none, or an empty line at the very start
  // Besides GET and POST, every method the proxy forwards is rewritten the same way.
  if (!(BeginsLikeHttpMessage(text) || IsProxyMethod(text.substr(0, text.find(' ')))))
    return std::string();
  return std::string(text.substr(0, size));
}

std::string CorrectingHeader(std::string_view sHttpRequest) {
  dbgmsg("bool CorrectingHeader(string sHttpRequest)");
  const std::string header = GetHttpHeader(sHttpRequest);
  dbgmsg("header before modification: " + RequestTextForLog(header));
  // Only requests with a complete header reach here; anything else goes on as it came.
  if (header.empty()) return std::string(sHttpRequest);

  std::vector<std::string> vsHttpHeaderParams = StrExplode(header, "\r\n", true);
  const std::string_view body = sHttpRequest.substr(header.size());
  const std::vector<std::string> vsParams = StrExplode(vsHttpHeaderParams.at(0), " ", true);
  std::string sHost;
  // A request line without method, request-URI and version is passed on as it is.
  const bool isRequestLine = vsParams.size() >= 3;
  std::string uri = isRequestLine ? vsParams[1] : std::string();

  if (isRequestLine && uri.size() > 10) {
    if (uri.starts_with("/http:")) {
      dbgmsg("/http: found");
      sHost = WithoutUserPart(std::string_view(uri).substr(8));
      dbgmsg("sHost N1=" + sHost);
      const std::size_t i = sHost.find('/');
      dbgmsg("i=" + IntToStr(i == std::string::npos ? -1 : static_cast<int>(i)));
      dbgmsg("sHost.substr(i)=" + (i == std::string::npos ? std::string() : sHost.substr(i)));
      dbgmsg("vsParams.at(1)=" + UrlTextForLog(uri));
      sHost = i == std::string::npos ? std::string() : sHost.substr(0, i);
      dbgmsg("sHost N2=" + sHost);
      uri = uri.substr(1);
      vsHttpHeaderParams[0] = vsParams[0] + " " + uri + " " + vsParams[2];
      dbgmsg("vsHttpHeaderParams.at(0)=" + UrlTextForLog(vsHttpHeaderParams[0]));
    } else {
      dbgmsg("/http: NOT found");
    }
  }
  dbgmsg("sHost=" + sHost);

  // An absolute request-URI names the site the request goes to, so the site gets that name in its
  // Host field, whatever the browser wrote there.
  const bool absolute = isRequestLine && vsParams[1].starts_with("http://");
  const std::string sSite = absolute ? AbsoluteUrlSite(vsParams[1]) : sHost;
  if (isRequestLine && uri.starts_with("http://"))
    vsHttpHeaderParams[0] = OriginFormLine(vsHttpHeaderParams[0], vsParams[0], uri);

  std::string newHeader;
  newHeader.reserve(header.size());
  bool hostSet = false;
  for (std::string& line : vsHttpHeaderParams) {
    const std::vector<std::string> pieces = StrExplode(line, ":", true);
    if (!pieces.empty() && StrLCase(pieces[0]) == "proxy-connection" && pieces.size() == 2)
      line = "Connection:" + pieces[1];
    if (!sSite.empty() && !pieces.empty() && StrLCase(pieces[0]) == "host" && (pieces.size() >= 2 || absolute)) {
      line = "Host: " + sSite;
      hostSet = true;
    }
    newHeader += line;
    newHeader += "\r\n";
  }
  // HTTP/1.1 sites need the field, and an absolute request-URI is all a browser has to send: it
  // follows the request line.
  if (absolute && !sSite.empty() && !hostSet)
    newHeader.insert(newHeader.find("\r\n") + 2, "Host: " + sSite + "\r\n");
  dbgmsg("header after modification: " + RequestTextForLog(newHeader));
  std::string result;
  result.reserve(newHeader.size() + 2 + body.size());
  result += newHeader;
  result += "\r\n";
  result += body;
  return result;
}

std::string IpIntToStr(std::uint32_t address) { return AddressText(address); }
