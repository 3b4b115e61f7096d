/* bzlib.h for the MinGW x86_64 build: the library's own header, read without
 * _WIN32 so that it does not include <windows.h> (see CMakeLists.txt). */
#ifndef QV_MINGW_BZLIB_H
#define QV_MINGW_BZLIB_H
#if !defined(__x86_64__)
#error "this wrapper relies on WINAPI being the default calling convention"
#endif
#include <stdio.h>
#pragma push_macro("_WIN32")
#undef _WIN32
#include "bzip2/bzlib.h"
#pragma pop_macro("_WIN32")
#endif
