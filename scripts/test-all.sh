#!/usr/bin/env bash
# Installs what the tests need, builds the debug preset (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, fuzzes the parsers of outside input for a bounded
# time, then cross-builds the Windows target and runs its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh test
# playwright-core for the browser tests, from the lockfile (the machine's Node.js and npm).
if command -v npm >/dev/null; then npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error; fi
cmake --preset debug
cmake --build --preset debug -j"$(nproc)"
ctest --preset debug
# Every parser of outside input, fuzzed for a bounded time.
bash scripts/fuzz.sh 15
bash .ci/windows.sh
