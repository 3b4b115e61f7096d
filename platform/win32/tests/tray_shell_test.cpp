// The Win32 tray shell against Wine's real shell and window manager: the icon record goes through
// Shell_NotifyIconW, messages reach the tray's procedure one at a time, the menu's check marks and
// pop-up work on the program's own menu resource; and the tray itself over it: the check marks of
// the first pop-up, and the icon put back after TaskbarCreated.
#include "platform/tray_shell.h"
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/options.h"
#include "core/qvcKernel.h"
#include "tests/support/temp_dir.h"
#include "tray/qvcWinSysTray.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Seen {
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};
std::vector<Seen> g_seen;  // the tray thread of each test is the test's own thread

std::intptr_t RecordingProc(plat::TrayHandle window, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam) {
  if (message == 1124 || message == plat::kWmDestroy || message == plat::kWmCommand)
    g_seen.push_back({message, wParam, lParam});
  return plat::SystemTrayShell().DefaultWindowProc(window, message, wParam, lParam);
}

class Win32TrayShell : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    client_ = ::LoadLibraryExA((fs::path(QV_TEST_BIN_DIR) / "QuorvelClient.exe").string().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(client_, nullptr);
    module_ = shell_.ModuleHandle();
    ASSERT_NE(module_, 0u);
    const std::string cls = "QvTrayShellTest" + std::to_string(++classes_);
    ASSERT_TRUE(shell_.RegisterWindowClass(module_, cls.c_str(), RecordingProc));
    window_ = shell_.CreateHiddenWindow(module_, cls.c_str(), "QuorvelClient");
    ASSERT_NE(window_, 0u);
    EXPECT_FALSE(::IsWindowVisible(reinterpret_cast<HWND>(window_)));
  }
  void TearDown() override {
    if (window_) shell_.DestroyHiddenWindow(window_);
    if (client_) ::FreeLibrary(client_);
  }
  plat::TrayIconRecord Record(std::uint32_t flags, const char* icon) {
    plat::TrayIconRecord r;
    r.cbSize = 504;
    r.hWnd = window_;
    r.uFlags = flags;
    r.uCallbackMessage = 1124;
    r.hIcon = shell_.LoadIconResource(reinterpret_cast<plat::TrayHandle>(client_), icon);
    std::strcpy(r.szTip, "Quorvel Client");
    return r;
  }

  plat::TrayShell& shell_ = plat::SystemTrayShell();
  HMODULE client_ = nullptr;
  plat::TrayHandle module_ = 0;
  plat::TrayHandle window_ = 0;
  static inline int classes_ = 0;
};

TEST_F(Win32TrayShell, TheIconIsAddedChangedAndRemovedWithThe504ByteRecord) {
  plat::TrayIconRecord add = Record(7, "#104");
  ASSERT_NE(add.hIcon, 0u) << "icon #104 of QuorvelClient.exe";
  EXPECT_TRUE(shell_.NotifyIcon(plat::kNimAdd, add));
  EXPECT_FALSE(shell_.NotifyIcon(plat::kNimAdd, add)) << "the icon exists already";

  plat::TrayIconRecord offline = Record(6, "#103");
  EXPECT_TRUE(shell_.NotifyIcon(plat::kNimModify, offline));
  plat::TrayIconRecord balloon = Record(16, "#103");
  std::strcpy(balloon.szInfo, "Quorvel Client \xe2\xea\xeb\xfe\xf7\xe5\xed");  // "включен" in windows-1251
  std::strcpy(balloon.szInfoTitle, "Quorvel Client");
  balloon.uTimeout = 10000;
  balloon.dwInfoFlags = plat::kNiifInfo;
  EXPECT_TRUE(shell_.NotifyIcon(plat::kNimModify, balloon));

  EXPECT_TRUE(shell_.NotifyIcon(plat::kNimDelete, offline));
  EXPECT_FALSE(shell_.NotifyIcon(plat::kNimModify, offline)) << "the icon is gone";
}

TEST_F(Win32TrayShell, AMessageReachesTheProcedureOnePerPump) {
  ::PostMessageA(reinterpret_cast<HWND>(window_), 1124, 0, plat::kWmRButtonDown);
  ::PostMessageA(reinterpret_cast<HWND>(window_), 1124, 0, plat::kWmLButtonDown);
  ASSERT_TRUE(shell_.PumpOneMessage());
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].lParam, static_cast<std::intptr_t>(plat::kWmRButtonDown));
  ASSERT_TRUE(shell_.PumpOneMessage());
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].lParam, static_cast<std::intptr_t>(plat::kWmLButtonDown));
  while (shell_.PumpOneMessage()) {
  }
  EXPECT_FALSE(shell_.PumpOneMessage());

  shell_.DestroyHiddenWindow(window_);
  window_ = 0;
  ASSERT_FALSE(g_seen.empty());
  EXPECT_EQ(g_seen.back().message, plat::kWmDestroy);
}

TEST_F(Win32TrayShell, CheckMarksAndThePopUpWorkOnMenu501) {
  const plat::TrayHandle menu = shell_.LoadMenuResource(reinterpret_cast<plat::TrayHandle>(client_), 501);
  ASSERT_NE(menu, 0u);
  HMENU m = reinterpret_cast<HMENU>(menu);
  shell_.SetMenuItemCheck(menu, 201, true);
  shell_.SetMenuItemCheck(menu, 204, true);
  EXPECT_TRUE(::GetMenuState(m, 201, MF_BYCOMMAND) & MF_CHECKED);
  EXPECT_TRUE(::GetMenuState(m, 204, MF_BYCOMMAND) & MF_CHECKED);
  EXPECT_FALSE(::GetMenuState(m, 200, MF_BYCOMMAND) & MF_CHECKED);
  shell_.SetMenuItemCheck(menu, 201, false);
  EXPECT_FALSE(::GetMenuState(m, 201, MF_BYCOMMAND) & MF_CHECKED);

  // The pop-up waits for the user; another thread sees it open and closes it.
  std::atomic<bool> opened{false};
  std::thread closer([&] {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      if (HWND popup = ::FindWindowA("#32768", nullptr); popup && ::IsWindowVisible(popup)) {
        opened = true;
        ::PostMessageA(reinterpret_cast<HWND>(window_), WM_CANCELMODE, 0, 0);
        ::PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  shell_.PopupMenuAtCursor(window_, menu);
  closer.join();
  EXPECT_TRUE(opened) << "no pop-up menu was shown";
  ::DestroyMenu(m);
}

// The tray thread of the program over the real shell. The watchdog's first state changes come before
// the menu is loaded; the marks are right all the same. Then the notification area loses the icon
// and announces itself anew with TaskbarCreated, as after Explorer restarted: the icon is back
// within a second.
TEST(Win32Tray, FirstCheckMarksAndTheIconAfterTaskbarCreated) {
  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd(dir.path());
  ClientContext ctx;
  Program_Options po;
  po.iSettingsPort = 3344;
  po.bBlockActiveX = true;
  po.iJpegLvl = 2;
  SetProgramOptions(ctx, po);
  WinSysTray::bTerminated = false;
  WinSysTray::InitWinSysTray(ctx, [] {});  // the menu's exit is not chosen here
  WinSysTray::SetStateIsOffLine();
  std::thread trayThread([] { WinSysTray::ThreadWinSysTray(nullptr); });
  const auto started = std::chrono::steady_clock::now();
  while (WinSysTray::WinSysTray_hMenu == 0 && std::chrono::steady_clock::now() - started < 20s)
    std::this_thread::sleep_for(20ms);
  // The balloon follows the menu; once it is asked for, the start-up is done.
  std::this_thread::sleep_for(500ms);
  const HWND hwnd = reinterpret_cast<HWND>(WinSysTray::WinSysTray_hwnd);
  HMENU menu = reinterpret_cast<HMENU>(WinSysTray::WinSysTray_hMenu);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_NE(menu, nullptr);
  const bool want[] = {false, true, false, false, false, true};  // items 200 to 205
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ((::GetMenuState(menu, 200 + i, MF_BYCOMMAND) & MF_CHECKED) != 0, want[i]) << 200 + i;

  // The icon as the shell knows it: a change of nothing succeeds only while it is there.
  auto iconThere = [hwnd] {
    NOTIFYICONDATAW nid{};
    nid.cbSize = offsetof(NOTIFYICONDATAW, guidItem);
    nid.hWnd = hwnd;
    nid.uID = 0;
    return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
  };
  ASSERT_TRUE(iconThere());
  NOTIFYICONDATAW gone{};
  gone.cbSize = offsetof(NOTIFYICONDATAW, guidItem);
  gone.hWnd = hwnd;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &gone));
  ASSERT_FALSE(iconThere());
  const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbarCreated, 0u);
  ::PostMessageW(hwnd, taskbarCreated, 0, 0);
  const auto sent = std::chrono::steady_clock::now();
  while (!iconThere() && std::chrono::steady_clock::now() - sent < 3s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(iconThere());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);

  ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  trayThread.join();
  WinSysTray::DeleteIcon();
}

}  // namespace
