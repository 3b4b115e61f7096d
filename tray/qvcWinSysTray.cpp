#include "tray/qvcWinSysTray.h"

// placeholder: built by the tray work.
namespace WinSysTray {
void InitWinSysTray() {}
int ThreadWinSysTray(void*) { return 0; }
void NetworkActivity(bool) {}
void SetStateIsOnLine() {}
void SetStateIsOffLine() {}
void UpdateIcon(int) {}
void ApplyTipTrafficInfo() {}
void PopupBalloon() {}
void DeleteIcon() {}
void UpdateMenu() {}
}  // namespace WinSysTray
