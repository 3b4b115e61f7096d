// The desktop on Windows: the start-up error box, the compatibility value in the registry and the
// route listing through the command interpreter.
#include "platform/desktop.h"
#include "platform/win32/win32.h"

#include <shellapi.h>

namespace plat {

namespace win32 {

std::wstring WideFrom1251(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(1251, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    ::MultiByteToWideChar(1251, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace win32

void ShowStartupError(const std::string& text, const std::string& title) {
  // The texts are windows-1251; shown through the wide call they read right on a system whose
  // code page is another.
  ::MessageBoxW(nullptr, win32::WideFrom1251(text).c_str(), win32::WideFrom1251(title).c_str(),
                MB_OK | MB_ICONERROR);
}

void SetCompatibilityMode(const std::string& exePath) {
  static const char kLayers[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
  static const char kWin98[] = "WIN98";
  // Opened only: where the key does not exist, nothing is set.
  HKEY key = nullptr;
  if (::RegOpenKeyA(HKEY_CURRENT_USER, kLayers, &key) != ERROR_SUCCESS) return;
  // The length leaves out the terminating zero.
  ::RegSetValueExA(key, exePath.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(kWin98),
                   sizeof kWin98 - 1);
  ::RegCloseKey(key);
}

namespace {
constexpr DWORD kRouteListingWaitMs = 5000;
}  // namespace

bool StartRouteListing(const std::string& fileName) {
  // The name becomes part of a command line of the command interpreter: only plain file names.
  if (fileName.empty()) return false;
  for (const char c : fileName) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  const std::string params = "/c \"netstat -r >" + fileName + "\"";
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = "open";
  info.lpFile = "cmd";
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExA(&info)) return false;
  // The file exists as soon as the command interpreter has opened it, long before netstat has
  // written it: waiting for the command keeps the snapshot from being read half-made, and lets
  // the file be deleted afterwards. A command that hangs is waited for only so long.
  if (info.hProcess) {
    ::WaitForSingleObject(info.hProcess, kRouteListingWaitMs);
    ::CloseHandle(info.hProcess);
  }
  return true;
}

}  // namespace plat
