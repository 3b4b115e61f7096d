// The tray shell on Windows: the notification-area icon through Shell_NotifyIconW, the hidden window
// and its message pump, and the program's icon and menu resources.
#include "platform/tray_shell.h"
#include "platform/win32/win32.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace plat {

namespace {

// The tray's record is the ANSI one of Windows XP (504 bytes). The shell is given the wide record of
// the same version instead, which ends just before guidItem, with the windows-1251 texts converted:
// the ANSI texts would be read in the system's code page and come out garbled wherever that is not
// 1251. Each windows-1251 byte is one UTF-16 unit, so the texts fit the same fields.
constexpr DWORD kWideRecordSize = offsetof(NOTIFYICONDATAW, guidItem);
static_assert(sizeof(NOTIFYICONDATAW::szTip) / sizeof(WCHAR) == sizeof(TrayIconRecord::szTip));
static_assert(sizeof(NOTIFYICONDATAW::szInfo) / sizeof(WCHAR) == sizeof(TrayIconRecord::szInfo));
static_assert(sizeof(NOTIFYICONDATAW::szInfoTitle) / sizeof(WCHAR) == sizeof(TrayIconRecord::szInfoTitle));

// A zero-ended windows-1251 field as a zero-ended wide field of the same length.
template <std::size_t N>
void WideField(WCHAR (&to)[N], const char (&from)[N]) {
  const std::wstring wide = win32::WideFrom1251(std::string(from, ::strnlen(from, N - 1)));
  const std::size_t n = wide.size() < N - 1 ? wide.size() : N - 1;
  std::memcpy(to, wide.data(), n * sizeof(WCHAR));
  to[n] = L'\0';
}

HWND Wnd(TrayHandle h) { return reinterpret_cast<HWND>(h); }
HMENU Menu(TrayHandle h) { return reinterpret_cast<HMENU>(h); }
HINSTANCE Module(TrayHandle h) { return reinterpret_cast<HINSTANCE>(h); }
template <class T>
TrayHandle Handle(T h) {
  return reinterpret_cast<TrayHandle>(h);
}

// The window procedure of each registered class. The system knows one procedure per class, this
// one, which finds the tray's procedure by the class of the window.
struct Procs {
  std::mutex mutex;
  std::map<std::string, TrayWindowProc> byClass;
};
Procs& WindowProcs() {
  static Procs* const procs = new Procs;  // never destroyed: windows may get messages at exit
  return *procs;
}

LRESULT CALLBACK Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  char cls[256] = {};
  ::GetClassNameA(hwnd, cls, sizeof cls);
  TrayWindowProc proc = nullptr;
  {
    Procs& procs = WindowProcs();
    std::lock_guard<std::mutex> lock(procs.mutex);
    auto it = procs.byClass.find(cls);
    if (it != procs.byClass.end()) proc = it->second;
  }
  if (!proc) return ::DefWindowProcA(hwnd, message, wParam, lParam);
  return proc(Handle(hwnd), message, wParam, lParam);
}

class Win32TrayShell : public TrayShell {
 public:
  TrayHandle ModuleHandle() override {
    // The running program's own module: the resources are linked into it. (Loading the program's
    // file by name would map another copy of it when it runs under another name.)
    return Handle(::GetModuleHandleA(nullptr));
  }

  TrayHandle LoadIconResource(TrayHandle module, const char* name) override {
    // The pictures are single 16x16 images: loaded at the small-icon size, which is the size the
    // notification area shows, so that nothing is scaled twice.
    return Handle(::LoadImageA(Module(module), name, IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                               ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  }

  TrayHandle LoadMenuResource(TrayHandle module, int id) override {
    return Handle(::LoadMenuA(Module(module), MAKEINTRESOURCEA(id)));
  }

  bool RegisterWindowClass(TrayHandle module, const char* className, TrayWindowProc proc) override {
    if (!className || !proc) return false;
    Procs& procs = WindowProcs();
    {
      std::lock_guard<std::mutex> lock(procs.mutex);
      procs.byClass[className] = proc;
    }
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = Dispatch;
    wc.hInstance = Module(module);
    wc.hIcon = ::LoadIconA(nullptr, IDI_APPLICATION);
    wc.hIconSm = ::LoadIconA(nullptr, IDI_APPLICATION);
    wc.hCursor = ::LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(LTGRAY_BRUSH));
    wc.lpszClassName = className;
    if (::RegisterClassExA(&wc) != 0) return true;
    std::lock_guard<std::mutex> lock(procs.mutex);
    procs.byClass.erase(className);
    return false;
  }

  TrayHandle CreateHiddenWindow(TrayHandle module, const char* className, const char* title) override {
    return Handle(::CreateWindowExA(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 544, 375, HWND_DESKTOP, nullptr, Module(module),
                                    nullptr));
  }

  bool NotifyIcon(std::uint32_t command, const TrayIconRecord& record) override {
    // The whole structure, zeroed, whatever size the record declares.
    NOTIFYICONDATAW nid;
    std::memset(&nid, 0, sizeof nid);
    nid.cbSize = record.cbSize == 0 ? 0 : kWideRecordSize;
    nid.hWnd = Wnd(record.hWnd);
    nid.uID = record.uID;
    nid.uFlags = record.uFlags;
    nid.uCallbackMessage = record.uCallbackMessage;
    nid.hIcon = reinterpret_cast<HICON>(record.hIcon);
    // The texts end within their fields whatever the record holds.
    WideField(nid.szTip, record.szTip);
    WideField(nid.szInfo, record.szInfo);
    nid.uTimeout = record.uTimeout;
    WideField(nid.szInfoTitle, record.szInfoTitle);
    nid.dwInfoFlags = record.dwInfoFlags;
    return ::Shell_NotifyIconW(command, &nid) != 0;
  }

  std::uint32_t TaskbarCreatedMessage() override {
    static const UINT message = ::RegisterWindowMessageA("TaskbarCreated");
    return message;
  }

  bool PumpOneMessage() override {
    MSG msg;
    if (!::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
    return true;
  }

  void SetMenuItemCheck(TrayHandle menu, int id, bool checked) override {
    ::CheckMenuItem(Menu(menu), static_cast<UINT>(id), MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
  }

  void PopupMenuAtCursor(TrayHandle window, TrayHandle menu) override {
    POINT pt{};
    ::GetCursorPos(&pt);
    // The window must be in the foreground, or the menu does not close when the user clicks
    // elsewhere.
    ::SetForegroundWindow(Wnd(window));
    HMENU popup = ::GetSubMenu(Menu(menu), 0);
    if (popup) ::TrackPopupMenuEx(popup, 0, pt.x, pt.y, Wnd(window), nullptr);
  }

  void ShellOpen(const char* file, const char* parameters) override {
    // The shell may hand the verb to extensions that need COM on the calling thread.
    thread_local const bool comReady =
        SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    (void)comReady;
    ::ShellExecuteA(nullptr, "open", file, parameters, nullptr, SW_SHOW);
  }

  void DestroyHiddenWindow(TrayHandle window) override { ::DestroyWindow(Wnd(window)); }

  void PostQuit(int code) override { ::PostQuitMessage(code); }

  std::intptr_t DefaultWindowProc(TrayHandle window, std::uint32_t message, std::uintptr_t wParam,
                                  std::intptr_t lParam) override {
    return ::DefWindowProcA(Wnd(window), message, wParam, lParam);
  }
};

}  // namespace

TrayShell& SystemTrayShell() {
  // Never destroyed: the tray thread may still use it while the process ends.
  static Win32TrayShell* const shell = new Win32TrayShell;
  return *shell;
}

}  // namespace plat
