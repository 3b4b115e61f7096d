// What a client sends the service before it is trusted: the PROXY line a load balancer opens with,
// the 28-byte request header as each link reads it, and the browser's request that the body
// unpacks to (and, when the input is bzip2, what it unpacks to within the service's bound), with
// the host name a site over TLS is checked for. Each reader takes every input without a crash or a
// read past it, a yes of the byte-by-byte PROXY reader is a yes of the whole-line one, and only a
// TLS link takes a header with a full-length code.
#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/packets.h"
#include "service/decode.h"
#include "service/request.h"

namespace {

void ReadAsRequest(std::string_view in) {
  qvs::SiteRequest r;
  if (!qvs::ReadSiteRequest(in, &r)) return;
  if (r.sLine.size() > 200 || r.sHost.size() > 200) std::abort();
  const std::string_view name = qvs::TlsNameOfHost(r.sHost);
  const bool bracketed = r.sHost.substr(0, 1) == "[";
  if (r.sHost.compare(bracketed ? 1 : 0, name.size(), name) != 0 && name != r.sHost) std::abort();
  if (!bracketed && name.find(':') != std::string_view::npos) std::abort();
  const std::string forSite = qvs::RequestForSite(std::string(in));
  if (forSite.find("\r\n\r\n") == std::string::npos) std::abort();
  qvs::AcceptedPictures(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  qvs::ProxyLineReader reader;
  std::uint32_t peer = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const qvs::ProxyLineReader::Result r = reader.Take(in[i], &peer);
    if (r == qvs::ProxyLineReader::Result::kMore) continue;
    std::uint32_t again = 0;
    if (r == qvs::ProxyLineReader::Result::kDone && !qvs::ParseProxyLine(in.substr(0, i + 1), &again)) std::abort();
    break;
  }

  unsigned char raw[QV_HEADER_SIZE] = {};
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  const qvheader h = ParseQvHeader(raw);
  if (qvs::RequestSizesAcceptable(h) && IsWatchdogPing(raw)) std::abort();
  for (const bool tls : {false, true}) {
    qvheader read;
    const qvs::Opening o = qvs::ReadOpening(raw, tls, &read);
    if ((o == qvs::Opening::kWatchdog) != IsWatchdogPing(raw)) std::abort();
    const bool request = o == qvs::Opening::kRequest || o == qvs::Opening::kRequestWithCode;
    if (request && !qvs::RequestSizesAcceptable(read)) std::abort();
    if ((o == qvs::Opening::kRequestWithCode && !tls) || (o == qvs::Opening::kCodeOnPlainLink && tls)) std::abort();
    if (request && ((read.reserved & QV_HEADER_FULL_CODE) != 0) != (o == qvs::Opening::kRequestWithCode)) std::abort();
  }

  ReadAsRequest(in);
  if (in.substr(0, 3) == "BZh" && size <= qvs::kMaxRequestBody) {
    std::string request(qvs::kMaxRequest, '\0');
    unsigned int len = qvs::kMaxRequest;
    if (BZ2_bzBuffToBuffDecompress(request.data(), &len, const_cast<char*>(in.data()),
                                   static_cast<unsigned int>(size), 0, 0) == BZ_OK) {
      request.resize(len);
      ReadAsRequest(request);
    }
  }
  return 0;
}
