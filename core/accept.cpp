// The accept loop: one turn takes one browser connection off the listening socket, refuses it when
// the access rules say so, and otherwise starts the request thread that owns it from then on.
#include "core/accept.h"

#include "core/access.h"
#include "core/intake.h"
#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "platform/net.h"
#include "platform/threads.h"

namespace {

// A failed accept (for example when no descriptors are left) fails again at once; the pause keeps
// the loop from spinning until the condition passes.
constexpr std::uint32_t kAcceptRetryPauseMs = 100;

// Out of the set first: once closed, the number may come back with the next accepted connection.
void CloseBrowserSocket(ClientContext& ctx, plat::Socket s) {
  {
    qvLock lock(ctx.mtxSocketSet);
    ctx.setClientSockets.erase(s);
  }
  plat::ShutdownBoth(s);
  plat::Close(s);
}

}  // namespace

void waitConnection(ClientContext& ctx) {
  dbgmsg("void WaitConnection()");
  // Shutdown ends the wait too, so that a program whose threads all hang can still stop.
  while (ctx.iAmountThread >= QV_MAX_REQUEST_THREADS && ctx.bServerEnabled) {
    plat::SleepMs(1000);
    dbgmsg("No free threads. Wait 1000 ms");
  }
  std::uint32_t peer = 0;
  int addrLen = 16;
  const plat::Socket s = plat::Accept(ctx.lsocket, &peer, &addrLen);
  const bool accepted = s != plat::kInvalidSocket;
  if (accepted) {
    qvLock lock(ctx.mtxSocketSet);
    ctx.setClientSockets.insert(s);
  }
  if (!ctx.bServerEnabled) {
    dbgmsg("bServerEnabled == false");
    if (accepted) CloseBrowserSocket(ctx, s);
    dbgmsg("RET void WaitConnection()");
    return;
  }
  if (!accepted) {
    dbgmsg("can't create accept-socket");
    plat::SleepMs(kAcceptRetryPauseMs);
    dbgmsg("RET void WaitConnection()");
    return;
  }
  if (!checkAccessRules(ctx, peer)) {
    dbgmsg("access for this IP is forbidden");
    CloseBrowserSocket(ctx, s);
    dbgmsg("RET void WaitConnection()");
    return;
  }
  auto* args = new ThreadArgs;
  args->ctx = &ctx;
  args->sckBrowser = s;
  args->ipBrowser = peer;
  // Counted here, not in the thread, so that the loop never looks at the count before the thread
  // it just started has counted itself, and takes one connection too many.
  ++ctx.iAmountThread;
  if (!plat::StartThread([args] { processRequest(args); })) {
    --ctx.iAmountThread;
    dbgmsg("can't create request thread");
    CloseBrowserSocket(ctx, s);
    delete args;
    dbgmsg("RET void WaitConnection()");
  }
}
