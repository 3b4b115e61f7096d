// The tray icon: the tray thread with its hidden window and 200 ms loop, the pictures of the
// watchdog's two states and of the activity animation, the statistics tooltip and the greeting
// balloon. Every change of the icon record and the shell call that sends it happen under the icon
// lock, so that a tip or picture set by one thread is never sent half-made by another.
#include "tray/qvcWinSysTray.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/accounting.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "core/watchdog.h"
#include "foundation/cp1251.h"
#include "foundation/debug.h"
#include "platform/threads.h"
#include "platform/tray_shell.h"
#include "tray/trayLock.h"

namespace WinSysTray {

plat::TrayIconRecord* WinSysTray_IconSettings = nullptr;
plat::TrayHandle WinSysTray_hwnd = 0;
plat::TrayHandle WinSysTray_hMenu = 0;
std::atomic<bool> bIconAdded{false};
plat::TrayHandle hAnimation[6] = {};
int iFrame = 0;
std::atomic<bool> bNetworkActivity{false};
std::atomic<bool> bTerminated{false};
const char szClassName[] = "QuorvelClientWindow";
ClientContext* WinSysTray_Client = nullptr;
std::function<void()> WinSysTray_Shutdown;

namespace {

constexpr std::uint32_t kRecordSize = 504;  // NOTIFYICONDATAA as of Windows XP
constexpr std::uint32_t kFlagsAdd = plat::kNifMessage | plat::kNifIcon | plat::kNifTip;
constexpr std::uint32_t kFlagsState = plat::kNifIcon | plat::kNifTip;
constexpr int kMenuResource = 501;
constexpr int kFrames = 6;
constexpr std::uint32_t kLoopPauseMs = 200;
constexpr std::uint32_t kBalloonTimeoutMs = 10000;
// How long shutdown from the crash handler waits for the icon lock: the crashed thread may hold it.
constexpr std::uint32_t kCrashLockWaitMs = 2000;

constexpr auto kTipFormat =
    "Трафик до сжатия: %.2f Mb\nТрафик после сжатия: %.2f Mb\nСэкономлено: %.2f Mb (%.2f руб)\n"
    "Коэф сжатия: %.2f\n"_w1251;
constexpr auto kTipOnLine = "Сжатие: ВКЛЮЧЕНО"_w1251;
constexpr auto kTipOffLine = "Сжатие: ВЫКЛЮЧЕНО"_w1251;
constexpr auto kBalloonText = "Quorvel Client включен"_w1251;
constexpr const char* kBalloonTitle = "Quorvel Client";
constexpr const char* kWindowTitle = "QuorvelClient";

plat::TrayHandle hIconOnLine = 0;
plat::TrayHandle hIconOffLine = 0;

plat::Mutex* IconMutex() {
  static plat::Mutex* const m = plat::MutexCreate("QVTRAYICON");
  return m;
}

// The icon record; call it only under the icon lock.
plat::TrayIconRecord& Record() {
  if (!WinSysTray_IconSettings) WinSysTray_IconSettings = new plat::TrayIconRecord;
  return *WinSysTray_IconSettings;
}

// Copies text into a fixed field, cut to leave room for the terminating zero.
template <std::size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string TipText() {
  ClientContext& ctx = *WinSysTray_Client;
  const TrafficFigures f = GetTrafficFigures(GetProgramOptions(ctx));
  std::string text;
  const int n = std::snprintf(nullptr, 0, kTipFormat.c_str(), f.dTotalMb, f.dCompressMb, f.dSavedMb,
                              f.dCostSaved, f.dRatio);
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), kTipFormat.c_str(), f.dTotalMb, f.dCompressMb, f.dSavedMb,
                  f.dCostSaved, f.dRatio);
    text.resize(static_cast<std::size_t>(n));
  }
  text += qvIsOnLine(ctx) ? kTipOnLine.view() : kTipOffLine.view();
  return text;
}

// ApplyTipTrafficInfo for a caller that holds the icon lock.
void ApplyTipLocked() {
  dbgmsg("void ApplyTipTrafficInfo()");
  CopyText(Record().szTip, TipText());
}

// Window, menu and icon at the start of the tray thread; false when there can be no tray at all.
bool SetUpWindowAndIcon() {
  plat::TrayShell& shell = plat::CurrentTrayShell();
  const plat::TrayHandle hInstance = shell.ModuleHandle();
  dbgmsg("hInstance = " + std::to_string(hInstance));
  if (!shell.RegisterWindowClass(hInstance, szClassName, WindowProcedure)) {
    dbgmsg("RegisterClassEx(&wincl) = false");
    return false;
  }
  const plat::TrayHandle hwnd = shell.CreateHiddenWindow(hInstance, szClassName, kWindowTitle);
  {
    IconLock lock;
    WinSysTray_hwnd = hwnd;
  }
  dbgmsg("WinSysTray_hwnd=" + std::to_string(hwnd));
  const plat::TrayHandle menu = shell.LoadMenuResource(hInstance, kMenuResource);
  {
    IconLock lock;
    WinSysTray_hMenu = menu;
    // The watchdog's first state changes may have come before the menu existed.
    SetMenuChecksLocked();
    plat::TrayIconRecord& r = Record();
    r = plat::TrayIconRecord{};
    ApplyTipLocked();
    r.cbSize = kRecordSize;
    r.uFlags = kFlagsAdd;
    r.uCallbackMessage = WM_TRAYICON;
    r.hWnd = hwnd;
    r.uID = 0;
    r.hIcon = hIconOnLine;
    bIconAdded = shell.NotifyIcon(plat::kNimAdd, r);
  }
  PopupBalloon();
  ApplyTipTrafficInfo();
  return true;
}

class TrayEvents : public ClientEvents {
 public:
  void ServiceStateChanged(bool bOnLine) override { bOnLine ? SetStateIsOnLine() : SetStateIsOffLine(); }
  void ServiceActivity() override { NetworkActivity(true); }
  void OptionsChanged() override { UpdateMenu(); }
};

}  // namespace

IconLock::IconLock() : held_(true) { plat::MutexLock(IconMutex()); }

IconLock::IconLock(std::uint32_t ms) : held_(plat::MutexLockFor(IconMutex(), ms)) {}

IconLock::~IconLock() {
  if (held_) plat::MutexUnlock(IconMutex());
}

void InitWinSysTray(ClientContext& ctx, std::function<void()> onExit) {
  WinSysTray_Client = &ctx;
  WinSysTray_Shutdown = std::move(onExit);
  plat::TrayShell& shell = plat::CurrentTrayShell();
  const plat::TrayHandle module = shell.ModuleHandle();
  static const char* const kFrameNames[kFrames] = {"#105", "#106", "#107", "#108", "#109", "#110"};
  for (int i = 0; i < kFrames; ++i) hAnimation[i] = shell.LoadIconResource(module, kFrameNames[i]);
  hIconOnLine = shell.LoadIconResource(module, "#104");
  hIconOffLine = shell.LoadIconResource(module, "#103");
  IconLock lock;
  Record();
}

ClientEvents& Events() {
  static TrayEvents events;
  return events;
}

int ThreadWinSysTray(void* /*param*/) {
  dbgmsg("void ThreadWinSysTray(void)");
  if (!SetUpWindowAndIcon()) return 0;
  dbgmsg("Run the messageloop");
  while (!bTerminated) {
    LoopPass();
    plat::SleepMs(kLoopPauseMs);
  }
  dbgmsg("RET void WinSysTrayIcon::ThreadFunction(void)");
  return 0;
}

void LoopPass() {
  plat::CurrentTrayShell().PumpOneMessage();
  if (bNetworkActivity) {
    // One burst shows frames 1 to 5 and rests on 0; activity reported meanwhile does not restart it.
    iFrame = (iFrame + 1) % 7;
    if (iFrame == kFrames) {
      iFrame = 0;
      bNetworkActivity = false;
    }
    UpdateIcon(iFrame);
  } else {
    iFrame = 0;
  }
}

void NetworkActivity(bool b) { bNetworkActivity = b; }

void UpdateIcon(int index) {
  if (index < 0 || index >= kFrames) return;
  plat::TrayShell& shell = plat::CurrentTrayShell();
  IconLock lock;
  plat::TrayIconRecord& r = Record();
  ApplyTipLocked();
  r.hIcon = hAnimation[index];
  shell.NotifyIcon(plat::kNimModify, r);
  // Fails harmlessly while the icon exists, and puts it back when the shell has lost it.
  r.uFlags = kFlagsAdd;
  shell.NotifyIcon(plat::kNimAdd, r);
}

void SetStateIsOnLine() {
  dbgmsg("void SetStateIsOnLine(void)");
  {
    IconLock lock;
    plat::TrayIconRecord& r = Record();
    ApplyTipLocked();
    r.uFlags = kFlagsState;
    r.hIcon = hIconOnLine;
    ApplyTipLocked();
    plat::CurrentTrayShell().NotifyIcon(plat::kNimModify, r);
  }
  UpdateMenu();
}

void SetStateIsOffLine() {
  dbgmsg("void SetStateIsOffLine(void)");
  {
    IconLock lock;
    plat::TrayIconRecord& r = Record();
    ApplyTipLocked();
    r.uFlags = kFlagsState;
    r.hIcon = hIconOffLine;
    plat::CurrentTrayShell().NotifyIcon(plat::kNimModify, r);
  }
  UpdateMenu();
}

void ApplyTipTrafficInfo() {
  IconLock lock;
  ApplyTipLocked();
}

void PopupBalloon() {
  dbgmsg("void PopupBalloon()");
  if (!bIconAdded) return;
  IconLock lock;
  plat::TrayIconRecord& r = Record();
  CopyText(r.szInfo, kBalloonText.view());
  CopyText(r.szInfoTitle, kBalloonTitle);
  r.uTimeout = kBalloonTimeoutMs;
  r.dwInfoFlags = plat::kNiifInfo;
  r.uFlags = plat::kNifInfo;
  plat::CurrentTrayShell().NotifyIcon(plat::kNimModify, r);
}

void AddIconAgain() {
  dbgmsg("TaskbarCreated: the icon is added again");
  IconLock lock;
  plat::TrayIconRecord& r = Record();
  ApplyTipLocked();
  r.uFlags = kFlagsAdd;
  bIconAdded = plat::CurrentTrayShell().NotifyIcon(plat::kNimAdd, r);
}

void DeleteIcon() {
  plat::TrayShell& shell = plat::CurrentTrayShell();
  if (!WinSysTray_Client || !WinSysTray_Client->bCrashing) {
    IconLock lock;
    shell.NotifyIcon(plat::kNimDelete, Record());
    return;
  }
  IconLock lock(kCrashLockWaitMs);
  if (lock.Held()) {
    shell.NotifyIcon(plat::kNimDelete, Record());
    return;
  }
  // The window and id, which are all a delete needs, do not change after start-up; a half-made
  // tip or picture does not matter to it.
  dbgmsg("DeleteIcon: the icon lock is not free; the icon is removed without it");
  if (WinSysTray_IconSettings) shell.NotifyIcon(plat::kNimDelete, *WinSysTray_IconSettings);
}

}  // namespace WinSysTray
