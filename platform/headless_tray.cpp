// The headless tray shell: state and answers of a notification area, with every call recorded.
#include "platform/headless_tray.h"

#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

constexpr TrayHandle kIconBase = 0x20000;
constexpr TrayHandle kMenuBase = 0x30000;
constexpr int kFirstIcon = 103;
constexpr int kLastIcon = 110;

}  // namespace

TrayHandle HeadlessTrayShell::ModuleHandle() { return kModule; }

TrayHandle HeadlessTrayShell::LoadIconResource(TrayHandle module, const char* name) {
  if (module != kModule || !name || name[0] != '#') return 0;
  char* end = nullptr;
  const long n = std::strtol(name + 1, &end, 10);
  if (end == name + 1 || *end != '\0' || n < kFirstIcon || n > kLastIcon) return 0;
  return kIconBase + static_cast<TrayHandle>(n);
}

TrayHandle HeadlessTrayShell::LoadMenuResource(TrayHandle module, int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (module != kModule || id != kMenuId || menuRemoved_) return 0;
  return kMenuBase + static_cast<TrayHandle>(id);
}

bool HeadlessTrayShell::RegisterWindowClass(TrayHandle module, const char* className, TrayWindowProc proc) {
  TrayShellCall call;
  call.kind = TrayShellCall::kRegisterClass;
  call.file = className ? className : "";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call.result = module == kModule && className && proc && !refuseClass_ && !classes_.count(className);
    if (call.result) classes_[className] = proc;
  }
  Record(call);
  return call.result;
}

TrayHandle HeadlessTrayShell::CreateHiddenWindow(TrayHandle module, const char* className, const char* title) {
  TrayShellCall call;
  call.kind = TrayShellCall::kCreateWindow;
  call.file = className ? className : "";
  call.parameters = title ? title : "";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (module == kModule && className && classes_.count(className)) {
      call.window = nextWindow_++;
      windows_[call.window] = className;
    }
  }
  call.result = call.window != 0;
  Record(call);
  return call.window;
}

bool HeadlessTrayShell::NotifyIcon(std::uint32_t command, const TrayIconRecord& record) {
  TrayShellCall call;
  call.kind = TrayShellCall::kNotify;
  call.command = command;
  call.record = record;
  call.window = record.hWnd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(record.hWnd, record.uID);
    const bool known = windows_.count(record.hWnd) > 0;
    const bool exists = icons_.count(key) > 0;
    switch (command) {
      case kNimAdd:
        call.result = known && !exists && !refuseIcons_;
        if (call.result) icons_.insert(key);
        break;
      case kNimModify:
        call.result = exists;
        break;
      case kNimDelete:
        call.result = exists;
        icons_.erase(key);
        break;
      default:
        call.result = false;
    }
  }
  Record(call);
  return call.result;
}

bool HeadlessTrayShell::PumpOneMessage() {
  Message m{};
  TrayWindowProc proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    m = queue_.front();
    queue_.pop_front();
    proc = ProcOf(m.window);
  }
  // A message for a window that no longer exists is taken and lost, as in the real queue.
  if (proc) proc(m.window, m.message, m.wParam, m.lParam);
  return true;
}

void HeadlessTrayShell::SetMenuItemCheck(TrayHandle menu, int id, bool checked) {
  TrayShellCall call;
  call.kind = TrayShellCall::kMenuCheck;
  call.menu = menu;
  call.id = id;
  call.checked = checked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call.result = menu == kMenuBase + static_cast<TrayHandle>(kMenuId) && !menuRemoved_;
    if (call.result) checks_[id] = checked;
  }
  Record(call);
}

void HeadlessTrayShell::PopupMenuAtCursor(TrayHandle window, TrayHandle menu) {
  TrayShellCall call;
  call.kind = TrayShellCall::kPopupMenu;
  call.window = window;
  call.menu = menu;
  call.result = menu != 0;
  Record(call);
}

void HeadlessTrayShell::ShellOpen(const char* file, const char* parameters) {
  TrayShellCall call;
  call.kind = TrayShellCall::kOpen;
  call.file = file ? file : "";
  call.parameters = parameters ? parameters : "";
  call.result = true;
  Record(call);
}

void HeadlessTrayShell::DestroyHiddenWindow(TrayHandle window) {
  TrayShellCall call;
  call.kind = TrayShellCall::kDestroyWindow;
  call.window = window;
  TrayWindowProc proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proc = ProcOf(window);
    call.result = proc != nullptr;
  }
  Record(call);
  if (!proc) return;
  proc(window, kWmDestroy, 0, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  windows_.erase(window);
}

void HeadlessTrayShell::PostQuit(int code) {
  TrayShellCall call;
  call.kind = TrayShellCall::kPostQuit;
  call.code = code;
  call.result = true;
  Record(call);
}

std::intptr_t HeadlessTrayShell::DefaultWindowProc(TrayHandle window, std::uint32_t message,
                                                   std::uintptr_t wParam, std::intptr_t lParam) {
  TrayShellCall call;
  call.kind = TrayShellCall::kDefaultProc;
  call.window = window;
  call.message = message;
  call.wParam = wParam;
  call.lParam = lParam;
  call.result = true;
  Record(call);
  return 0;
}

std::vector<TrayShellCall> HeadlessTrayShell::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<TrayShellCall>(calls_.begin(), calls_.end());
}

std::vector<TrayShellCall> HeadlessTrayShell::CallsOf(TrayShellCall::Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TrayShellCall> out;
  for (const auto& c : calls_)
    if (c.kind == kind) out.push_back(c);
  return out;
}

void HeadlessTrayShell::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::string HeadlessTrayShell::IconName(TrayHandle icon) {
  if (icon < kIconBase + kFirstIcon || icon > kIconBase + kLastIcon) return std::string();
  std::string name = "#";
  return name.append(std::to_string(icon - kIconBase));
}

bool HeadlessTrayShell::HasIcon(TrayHandle window, std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return icons_.count(std::make_pair(window, id)) > 0;
}

int HeadlessTrayShell::MenuCheck(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = checks_.find(id);
  return it == checks_.end() ? -1 : (it->second ? 1 : 0);
}

std::size_t HeadlessTrayShell::PendingMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void HeadlessTrayShell::PostWindowMessage(TrayHandle window, std::uint32_t message, std::uintptr_t wParam,
                                          std::intptr_t lParam) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(Message{window, message, wParam, lParam});
}

void HeadlessTrayShell::DropIcons() {
  std::lock_guard<std::mutex> lock(mutex_);
  icons_.clear();
}

void HeadlessTrayShell::RestartNotificationArea() {
  std::lock_guard<std::mutex> lock(mutex_);
  icons_.clear();
  for (const auto& [window, cls] : windows_) queue_.push_back(Message{window, kTaskbarCreated, 0, 0});
}

void HeadlessTrayShell::RefuseWindowClass(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseClass_ = refuse;
}

void HeadlessTrayShell::RefuseIcons(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseIcons_ = refuse;
}

void HeadlessTrayShell::RemoveMenuResource(bool removed) {
  std::lock_guard<std::mutex> lock(mutex_);
  menuRemoved_ = removed;
}

void HeadlessTrayShell::SetCallHook(std::function<void(const TrayShellCall&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void HeadlessTrayShell::Record(const TrayShellCall& call) {
  std::function<void(const TrayShellCall&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (calls_.size() > kMaxRecordedCalls) calls_.pop_front();
    hook = hook_;
  }
  if (hook) hook(call);
}

TrayWindowProc HeadlessTrayShell::ProcOf(TrayHandle window) const {
  const auto w = windows_.find(window);
  if (w == windows_.end()) return nullptr;
  const auto c = classes_.find(w->second);
  return c == classes_.end() ? nullptr : c->second;
}

}  // namespace plat
