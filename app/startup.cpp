// The spine of the process: start-up in a fixed order, the accept loop on the main thread, the one
// shutdown operation that every way out of the program goes through, and the crash handler that
// starts a fresh instance and ends the old one.
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>

#include "core/authority.h"
#include "core/accept.h"
#include "core/history.h"
#include "core/qvcKernel.h"
#include "core/route.h"
#include "core/watchdog.h"
#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "settings/settingsman.h"
#include "tray/qvcWinSysTray.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "platform/process.h"
#include "platform/files.h"
#include "platform/desktop.h"

namespace {

constexpr int kListenBacklog = 256;
// How long the crash handler waits for a lock that a crashed thread may hold.
constexpr std::uint32_t kCrashLockWaitMs = 2000;
// How long shutdown waits for the watchdog to notice it and end.
constexpr std::uint32_t kWatchDogEndWaitMs = 2000;

// The client that the crash handler and the stop handler end: the system calls them without one.
// Set before either is installed.
ClientContext* g_client = nullptr;

// Ctrl-C or a termination signal: the same shutdown as the tray's exit command.
void StopRequested() {
  dbgmsg("stop requested by the system");
  ProgramDeinit(*g_client);
  EndProcess(0);
}

}  // namespace

int ProgramInit(ClientContext& ctx) {
  dbgmsg("int ProgramInit()");
  if (ctx.bServerEnabled) {
    dbgmsg("RET int ProgramInit()");
    return 3;
  }
  if (!plat::NetStartup()) {
    dbgmsg("RET int ProgramInit()");
    return -1;
  }
  std::string path = plat::OwnExecutablePath().substr(0, 1000);
  dbgmsg("sCurPath Full =" + path);
  const std::size_t cut = path.rfind(plat::kPathSeparator);
  if (cut != std::string::npos) path.erase(cut);
  dbgmsg("sCurPath Mod =" + path);
  plat::SetWorkingDirectory(path);
  plat::SetCompatibilityMode(plat::OwnExecutablePath().substr(0, 1000));

  LoadProgramOptions(ctx);
  LoadTrafficHistory(ctx, plat::UtcNow());
  LoadHttpsSaving(ctx);

  const plat::Socket s = plat::TcpSocket();
  ctx.lsocket = s;
  plat::SetBlocking(s, true);
  const int port = ctx.ProgramOptions.iPort;
  dbgmsg("Port=" + IntToStr(port));
  // A port outside the TCP range cannot be bound; it is refused like a taken one.
  if (port < 1 || port > 65535 || s == plat::kInvalidSocket ||
      !plat::Bind(s, 0, static_cast<std::uint16_t>(port))) {
    dbgmsg("Error: bind failed");
    ctx.bWatchDogEnabled = false;
    dbgmsg("RET int ProgramInit()");
    return 1;
  }
  if (!plat::Listen(s, kListenBacklog)) {
    dbgmsg("Error: listen failed");
    ctx.bWatchDogEnabled = false;
    dbgmsg("RET int ProgramInit()");
    return 1;
  }
  dbgmsg("RET int ProgramInit()");
  return 0;
}

void ProgramDeinit(ClientContext& ctx) {
  dbgmsg("int ProgramDeinit()");
  if (ctx.bEndOK.exchange(true)) {
    dbgmsg("bEndOK=true .skip ProgramDeinit()");
    plat::SleepMs(3000);
    dbgmsg("RET int ProgramDeinit()");
    return;
  }
  SaveProgramOptions(ctx);
  SaveTrafficHistory(ctx, plat::UtcNow());
  ctx.bServerEnabled = false;
  ctx.bWatchDogEnabled = false;
  plat::NetCleanup();
  // Closing wakes the accept loop's accept; the listening socket is closed by whoever takes it out
  // of its slot first. The watchdog's socket is only woken: the watchdog closes it itself.
  const plat::Socket listening = ctx.lsocket.exchange(plat::kNoSocket);
  if (listening != plat::kNoSocket && listening != plat::kInvalidSocket) plat::CloseWaking(listening);
  WakeWatchDog(ctx);
  // The watchdog must be done with the shared state before the process ends and destroys it.
  WaitForWatchDogEnd(ctx, kWatchDogEndWaitMs);
  WinSysTray::DeleteIcon();
  // The server is stopped but its object is kept: its serve loop may still be returning from the
  // accept that Stop woke, and the process ends right after shutdown anyway.
  if (SettingsMan* sm = ctx.SetMan.load()) sm->Stop();
  dbgmsg("RET int ProgramDeinit()");
}

std::function<void()> ShutdownRequest(ClientContext& ctx) {
  return [&ctx] {
    ProgramDeinit(ctx);
    EndProcess(0);
  };
}

void AttachTray(ClientContext& ctx) {
  // The tray shows the client's state and is told of its changes; it and the settings server end
  // the program through the one shutdown.
  WinSysTray::InitWinSysTray(ctx, ShutdownRequest(ctx));
  ctx.events = &WinSysTray::Events();
}

int StartSettingsMan(ClientContext& ctx) {
  dbgmsg("StartSettingsMan");
  SettingsMan* sm = ctx.SetMan.load();
  if (!sm) {
    sm = new SettingsMan(ctx, ShutdownRequest(ctx));
    ctx.SetMan = sm;
  }
  int port;
  {
    qvLock lock(ctx.mtxProgramOptions);
    port = ctx.ProgramOptions.iSettingsPort;
  }
  sm->Start(port);
  return 0;
}

bool qvGetServerState(ClientContext& ctx) { return ctx.bServerEnabled; }

void sigtramp_segv(int /*sig*/) {
  ClientContext& ctx = *g_client;
  ctx.bCrashing = true;
  qvdebug.CrashMode();
  dbgmsg("int sigtramp_segv(int sig)");
  ProgramDeinit(ctx);
  if (ctx.mtxSocketSet.LockFor(kCrashLockWaitMs)) {
    for (const plat::Socket s : ctx.setClientSockets) plat::ShutdownBoth(s);
    ctx.mtxSocketSet.Unlock();
  }
  // Started on its own and not waited for: a crashed instance that lived on beside the new one kept
  // its log open, and on Windows a logger holding an open file cannot rotate it.
  plat::StartDetached(plat::OwnExecutablePath(), {"-s"});
  EndProcess(0);
}

void InstallClientCrashHandler(ClientContext& ctx) {
  g_client = &ctx;
  plat::InstallCrashHandler(sigtramp_segv);
}

void EndProcess(int status) {
  // The process ends without its destructors: the log's last lines must be in the pipe first.
  qvdebug.Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

int qvcMain(ClientContext& ctx, int argc, char** argv, const char* serviceHost, int servicePort, int serviceTlsPort) {
  (void)argv;
  ctx.serviceHostName = serviceHost;
  ctx.servicePort = servicePort;
  ctx.serviceTlsPort = serviceTlsPort;
  plat::ProcessSetup();
  InstallClientCrashHandler(ctx);
  plat::InstallStopHandler(StopRequested);
  dbgmsg("int main()");
  dbgmsg("Quorvel Client started\n");
  const int rc = ProgramInit(ctx);
  if (rc != 0) {
    ctx.bServerEnabled = false;
    dbgmsg("init failed. exit");
    // Without the socket library the options were never read; saving would overwrite the user's
    // file with defaults.
    if (rc != -1) SaveProgramOptions(ctx);
    plat::ShowStartupError(
        "Ошибка, не удалось открыть порт. Программа завершает работу"_w1251.str(), "QuorvelClient");
    dbgmsg("RET int main()");
    // A program that could not serve failed: whoever started it (an installer, a script, a
    // service manager) must not take it for a clean run.
    return 1;
  }
  ctx.bServerEnabled = true;
  GetRouteTable(ctx);
  dbgmsg("carg=" + IntToStr(argc));
  AttachTray(ctx);
  plat::StartThread([] { WinSysTray::ThreadWinSysTray(nullptr); });
  plat::StartThread([&ctx] { watchDogRoutine(ctx); });
  plat::StartThread([&ctx] { StartSettingsMan(ctx); });
  while (ctx.bServerEnabled) waitConnection(ctx);
  ProgramDeinit(ctx);
  dbgmsg("RET int main()");
  EndProcess(0);
}
