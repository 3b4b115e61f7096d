// The Win32 headers for the files of platform/win32 only, with the settings they all share.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Windows 7: the oldest system with everything used here (process attribute lists, the stack
// guarantee for the crash handler).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// <windows.h> names ReplaceFileA "ReplaceFile", which is also a function of platform/files.h.
#undef ReplaceFile

#include <string>

namespace plat::win32 {

// A windows-1251 text as UTF-16, for the wide calls that show it whatever the system's code page.
std::wstring WideFrom1251(const std::string& text);

// One argument in the quoting that CommandLineToArgvW and the C runtime undo.
std::string QuoteArgument(const std::string& arg);

}  // namespace plat::win32
