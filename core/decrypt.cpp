#include "core/decrypt.h"

#include <new>

#include "core/access.h"
#include "core/authority.h"
#include "core/intake.h"
#include "core/keepalive.h"
#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "foundation/debug.h"
#include "foundation/leaf_cache.h"
#include "foundation/tls.h"

namespace {

bool HttpsSavingOn(ClientContext& ctx) {
  qvLock lock(ctx.mtxProgramOptions);
  return ctx.ProgramOptions.bHttpsSaving;
}

// Until the next request arrives the connection is a tunnel; while it is served it is a request
// thread, as a plain request is.
struct Serving {
  explicit Serving(ClientContext& c) : ctx(c) {
    ++ctx.iAmountThread;
    --ctx.iAmountTunnel;
  }
  ~Serving() {
    ++ctx.iAmountTunnel;
    --ctx.iAmountThread;
  }
  ClientContext& ctx;
};

// The site's socket of the request just served (direct, or the service's), closed before the next.
void CloseServerSocket(ThreadArgs* thArgs) {
  if (thArgs->sckServer == plat::kNoSocket) return;
  plat::ShutdownBoth(thArgs->sckServer);
  plat::Close(thArgs->sckServer);
  thArgs->sckServer = plat::kNoSocket;
}

}  // namespace

bool TunnelledHosts::Add(const std::string& sHost) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hosts_.size() >= kCapacity) return false;
  return hosts_.insert(sHost).second;
}

bool TunnelledHosts::Has(const std::string& sHost) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hosts_.count(sHost) != 0;
}

std::shared_ptr<const tls::Context> DecryptionFor(ThreadArgs* thArgs, const std::string& host) {
  ClientContext& ctx = *thArgs->ctx;
  if (!HttpsSavingOn(ctx)) return nullptr;
  const std::string name = tls::CanonicalHost(host);
  // Other computers' browsers never trust our authority.
  if (!IsLocalBrowser(thArgs->ipBrowser)) {
    dbgmsg("https: a CONNECT from another computer is tunnelled");
    return nullptr;
  }
  if (IsHttpsExcluded(ctx, name)) {
    dbgmsg("https: " + name + " is excluded: tunnelled");
    return nullptr;
  }
  if (ctx.tunnelledHosts.Has(name)) {
    dbgmsg("https: " + name + " is tunnelled for this run");
    return nullptr;
  }
  if (!ServiceTlsUp(ctx)) {
    dbgmsg("https: no TLS link to the service: tunnelled");
    return nullptr;
  }
  if (thArgs->iSize > thArgs->iRequestSize) {
    // Bytes sent before our answer cannot be the start of a handshake with us.
    dbgmsg("https: the browser sent before the tunnel stood: tunnelled");
    return nullptr;
  }
  const std::shared_ptr<tls::LeafCache> leaves = LocalLeafCache();
  if (!leaves) {
    dbgmsg("https: no local authority may sign now: tunnelled");
    return nullptr;
  }
  bool bMinted = false;
  std::string sError;
  std::shared_ptr<const tls::Context> leaf = leaves->ContextFor(name, &bMinted, &sError);
  if (!leaf) {
    dbgmsg("https: no certificate for " + name + ": " + sError + "; tunnelled");
    return nullptr;
  }
  dbgmsg(bMinted ? "https: certificate made for " + name : "https: certificate for " + name + " from the cache");
  return leaf;
}

void NoteSiteAsksCertificate(ThreadArgs* thArgs) {
  if (thArgs->ctx->tunnelledHosts.Add(thArgs->sHost))
    dbgmsg("https: " + thArgs->sHost + " asks for a client certificate: tunnelled from now on");
  if (thArgs->keepAlive) thArgs->keepAlive->EndAfterThisAnswer();
}

void ServeDecrypted(ThreadArgs* thArgs, const tls::Context& leaf, const std::string& host, std::uint32_t ip, int port) {
  ClientContext& ctx = *thArgs->ctx;
  const std::string name = tls::CanonicalHost(host);
  std::string sError;
  const std::unique_ptr<tls::Stream> stream = tls::Stream::Server(leaf, thArgs->sckBrowser, &sError);
  if (!stream) {
    dbgmsg("https: no TLS session for " + name + ": " + sError);
    return;
  }
  if (!stream->Handshake(plat::Deadline::In(ctx.qvTimeouts.iRequestMs))) {
    if (!stream->PeerSentAlert()) {
      dbgmsg("https: the browser's handshake for " + name + " failed: " + stream->Error());
    } else if (ctx.tunnelledHosts.Add(name)) {
      // A browser or program that pins its sites' certificates; it retries, and is tunnelled.
      dbgmsg("https: the browser refused our certificate for " + name + " (" + stream->Error() +
             "): tunnelled from now on");
    }
    return;
  }
  dbgmsg("https: decrypting " + name);
  KeepAliveLink browser(*stream);
  plat::Link* const plain = thArgs->browser;
  thArgs->browser = &browser;
  thArgs->keepAlive = &browser;
  const DecryptedSite site{name, ip, port, &browser};
  // The request buffer is held only while a request is served: idle connections may be many.
  delete[] thArgs->buff;
  thArgs->buff = nullptr;
  const plat::Deadline idle = plat::Deadline::EachWait(ctx.qvTimeouts.iTunnelIdleMs);
  for (bool again = true; again;) {
    // What the browser sent while the last answer was awaited is the next request.
    browser.HoldIncoming(false);
    plat::Link* const links[] = {&browser};
    const int ready = plat::WaitReadable(links, 1, idle);
    if (ready == 0) dbgmsg("time-out: idle decrypted connection");
    if (ready <= 0) break;
    Serving serving(ctx);
    thArgs->buff = new (std::nothrow) char[QV_REQUEST_BUFFER_SIZE];
    if (!thArgs->buff) {
      dbgmsg("Error: no memory for the request buffer");
      break;
    }
    again = ServeDecryptedRequest(thArgs, site);
    CloseServerSocket(thArgs);
    delete[] thArgs->buff;
    thArgs->buff = nullptr;
  }
  stream->ShutdownSend();
  thArgs->browser = plain;
  thArgs->keepAlive = nullptr;
  dbgmsg("https: decrypted connection closed");
}
