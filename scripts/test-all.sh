#!/usr/bin/env bash
# Installs what the tests need, builds the debug preset (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test; then the Windows target, when present.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh test
cmake --preset debug
cmake --build --preset debug -j"$(nproc)"
ctest --preset debug
if [ -f .ci/windows.sh ]; then bash .ci/windows.sh; fi
