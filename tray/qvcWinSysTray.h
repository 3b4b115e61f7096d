// The notification-area icon: its pictures, tooltip, balloon and activity animation, and its menu.
// The tray thread owns a hidden window and runs a 200 ms loop that handles one message a pass and
// steps the animation; the watchdog, the request threads and the settings server change the icon
// through the kernel's events (Events()), which end in the operations below. The shell itself is
// reached only through plat::TrayShell.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/events.h"
#include "platform/tray_shell.h"

struct ClientContext;

namespace WinSysTray {

// ---- state ----
// The one record through which every change of the icon goes; made by InitWinSysTray, never freed.
// Changed only under the icon lock, together with the shell call that follows the change.
extern plat::TrayIconRecord* WinSysTray_IconSettings;
extern plat::TrayHandle WinSysTray_hwnd;    // the tray thread's hidden window
extern plat::TrayHandle WinSysTray_hMenu;   // menu resource 501
extern std::atomic<bool> bIconAdded;        // the shell accepted the icon at start-up
extern plat::TrayHandle hAnimation[6];      // activity frames 0 to 5 ("#105" to "#110")
extern int iFrame;                          // the current animation frame (tray thread only)
extern std::atomic<bool> bNetworkActivity;  // set by request threads, cleared by the animation
extern std::atomic<bool> bTerminated;       // ends the tray loop
extern const char szClassName[];            // "QuorvelClientWindow"
extern ClientContext* WinSysTray_Client;    // the client whose state the icon shows
extern std::function<void()> WinSysTray_Shutdown;  // what the exit item asks for

// The tray callback message, and the menu's command ids.
inline constexpr std::uint32_t WM_TRAYICON = plat::kWmUser + 100;
inline constexpr int IDM_BLOCKFLASH = 200;
inline constexpr int IDM_BLOCKACTIVEX = 201;
inline constexpr int IDM_BLOCKBANNERS = 202;
inline constexpr int IDM_GRAPHLOW = 203;
inline constexpr int IDM_GRAPHMEDIUM = 204;
inline constexpr int IDM_GRAPHHIGH = 205;
inline constexpr int IDM_SHOWWINDOW = 206;
inline constexpr int IDM_EXITPROGRAM = 207;

// ---- operations ----
// Makes the icon record and loads the pictures; once, before the tray thread starts. The tray shows
// ctx and reads and changes its options; the menu's exit item calls requestShutdown (the program's
// shutdown, which ends the process).
void InitWinSysTray(ClientContext& ctx, std::function<void()> requestShutdown);
// The tray as the listener of the kernel's events: the service state (SetStateIsOnLine and
// SetStateIsOffLine), activity (NetworkActivity) and changed options (UpdateMenu).
ClientEvents& Events();
// The tray thread: window, icon and balloon, then the loop until bTerminated. Returns 0.
int ThreadWinSysTray(void* param);
// One pass of the tray loop without its pause: at most one message, then one animation step.
void LoopPass();
// Request threads report data from the service; never waits.
void NetworkActivity(bool b);
// The watchdog's two states: online ("#104") and offline ("#103") picture; both save the options.
void SetStateIsOnLine();
void SetStateIsOffLine();
// Shows animation frame `index` (0 to 5) and adds the icon again if the shell lost it.
void UpdateIcon(int index);
// Rebuilds the tooltip from the statistics; shows nothing by itself.
void ApplyTipTrafficInfo();
// The greeting balloon, when the shell accepted the icon.
void PopupBalloon();
// Removes the icon; called by shutdown, possibly from the crash handler.
void DeleteIcon();
// Saves the options, then sets the menu's check marks from them.
void UpdateMenu();
// Sets the check marks from the options, for a caller that holds the icon lock (trayLock.h); nothing
// while the menu is not loaded yet.
void SetMenuChecksLocked();
// The notification area started again: adds the icon anew with its current picture and tip.
void AddIconAgain();
// The settings page at the configured settings port.
std::string SettingsAddress();
// The hidden window's procedure: the icon's mouse and balloon events and the menu's commands.
std::intptr_t WindowProcedure(plat::TrayHandle hwnd, std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam);

}  // namespace WinSysTray
