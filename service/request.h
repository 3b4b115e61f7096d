// What a client's connection carries before anything is fetched, read without trusting a byte of
// it: the PROXY line a load balancer opens with, the 28-byte request header, and the browser's
// request that the body unpacks to. Each reader says yes only to what it can vouch for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/packets.h"

namespace qvs {

// The largest request the service unpacks, and the largest bzip2 body it reads for one.
inline constexpr std::uint32_t kMaxRequest = 200000;
inline constexpr std::uint32_t kMaxRequestBody = kMaxRequest + QV_BZ2_ROOM;

// A PROXY protocol v1 line ("PROXY TCP4 SRC DST SPORT DPORT\r\n", at most 107 bytes), taken a byte
// at a time so that nothing past it is read from the connection.
class ProxyLineReader {
 public:
  enum class Result { kMore, kDone, kBad };
  // kDone once the line is whole and sound: *peer is then the client it names ("PROXY UNKNOWN"
  // leaves it as it was). kBad as soon as the bytes cannot be such a line.
  Result Take(char c, std::uint32_t* peer);

 private:
  std::string line_;
};

// Reads a whole PROXY v1 line, CR LF included; false for anything else.
bool ParseProxyLine(std::string_view line, std::uint32_t* peer);

// Whether the sizes a request header announces are ones the service reads and unpacks.
bool RequestSizesAcceptable(const qvheader& h);

// What a connection's first 28 bytes open on their link (protocol/packets.h): the watchdog's ping; a
// request, on a TLS link followed by its full-length code when the header announces one (a TLS
// header without one is a failed login, which the check stage counts); or a header refused at
// once: sizes the service does not take, or a full-length code on the plain link.
enum class Opening { kWatchdog, kRequest, kRequestWithCode, kBadSizes, kCodeOnPlainLink };
Opening ReadOpening(const unsigned char raw[QV_HEADER_SIZE], bool bTlsLink, qvheader* h);

// The browser's request as its body unpacked: a request line of a method the client forwards (not
// CONNECT), a target and an HTTP/1 version; header fields with token names and values free of
// control characters; the empty line; and then exactly the body its header announces. Anything
// else (another protocol's commands, a request followed by more) is not one.
struct SiteRequest {
  std::string sLine;  // the request line, cut at 200 bytes: for the log
  std::string sHost;  // the Host field, or the absolute target's host; may be empty
};
bool ReadSiteRequest(std::string_view request, SiteRequest* out);

// What a site over TLS is asked for and its certificate checked against: the Host field's value
// without its port ("a.example:8443" is "a.example"), an IPv6 address without its brackets (an
// address is matched against the certificate's IP names).
std::string_view TlsNameOfHost(std::string_view host);

}  // namespace qvs
