// The headless tray shell answers as the real notification area does, since the tray's tests and
// the POSIX program rely on those answers: an icon exists between a successful add and its delete,
// messages are taken one at a time and reach their window's procedure, destroying a window sends it
// WM_DESTROY.
#include <gtest/gtest.h>

#include <vector>

#include "platform/headless_tray.h"

namespace {

using plat::HeadlessTrayShell;
using plat::TrayHandle;
using plat::TrayShellCall;

struct Seen {
  TrayHandle window;
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};
std::vector<Seen> g_seen;
HeadlessTrayShell* g_shell = nullptr;

std::intptr_t Proc(TrayHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  g_seen.push_back({window, message, wParam, lParam});
  if (message == plat::kWmClose) g_shell->DestroyHiddenWindow(window);
  return 0;
}

class HeadlessTray : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_shell = &shell;
    module = shell.ModuleHandle();
    ASSERT_TRUE(shell.RegisterWindowClass(module, "QuorvelClientWindow", Proc));
    window = shell.CreateHiddenWindow(module, "QuorvelClientWindow", "QuorvelClient");
    ASSERT_NE(window, 0u);
  }
  plat::TrayIconRecord Record() const {
    plat::TrayIconRecord r;
    r.cbSize = 504;
    r.hWnd = window;
    return r;
  }
  HeadlessTrayShell shell;
  TrayHandle module = 0;
  TrayHandle window = 0;
};

TEST_F(HeadlessTray, AnIconExistsFromItsAddUntilItsDelete) {
  const struct {
    std::uint32_t command;
    bool result;
    bool existsAfter;
  } steps[] = {
      {plat::kNimModify, false, false},  // nothing to change yet
      {plat::kNimAdd, true, true},
      {plat::kNimAdd, false, true},  // a second add of the same icon fails harmlessly
      {plat::kNimModify, true, true},
      {plat::kNimDelete, true, false},
      {plat::kNimDelete, false, false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(shell.NotifyIcon(s.command, Record()), s.result) << "command " << s.command;
    EXPECT_EQ(shell.HasIcon(window, 0), s.existsAfter) << "command " << s.command;
  }
  const auto calls = shell.CallsOf(TrayShellCall::kNotify);
  ASSERT_EQ(calls.size(), std::size(steps));
  EXPECT_EQ(calls[1].record.cbSize, 504u);
}

TEST_F(HeadlessTray, RefusesWhatTheTestSaysAndForgetsDroppedIcons) {
  shell.RefuseIcons(true);
  EXPECT_FALSE(shell.NotifyIcon(plat::kNimAdd, Record()));
  shell.RefuseIcons(false);
  EXPECT_TRUE(shell.NotifyIcon(plat::kNimAdd, Record()));
  shell.DropIcons();
  EXPECT_FALSE(shell.NotifyIcon(plat::kNimModify, Record()));
  EXPECT_TRUE(shell.NotifyIcon(plat::kNimAdd, Record()));

  // An icon of a window that does not exist is refused.
  plat::TrayIconRecord stray = Record();
  stray.hWnd = window + 1;
  EXPECT_FALSE(shell.NotifyIcon(plat::kNimAdd, stray));

  HeadlessTrayShell other;
  other.RefuseWindowClass(true);
  EXPECT_FALSE(other.RegisterWindowClass(other.ModuleHandle(), "QuorvelClientWindow", Proc));
  EXPECT_EQ(other.CreateHiddenWindow(other.ModuleHandle(), "QuorvelClientWindow", "QuorvelClient"), 0u);
}

TEST_F(HeadlessTray, KnowsTheProgramsIconsAndMenu) {
  for (int n = 103; n <= 110; ++n) {
    const std::string name = "#" + std::to_string(n);
    const TrayHandle icon = shell.LoadIconResource(module, name.c_str());
    EXPECT_NE(icon, 0u) << name;
    EXPECT_EQ(HeadlessTrayShell::IconName(icon), name);
  }
  for (const char* name : {"#102", "#111", "#", "104", "#104x", ""})
    EXPECT_EQ(shell.LoadIconResource(module, name), 0u) << '"' << name << '"';
  EXPECT_EQ(shell.LoadIconResource(module + 1, "#104"), 0u);
  EXPECT_EQ(HeadlessTrayShell::IconName(0), "");

  const TrayHandle menu = shell.LoadMenuResource(module, 501);
  EXPECT_NE(menu, 0u);
  EXPECT_EQ(shell.LoadMenuResource(module, 502), 0u);
  EXPECT_EQ(shell.MenuCheck(203), -1);
  shell.SetMenuItemCheck(menu, 203, true);
  EXPECT_EQ(shell.MenuCheck(203), 1);
  shell.SetMenuItemCheck(menu, 203, false);
  EXPECT_EQ(shell.MenuCheck(203), 0);
  shell.SetMenuItemCheck(0, 204, true);  // no menu: nothing changes
  EXPECT_EQ(shell.MenuCheck(204), -1);
  shell.RemoveMenuResource(true);
  EXPECT_EQ(shell.LoadMenuResource(module, 501), 0u);
}

TEST_F(HeadlessTray, ThePumpTakesOneMessageAtATime) {
  EXPECT_FALSE(shell.PumpOneMessage());
  shell.PostWindowMessage(window, plat::kWmCommand, 200, 0);
  shell.PostWindowMessage(window, 1124, 0, plat::kWmLButtonDown);
  EXPECT_EQ(shell.PendingMessages(), 2u);
  EXPECT_TRUE(shell.PumpOneMessage());
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].message, plat::kWmCommand);
  EXPECT_EQ(g_seen[0].wParam, 200u);
  EXPECT_EQ(shell.PendingMessages(), 1u);
  EXPECT_TRUE(shell.PumpOneMessage());
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].message, 1124u);
  EXPECT_EQ(g_seen[1].lParam, static_cast<std::intptr_t>(plat::kWmLButtonDown));
  EXPECT_FALSE(shell.PumpOneMessage());
}

TEST_F(HeadlessTray, DestroyingTheWindowSendsItWmDestroyAndLosesItsMessages) {
  shell.PostWindowMessage(window, plat::kWmClose, 0, 0);
  shell.PostWindowMessage(window, plat::kWmCommand, 200, 0);
  EXPECT_TRUE(shell.PumpOneMessage());
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].message, plat::kWmClose);
  EXPECT_EQ(g_seen[1].message, plat::kWmDestroy);
  EXPECT_EQ(g_seen[1].window, window);
  EXPECT_TRUE(shell.PumpOneMessage());  // taken, but the window is gone
  EXPECT_EQ(g_seen.size(), 2u);
  EXPECT_FALSE(shell.NotifyIcon(plat::kNimAdd, Record()));
  ASSERT_EQ(shell.CallsOf(TrayShellCall::kDestroyWindow).size(), 1u);
}

TEST_F(HeadlessTray, RecordsTheCallsAndKeepsOnlyTheLatest) {
  shell.ClearCalls();
  shell.ShellOpen("explorer", "http://localhost:3344/");
  shell.PostQuit(0);
  EXPECT_EQ(shell.DefaultWindowProc(window, 36, 1, 2), 0);
  const auto calls = shell.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, TrayShellCall::kOpen);
  EXPECT_EQ(calls[0].file, "explorer");
  EXPECT_EQ(calls[0].parameters, "http://localhost:3344/");
  EXPECT_EQ(calls[1].kind, TrayShellCall::kPostQuit);
  EXPECT_EQ(calls[2].kind, TrayShellCall::kDefaultProc);
  EXPECT_EQ(calls[2].message, 36u);

  for (std::size_t i = 0; i < HeadlessTrayShell::kMaxRecordedCalls + 5; ++i) shell.PostQuit(static_cast<int>(i));
  const auto kept = shell.Calls();
  ASSERT_EQ(kept.size(), HeadlessTrayShell::kMaxRecordedCalls);
  EXPECT_EQ(kept.back().code, static_cast<int>(HeadlessTrayShell::kMaxRecordedCalls + 4));
}

TEST_F(HeadlessTray, TheHookSeesEachCallOutsideTheShellsLock) {
  int hooked = 0;
  shell.SetCallHook([&](const TrayShellCall& c) {
    ++hooked;
    // Calling back into the shell from the hook must not deadlock.
    if (c.kind == TrayShellCall::kOpen) {
      EXPECT_EQ(shell.Calls().back().kind, TrayShellCall::kOpen);
    }
  });
  shell.ShellOpen("http://localhost:3344/", "");
  shell.NotifyIcon(plat::kNimAdd, Record());
  EXPECT_EQ(hooked, 2);
}

TEST(TrayShellInUse, IsTheSystemsUnlessATestRoutedTheTrayElsewhere) {
  EXPECT_EQ(&plat::CurrentTrayShell(), &plat::SystemTrayShell());
  HeadlessTrayShell mine;
  plat::UseTrayShell(&mine);
  EXPECT_EQ(&plat::CurrentTrayShell(), &mine);
  plat::UseTrayShell(nullptr);
  EXPECT_EQ(&plat::CurrentTrayShell(), &plat::SystemTrayShell());
}

}  // namespace
