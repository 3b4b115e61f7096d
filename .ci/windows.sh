#!/bin/bash
# The Windows part of CI: installs the cross toolchain, Wine and the packaging
# tools from Debian, cross-builds the windows preset with MinGW-w64, runs its
# tests under Wine on a headless X server, and builds the zip and installer.
# Called by .ci/run; runs on its own too (as root, or with the packages there).
set -euo pipefail
cd "$(dirname "$0")/.."

# Exactly what the Windows build needs beyond the Linux build's packages.
# g++-mingw-w64-x86-64-posix only: the win32 thread model compiler has no
# std::thread or std::mutex. dpkg-dev unpacks Debian's bzip2 source package
# (cmake/apt-source.sh), googletest provides /usr/src/googletest.
packages=(
  cmake
  g++-mingw-w64-x86-64-posix
  dpkg-dev
  googletest
  wine
  wine64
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

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

t0=$SECONDS
cmake --preset windows
t1=$SECONDS
cmake --build --preset windows --parallel "$jobs"
t2=$SECONDS
tests/support/wine-ctest.sh build/windows --output-on-failure --parallel "$jobs" --timeout 120
t3=$SECONDS

echo "windows: configure $((t1 - t0)) s, build $((t2 - t1)) s, tests under Wine $((t3 - t2)) s," \
     "total $((SECONDS - t0)) s"
