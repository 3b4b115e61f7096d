// Which tray shell the tray talks to: the system's, or one a test put in its place.
#include <atomic>

#include "platform/tray_shell.h"

namespace plat {

namespace {
std::atomic<TrayShell*> g_shellInUse{nullptr};
}  // namespace

TrayShell& CurrentTrayShell() {
  TrayShell* shell = g_shellInUse.load(std::memory_order_acquire);
  return shell ? *shell : SystemTrayShell();
}

void UseTrayShell(TrayShell* shell) { g_shellInUse.store(shell, std::memory_order_release); }

}  // namespace plat
