#!/usr/bin/env bash
# Installs what building takes, builds the release preset and starts the client from its folder
# build/release/bin, on its built-in defaults (the proxy on 127.0.0.1:4321, the settings page on
# http://localhost:3344/, the log in build/release/bin/qvlogger.log).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh run
cmake --preset release
cmake --build --preset release -j"$(nproc)"
cd build/release/bin
exec ./QuorvelClient
