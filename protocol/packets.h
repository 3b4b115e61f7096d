// The bytes spoken with the compression service: the 28-byte request header `qvheader` that the
// client sends, and the 16-byte `serviceHeader` that starts every answer packet. Both are assembled
// and read field by field at fixed offsets, little-endian, so that neither the compiler's structure
// layout nor the host's byte order reaches the wire. The client and the reference service share it.
#pragma once

#include <cstdint>
#include <memory>

inline constexpr int QV_HEADER_SIZE = 28;
inline constexpr int QV_SERVICE_HEADER_SIZE = 16;
// The largest answer body the client takes; larger packets end the exchange.
inline constexpr std::uint32_t QV_MAX_PACKET_BODY = 200000;
// Room that bzip2 gets beyond the plain length, both ways.
inline constexpr std::uint32_t QV_BZ2_ROOM = 2000;

// The most a bz2 or br packet may unpack to in the client, whatever its `realSize` declares: twenty
// times the largest body, so that a small packet cannot make a request thread reserve gigabytes or
// spend minutes unpacking. The service sends at most 150000 bytes of content per packet.
inline constexpr std::uint32_t QV_MAX_PACKET_UNPACKED = 4u << 20;
// The most brotli's decoder may hold for one br packet besides the unpacked area: its window grows
// with the output, to 4 MiB for a packet that fills the area (6 MiB while it grows), and its
// tables. A stream that asks for more is refused.
inline constexpr std::uint32_t QV_MAX_BROTLI_STATE = 8u << 20;

// Bits of a request's `qvheader::reserved`: what the client announces it takes, and what the
// request asks of the service.
inline constexpr std::uint16_t QV_HEADER_SITE_OVER_TLS = 0x0001;    // reach the site over TLS
inline constexpr std::uint16_t QV_HEADER_UNPACKS_BROTLI = 0x0002;   // br packets
inline constexpr std::uint16_t QV_HEADER_FULL_CODE = 0x0004;        // a full-length code follows
inline constexpr std::uint16_t QV_HEADER_TAKES_SITE_SIZE = 0x0008;  // site-size packets

// The link to the service runs over plain TCP or over TLS and carries the same bytes on both, but
// for the authentication code. On the plain link it is the header's 16-bit `authCode`. On a TLS
// link, where 16 bits would be a guess away, each request header and each time-shift reply has
// QV_HEADER_FULL_CODE in `reserved` and is followed at once by the QV_FULL_CODE_SIZE bytes of
// tls::LinkAuthCode(digest, login, time) (foundation/hmac.h: HMAC-SHA-256 keyed with the 32 hex
// characters of the password digest over "QVTL", the login and the header's time, each 32-bit
// little-endian); `authCode` is still filled but the service does not look at it there. A TLS
// header without the code, or with a wrong one, is a failed login; a plain header that announces
// one is refused. The watchdog's ping stays 28 zero bytes on both links.
//
// QV_HEADER_SITE_OVER_TLS: the service reaches the site (`ip` and `port` as ever, 443 as a rule)
// over TLS, with the request's Host field, without its port, as the server name and the name its
// certificate must carry; a certificate that fails gets the service's 502 page instead of the site.
inline constexpr int QV_FULL_CODE_SIZE = 32;

// Packet types of `serviceHeader::type`. 1 and 11 and above are not known to the client; a service
// sends 8 and 9 only to a client that announced them, since older clients count and drop them, and
// 10 only for a request whose site it reached over TLS, which older clients never ask for.
inline constexpr std::uint16_t QV_PACKET_TYPE0 = 0;
inline constexpr std::uint16_t QV_PACKET_BZ2 = 2;
inline constexpr std::uint16_t QV_PACKET_NOCOMPRESS = 3;
inline constexpr std::uint16_t QV_PACKET_JPG = 4;
inline constexpr std::uint16_t QV_PACKET_TIMESHIFT = 5;
inline constexpr std::uint16_t QV_PACKET_AUTHFAILED = 6;
inline constexpr std::uint16_t QV_PACKET_NOMONEY = 7;
// `size` bytes of one brotli stream that unpacks to `realSize` bytes of content.
inline constexpr std::uint16_t QV_PACKET_BROTLI = 8;
// No body; `realSize` is what the site sent for the packets since the previous site-size packet (or
// the start of the answer): coded and framed as it came, what the browser would have received
// directly. The client counts it as their traffic before compression instead of their `realSize`.
inline constexpr std::uint16_t QV_PACKET_SITESIZE = 9;
// No body, before anything else of the answer: the site asked the service for a client certificate,
// which it has not got. The browser has one to give only when it talks to the site itself.
inline constexpr std::uint16_t QV_PACKET_SITE_ASKS_CERTIFICATE = 10;

// Client to service: a request (followed by `size` bytes of bzip2 body), a time-shift reply, or the
// watchdog's ping (all zero).
struct qvheader {
  std::int32_t login = 0;
  std::uint32_t ip = 0;        // the site's IPv4 address; its bytes in memory are the network order
  std::uint16_t port = 0;
  std::uint16_t authCode = 0;
  std::uint16_t jpegLevel = 0;
  std::uint16_t reserved = 0;
  std::uint32_t time = 0;      // the client's estimate of the service clock, seconds
  std::uint32_t size = 0;      // bytes of body that follow
  std::uint32_t realSize = 0;  // the request's length before compression
};

// Service to client: the header of one answer packet.
struct serviceHeader {
  std::uint32_t size = 0;      // body bytes that follow; the service time (type 5); an account (type 7)
  std::uint32_t realSize = 0;  // the content's length before compression
  std::uint16_t type = 0;
  std::uint16_t reserved = 0;
  std::int32_t money = 0;      // the balance in hundredths
};

void PackQvHeader(const qvheader& h, unsigned char out[QV_HEADER_SIZE]);
qvheader ParseQvHeader(const unsigned char in[QV_HEADER_SIZE]);
void PackServiceHeader(const serviceHeader& h, unsigned char out[QV_SERVICE_HEADER_SIZE]);
serviceHeader ParseServiceHeader(const unsigned char in[QV_SERVICE_HEADER_SIZE]);

// The watchdog's ping: 28 zero bytes.
bool IsWatchdogPing(const unsigned char in[QV_HEADER_SIZE]);

// The client's estimate of the service clock: the tick count in whole seconds plus the shift, in
// 32-bit arithmetic that wraps.
std::uint32_t ServiceTimeEstimate(std::uint32_t tickMs, std::int32_t iServTimeShift);
// The shift that makes that estimate equal `serviceTime` at `tickMs`, wrapping likewise.
std::int32_t TimeShiftFor(std::uint32_t serviceTime, std::uint32_t tickMs);

// Unpacks the body of a bz2 packet into an area of `realSize` + QV_BZ2_ROOM bytes, but never more
// than QV_MAX_PACKET_UNPACKED, followed by a zero byte. Null, with nothing kept, for a body that is
// not one bzip2 stream, that unpacks to more than the area or whose area cannot be had; else the
// area, with the unpacked length in `*outLen`.
std::unique_ptr<char[]> UnpackBz2Packet(const char* body, std::uint32_t size, std::uint32_t realSize,
                                        unsigned int* outLen);
// The same for the body of a br packet: one brotli stream, nothing after it, whose decoder needs at
// most QV_MAX_BROTLI_STATE bytes.
std::unique_ptr<char[]> UnpackBrotliPacket(const char* body, std::uint32_t size, std::uint32_t realSize,
                                           unsigned int* outLen);
