// The tray menu and the hidden window's procedure: the left button opens the settings page, the
// right button the menu of blocking switches and graphics quality; each change is made in the
// options, saved, and shown again as the menu's check marks. When Explorer starts again, the icon is
// added anew.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/options.h"
#include "core/qvcKernel.h"
#include "foundation/debug.h"
#include "tray/qvcWinSysTray.h"
#include "tray/trayLock.h"

namespace WinSysTray {

namespace {

// Changes the one option field a menu item stands for, in place under the options lock: the
// statistics are counted in the same record meanwhile, and a copy put back whole would undo them.
void ChangeOption(const char* name, void (*change)(Program_Options&)) {
  dbgmsg(name);
  ClientContext& ctx = *WinSysTray_Client;
  {
    qvLock lock(ctx.mtxProgramOptions);
    change(ctx.ProgramOptions);
  }
  UpdateMenu();
}

void OnCommand(std::uintptr_t id) {
  plat::TrayShell& shell = plat::CurrentTrayShell();
  switch (id) {
    case IDM_BLOCKFLASH:
      return ChangeOption("IDM_BLOCKFLASH", [](Program_Options& po) { po.bBlockFlash = !po.bBlockFlash; });
    case IDM_BLOCKACTIVEX:
      return ChangeOption("IDM_BLOCKACTIVEX", [](Program_Options& po) { po.bBlockActiveX = !po.bBlockActiveX; });
    case IDM_BLOCKBANNERS:
      return ChangeOption("IDM_BLOCKBANNERS", [](Program_Options& po) { po.bBlockBanners = !po.bBlockBanners; });
    case IDM_GRAPHLOW:
      return ChangeOption("IDM_GRAPHLOW", [](Program_Options& po) { po.iJpegLvl = 0; });
    case IDM_GRAPHMEDIUM:
      return ChangeOption("IDM_GRAPHMEDIUM", [](Program_Options& po) { po.iJpegLvl = 1; });
    case IDM_GRAPHHIGH:
      return ChangeOption("IDM_GRAPHHIGH", [](Program_Options& po) { po.iJpegLvl = 2; });
    case IDM_SHOWWINDOW:
      dbgmsg("IDM_SHOWWINDOW");
      shell.ShellOpen("explorer", SettingsAddress().c_str());
      return;
    case IDM_EXITPROGRAM:
      dbgmsg("IDM_EXITPROGRAM");
      bTerminated = true;
      if (WinSysTray_Shutdown) WinSysTray_Shutdown();
      return;
    default:
      return;
  }
}

void OnIconEvent(plat::TrayHandle hwnd, std::uintptr_t wParam, std::intptr_t lParam) {
  plat::TrayShell& shell = plat::CurrentTrayShell();
  const std::string params = std::to_string(wParam) + " " + std::to_string(lParam);
  switch (lParam) {
    case plat::kWmLButtonDown:
      dbgmsg("WM_LBUTTONDOWN " + params);
      shell.ShellOpen(SettingsAddress().c_str(), "");
      break;
    case plat::kWmRButtonDown:
      dbgmsg("WM_RBUTTONDOWN " + params);
      shell.PopupMenuAtCursor(hwnd, WinSysTray_hMenu);
      break;
    case plat::kNinBalloonShow:
      dbgmsg("Received NIN_BALLOONSHOW");
      break;
    case plat::kNinBalloonHide:
      dbgmsg("Received NIN_BALLOONHIDE");
      break;
    default:  // moves, releases, double clicks
      break;
  }
}

}  // namespace

std::string SettingsAddress() {
  ClientContext& ctx = *WinSysTray_Client;
  int port;
  {
    qvLock lock(ctx.mtxProgramOptions);
    port = ctx.ProgramOptions.iSettingsPort;
  }
  return "http://localhost:" + std::to_string(port) + "/";
}

void SetMenuChecksLocked() {
  const plat::TrayHandle menu = WinSysTray_hMenu;
  if (!menu) return;
  plat::TrayShell& shell = plat::CurrentTrayShell();
  const Program_Options po = GetProgramOptions(*WinSysTray_Client);
  shell.SetMenuItemCheck(menu, IDM_GRAPHLOW, po.iJpegLvl == 0);
  shell.SetMenuItemCheck(menu, IDM_GRAPHMEDIUM, po.iJpegLvl == 1);
  shell.SetMenuItemCheck(menu, IDM_GRAPHHIGH, po.iJpegLvl == 2);
  shell.SetMenuItemCheck(menu, IDM_BLOCKACTIVEX, po.bBlockActiveX);
  shell.SetMenuItemCheck(menu, IDM_BLOCKBANNERS, po.bBlockBanners);
  shell.SetMenuItemCheck(menu, IDM_BLOCKFLASH, po.bBlockFlash);
}

void UpdateMenu() {
  SaveProgramOptions(*WinSysTray_Client);
  // The copy is taken under the icon lock too, so that the last thread to set the marks shows the
  // latest options.
  IconLock lock;
  SetMenuChecksLocked();
}

std::intptr_t WindowProcedure(plat::TrayHandle hwnd, std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam) {
  dbgmsg("LRESULT CALLBACK WinSysTrayIcon::WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)");
  plat::TrayShell& shell = plat::CurrentTrayShell();
  switch (message) {
    case plat::kWmDestroy:
      bTerminated = true;
      shell.PostQuit(0);
      return 0;
    case plat::kWmClose:
      bTerminated = true;
      shell.DestroyHiddenWindow(hwnd);
      return 0;
    case plat::kWmCommand:
      OnCommand(wParam);
      return 0;
    case WM_TRAYICON:
      OnIconEvent(hwnd, wParam, lParam);
      return 0;
    default:
      // Explorer started again and has a new notification area, without our icon.
      if (message != 0 && message == shell.TaskbarCreatedMessage()) {
        AddIconAgain();
        return 0;
      }
      return shell.DefaultWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace WinSysTray
