// The way out: every connection the client opens to the outside (a web site for direct forwarding
// and tunnels, the compression service for an exchange and for the watchdog) is resolved and
// connected here within the connect time-out, with the send delay off. When the user reaches the
// Internet through an upstream HTTP proxy, the connection goes to that proxy and asks it for a
// tunnel with one CONNECT; the proxy's answer is read by one reader and judged by one rule. The
// callers log their own lines from what comes back. A TLS session to a site or to the service
// begins on the link once this module has opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/options.h"
#include "foundation/tls.h"
#include "protocol/packets.h"
#include "platform/link.h"

struct ClientContext;

// Where a connection goes. sName is what the proxy is asked for (a site by its dotted address, the
// service by its name); ip is the address when it is known already, and 0 has sName resolved here,
// which happens only when no proxy stands between.
struct OutsideTarget {
  std::string sName;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
};

enum class OutsideResult {
  kOpen,           // connected to the target, directly or through the proxy's tunnel
  kUnresolved,     // the target's name or the proxy's does not resolve
  kUnreachable,    // the connection was refused or failed (or there is no socket)
  kTimedOut,       // the connection did not stand within the connect time-out
  kRefused,        // the proxy answered the CONNECT without opening the tunnel (or did not answer)
};

// Connects s to the target, or to the user's proxy when `proxy` names one, within the connect
// time-out; the send delay is turned off. kOpen when connected; no tunnel is asked for yet.
OutsideResult ConnectOutside(ClientContext& ctx, plat::Socket s, const OutsideTarget& target,
                             const UpstreamProxyOptions& proxy);

// On a link connected to the proxy: asks for a tunnel to the target (Basic credentials from
// `proxy`), reads the proxy's answer up to the end of its header and never past it (the tunnel's
// bytes may follow at once), within the answer time-out, into *answer. kOpen when the tunnel
// stands, else kRefused.
OutsideResult OpenProxyTunnel(ClientContext& ctx, plat::Link& link, const OutsideTarget& target,
                              const UpstreamProxyOptions& proxy, std::string* answer);

// Both steps, for a caller with nothing to do between them: the link's socket connected and,
// through a proxy, tunnelled. *answer is the proxy's answer (empty without a proxy).
OutsideResult ReachOutside(ClientContext& ctx, plat::Link& link, const OutsideTarget& target,
                           const UpstreamProxyOptions& proxy, std::string* answer);

// True once the proxy was asked for the tunnel, whatever it answered: the caller's lines of the
// handshake belong in the log.
inline bool ProxyWasAsked(OutsideResult r) { return r == OutsideResult::kOpen || r == OutsideResult::kRefused; }

// The verdict on a proxy's answer: a whole header whose status line is a 2xx one opens the tunnel.
bool ProxyTunnelOpened(std::string_view answer);

// The log line of a proxy's answer.
std::string ProxyAnswerLogLine(std::string_view answer);

// TLS towards a site on a socket connected to it (directly or through the proxy's tunnel), for
// sHost, the host the browser's CONNECT named: the chain verified against OpenSSL's default
// verification paths (and the system's Root store on Windows), the name by OpenSSL's host check,
// ALPN http/1.1; the handshake within the connect time-out. *stream is the session whether or not
// the handshake passed (it tells whether the site asked for a certificate); false with *sError,
// OpenSSL's words for the failure.
bool StartSiteTls(ClientContext& ctx, plat::Socket s, const std::string& sHost, std::unique_ptr<tls::Stream>* stream,
                  std::string* sError);

// The link to the compression service: the plain connection or, while HTTPS saving is on, a TLS
// session over it (over the proxy's tunnel when there is a proxy) whose certificate was verified
// for the service's host name against the system's roots and the options' ServiceCertificate.
struct ServiceLinkKind {
  bool bTls = false;
  std::string sCertFile;
  bool operator==(const ServiceLinkKind&) const = default;
};

// The kind the options ask for now.
ServiceLinkKind WantedServiceLink(ClientContext& ctx);

// Where the service of that kind listens.
OutsideTarget ServiceTarget(const ClientContext& ctx, const ServiceLinkKind& kind);

class ServiceLink {
 public:
  explicit ServiceLink(plat::Socket s) : plain_(s) {}
  // Keeps the session of a link that was to be resumed, for the next exchange.
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;
  plat::Link& link() { return tls_ ? static_cast<plat::Link&>(*tls_) : plain_; }
  bool IsTls() const { return tls_ != nullptr; }

  // What a TLS handshake ended with.
  enum class Tls { kUp, kRefused, kFailed };
  // Starts TLS on the connected (and tunnelled) socket and verifies the service within the connect
  // time-out. kRefused: its certificate failed verification; kFailed: no handshake (the link broke,
  // timed out, the trust file cannot be read). *sError says why; the link stays unused then.
  // bResume: an exchange, one of many short links, offers the session of the last one to the
  // same service, verified with the same trust, and keeps its own for the next; the watchdog
  // verifies the certificate itself each time.
  Tls StartTls(ClientContext& ctx, const std::string& sCertFile, bool bResume, std::string* sError);

 private:
  plat::SocketLink plain_;
  std::shared_ptr<tls::Context> context_;
  std::unique_ptr<tls::Stream> tls_;
  std::string sPeer_;  // where the session goes back to; empty: not kept
};

// The 28 bytes of a request header or time-shift reply as the link sends them: on a TLS link with
// QV_HEADER_FULL_CODE set and the full-length code of sPassword after it.
std::string ServiceHeaderBytes(qvheader h, bool bTlsLink, const std::string& sPassword);
