// The notification-area icon: its pictures, tooltip, balloon and activity animation, and its menu.
#pragma once

namespace WinSysTray {

void InitWinSysTray();
int ThreadWinSysTray(void* param);
void NetworkActivity(bool b);
void SetStateIsOnLine();
void SetStateIsOffLine();
void UpdateIcon(int index);
void ApplyTipTrafficInfo();
void PopupBalloon();
void DeleteIcon();
void UpdateMenu();

}  // namespace WinSysTray
