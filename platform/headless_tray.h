// The headless tray shell: a notification area without a desktop. It keeps the icons, windows, menu
// check marks and message queue that the real shell would, answers as the real shell does, and
// records every call, so that the tray's behaviour can be read back call by call. The POSIX build
// uses one as its system shell; tests on any platform route the tray to one of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray_shell.h"

namespace plat {

// One call the tray made, with what it passed and what the shell answered.
struct TrayShellCall {
  enum Kind {
    kRegisterClass,
    kCreateWindow,
    kNotify,          // command, record, result
    kMenuCheck,       // menu, id, checked, result
    kPopupMenu,       // window, menu
    kOpen,            // file, parameters
    kDestroyWindow,   // window
    kPostQuit,        // code
    kDefaultProc,     // window, message, wParam, lParam
  };
  Kind kind = kNotify;
  std::uint32_t command = 0;
  TrayIconRecord record;
  bool result = false;
  TrayHandle window = 0;
  TrayHandle menu = 0;
  int id = 0;
  bool checked = false;
  std::string file;
  std::string parameters;
  int code = 0;
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

class HeadlessTrayShell : public TrayShell {
 public:
  // The recording keeps the most recent calls only, so that a long run stays small.
  static constexpr std::size_t kMaxRecordedCalls = 10000;
  static constexpr TrayHandle kModule = 0x400000;
  static constexpr int kMenuId = 501;

  HeadlessTrayShell() = default;
  HeadlessTrayShell(const HeadlessTrayShell&) = delete;
  HeadlessTrayShell& operator=(const HeadlessTrayShell&) = delete;

  TrayHandle ModuleHandle() override;
  // Knows the icons "#103" to "#110" and the menu 501 of the program's module.
  TrayHandle LoadIconResource(TrayHandle module, const char* name) override;
  TrayHandle LoadMenuResource(TrayHandle module, int id) override;
  bool RegisterWindowClass(TrayHandle module, const char* className, TrayWindowProc proc) override;
  TrayHandle CreateHiddenWindow(TrayHandle module, const char* className, const char* title) override;
  // Add fails for an icon that exists (and when refusing icons), modify and delete for one that
  // does not; icons are told apart by window and id.
  bool NotifyIcon(std::uint32_t command, const TrayIconRecord& record) override;
  bool PumpOneMessage() override;
  void SetMenuItemCheck(TrayHandle menu, int id, bool checked) override;
  void PopupMenuAtCursor(TrayHandle window, TrayHandle menu) override;
  void ShellOpen(const char* file, const char* parameters) override;
  // Sends kWmDestroy to the window's procedure, as the real shell does, then forgets the window.
  void DestroyHiddenWindow(TrayHandle window) override;
  void PostQuit(int code) override;
  // A number in the range of registered messages, as the real shell's would be.
  static constexpr std::uint32_t kTaskbarCreated = 0xC0F3;
  std::uint32_t TaskbarCreatedMessage() override { return kTaskbarCreated; }
  std::intptr_t DefaultWindowProc(TrayHandle window, std::uint32_t message, std::uintptr_t wParam,
                                  std::intptr_t lParam) override;

  // ---- what a test reads ----
  std::vector<TrayShellCall> Calls() const;
  std::vector<TrayShellCall> CallsOf(TrayShellCall::Kind kind) const;
  void ClearCalls();
  // The resource name an icon handle was loaded from ("#104"), or "" for none.
  static std::string IconName(TrayHandle icon);
  // Whether an icon of this window and id is in the notification area now.
  bool HasIcon(TrayHandle window, std::uint32_t id) const;
  // The check mark of a menu item: -1 never set, 0 clear, 1 set.
  int MenuCheck(int id) const;
  std::size_t PendingMessages() const;

  // ---- what a test does ----
  // Puts a message in the queue, as the window manager or the shell would (any thread).
  void PostWindowMessage(TrayHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
  // The shell forgets every icon, as when the notification area restarts.
  void DropIcons();
  // The notification area starts again, as after Explorer restarted: every icon is forgotten and
  // each window gets the TaskbarCreated message in its queue.
  void RestartNotificationArea();
  void RefuseWindowClass(bool refuse);
  void RefuseIcons(bool refuse);
  void RemoveMenuResource(bool removed);
  // Called with each call after it has been recorded, on the caller's thread and outside the
  // shell's own lock (a test may block there, or call back into the tray).
  void SetCallHook(std::function<void(const TrayShellCall&)> hook);

 private:
  struct Message {
    TrayHandle window;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
  };
  void Record(const TrayShellCall& call);
  TrayWindowProc ProcOf(TrayHandle window) const;

  mutable std::mutex mutex_;
  std::deque<TrayShellCall> calls_;
  std::function<void(const TrayShellCall&)> hook_;
  std::map<std::string, TrayWindowProc> classes_;
  std::map<TrayHandle, std::string> windows_;  // window -> class name
  TrayHandle nextWindow_ = 0x10000;
  std::set<std::pair<TrayHandle, std::uint32_t>> icons_;
  std::map<int, bool> checks_;
  std::deque<Message> queue_;
  bool refuseClass_ = false;
  bool refuseIcons_ = false;
  bool menuRemoved_ = false;
};

}  // namespace plat
