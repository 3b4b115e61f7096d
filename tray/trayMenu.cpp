// The tray menu and the hidden window's procedure: the left button opens the settings page, the
// right button the menu of blocking switches and graphics quality; each change is installed in the
// options, saved, and shown again as the menu's check marks.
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

void OnCommand(std::uintptr_t id) {
  plat::TrayShell& shell = plat::CurrentTrayShell();
  Program_Options po = GetProgramOptions();
  switch (id) {
    case IDM_BLOCKFLASH:
      dbgmsg("IDM_BLOCKFLASH");
      po.bBlockFlash = !po.bBlockFlash;
      break;
    case IDM_BLOCKACTIVEX:
      dbgmsg("IDM_BLOCKACTIVEX");
      po.bBlockActiveX = !po.bBlockActiveX;
      break;
    case IDM_BLOCKBANNERS:
      dbgmsg("IDM_BLOCKBANNERS");
      po.bBlockBanners = !po.bBlockBanners;
      break;
    case IDM_GRAPHLOW:
      dbgmsg("IDM_GRAPHLOW");
      po.iJpegLvl = 0;
      break;
    case IDM_GRAPHMEDIUM:
      dbgmsg("IDM_GRAPHMEDIUM");
      po.iJpegLvl = 1;
      break;
    case IDM_GRAPHHIGH:
      dbgmsg("IDM_GRAPHHIGH");
      po.iJpegLvl = 2;
      break;
    case IDM_SHOWWINDOW:
      dbgmsg("IDM_SHOWWINDOW");
      shell.ShellOpen("explorer", kSettingsAddress);
      return;
    case IDM_EXITPROGRAM:
      dbgmsg("IDM_EXITPROGRAM");
      bTerminated = true;
      ProgramDeinit();
      EndProcess(0);
    default:
      return;
  }
  SetProgramOptions(po);
  UpdateMenu();
}

void OnIconEvent(plat::TrayHandle hwnd, std::uintptr_t wParam, std::intptr_t lParam) {
  plat::TrayShell& shell = plat::CurrentTrayShell();
  const std::string params = std::to_string(wParam) + " " + std::to_string(lParam);
  switch (lParam) {
    case plat::kWmLButtonDown:
      dbgmsg("WM_LBUTTONDOWN " + params);
      shell.ShellOpen(kSettingsAddress, "");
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

void UpdateMenu() {
  SaveProgramOptions();
  plat::TrayShell& shell = plat::CurrentTrayShell();
  // The copy is taken under the icon lock too, so that the last thread to set the marks shows the
  // latest options.
  IconLock lock;
  const Program_Options po = GetProgramOptions();
  const plat::TrayHandle menu = WinSysTray_hMenu;
  shell.SetMenuItemCheck(menu, IDM_GRAPHLOW, po.iJpegLvl == 0);
  shell.SetMenuItemCheck(menu, IDM_GRAPHMEDIUM, po.iJpegLvl == 1);
  shell.SetMenuItemCheck(menu, IDM_GRAPHHIGH, po.iJpegLvl == 2);
  shell.SetMenuItemCheck(menu, IDM_BLOCKACTIVEX, po.bBlockActiveX);
  shell.SetMenuItemCheck(menu, IDM_BLOCKBANNERS, po.bBlockBanners);
  shell.SetMenuItemCheck(menu, IDM_BLOCKFLASH, po.bBlockFlash);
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
      return shell.DefaultWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace WinSysTray
