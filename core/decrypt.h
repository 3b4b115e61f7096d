// HTTPS saving: a CONNECT from this computer to an HTTPS site that the user has not excluded is
// answered by the client itself, which completes the TLS handshake with a certificate the local
// authority made for the host, and then serves each HTTP/1.1 request of the decrypted connection as
// it serves a plain one (filters, the route, statistics, money, error pages), the site reached over
// TLS on both routes. Everything else is a plain tunnel, as is any host whose browser refused our
// certificate or whose site asked for a client certificate, from then on for the rest of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct ThreadArgs;
class KeepAliveLink;
namespace tls {
class Context;
}

// The hosts that are tunnelled for the rest of the run whatever the mode says; at most kCapacity
// (the set then takes no more: those hosts are decrypted and refused again, one log line each time).
class TunnelledHosts {
 public:
  static constexpr std::size_t kCapacity = 4096;
  // True when the host was not in the set and now is.
  bool Add(const std::string& sHost);
  bool Has(const std::string& sHost) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> hosts_;
};

// The site of a decrypted connection, as its CONNECT named it and the proxy resolved it.
struct DecryptedSite {
  std::string sHost;
  std::uint32_t ip = 0;
  int port = 0;
  KeepAliveLink* browser = nullptr;  // the decrypted stream, as the request code sees it
};

// The server context for a CONNECT of thArgs to host that is to be decrypted, or nullptr when it is
// tunnelled: the mode on with an authority that may sign, the service over TLS and online, a
// browser on this computer, a host not excluded nor tunnelled since, no bytes sent before our
// "200 Connection established". Logs whether the host's certificate was made or came from the cache.
std::shared_ptr<const tls::Context> DecryptionFor(ThreadArgs* thArgs, const std::string& host);

// The site of thArgs's request asked us, or the service for us, for a client certificate, which we
// have not got: the browser's later CONNECTs to it are tunnelled for the rest of the run, so that it
// can give its own (logged once), and its decrypted connection ends after this answer.
void NoteSiteAsksCertificate(ThreadArgs* thArgs);

// After "200 Connection established": the handshake with the browser, then its requests one after
// another until the browser closes, an answer ends the connection, or it stays idle for the
// tunnel's idle time. Counted as a tunnel while it waits for a request, as a request thread while it
// serves one.
void ServeDecrypted(ThreadArgs* thArgs, const tls::Context& leaf, const std::string& host, std::uint32_t ip, int port);
