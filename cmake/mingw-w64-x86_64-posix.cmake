# Cross build of the Windows programs with MinGW-w64 on Linux.
#
# The posix thread model compilers are required: the win32 model's libstdc++
# has no std::thread or std::mutex. Everything is linked statically (libgcc,
# libstdc++, winpthread) so that the programs need only the system's DLLs.
# Tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR; the prefix and
# the display come from the environment (tests/support/wine-ctest.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLET}-windres)

# Target libraries and headers come from the MinGW sysroot and from the
# dependencies built for it under the build folder (cmake/mingw-deps.cmake);
# build tools come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12 at -O2 warns about overlapping copies inside libstdc++'s own string code where there are
# none (GCC bug 105651); the warning says nothing about this project's code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The shipped programs carry no symbols; a Debug build keeps them.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Wine's 64-bit loader directly: the `wine` wrapper prints a hint about the
# missing 32-bit loader on every start.
find_program(QV_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QV_WINE64)
  find_program(QV_WINE64 NAMES wine64 wine)
endif()
if(QV_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${QV_WINE64})
endif()

# libbz2 and GoogleTest for this target are built by cmake/mingw-deps.cmake,
# which the windows preset names in CMAKE_PROJECT_TOP_LEVEL_INCLUDES. It is
# not set here: this file is read again by every try_compile, and the
# dependencies must be built once, for the top-level build folder only.
