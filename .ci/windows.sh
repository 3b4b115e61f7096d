#!/bin/bash
# The Windows part of CI: installs the cross toolchain, Wine and the packaging
# tools from Debian, cross-builds the windows preset with MinGW-w64, runs its
# tests under Wine on a headless X server, and builds the zip and installer.
# Called by .ci/run; runs on its own too (as root, or with the packages there).
set -euo pipefail
cd "$(dirname "$0")/.."

# Exactly what the Windows build and its tests need beyond the Linux build's packages.
# g++-mingw-w64-x86-64-posix only: the win32 thread model compiler has no
# std::thread or std::mutex. dpkg-dev unpacks Debian's source packages
# (cmake/apt-source.sh), perl runs OpenSSL's Configure, googletest provides
# /usr/src/googletest, nsis builds the installer. The end-to-end tests drive the
# client from the Linux side with curl and python3, find Wine's notification area
# with xwininfo (x11-utils) and take the screenshot with ImageMagick; locales gives
# Wine a Russian code page.
packages=(
  cmake
  curl
  dpkg-dev
  g++-mingw-w64-x86-64-posix
  googletest
  imagemagick
  locales
  nsis
  perl
  python3
  wine
  wine64
  x11-utils
  xvfb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows: installing ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}"
fi

# Wine takes its code page from the locale: windows-1251 under a Russian one, as on the users'
# systems (tests/support/wine-ctest.sh uses it when it exists).
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

t0=$SECONDS
cmake --preset windows
t1=$SECONDS
cmake --build --preset windows --parallel "$jobs"
# The zip of the program folder; the installer is built with the programs.
(cd build/windows && cpack -C Release)
t2=$SECONDS
# Timing tests of other parts can miss their bounds when Wine runs many tests at once: a test
# that fails is run once more; its first failure stays in the log above.
tests/support/wine-ctest.sh build/windows --output-on-failure --parallel "$jobs" --timeout 120 \
  --repeat until-pass:2
t3=$SECONDS

echo "windows: configure $((t1 - t0)) s, build and packages $((t2 - t1)) s, tests under Wine" \
     "$((t3 - t2)) s, total $((SECONDS - t0)) s"
echo "windows: programs in build/windows/bin, zip and installer in build/windows/packages," \
     "screenshot in build/windows/smoke/screen.png"
