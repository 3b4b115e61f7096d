// The tray shell on POSIX: there is no notification area, so the tray runs against the headless
// shell, which keeps its state and a bounded record of its calls.
#include "platform/headless_tray.h"

namespace plat {

TrayShell& SystemTrayShell() {
  // Never destroyed: the tray thread may still use it while the process ends.
  static HeadlessTrayShell* const shell = new HeadlessTrayShell;
  return *shell;
}

}  // namespace plat
