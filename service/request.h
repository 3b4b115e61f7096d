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

// The browser's request as its body unpacked: a request line of a method the client forwards (not
// CONNECT), a target and an HTTP/1 version; header fields with token names and values free of
// control characters; the empty line; and then exactly the body its header announces. Anything
// else (another protocol's commands, a request followed by more) is not one.
struct SiteRequest {
  std::string sLine;  // the request line, cut at 200 bytes: for the log
  std::string sHost;  // the Host field, or the absolute target's host; may be empty
};
bool ReadSiteRequest(std::string_view request, SiteRequest* out);

}  // namespace qvs
