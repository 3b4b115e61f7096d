// The spine of the process: start-up in a fixed order, the accept loop that hands each admitted
// browser connection to a thread of its own, the one shutdown operation that every way out of the
// program goes through, and the crash handler that starts a fresh instance and ends the old one.
#include <cstdio>
#include <cstdlib>

#include "core/history.h"
#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "foundation/qvString.h"
#include "settings/settingsman.h"
#include "tray/qvcWinSysTray.h"

namespace {

std::atomic<bool> bEndOK{false};

constexpr int kListenBacklog = 256;
// A failed accept (for example when no descriptors are left) fails again at once; the pause keeps
// the loop from spinning until the condition passes.
constexpr std::uint32_t kAcceptRetryPauseMs = 100;
// How long the crash handler waits for a lock that a crashed thread may hold.
constexpr std::uint32_t kCrashLockWaitMs = 2000;
// How long shutdown waits for the watchdog to notice it and end.
constexpr std::uint32_t kWatchDogEndWaitMs = 2000;

// Out of the set first: once closed, the number may come back with the next accepted connection.
void CloseBrowserSocket(plat::Socket s) {
  {
    qvLock lock(mtxSocketSet);
    setClientSockets.erase(s);
  }
  plat::ShutdownBoth(s);
  plat::Close(s);
}

// Ctrl-C or a termination signal: the same shutdown as the tray's exit command.
void StopRequested() {
  dbgmsg("stop requested by the system");
  ProgramDeinit();
  EndProcess(0);
}

}  // namespace

int ProgramInit() {
  dbgmsg("int ProgramInit()");
  if (bServerEnabled) {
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

  LoadProgramOptions();
  LoadTrafficHistory(plat::UtcNow());

  const plat::Socket s = plat::TcpSocket();
  lsocket = s;
  plat::SetBlocking(s, true);
  const int port = ProgramOptions.iPort;
  dbgmsg("Port=" + IntToStr(port));
  // A port outside the TCP range cannot be bound; it is refused like a taken one.
  if (port < 1 || port > 65535 || s == plat::kInvalidSocket ||
      !plat::Bind(s, 0, static_cast<std::uint16_t>(port))) {
    dbgmsg("Error: bind failed");
    bWatchDogEnabled = false;
    dbgmsg("RET int ProgramInit()");
    return 1;
  }
  if (!plat::Listen(s, kListenBacklog)) {
    dbgmsg("Error: listen failed");
    bWatchDogEnabled = false;
    dbgmsg("RET int ProgramInit()");
    return 1;
  }
  dbgmsg("RET int ProgramInit()");
  return 0;
}

void waitConnection() {
  dbgmsg("void WaitConnection()");
  // Shutdown ends the wait too, so that a program whose threads all hang can still stop.
  while (iAmountThread >= QV_MAX_REQUEST_THREADS && bServerEnabled) {
    plat::SleepMs(1000);
    dbgmsg("No free threads. Wait 1000 ms");
  }
  std::uint32_t peer = 0;
  int addrLen = 16;
  const plat::Socket s = plat::Accept(lsocket, &peer, &addrLen);
  const bool accepted = s != plat::kInvalidSocket;
  if (accepted) {
    qvLock lock(mtxSocketSet);
    setClientSockets.insert(s);
  }
  if (!bServerEnabled) {
    dbgmsg("bServerEnabled == false");
    if (accepted) CloseBrowserSocket(s);
    dbgmsg("RET void WaitConnection()");
    return;
  }
  if (!accepted) {
    dbgmsg("can't create accept-socket");
    plat::SleepMs(kAcceptRetryPauseMs);
    dbgmsg("RET void WaitConnection()");
    return;
  }
  if (!checkAccessRules(peer)) {
    dbgmsg("access for this IP is forbidden");
    CloseBrowserSocket(s);
    dbgmsg("RET void WaitConnection()");
    return;
  }
  auto* args = new ThreadArgs;
  args->sckBrowser = s;
  args->ipBrowser = peer;
  if (!plat::StartThread([args] { processRequest(args); })) {
    dbgmsg("can't create request thread");
    CloseBrowserSocket(s);
    delete args;
    dbgmsg("RET void WaitConnection()");
  }
}

void ProgramDeinit() {
  dbgmsg("int ProgramDeinit()");
  if (bEndOK.exchange(true)) {
    dbgmsg("bEndOK=true .skip ProgramDeinit()");
    plat::SleepMs(3000);
    dbgmsg("RET int ProgramDeinit()");
    return;
  }
  SaveProgramOptions();
  SaveTrafficHistory(plat::UtcNow());
  bServerEnabled = false;
  bWatchDogEnabled = false;
  plat::NetCleanup();
  // Closing wakes the accept loop's accept; the listening socket is closed by whoever takes it out
  // of its slot first. The watchdog's socket is only woken: the watchdog closes it itself.
  const plat::Socket listening = lsocket.exchange(plat::kNoSocket);
  if (listening != plat::kNoSocket && listening != plat::kInvalidSocket) plat::CloseWaking(listening);
  WakeWatchDog();
  // The watchdog must be done with the shared state before the process ends and destroys it.
  WaitForWatchDogEnd(kWatchDogEndWaitMs);
  WinSysTray::DeleteIcon();
  // The server is stopped but its object is kept: its serve loop may still be returning from the
  // accept that Stop woke, and the process ends right after shutdown anyway.
  if (SettingsMan* sm = SetMan.load()) sm->Stop();
  dbgmsg("RET int ProgramDeinit()");
}

int StartSettingsMan(void* /*unused*/) {
  dbgmsg("StartSettingsMan");
  SettingsMan* sm = SetMan.load();
  if (!sm) {
    sm = new SettingsMan;
    SetMan = sm;
  }
  int port;
  {
    qvLock lock(mtxProgramOptions);
    port = ProgramOptions.iSettingsPort;
  }
  sm->Start(port);
  return 0;
}

bool qvGetServerState() { return bServerEnabled; }

void sigtramp_segv(int /*sig*/) {
  bCrashing = true;
  qvdebug.CrashMode();
  dbgmsg("int sigtramp_segv(int sig)");
  ProgramDeinit();
  if (mtxSocketSet.LockFor(kCrashLockWaitMs)) {
    for (const plat::Socket s : setClientSockets) plat::ShutdownBoth(s);
    mtxSocketSet.Unlock();
  }
  // Started on its own and not waited for: a crashed instance that lived on beside the new one kept
  // its log open, and on Windows a logger holding an open file cannot rotate it.
  plat::StartDetached(plat::OwnExecutablePath(), {"-s"});
  EndProcess(0);
}

void EndProcess(int status) {
  // The process ends without its destructors: the log's last lines must be in the pipe first.
  qvdebug.Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

int qvcMain(int argc, char** argv) {
  (void)argv;
  plat::ProcessSetup();
  plat::InstallCrashHandler(sigtramp_segv);
  plat::InstallStopHandler(StopRequested);
  dbgmsg("int main()");
  dbgmsg("Quorvel Client started\n");
  const int rc = ProgramInit();
  if (rc != 0) {
    bServerEnabled = false;
    dbgmsg("init failed. exit");
    // Without the socket library the options were never read; saving would overwrite the user's
    // file with defaults.
    if (rc != -1) SaveProgramOptions();
    plat::ShowStartupError(
        "Ошибка, не удалось открыть порт. Программа завершает работу"_w1251.str(), "QuorvelClient");
    dbgmsg("RET int main()");
    // A program that could not serve failed: whoever started it (an installer, a script, a
    // service manager) must not take it for a clean run.
    return 1;
  }
  bServerEnabled = true;
  GetRouteTable();
  dbgmsg("carg=" + IntToStr(argc));
  WinSysTray::InitWinSysTray();
  plat::StartThread([] { WinSysTray::ThreadWinSysTray(nullptr); });
  plat::StartThread([] { watchDogRoutine(nullptr); });
  plat::StartThread([] { StartSettingsMan(nullptr); });
  while (bServerEnabled) waitConnection();
  ProgramDeinit();
  dbgmsg("RET int main()");
  EndProcess(0);
}
