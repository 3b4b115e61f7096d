// The local authority's life. One lock guards what is held in memory; changes of the user's Root
// store (which may wait for the user's answer to the system's question) run in order on a worker
// thread of their own, never under that lock and never on the settings server's or a request's
// thread. The lock and the options' lock are never held together.
#include "core/authority.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/authority_files.h"
#include "foundation/debug.h"
#include "foundation/qvMutex.h"
#include "platform/certstore.h"
#include "platform/threads.h"

namespace {

// A renewal that failed (a folder that cannot be written) is tried again this much later.
constexpr std::int64_t kRenewRetrySeconds = 3600;
// How often LocalAuthority looks whether the store still holds the authority (the user may take it
// out with the system's own tools).
constexpr std::int64_t kTrustRecheckSeconds = 60;

struct StoreJob {
  bool bAdd = false;
  std::string sDer;
  std::string sThumbprint;
};

struct Life {
  std::mutex mtx;
  std::condition_variable idle;
  bool bOn = false;
  tls::Identity authority;  // empty when none is loaded
  std::shared_ptr<tls::LeafCache> leaves;
  std::string sProblem;
  AuthorityTrust trust = AuthorityTrust::kNoStore;
  std::int64_t iTrustCheckedAt = 0;
  std::int64_t iNextRenewAt = 0;
  std::string sLeftDer;  // mode off: the certificate the store would not let go of
  std::deque<StoreJob> jobs;
  bool bWorking = false;
};

Life& life() {
  static Life* l = new Life;  // outlives every thread, the store's worker included
  return *l;
}

std::string Day(std::int64_t t) {
  std::tm tm{};
  if (!plat::UtcCalendar(t, &tm)) return "?";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

bool FileExists(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

std::string FileText(const char* name) {
  std::string text;
  return tls::ReadSmallFile(name, &text) ? text : std::string();
}

// The certificate of the files, whatever became of the key: what the store may hold.
tls::Certificate CertificateOnDisk() { return tls::Certificate::FromPem(FileText(tls::kAuthorityCertFile)); }

void SetOption(ClientContext& ctx, bool bOn) {
  {
    qvLock lock(ctx.mtxProgramOptions);
    ctx.ProgramOptions.bHttpsSaving = bOn;
  }
  SaveProgramOptions(ctx);
}

void Worker();

// Under the lock.
void Queue(Life& l, StoreJob job) {
  l.jobs.push_back(std::move(job));
  if (l.bWorking) return;
  l.bWorking = true;
  if (!plat::StartThread(Worker)) {
    l.bWorking = false;
    l.jobs.clear();
    dbgmsg("HTTPS saving: no thread for the change of the user's Root store; it is not made");
  }
}

// Under the lock: the authority in force from now on, its leaves made anew.
void Install(Life& l, tls::Identity authority) {
  l.authority = std::move(authority);
  l.leaves = l.authority.cert ? std::make_shared<tls::LeafCache>(l.authority) : nullptr;
  l.sProblem.clear();
  l.iNextRenewAt = 0;
  l.iTrustCheckedAt = plat::UtcNow();
  if (!plat::HasUserRootStore() || !l.authority.cert)
    l.trust = AuthorityTrust::kNoStore;
  else
    l.trust = plat::UserRootHasCertificate(l.authority.cert.Der()) ? AuthorityTrust::kTrusted
                                                                   : AuthorityTrust::kNotTrusted;
}

// Under the lock: asks the store to take the authority in force when it does not hold it yet.
void AskToTrust(Life& l) {
  if (!plat::HasUserRootStore() || !l.authority.cert || l.trust == AuthorityTrust::kTrusted) return;
  l.trust = AuthorityTrust::kAsking;
  Queue(l, {true, l.authority.cert.Der(), l.authority.cert.Thumbprint()});
}

void AskToRemove(Life& l, const tls::Certificate& cert) {
  if (plat::HasUserRootStore() && cert) Queue(l, {false, cert.Der(), cert.Thumbprint()});
}

// Makes a new authority and writes its files. Under the lock.
bool MakeNew(Life& l, std::int64_t iNow, std::string* sError) {
  const std::string computer = plat::ComputerNameUtf8();
  tls::Identity made;
  if (!tls::MakeAuthority(computer.empty() ? "this computer" : computer, iNow, &made, sError)) return false;
  if (!tls::SaveAuthority(made, "", sError)) return false;
  dprintf("HTTPS saving: a local authority was made for %s, valid until %s, thumbprint %s", computer.c_str(),
          Day(made.cert.NotAfter()).c_str(), made.cert.Thumbprint().c_str());
  Install(l, std::move(made));
  return true;
}

// Under the lock: a new authority in place of one that ends soon; the store trades the old one for
// it. A failure keeps the old one and is tried again later.
void RenewIfDue(Life& l, std::int64_t iNow) {
  if (!l.authority.cert || iNow < l.authority.cert.NotAfter() - kAuthorityRenewSeconds || iNow < l.iNextRenewAt)
    return;
  const tls::Identity old = l.authority;
  std::string error, ignored;
  if (!MakeNew(l, iNow, &error)) {
    // The files may hold part of the new one: the old one goes back in their place.
    tls::SaveAuthority(old, "", &ignored);
    l.iNextRenewAt = iNow + kRenewRetrySeconds;
    dprintf("HTTPS saving: the local authority ends on %s and no new one could be made: %s",
            Day(old.cert.NotAfter()).c_str(), error.c_str());
    return;
  }
  dprintf("HTTPS saving: the local authority ending on %s was replaced", Day(old.cert.NotAfter()).c_str());
  AskToTrust(l);
  AskToRemove(l, old.cert);
}

// The result of one store change, under the lock.
void Done(Life& l, const StoreJob& job, bool ok) {
  const bool current = l.authority.cert && l.authority.cert.Thumbprint() == job.sThumbprint;
  if (job.bAdd) {
    dbgmsg(ok ? "HTTPS saving: the user's Root store took the local authority"
              : "HTTPS saving: the user's Root store did not take the local authority (refused or failed)");
    if (current) {
      l.trust = ok && plat::UserRootHasCertificate(job.sDer) ? AuthorityTrust::kTrusted : AuthorityTrust::kNotTrusted;
      l.iTrustCheckedAt = plat::UtcNow();
    }
    return;
  }
  if (!ok) {
    dbgmsg("HTTPS saving: the user's Root store kept a certificate of the local authority (refused or failed)");
    if (!l.bOn) l.sLeftDer = job.sDer;
    return;
  }
  dbgmsg("HTTPS saving: a certificate of the local authority left the user's Root store");
  if (l.sLeftDer == job.sDer) l.sLeftDer.clear();
  // The files go only while they are still of this certificate: the mode may have been turned on
  // again in the meantime, with an authority of its own.
  if (!l.bOn && FileText(tls::kAuthorityThumbprintFile) == job.sThumbprint) tls::DeleteAuthority("");
}

void Worker() {
  Life& l = life();
  std::unique_lock<std::mutex> lock(l.mtx);
  while (!l.jobs.empty()) {
    const StoreJob job = std::move(l.jobs.front());
    l.jobs.pop_front();
    lock.unlock();
    const bool ok = job.bAdd ? plat::AddUserRootCertificate(job.sDer) : plat::RemoveUserRootCertificate(job.sDer);
    lock.lock();
    Done(l, job, ok);
  }
  l.bWorking = false;
  l.idle.notify_all();
}

// Under the lock: the store's word on the authority, looked at again when `always` or a while has
// passed, unless a change is under way.
void RecheckTrust(Life& l, std::int64_t iNow, bool always) {
  if (!plat::HasUserRootStore() || !l.authority.cert || l.bWorking) return;
  if (!always && iNow - l.iTrustCheckedAt < kTrustRecheckSeconds) return;
  l.iTrustCheckedAt = iNow;
  l.trust = plat::UserRootHasCertificate(l.authority.cert.Der()) ? AuthorityTrust::kTrusted
                                                                 : AuthorityTrust::kNotTrusted;
}

bool Usable(const Life& l) {
  return l.bOn && l.authority.cert &&
         (l.trust == AuthorityTrust::kNoStore || l.trust == AuthorityTrust::kTrusted);
}

// Under the lock: renewed when due and the store's word brought up to date, may it sign now?
bool UsableNow(Life& l) {
  const std::int64_t now = plat::UtcNow();
  RenewIfDue(l, now);
  RecheckTrust(l, now, false);
  return Usable(l);
}

}  // namespace

void LoadHttpsSaving(ClientContext& ctx) {
  bool bOn;
  {
    qvLock lock(ctx.mtxProgramOptions);
    bOn = ctx.ProgramOptions.bHttpsSaving;
  }
  Life& l = life();
  std::lock_guard<std::mutex> lock(l.mtx);
  l.bOn = bOn;
  if (!bOn) {
    // A shutdown while the mode was being turned off may have left files: the key never stays, the
    // certificate only while the store still holds it (the user refused its removal).
    const tls::Certificate left = CertificateOnDisk();
    if (left && plat::HasUserRootStore() && plat::UserRootHasCertificate(left.Der())) {
      std::remove(tls::kAuthorityKeyFile);
      l.sLeftDer = left.Der();
      dbgmsg("HTTPS saving: off, but the user's Root store still holds a certificate of the local authority");
    } else if (FileExists(tls::kAuthorityKeyFile) || FileExists(tls::kAuthorityCertFile) ||
               FileExists(tls::kAuthorityThumbprintFile)) {
      tls::DeleteAuthority("");
      dbgmsg("HTTPS saving: off; the files a local authority left were deleted");
    }
    return;
  }
  tls::Identity loaded;
  std::string error;
  if (!tls::LoadAuthority("", &loaded, &error)) {
    l.authority = tls::Identity{};
    l.leaves.reset();
    l.sProblem = error;
    dprintf("HTTPS saving: the local authority cannot be used (%s): the mode stays on, nothing is decrypted",
            error.c_str());
    return;
  }
  Install(l, std::move(loaded));
  dprintf("HTTPS saving: the local authority was loaded, valid until %s%s", Day(l.authority.cert.NotAfter()).c_str(),
          l.trust == AuthorityTrust::kNotTrusted ? "; the user's Root store does not hold it" : "");
  RenewIfDue(l, plat::UtcNow());
}

bool EnableHttpsSaving(ClientContext& ctx, std::string* sError) {
  Life& l = life();
  {
    std::lock_guard<std::mutex> lock(l.mtx);
    const std::int64_t now = plat::UtcNow();
    tls::Identity loaded;
    std::string why;
    if (l.authority.cert) {
      // Already in force (the mode was on).
    } else if (tls::LoadAuthority("", &loaded, &why) && now < loaded.cert.NotAfter() - kAuthorityRenewSeconds) {
      Install(l, std::move(loaded));
      dprintf("HTTPS saving: the local authority of the files was taken, valid until %s",
              Day(l.authority.cert.NotAfter()).c_str());
    } else {
      // What the files hold cannot be used: a certificate of it may still be in the store.
      const tls::Certificate old = CertificateOnDisk();
      if (!MakeNew(l, now, sError)) {
        tls::DeleteAuthority("");
        dprintf("HTTPS saving: no local authority could be made: %s", sError->c_str());
        return false;
      }
      if (old && old.Thumbprint() != l.authority.cert.Thumbprint()) AskToRemove(l, old);
    }
    l.bOn = true;
    l.sLeftDer.clear();
    AskToTrust(l);
  }
  SetOption(ctx, true);
  dbgmsg("HTTPS saving: turned on");
  return true;
}

void DisableHttpsSaving(ClientContext& ctx) {
  SetOption(ctx, false);
  Life& l = life();
  std::lock_guard<std::mutex> lock(l.mtx);
  l.bOn = false;
  tls::Certificate cert = l.authority.cert ? l.authority.cert : CertificateOnDisk();
  l.authority = tls::Identity{};
  l.leaves.reset();
  l.sProblem.clear();
  l.trust = AuthorityTrust::kNoStore;
  std::remove(tls::kAuthorityKeyFile);
  if (cert && plat::HasUserRootStore()) {
    AskToRemove(l, cert);
  } else {
    tls::DeleteAuthority("");
  }
  dbgmsg("HTTPS saving: turned off; the local authority's key was deleted");
}

void RetryAuthorityStore() {
  Life& l = life();
  std::lock_guard<std::mutex> lock(l.mtx);
  if (l.bWorking) return;
  if (l.bOn) {
    RecheckTrust(l, plat::UtcNow(), true);
    AskToTrust(l);
  } else if (!l.sLeftDer.empty()) {
    const tls::Certificate left = tls::Certificate::FromDer(l.sLeftDer);
    AskToRemove(l, left);
  }
}

std::optional<tls::Identity> LocalAuthority() {
  Life& l = life();
  std::lock_guard<std::mutex> lock(l.mtx);
  if (!UsableNow(l)) return std::nullopt;
  return l.authority;
}

std::shared_ptr<tls::LeafCache> LocalLeafCache() {
  Life& l = life();
  std::lock_guard<std::mutex> lock(l.mtx);
  return UsableNow(l) ? l.leaves : nullptr;
}

HttpsSavingState GetHttpsSavingState() {
  Life& l = life();
  std::lock_guard<std::mutex> lock(l.mtx);
  RecheckTrust(l, plat::UtcNow(), true);
  HttpsSavingState s;
  s.bOn = l.bOn;
  s.bReady = l.bOn && l.authority.cert;
  s.sProblem = l.sProblem;
  s.trust = l.trust;
  s.bLeftInStore = !l.bOn && !l.sLeftDer.empty();
  if (l.authority.cert) {
    s.sCommonName = l.authority.cert.CommonName();
    s.iNotAfter = l.authority.cert.NotAfter();
    // The name is "QuorvelClient local authority (<computer>)".
    const std::size_t open = s.sCommonName.find('(');
    const std::size_t close = s.sCommonName.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open)
      s.sComputerName = s.sCommonName.substr(open + 1, close - open - 1);
  }
  return s;
}

std::string LocalAuthorityPem() {
  Life& l = life();
  std::lock_guard<std::mutex> lock(l.mtx);
  return l.bOn && l.authority.cert ? l.authority.cert.Pem() : std::string();
}

bool WaitForAuthorityStore(std::uint32_t ms) {
  Life& l = life();
  std::unique_lock<std::mutex> lock(l.mtx);
  return l.idle.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !l.bWorking; });
}

void ForgetHttpsSaving() {
  WaitForAuthorityStore(60000);
  Life& l = life();
  std::lock_guard<std::mutex> lock(l.mtx);
  l.bOn = false;
  l.authority = tls::Identity{};
  l.leaves.reset();
  l.sProblem.clear();
  l.trust = AuthorityTrust::kNoStore;
  l.iTrustCheckedAt = 0;
  l.iNextRenewAt = 0;
  l.sLeftDer.clear();
}
