// The tray shell: the notification-area icon, its pictures and menu, and the hidden window whose
// messages the tray thread pumps. Win32 talks to the real shell; the POSIX build has no desktop and
// uses the headless shell of platform/headless_tray.h, which records every call.
//
// Method names avoid the names that <windows.h> turns into macros. Handles (module, window, icon,
// menu) are plain numbers, 0 meaning none. Message numbers and flags
// are the Windows ones, so that the Win32 shell passes them through unchanged. Texts are
// windows-1251 bytes.
#pragma once

#include <cstdint>

namespace plat {

using TrayHandle = std::uintptr_t;
// The window procedure's shape: window, message, first and second parameter; the result.
using TrayWindowProc = std::intptr_t (*)(TrayHandle window, std::uint32_t message, std::uintptr_t wParam,
                                         std::intptr_t lParam);

// Shell_NotifyIconA's commands and the record's flags.
inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimModify = 1;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNifMessage = 1;
inline constexpr std::uint32_t kNifIcon = 2;
inline constexpr std::uint32_t kNifTip = 4;
inline constexpr std::uint32_t kNifInfo = 16;
inline constexpr std::uint32_t kNiifInfo = 1;  // the balloon's information icon
// The window messages the tray handles, and the icon events that arrive as the callback's lParam.
inline constexpr std::uint32_t kWmDestroy = 2;
inline constexpr std::uint32_t kWmClose = 16;
inline constexpr std::uint32_t kWmCommand = 273;
inline constexpr std::uint32_t kWmLButtonDown = 513;
inline constexpr std::uint32_t kWmRButtonDown = 516;
inline constexpr std::uint32_t kWmUser = 1024;
inline constexpr std::uint32_t kNinBalloonShow = kWmUser + 2;
inline constexpr std::uint32_t kNinBalloonHide = kWmUser + 3;

// The fields of the shell's notification-icon record (NOTIFYICONDATAA) that the tray sets. The Win32
// shell copies them into a whole, zeroed NOTIFYICONDATAA; cbSize is the size the tray declares.
struct TrayIconRecord {
  std::uint32_t cbSize = 0;
  TrayHandle hWnd = 0;
  std::uint32_t uID = 0;
  std::uint32_t uFlags = 0;
  std::uint32_t uCallbackMessage = 0;
  TrayHandle hIcon = 0;
  char szTip[128] = {};
  char szInfo[256] = {};
  std::uint32_t uTimeout = 0;
  char szInfoTitle[64] = {};
  std::uint32_t dwInfoFlags = 0;
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // The program's own module, which holds the icon and menu resources and owns the window class.
  virtual TrayHandle ModuleHandle() = 0;
  // An icon resource by name ("#103"); 0 when the module has none.
  virtual TrayHandle LoadIconResource(TrayHandle module, const char* name) = 0;
  // A menu resource by number (501); 0 when the module has none.
  virtual TrayHandle LoadMenuResource(TrayHandle module, int id) = 0;
  // Registers the class of the hidden window with its window procedure; false on failure.
  virtual bool RegisterWindowClass(TrayHandle module, const char* className, TrayWindowProc proc) = 0;
  // Creates the never-shown window of that class; 0 on failure. The window belongs to the calling
  // thread: its messages are pumped there.
  virtual TrayHandle CreateHiddenWindow(TrayHandle module, const char* className, const char* title) = 0;
  // Shell_NotifyIconA with kNimAdd, kNimModify or kNimDelete; the shell's answer.
  virtual bool NotifyIcon(std::uint32_t command, const TrayIconRecord& record) = 0;
  // Takes at most one waiting message of the calling thread and dispatches it to its window's
  // procedure; true when a message was taken. Never waits.
  virtual bool PumpOneMessage() = 0;
  // Sets (checked) or clears the check mark of a menu item, found by its command id.
  virtual void SetMenuItemCheck(TrayHandle menu, int id, bool checked) = 0;
  // Reads the cursor position, brings the window to the foreground and shows the first pop-up of
  // the menu there; the chosen item later arrives at the window as kWmCommand with its id.
  virtual void PopupMenuAtCursor(TrayHandle window, TrayHandle menu) = 0;
  // ShellExecuteA with the verb "open" and show mode 5; failures are not reported.
  virtual void ShellOpen(const char* file, const char* parameters) = 0;
  // Destroys the window; the window procedure receives kWmDestroy before the call returns.
  virtual void DestroyHiddenWindow(TrayHandle window) = 0;
  virtual void PostQuit(int code) = 0;  // PostQuitMessage
  // The message the shell sends to every top-level window when the notification area starts again
  // (after Explorer restarted): "TaskbarCreated", registered once per session; 0 when unknown.
  virtual std::uint32_t TaskbarCreatedMessage() = 0;
  // DefWindowProcA: what the system does with a message the tray does not handle.
  virtual std::intptr_t DefaultWindowProc(TrayHandle window, std::uint32_t message, std::uintptr_t wParam,
                                          std::intptr_t lParam) = 0;
};

// The platform's shell: the Windows shell, or the headless one on POSIX. Lives for the whole process.
TrayShell& SystemTrayShell();
// The shell the tray talks to: the system's, unless a test routed the tray to another one.
TrayShell& CurrentTrayShell();
// Test hook: sends the tray's shell calls to `shell` (nullptr: back to the system's). The caller
// keeps `shell` alive for as long as the tray may use it.
void UseTrayShell(TrayShell* shell);

}  // namespace plat
