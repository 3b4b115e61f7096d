// The tray over the headless shell: what the icon shows and when (tooltip, balloon, state pictures,
// the activity animation), what each menu command and mouse event does, and how shutdown and the
// crash path remove the icon. The loop is driven pass by pass where timing does not matter, and by
// the real tray thread where the sequence must hold with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/cp1251.h"
#include "platform/headless_tray.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tray/qvcWinSysTray.h"

namespace {

namespace fs = std::filesystem;
namespace tray = WinSysTray;
using plat::HeadlessTrayShell;
using plat::TrayShellCall;

const std::string kSettingsUrl = "http://localhost:3344/";

Program_Options StartOptions() {
  Program_Options po;
  po.iLogin = 1234;
  po.iPort = 4321;
  po.iSettingsPort = 3344;
  po.dTrafficCost = 3;
  return po;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::UseTrayShell(&shell);
    tray::bTerminated = false;
    tray::bNetworkActivity = false;
    tray::bIconAdded = false;
    tray::iFrame = 0;
    SetProgramOptions(ctx, StartOptions());
    tray::InitWinSysTray(ctx, ShutdownRequest(ctx));
  }
  void TearDown() override { plat::UseTrayShell(nullptr); }

  // The tray thread's start (window, icon, balloon) without its loop; the recording starts afresh.
  void StartTray() {
    tray::bTerminated = true;
    EXPECT_EQ(tray::ThreadWinSysTray(nullptr), 0);
    tray::bTerminated = false;
    shell.ClearCalls();
    log.Clear();
  }
  std::intptr_t Send(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    return tray::WindowProcedure(tray::WinSysTray_hwnd, message, wParam, lParam);
  }
  std::intptr_t Command(int id) { return Send(plat::kWmCommand, static_cast<std::uintptr_t>(id), 0); }
  std::vector<TrayShellCall> Notifies(std::uint32_t command) const {
    std::vector<TrayShellCall> out;
    for (const auto& c : shell.CallsOf(TrayShellCall::kNotify))
      if (c.command == command) out.push_back(c);
    return out;
  }
  std::size_t Saves() const { return log.Count("bool SaveProgramOptions()"); }
  std::string OptionsFile() const { return qvtest::ReadFile(dir.path() / kOptionsFileName); }
  bool FileHasLine(const std::string& line) const {
    return OptionsFile().find(line + "\r\n") != std::string::npos;
  }
  static std::string Tip() { return tray::WinSysTray_IconSettings->szTip; }

  qvtest::TempDir dir;
  qvtest::ScopedCwd cwd{dir.path()};
  HeadlessTrayShell shell;
  ClientContext ctx;
  qvtest::LogCapture log;
};

std::vector<std::string> IconNames(const std::vector<TrayShellCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(HeadlessTrayShell::IconName(c.record.hIcon));
  return out;
}

// ---- the tooltip ---------------------------------------------------------------------------------

TEST_F(TrayTest, TheTooltipShowsTheStatisticsAndTheServiceState) {
  const struct {
    double total, compressed, cost;
    bool onLine;
    std::string tip;
  } cases[] = {
      {0, 0, 3, true,
       "Трафик до сжатия: 0.00 Mb\nТрафик после сжатия: 0.00 Mb\nСэкономлено: 0.00 Mb (0.00 руб)\n"
       "Коэф сжатия: 1.00\nСжатие: ВКЛЮЧЕНО"_w1251.str()},
      {0, 0, 3, false,
       "Трафик до сжатия: 0.00 Mb\nТрафик после сжатия: 0.00 Mb\nСэкономлено: 0.00 Mb (0.00 руб)\n"
       "Коэф сжатия: 1.00\nСжатие: ВЫКЛЮЧЕНО"_w1251.str()},
      {3145728, 1048576, 3, true,
       "Трафик до сжатия: 3.00 Mb\nТрафик после сжатия: 1.00 Mb\nСэкономлено: 2.00 Mb (6.00 руб)\n"
       "Коэф сжатия: 3.00\nСжатие: ВКЛЮЧЕНО"_w1251.str()},
      // Nothing compressed yet: the ratio is 1 and all of the traffic counts as saved.
      {1048576, 0, 2.5, false,
       "Трафик до сжатия: 1.00 Mb\nТрафик после сжатия: 0.00 Mb\nСэкономлено: 1.00 Mb (2.50 руб)\n"
       "Коэф сжатия: 1.00\nСжатие: ВЫКЛЮЧЕНО"_w1251.str()},
      // Two decimals, rounded: 1.5 MB before, 1 MB after.
      {1572864, 1048576, 3, true,
       "Трафик до сжатия: 1.50 Mb\nТрафик после сжатия: 1.00 Mb\nСэкономлено: 0.50 Mb (1.50 руб)\n"
       "Коэф сжатия: 1.50\nСжатие: ВКЛЮЧЕНО"_w1251.str()},
  };
  for (const auto& c : cases) {
    Program_Options po = StartOptions();
    po.dTotalTraffic = c.total;
    po.dCompressTraffic = c.compressed;
    po.dTrafficCost = c.cost;
    SetProgramOptions(ctx, po);
    ctx.bOnLine = c.onLine;
    log.Clear();
    tray::ApplyTipTrafficInfo();
    EXPECT_EQ(Tip(), c.tip) << qv::Cp1251ToUtf8(Tip());
    EXPECT_EQ(log.Messages().front(), "void ApplyTipTrafficInfo()");
  }
  EXPECT_EQ(cases[0].tip.size(), 121u);
  EXPECT_EQ(cases[1].tip.size(), 122u);
}

TEST_F(TrayTest, ALongTooltipIsCutTo127Characters) {
  Program_Options po = StartOptions();
  // Thousands of megabytes: the end of the last line is cut off.
  po.dTotalTraffic = 5000.0 * 1048576;
  po.dCompressTraffic = 1000.0 * 1048576;
  SetProgramOptions(ctx, po);
  ctx.bOnLine = true;
  tray::ApplyTipTrafficInfo();
  const std::string expected =
      "Трафик до сжатия: 5000.00 Mb\nТрафик после сжатия: 1000.00 Mb\nСэкономлено: 4000.00 Mb "
      "(12000.00 руб)\nКоэф сжатия: 5.00\nСжатие: В"_w1251.str();
  EXPECT_EQ(expected.size(), 127u);
  EXPECT_EQ(Tip(), expected) << qv::Cp1251ToUtf8(Tip());

  // Numbers of hundreds of digits stay within the field.
  po.dTotalTraffic = 1e300;
  po.dCompressTraffic = 1e-300;
  po.dTrafficCost = 1e300;
  SetProgramOptions(ctx, po);
  tray::ApplyTipTrafficInfo();
  EXPECT_EQ(Tip().size(), 127u);
  EXPECT_EQ(Tip().substr(0, 18), "Трафик до сжатия: "_w1251.str());
}

// ---- start-up --------------------------------------------------------------------------------------

TEST_F(TrayTest, StartUpAddsTheOnlineIconWithTheTipThenGreets) {
  tray::bTerminated = true;
  tray::ThreadWinSysTray(nullptr);

  const auto classes = shell.CallsOf(TrayShellCall::kRegisterClass);
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].file, "QuorvelClientWindow");
  const auto windows = shell.CallsOf(TrayShellCall::kCreateWindow);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].parameters, "QuorvelClient");
  const plat::TrayHandle hwnd = windows[0].window;
  EXPECT_EQ(tray::WinSysTray_hwnd, hwnd);
  EXPECT_NE(tray::WinSysTray_hMenu, 0u);

  const auto notifies = shell.CallsOf(TrayShellCall::kNotify);
  ASSERT_EQ(notifies.size(), 2u);
  const plat::TrayIconRecord& add = notifies[0].record;
  EXPECT_EQ(notifies[0].command, plat::kNimAdd);
  EXPECT_TRUE(notifies[0].result);
  EXPECT_EQ(add.cbSize, 504u);
  EXPECT_EQ(add.hWnd, hwnd);
  EXPECT_EQ(add.uID, 0u);
  EXPECT_EQ(add.uFlags, 7u);
  EXPECT_EQ(add.uCallbackMessage, 1124u);
  EXPECT_EQ(HeadlessTrayShell::IconName(add.hIcon), "#104");
  EXPECT_EQ(std::string(add.szTip),
            "Трафик до сжатия: 0.00 Mb\nТрафик после сжатия: 0.00 Mb\nСэкономлено: 0.00 Mb (0.00 руб)\n"
            "Коэф сжатия: 1.00\nСжатие: ВЫКЛЮЧЕНО"_w1251.str());
  EXPECT_EQ(std::string(add.szInfo), "");

  const plat::TrayIconRecord& balloon = notifies[1].record;
  EXPECT_EQ(notifies[1].command, plat::kNimModify);
  EXPECT_EQ(balloon.uFlags, 16u);
  EXPECT_EQ(std::string(balloon.szInfo), "Quorvel Client включен"_w1251.str());
  EXPECT_EQ(std::string(balloon.szInfoTitle), "Quorvel Client");
  EXPECT_EQ(balloon.uTimeout, 10000u);
  EXPECT_EQ(balloon.dwInfoFlags, 1u);
  EXPECT_TRUE(tray::bIconAdded);
  EXPECT_TRUE(shell.HasIcon(hwnd, 0));

  const auto messages = log.Messages();
  EXPECT_TRUE(qvtest::ContainsInOrder(
      messages, {"void ThreadWinSysTray(void)", "hInstance = 4194304", "WinSysTray_hwnd=" + std::to_string(hwnd),
                 "void ApplyTipTrafficInfo()", "void PopupBalloon()", "void ApplyTipTrafficInfo()",
                 "Run the messageloop", "RET void WinSysTrayIcon::ThreadFunction(void)"}));
  // The check marks are set as soon as the menu is loaded, from the options.
  for (int id = 200; id <= 205; ++id) EXPECT_EQ(shell.MenuCheck(id), id == 203 ? 1 : 0) << id;
}

// The watchdog's first state changes come before the tray thread has loaded the menu; the first
// pop-up shows the check marks of the options all the same.
TEST_F(TrayTest, TheCheckMarksAreRightFromTheFirstPopup) {
  Program_Options po = StartOptions();
  po.bBlockBanners = true;
  po.iJpegLvl = 1;
  SetProgramOptions(ctx, po);
  tray::SetStateIsOffLine();
  tray::SetStateIsOnLine();
  shell.ClearCalls();
  tray::bTerminated = true;
  tray::ThreadWinSysTray(nullptr);
  const int want[] = {0, 0, 1, 0, 1, 0};  // items 200 to 205
  for (int i = 0; i < 6; ++i) EXPECT_EQ(shell.MenuCheck(200 + i), want[i]) << 200 + i;
  for (const auto& call : shell.CallsOf(TrayShellCall::kMenuCheck)) EXPECT_EQ(call.menu, tray::WinSysTray_hMenu);
}

// After Explorer restarts, its new notification area holds no icon until the tray adds it again on
// the TaskbarCreated message: within a pass or two of the loop, with the current picture and tip.
TEST_F(TrayTest, TheIconComesBackWhenTheNotificationAreaStartsAgain) {
  StartTray();
  tray::SetStateIsOffLine();
  const plat::TrayHandle hwnd = tray::WinSysTray_hwnd;
  shell.ClearCalls();
  shell.RestartNotificationArea();
  EXPECT_FALSE(shell.HasIcon(hwnd, 0));
  tray::LoopPass();
  EXPECT_TRUE(shell.HasIcon(hwnd, 0));
  const auto adds = Notifies(plat::kNimAdd);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_TRUE(adds[0].result);
  EXPECT_EQ(adds[0].record.uFlags, 7u);
  EXPECT_EQ(adds[0].record.uCallbackMessage, 1124u);
  EXPECT_EQ(HeadlessTrayShell::IconName(adds[0].record.hIcon), "#103");
  EXPECT_NE(std::string(adds[0].record.szTip).find("Сжатие: ВЫКЛЮЧЕНО"_w1251.str()), std::string::npos);
  EXPECT_TRUE(log.Contains("TaskbarCreated: the icon is added again"));
  EXPECT_TRUE(tray::bIconAdded);
  // The message is the tray's own: the default procedure never sees it.
  EXPECT_TRUE(shell.CallsOf(TrayShellCall::kDefaultProc).empty());
}

// A menu command changes its own field only: statistics counted between the command's start and its
// end (here while its first line is logged) stay counted.
TEST_F(TrayTest, AMenuCommandKeepsTheTrafficCountedMeanwhile) {
  StartTray();
  struct CountTrafficOnCommand : qvLogSink {
    explicit CountTrafficOnCommand(ClientContext& c) : ctx(c) {}
    ClientContext& ctx;
    qvLogSink* next = nullptr;
    void WriteLine(const char* line, std::size_t len) override {
      if (std::string_view(line, len).find(" : IDM_BLOCKFLASH\n") != std::string_view::npos) {
        qvLock lock(ctx.mtxProgramOptions);
        ctx.ProgramOptions.dTotalTraffic += 1000;
      }
      next->WriteLine(line, len);
    }
  } counting(ctx);
  counting.next = qvdebug.SetSink(&counting);
  Command(200);
  qvdebug.SetSink(counting.next);
  const Program_Options po = GetProgramOptions(ctx);
  EXPECT_TRUE(po.bBlockFlash);
  EXPECT_EQ(po.dTotalTraffic, 1000);
  EXPECT_TRUE(FileHasLine("BlockingFlash:1"));
}

TEST_F(TrayTest, AnIconTheShellRefusesGetsNoBalloon) {
  shell.RefuseIcons(true);
  tray::bTerminated = true;
  tray::ThreadWinSysTray(nullptr);
  EXPECT_FALSE(tray::bIconAdded);
  const auto notifies = shell.CallsOf(TrayShellCall::kNotify);
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_EQ(notifies[0].command, plat::kNimAdd);
  EXPECT_TRUE(log.Contains("void PopupBalloon()"));
  EXPECT_TRUE(log.Contains("Run the messageloop"));
}

TEST_F(TrayTest, WithoutTheWindowClassThereIsNoTray) {
  shell.RefuseWindowClass(true);
  EXPECT_EQ(tray::ThreadWinSysTray(nullptr), 0);  // bTerminated is clear: the loop is not entered
  EXPECT_TRUE(log.Contains("RegisterClassEx(&wincl) = false"));
  EXPECT_FALSE(log.Contains("Run the messageloop"));
  EXPECT_TRUE(shell.CallsOf(TrayShellCall::kCreateWindow).empty());
  EXPECT_TRUE(shell.CallsOf(TrayShellCall::kNotify).empty());
  // The rest of the system goes on calling the tray; nothing reaches a window.
  tray::SetStateIsOffLine();
  EXPECT_FALSE(Notifies(plat::kNimModify).at(0).result);
}

// ---- the animation ---------------------------------------------------------------------------------

TEST_F(TrayTest, OneBurstShowsFramesOneToFiveAndRestsOnFrameZero) {
  StartTray();
  tray::NetworkActivity(true);
  for (int pass = 0; pass < 12; ++pass) tray::LoopPass();
  const std::vector<std::string> frames = {"#106", "#107", "#108", "#109", "#110", "#105"};
  EXPECT_EQ(IconNames(Notifies(plat::kNimModify)), frames);
  // Each frame is followed by an add that fails harmlessly while the icon exists.
  const auto adds = Notifies(plat::kNimAdd);
  ASSERT_EQ(adds.size(), 6u);
  for (const auto& a : adds) {
    EXPECT_EQ(a.record.uFlags, 7u);
    EXPECT_FALSE(a.result);
  }
  EXPECT_EQ(tray::iFrame, 0);
  EXPECT_FALSE(tray::bNetworkActivity);
}

TEST_F(TrayTest, ActivityDuringTheBurstDoesNotRestartIt) {
  StartTray();
  tray::NetworkActivity(true);
  tray::LoopPass();
  tray::LoopPass();
  tray::NetworkActivity(true);
  tray::LoopPass();
  tray::NetworkActivity(true);
  for (int pass = 0; pass < 10; ++pass) tray::LoopPass();
  const std::vector<std::string> burst = {"#106", "#107", "#108", "#109", "#110", "#105"};
  EXPECT_EQ(IconNames(Notifies(plat::kNimModify)), burst);

  // Activity after the burst starts the next one.
  tray::NetworkActivity(true);
  for (int pass = 0; pass < 10; ++pass) tray::LoopPass();
  std::vector<std::string> two = burst;
  two.insert(two.end(), burst.begin(), burst.end());
  EXPECT_EQ(IconNames(Notifies(plat::kNimModify)), two);
}

TEST_F(TrayTest, AFramePutsBackAnIconTheShellLost) {
  StartTray();
  shell.DropIcons();
  tray::NetworkActivity(true);
  tray::LoopPass();
  EXPECT_FALSE(Notifies(plat::kNimModify).at(0).result);
  EXPECT_TRUE(Notifies(plat::kNimAdd).at(0).result);
  EXPECT_TRUE(shell.HasIcon(tray::WinSysTray_hwnd, 0));
}

TEST_F(TrayTest, EachPassHandlesAtMostOneMessage) {
  StartTray();
  for (int i = 0; i < 3; ++i) shell.PostWindowMessage(tray::WinSysTray_hwnd, tray::WM_TRAYICON, 0, 513);
  tray::LoopPass();
  EXPECT_EQ(shell.PendingMessages(), 2u);
  EXPECT_EQ(shell.CallsOf(TrayShellCall::kOpen).size(), 1u);
  tray::LoopPass();
  tray::LoopPass();
  EXPECT_EQ(shell.PendingMessages(), 0u);
  EXPECT_EQ(shell.CallsOf(TrayShellCall::kOpen).size(), 3u);
}

// The real thread and its 200 ms loop: the same sequence, whatever the machine's load. Only the
// order is asserted, never the timing.
TEST_F(TrayTest, TheTrayThreadRunsTheLoopUntilTheWindowCloses) {
  std::thread t([] { tray::ThreadWinSysTray(nullptr); });
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  EXPECT_TRUE(log.WaitFor("Run the messageloop", std::chrono::seconds(60)));
  const plat::TrayHandle hwnd = tray::WinSysTray_hwnd;
  shell.PostWindowMessage(hwnd, tray::WM_TRAYICON, 0, 513);
  EXPECT_TRUE(waitFor([&] { return shell.CallsOf(TrayShellCall::kOpen).size() == 1; }));
  tray::NetworkActivity(true);
  EXPECT_TRUE(waitFor([&] { return Notifies(plat::kNimModify).size() >= 7; }));  // balloon + 6 frames
  shell.PostWindowMessage(hwnd, plat::kWmClose, 0, 0);
  if (!log.WaitFor("RET void WinSysTrayIcon::ThreadFunction(void)", std::chrono::seconds(60))) {
    ADD_FAILURE() << "the tray loop did not end on WM_CLOSE";
    tray::bTerminated = true;
  }
  t.join();

  const auto modifies = Notifies(plat::kNimModify);
  ASSERT_EQ(modifies.size(), 7u);
  EXPECT_EQ(modifies[0].record.uFlags, 16u);
  const std::vector<std::string> frames = {"#106", "#107", "#108", "#109", "#110", "#105"};
  EXPECT_EQ(IconNames({modifies.begin() + 1, modifies.end()}), frames);
  EXPECT_EQ(shell.CallsOf(TrayShellCall::kOpen)[0].file, kSettingsUrl);
  EXPECT_EQ(shell.CallsOf(TrayShellCall::kDestroyWindow).size(), 1u);
  EXPECT_EQ(shell.CallsOf(TrayShellCall::kPostQuit).size(), 1u);
  EXPECT_TRUE(qvtest::ContainsInOrder(log.Messages(), {"Run the messageloop", "WM_LBUTTONDOWN 0 513",
                                                       "RET void WinSysTrayIcon::ThreadFunction(void)"}));
  // The icon stays until shutdown removes it.
  EXPECT_TRUE(shell.HasIcon(hwnd, 0));
}

// ---- the watchdog's states -------------------------------------------------------------------------

TEST_F(TrayTest, TheWatchdogsStatesReachTheIconAndSaveTheOptions) {
  StartTray();
  const struct {
    void (*change)();
    bool onLine;
    const char* line;
    const char* picture;
    std::string tipEnd;
  } cases[] = {
      {tray::SetStateIsOffLine, false, "void SetStateIsOffLine(void)", "#103", "Сжатие: ВЫКЛЮЧЕНО"_w1251.str()},
      {tray::SetStateIsOnLine, true, "void SetStateIsOnLine(void)", "#104", "Сжатие: ВКЛЮЧЕНО"_w1251.str()},
      {tray::SetStateIsOffLine, false, "void SetStateIsOffLine(void)", "#103", "Сжатие: ВЫКЛЮЧЕНО"_w1251.str()},
  };
  Program_Options po = StartOptions();
  po.bBlockBanners = true;
  po.iJpegLvl = 1;
  SetProgramOptions(ctx, po);
  for (const auto& c : cases) {
    shell.ClearCalls();
    log.Clear();
    fs::remove(dir.path() / kOptionsFileName);
    ctx.bOnLine = c.onLine;
    c.change();
    const auto calls = shell.CallsOf(TrayShellCall::kNotify);
    ASSERT_EQ(calls.size(), 1u) << c.line;
    EXPECT_EQ(calls[0].command, plat::kNimModify);
    EXPECT_TRUE(calls[0].result);
    EXPECT_EQ(calls[0].record.uFlags, 6u);
    EXPECT_EQ(HeadlessTrayShell::IconName(calls[0].record.hIcon), c.picture);
    const std::string tip = calls[0].record.szTip;
    EXPECT_EQ(tip.substr(tip.size() - c.tipEnd.size()), c.tipEnd);
    EXPECT_EQ(Saves(), 1u) << c.line;
    EXPECT_TRUE(FileHasLine("BlockingBanners:1"));
    EXPECT_TRUE(qvtest::ContainsInOrder(log.Messages(), {c.line, "void ApplyTipTrafficInfo()",
                                                         "bool SaveProgramOptions()"}));
    EXPECT_EQ(shell.MenuCheck(202), 1);
    EXPECT_EQ(shell.MenuCheck(204), 1);
    EXPECT_EQ(shell.MenuCheck(203), 0);
  }
}

// Each change of the record goes out with the shell call made for it: the watchdog's calls carry its
// pictures and flags, the animation's its frames, however the two threads interleave.
TEST_F(TrayTest, StateChangesAndTheAnimationNeverMixTheirRecords) {
  StartTray();
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, TrayShellCall>> seen;
  shell.SetCallHook([&](const TrayShellCall& c) {
    if (c.kind != TrayShellCall::kNotify || c.command != plat::kNimModify) return;
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(std::this_thread::get_id(), c);
  });
  std::atomic<bool> done{false};
  std::thread animation([&] {
    while (!done) {
      tray::NetworkActivity(true);
      tray::LoopPass();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::thread::id watchdog = std::this_thread::get_id();
  for (int i = 0; i < 100; ++i) {
    if (i % 2) {
      tray::SetStateIsOnLine();
    } else {
      tray::SetStateIsOffLine();
    }
  }
  done = true;
  animation.join();
  shell.SetCallHook(nullptr);

  std::size_t states = 0, frames = 0;
  for (const auto& [thread, c] : seen) {
    const std::string picture = HeadlessTrayShell::IconName(c.record.hIcon);
    if (thread == watchdog) {
      ++states;
      EXPECT_TRUE(picture == "#103" || picture == "#104") << picture;
      EXPECT_EQ(c.record.uFlags, 6u);
    } else {
      ++frames;
      EXPECT_TRUE(picture >= "#105" && picture <= "#110") << picture;
    }
  }
  EXPECT_EQ(states, 100u);
  EXPECT_GT(frames, 0u);
}

// ---- the menu ---------------------------------------------------------------------------------------

TEST_F(TrayTest, EachMenuCommandChangesItsOptionAndSavesTheFile) {
  StartTray();
  const struct {
    int id;
    const char* name;
    void (*before)(Program_Options&);
    void (*after)(Program_Options&);
    const char* fileLine;
  } cases[] = {
      {200, "IDM_BLOCKFLASH", [](Program_Options&) {}, [](Program_Options& p) { p.bBlockFlash = true; },
       "BlockingFlash:1"},
      {201, "IDM_BLOCKACTIVEX", [](Program_Options& p) { p.bBlockActiveX = true; },
       [](Program_Options& p) { p.bBlockActiveX = false; }, "BlockingActiveX:0"},
      {202, "IDM_BLOCKBANNERS", [](Program_Options&) {}, [](Program_Options& p) { p.bBlockBanners = true; },
       "BlockingBanners:1"},
      {203, "IDM_GRAPHLOW", [](Program_Options& p) { p.iJpegLvl = 2; },
       [](Program_Options& p) { p.iJpegLvl = 0; }, "JpgLvl:0"},
      {204, "IDM_GRAPHMEDIUM", [](Program_Options&) {}, [](Program_Options& p) { p.iJpegLvl = 1; },
       "JpgLvl:1"},
      {205, "IDM_GRAPHHIGH", [](Program_Options& p) { p.iJpegLvl = 7; },
       [](Program_Options& p) { p.iJpegLvl = 2; }, "JpgLvl:2"},
  };
  for (const auto& c : cases) {
    Program_Options start = StartOptions();
    start.bBlockBanners = c.id == 201;  // an unrelated flag that must survive
    c.before(start);
    SetProgramOptions(ctx, start);
    fs::remove(dir.path() / kOptionsFileName);
    log.Clear();

    EXPECT_EQ(Command(c.id), 0);

    Program_Options want = start;
    c.after(want);
    const Program_Options now = GetProgramOptions(ctx);
    EXPECT_EQ(now.bBlockFlash, want.bBlockFlash) << c.name;
    EXPECT_EQ(now.bBlockActiveX, want.bBlockActiveX) << c.name;
    EXPECT_EQ(now.bBlockBanners, want.bBlockBanners) << c.name;
    EXPECT_EQ(now.iJpegLvl, want.iJpegLvl) << c.name;
    EXPECT_EQ(now.iLogin, 1234) << c.name;
    EXPECT_EQ(Saves(), 1u) << c.name;
    EXPECT_TRUE(FileHasLine(c.fileLine)) << c.name << "\n" << OptionsFile();
    EXPECT_TRUE(qvtest::ContainsInOrder(
        log.Messages(), {"LRESULT CALLBACK WinSysTrayIcon::WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, "
                         "LPARAM lParam)",
                         c.name, "bool qvMutex::Lock()", "bool qvMutex::Unlock()", "bool SaveProgramOptions()"}))
        << c.name;
    // The check marks follow the options.
    EXPECT_EQ(shell.MenuCheck(200), want.bBlockFlash ? 1 : 0) << c.name;
    EXPECT_EQ(shell.MenuCheck(201), want.bBlockActiveX ? 1 : 0) << c.name;
    EXPECT_EQ(shell.MenuCheck(202), want.bBlockBanners ? 1 : 0) << c.name;
    for (int level = 0; level < 3; ++level)
      EXPECT_EQ(shell.MenuCheck(203 + level), want.iJpegLvl == level ? 1 : 0) << c.name << " " << level;
  }
}

TEST_F(TrayTest, FlashTwiceReturnsToTheStartAndWritesTheFileTwice) {
  StartTray();
  tray::UpdateMenu();
  const int mark = shell.MenuCheck(200);
  log.Clear();
  Command(200);
  EXPECT_TRUE(GetProgramOptions(ctx).bBlockFlash);
  EXPECT_EQ(shell.MenuCheck(200), 1);
  Command(200);
  EXPECT_FALSE(GetProgramOptions(ctx).bBlockFlash);
  EXPECT_EQ(shell.MenuCheck(200), mark);
  EXPECT_EQ(Saves(), 2u);
  EXPECT_TRUE(FileHasLine("BlockingFlash:0"));
}

TEST_F(TrayTest, UnknownCommandsChangeNothing) {
  StartTray();
  Program_Options start = StartOptions();
  start.bBlockActiveX = true;
  start.iJpegLvl = 1;
  SetProgramOptions(ctx, start);
  for (const std::uintptr_t id : {std::uintptr_t{199}, std::uintptr_t{208}, std::uintptr_t{0},
                                  std::uintptr_t{0x100C8}}) {
    log.Clear();
    shell.ClearCalls();
    EXPECT_EQ(Send(plat::kWmCommand, id, 0), 0) << id;
    const Program_Options now = GetProgramOptions(ctx);
    EXPECT_EQ(now.bBlockActiveX, true);
    EXPECT_EQ(now.bBlockFlash, false);
    EXPECT_EQ(now.bBlockBanners, false);
    EXPECT_EQ(now.iJpegLvl, 1);
    EXPECT_EQ(Saves(), 0u) << id;
    EXPECT_FALSE(log.Contains("void SetProgramOptions(Program_Options po)")) << id;
    EXPECT_TRUE(shell.Calls().empty()) << id;
  }
  EXPECT_FALSE(fs::exists(dir.path() / kOptionsFileName));
}

TEST_F(TrayTest, TheSettingsItemOpensThePageWithExplorer) {
  StartTray();
  EXPECT_EQ(Command(206), 0);
  Program_Options po = StartOptions();
  po.iSettingsPort = 8081;
  SetProgramOptions(ctx, po);
  EXPECT_EQ(Command(206), 0);
  const auto opens = shell.CallsOf(TrayShellCall::kOpen);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].file, "explorer");
  EXPECT_EQ(opens[0].parameters, kSettingsUrl);
  EXPECT_EQ(opens[1].parameters, "http://localhost:8081/");
  EXPECT_TRUE(log.Contains("IDM_SHOWWINDOW"));
  EXPECT_EQ(Saves(), 0u);
}

TEST_F(TrayTest, UpdateMenuSavesThenSetsTheCheckMarksInOrder) {
  StartTray();
  const struct {
    int jpeg;
    bool flash, activex, banners;
    int marks[6];  // items 200 to 205
  } cases[] = {
      {0, false, false, false, {0, 0, 0, 1, 0, 0}},
      {1, true, false, true, {1, 0, 1, 0, 1, 0}},
      {2, false, true, false, {0, 1, 0, 0, 0, 1}},
      {7, true, true, true, {1, 1, 1, 0, 0, 0}},  // a level outside 0 to 2 ticks no quality item
      {-1, false, false, false, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Program_Options po = StartOptions();
    po.iJpegLvl = c.jpeg;
    po.bBlockFlash = c.flash;
    po.bBlockActiveX = c.activex;
    po.bBlockBanners = c.banners;
    SetProgramOptions(ctx, po);
    shell.ClearCalls();
    log.Clear();
    bool savedFirst = false;
    shell.SetCallHook([&](const TrayShellCall& call) {
      if (call.kind == TrayShellCall::kMenuCheck && call.id == 203)
        savedFirst = log.Contains("RET bool SaveProgramOptions()");
    });
    tray::UpdateMenu();
    shell.SetCallHook(nullptr);
    EXPECT_TRUE(savedFirst) << c.jpeg;
    std::vector<int> order;
    for (const auto& call : shell.CallsOf(TrayShellCall::kMenuCheck)) {
      order.push_back(call.id);
      EXPECT_EQ(call.menu, tray::WinSysTray_hMenu);
    }
    EXPECT_EQ(order, (std::vector<int>{203, 204, 205, 201, 202, 200}));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(shell.MenuCheck(200 + i), c.marks[i]) << "level " << c.jpeg << " item " << 200 + i;
    EXPECT_TRUE(FileHasLine("JpgLvl:" + std::to_string(c.jpeg)));
  }
}

// ---- the icon's events and the window's messages ------------------------------------------------------

TEST_F(TrayTest, IconEventsOpenThePageShowTheMenuOrOnlyLog) {
  StartTray();
  Program_Options po = StartOptions();
  po.iSettingsPort = 8080;  // the page is where the settings server listens
  SetProgramOptions(ctx, po);
  const struct {
    std::intptr_t event;
    const char* line;  // nullptr: nothing logged beyond the procedure's own line
    bool opens;
    bool popup;
  } cases[] = {
      {513, "WM_LBUTTONDOWN 0 513", true, false},
      {516, "WM_RBUTTONDOWN 0 516", false, true},
      {1026, "Received NIN_BALLOONSHOW", false, false},
      {1027, "Received NIN_BALLOONHIDE", false, false},
      {512, nullptr, false, false},  // move
      {514, nullptr, false, false},  // left button released
      {515, nullptr, false, false},  // double click
      {517, nullptr, false, false},  // right button released
  };
  for (const auto& c : cases) {
    shell.ClearCalls();
    log.Clear();
    EXPECT_EQ(Send(tray::WM_TRAYICON, 0, c.event), 0) << c.event;
    std::vector<std::string> want = {
        "LRESULT CALLBACK WinSysTrayIcon::WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)"};
    if (c.line) want.push_back(c.line);
    std::vector<std::string> got;
    for (const auto& m : log.Messages())  // the options lock's own lines aside
      if (m.rfind("bool qvMutex::", 0) != 0 && m.rfind("mutex handle=", 0) != 0 && m.rfind("release mutex ok=", 0) != 0)
        got.push_back(m);
    EXPECT_EQ(got, want) << c.event;
    const auto opens = shell.CallsOf(TrayShellCall::kOpen);
    const auto popups = shell.CallsOf(TrayShellCall::kPopupMenu);
    EXPECT_EQ(shell.Calls().size(), (c.opens ? 1u : 0u) + (c.popup ? 1u : 0u)) << c.event;
    if (c.opens) {
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(opens[0].file, "http://localhost:8080/");
      EXPECT_EQ(opens[0].parameters, "");
    }
    if (c.popup) {
      ASSERT_EQ(popups.size(), 1u);
      EXPECT_EQ(popups[0].window, tray::WinSysTray_hwnd);
      EXPECT_EQ(popups[0].menu, tray::WinSysTray_hMenu);
    }
  }
  // Each press opens the page once.
  shell.ClearCalls();
  Send(tray::WM_TRAYICON, 0, 513);
  Send(tray::WM_TRAYICON, 0, 513);
  EXPECT_EQ(shell.CallsOf(TrayShellCall::kOpen).size(), 2u);
  EXPECT_EQ(Saves(), 0u);
}

TEST_F(TrayTest, CloseAndDestroyEndTheLoopOtherMessagesGoToTheDefault) {
  StartTray();
  const plat::TrayHandle hwnd = tray::WinSysTray_hwnd;
  const std::string procLine =
      "LRESULT CALLBACK WinSysTrayIcon::WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)";

  EXPECT_EQ(Send(36, 5, 6), 0);  // WM_GETMINMAXINFO
  const auto defaults = shell.CallsOf(TrayShellCall::kDefaultProc);
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].window, hwnd);
  EXPECT_EQ(defaults[0].message, 36u);
  EXPECT_EQ(defaults[0].wParam, 5u);
  EXPECT_EQ(defaults[0].lParam, 6);
  EXPECT_FALSE(tray::bTerminated);

  shell.ClearCalls();
  log.Clear();
  EXPECT_EQ(Send(plat::kWmClose, 0, 0), 0);
  EXPECT_TRUE(tray::bTerminated);
  const auto calls = shell.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, TrayShellCall::kDestroyWindow);
  EXPECT_EQ(calls[0].window, hwnd);
  EXPECT_EQ(calls[1].kind, TrayShellCall::kPostQuit);  // from the WM_DESTROY the window received
  EXPECT_EQ(calls[1].code, 0);
  EXPECT_EQ(log.Count(procLine), 2u);

  tray::bTerminated = false;
  shell.ClearCalls();
  EXPECT_EQ(Send(plat::kWmDestroy, 0, 0), 0);
  EXPECT_TRUE(tray::bTerminated);
  ASSERT_EQ(shell.Calls().size(), 1u);
  EXPECT_EQ(shell.Calls()[0].kind, TrayShellCall::kPostQuit);
  // The icon stays after the window is gone; the rest of the system runs on.
  EXPECT_TRUE(shell.HasIcon(hwnd, 0));
}

// ---- shutdown ---------------------------------------------------------------------------------------

// Writes every log line to standard error, all on one line, so that the exit test can match the
// child's shutdown in order on any platform's regular expressions.
class StderrLog : public qvLogSink {
 public:
  void WriteLine(const char* line, std::size_t len) override {
    std::string s(line, len);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    s += " | ";
    std::fwrite(s.data(), 1, s.size(), stderr);
  }
};

TEST_F(TrayTest, ExitEndsTheProcessWithStatusZeroAfterShutdown) {
  StartTray();
  EXPECT_EXIT(
      {
        static StderrLog sink;
        qvdebug.SetSink(&sink);
        shell.SetCallHook([](const TrayShellCall& c) {
          if (c.kind == TrayShellCall::kNotify && c.command == plat::kNimDelete) std::fputs("NIM_DELETE | ", stderr);
        });
        Command(207);
      },
      ::testing::ExitedWithCode(0),
      "IDM_EXITPROGRAM.*int ProgramDeinit\\(\\).*bool SaveProgramOptions\\(\\).*NIM_DELETE.*RET int "
      "ProgramDeinit\\(\\)");
}

TEST_F(TrayTest, DeleteIconRemovesTheIcon) {
  StartTray();
  const plat::TrayHandle hwnd = tray::WinSysTray_hwnd;
  tray::DeleteIcon();
  const auto deletes = Notifies(plat::kNimDelete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_TRUE(deletes[0].result);
  EXPECT_EQ(deletes[0].record.hWnd, hwnd);
  EXPECT_EQ(deletes[0].record.uID, 0u);
  EXPECT_FALSE(shell.HasIcon(hwnd, 0));
}

// The crash handler shuts down on whichever thread crashed, and that thread may hold the icon lock:
// the icon is then removed after a bounded wait instead of never.
TEST_F(TrayTest, OnTheCrashPathDeleteIconDoesNotWaitForeverForTheLock) {
  StartTray();
  const plat::TrayHandle hwnd = tray::WinSysTray_hwnd;
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  shell.SetCallHook([&](const TrayShellCall& c) {
    if (c.kind != TrayShellCall::kNotify || c.command != plat::kNimModify) return;
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread holder([] { tray::SetStateIsOffLine(); });  // stops inside its shell call, lock held
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }
  ctx.bCrashing = true;
  const auto started = std::chrono::steady_clock::now();
  tray::DeleteIcon();
  const auto waited = std::chrono::steady_clock::now() - started;
  ctx.bCrashing = false;
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  shell.SetCallHook(nullptr);

  EXPECT_LT(waited, std::chrono::seconds(30));
  const auto deletes = Notifies(plat::kNimDelete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].record.hWnd, hwnd);
  EXPECT_FALSE(shell.HasIcon(hwnd, 0));
  EXPECT_TRUE(log.Contains("DeleteIcon: the icon lock is not free; the icon is removed without it"));
}

}  // namespace
