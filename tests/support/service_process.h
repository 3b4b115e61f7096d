// The real quorvel-service, run as a child process for a test on a free loopback port with an
// accounts file of its own (or the accounts database it is given); it ends when the object goes.
// Sites on loopback, at any port, are allowed, since the tests' sites live there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/tls.h"
#include "platform/net.h"
#include "protocol/packets.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// What a service with a TLS listener is started with.
struct ServiceTls {
  std::string certFile, keyFile;  // what its TLS links present
  std::string trustFile;          // SSL_CERT_FILE for its checks of sites (empty: the system's)
  std::uint16_t tlsPort = 0;      // where it takes TLS links; 0: a free port
};

class ServiceProcess {
 public:
  // On `port` when given (check listening() before use: another program may hold it), else on a
  // free one.
  explicit ServiceProcess(std::vector<std::string> extraArgs = {}, std::uint16_t port = 0,
                          const std::string& accounts = "");
  // With a TLS listener as well, on tls.tlsPort or a free port (and the plain one on `port` or a
  // free one), and its log in a file (Log()). Check listening() when a port is given.
  ServiceProcess(std::vector<std::string> extraArgs, const ServiceTls& tls, std::uint16_t port = 0);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Runs "accounts add"; its exit status.
  int AddAccount(std::int32_t login, const std::string& password, const std::string& balance) const;
  // Runs quorvel-service with these arguments (after --accounts FILE) and waits.
  int Run(const std::vector<std::string>& args) const;

  std::uint16_t port() const { return port_; }
  std::uint16_t tlsPort() const { return tlsPort_; }
  // What the service has logged so far, when it logs to a file.
  std::string Log() const;
  // The SQLite file, or the database URI given.
  const std::string& accountsFile() const { return accounts_; }
  std::string dir() const { return dir_.str(); }
  bool listening() const { return listening_; }
  // How many threads the running service has (from /proc; -1 where that cannot be read).
  int Threads() const;

 private:
  TempDir dir_;
  std::string accounts_;
  void Start(std::vector<std::string> args, const ServiceTls* tls);

  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  std::FILE* pipe_ = nullptr;
  bool listening_ = false;
};

// One answer packet as it came off the wire.
struct Packet {
  serviceHeader h;
  std::string body;
};

// What a client of the protocol saw for one request.
struct ServiceAnswer {
  std::vector<Packet> packets;   // time-shift packets included
  std::string delivered;         // the contents of bz2 and br (unpacked), nocompress and jpg packets, in order
  bool bz2Failed = false;        // a bz2 or br packet did not unpack to its realSize
};

// The bytes a client sends for one request: the 28-byte header (its time the service clock plus
// `timeShift`, `announce` in its reserved field) and the bzip2 body.
std::string RequestBytes(std::int32_t login, const std::string& password, std::uint32_t siteIp, std::uint16_t sitePort,
                         const std::string& request, std::uint16_t jpegLevel, std::int64_t timeShift = 0,
                         std::uint16_t announce = 0);

// Speaks the client's side of one request: header and bzip2 body, time-shift replies, packets until
// the service closes. `timeShift` is added to the service clock for the header's time; the
// connection comes from `sourceIp` (a loopback address) when one is given; `announce` goes in the
// header's reserved field (QV_HEADER_UNPACKS_BROTLI and the like). With `pauseMs`, the client reads
// nothing for that long after the first packet of content, as a client does whose browser stopped
// taking the page.
ServiceAnswer ServiceRequest(std::uint16_t servicePort, std::int32_t login, const std::string& password,
                        std::uint32_t siteIp, std::uint16_t sitePort, const std::string& request,
                        std::uint16_t jpegLevel = 2, std::int64_t timeShift = 0, std::uint32_t sourceIp = 0,
                        std::uint16_t announce = 0, std::uint32_t pauseMs = 0);

// The 28 bytes of a request header for `login` with `password`, its time the service clock plus
// `timeShift`, announcing `size` bytes of body that unpack to `realSize`, and in `reserved` what
// the client takes (`announce`).
std::string RequestHeader(std::int32_t login, const std::string& password, std::uint32_t siteIp,
                          std::uint16_t sitePort, std::uint32_t size, std::uint32_t realSize,
                          std::uint16_t jpegLevel = 2, std::int64_t timeShift = 0, std::uint16_t announce = 0);

// A connection to the service on 127.0.0.1 from `sourceIp` (0: wherever the system chooses).
plat::Socket ConnectToService(std::uint16_t servicePort, std::uint32_t sourceIp = 0);

// How a request on a TLS link authenticates: with its full-length code, without one (a plain
// header), or with a code of the wrong password.
enum class LinkCode { kFull, kNone, kWrong };

// The 32 bytes of the full-length code of a header for `login` with `password` at `time`.
std::string FullCode(std::int32_t login, const std::string& password, std::uint32_t time);

// A TLS link to the service's TLS port on 127.0.0.1 (from `sourceIp` when given), its certificate
// verified for 127.0.0.1 against `trust`, handshaken within 5 s; nullptr when that failed.
std::unique_ptr<tls::Stream> TlsLinkToService(const tls::Context& trust, std::uint16_t tlsPort,
                                              plat::Socket* socket, std::uint32_t sourceIp = 0);

// ServiceRequest over a TLS link: the header with QV_HEADER_FULL_CODE and its code (as `code`
// says), its time the service clock plus `timeShift`, and time-shift replies (as `replyCode` says).
ServiceAnswer TlsServiceRequest(const tls::Context& trust, std::uint16_t tlsPort, std::int32_t login,
                                const std::string& password, std::uint32_t siteIp, std::uint16_t sitePort,
                                const std::string& request, std::uint16_t announce = 0, std::int64_t timeShift = 0,
                                LinkCode code = LinkCode::kFull, std::uint32_t sourceIp = 0,
                                LinkCode replyCode = LinkCode::kFull);

}  // namespace qvtest
