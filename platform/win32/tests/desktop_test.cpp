// The desktop calls of the Win32 layer, seen from the system's side: the start-up box as the user
// gets it, the compatibility value in the registry, and the route listing started through the
// command interpreter.
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "foundation/cp1251.h"
#include "platform/win32/tests/dialogs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A visible dialog of this process. Tests run in parallel, and boxes of other test programs carry
// the same title.
HWND OwnDialog(std::chrono::milliseconds limit) { return qvtest::VisibleDialogOf(::GetCurrentProcessId(), limit); }

// The icon of the first icon control of a dialog.
HICON ShownIcon(HWND dialog) {
  HICON found = nullptr;
  ::EnumChildWindows(
      dialog,
      [](HWND child, LPARAM out) -> BOOL {
        char cls[16] = {};
        ::GetClassNameA(child, cls, sizeof cls);
        if (::lstrcmpiA(cls, "Static") != 0 ||
            (::GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON)
          return TRUE;
        *reinterpret_cast<HICON*>(out) =
            reinterpret_cast<HICON>(::SendMessageW(child, STM_GETICON, 0, 0));
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The box blocks until it is closed, so the test reads it and presses its button.
TEST(Win32Desktop, StartupErrorIsAnErrorBoxWithTheRussianTextAndOneButton) {
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  // Detached: should the box never close, the test fails instead of waiting for it.
  std::thread([closed] {
    plat::ShowStartupError("Ошибка, не удалось открыть порт. Программа завершает работу"_w1251.str(),
                           "QuorvelClient");
    closed->set_value();
  }).detach();
  HWND box = OwnDialog(20s);
  ASSERT_NE(box, nullptr) << "no message box appeared";

  wchar_t text[256] = {};
  ::GetWindowTextW(box, text, 256);
  EXPECT_EQ(std::wstring(text), L"QuorvelClient");
  // The message box keeps its text in the static control 0xFFFF.
  ::GetDlgItemTextW(box, 0xFFFF, text, 256);
  EXPECT_EQ(std::wstring(text), L"Ошибка, не удалось открыть порт. Программа завершает работу");
  EXPECT_EQ(ShownIcon(box), ::LoadIconA(nullptr, IDI_ERROR)) << "not the error icon";
  EXPECT_NE(::GetDlgItem(box, IDOK), nullptr);
  EXPECT_EQ(::GetDlgItem(box, IDCANCEL), nullptr);
  EXPECT_EQ(::GetDlgItem(box, IDNO), nullptr);

  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the box did not close";
}

constexpr char kLayers[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

bool LayersKeyExists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, kLayers, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

TEST(Win32Desktop, CompatibilityValueIsSetOnlyInAnExistingKey) {
  const std::string exe = "C:\\qv test folder\\QuorvelClient.exe";
  const bool existed = LayersKeyExists();
  if (!existed) {
    plat::SetCompatibilityMode(exe);
    EXPECT_FALSE(LayersKeyExists()) << "the key was created";
  }

  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, kLayers, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  plat::SetCompatibilityMode(exe);
  DWORD type = 0;
  char data[16] = {};
  DWORD size = sizeof data;
  EXPECT_EQ(::RegQueryValueExA(key, exe.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // Written with the length 5; the system adds the terminating zero that follows in memory.
  EXPECT_TRUE(size == 5 || (size == 6 && data[5] == '\0')) << size;
  EXPECT_EQ(std::string(data, 5), "WIN98");

  ::RegDeleteValueA(key, exe.c_str());
  ::RegCloseKey(key);
  if (!existed) ::RegDeleteKeyA(HKEY_CURRENT_USER, kLayers);
}

TEST(Win32Desktop, RouteListingIsCompleteInTheWorkingDirectoryWhenTheCallReturns) {
  const fs::path dir = fs::temp_directory_path() / ("qv route " + std::to_string(plat::CurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path before = fs::current_path();
  ASSERT_TRUE(plat::SetWorkingDirectory(dir.string()));

  // The command has ended when the call returns: the file is there, complete, and nobody holds
  // it open any more.
  EXPECT_TRUE(plat::StartRouteListing("route.dat"));
  EXPECT_TRUE(fs::exists(dir / "route.dat"));
  std::error_code removeError;
  EXPECT_TRUE(fs::remove(dir / "route.dat", removeError)) << removeError.message();

  // The name is part of a command line: anything but a plain name is refused and runs nothing.
  for (const char* bad : {"a&b.dat", "x y.dat", "..\\r.dat", "r.dat\" & echo", "%TEMP%.dat", ""})
    EXPECT_FALSE(plat::StartRouteListing(bad)) << bad;

  plat::SetWorkingDirectory(before.string());
  std::this_thread::sleep_for(300ms);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
