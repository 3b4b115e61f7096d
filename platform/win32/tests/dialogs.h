// Finding the start-up box from the tests: a visible dialog window of a given process (tests run in
// parallel, and boxes of other programs carry the same title).
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/win32/win32.h"

namespace qvtest {

inline HWND VisibleDialogOf(DWORD pid, std::chrono::milliseconds limit) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!search.found && std::chrono::steady_clock::now() < end) {
    ::EnumWindows(
        [](HWND w, LPARAM arg) -> BOOL {
          auto* s = reinterpret_cast<Search*>(arg);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(w, &owner);
          char cls[16] = {};
          ::GetClassNameA(w, cls, sizeof cls);
          if (owner != s->pid || std::string(cls) != "#32770" || !::IsWindowVisible(w)) return TRUE;
          s->found = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return search.found;
}

}  // namespace qvtest
