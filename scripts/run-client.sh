#!/usr/bin/env bash
# Installs what building takes, builds the release preset and starts, from build/release/bin:
#  - the reference compression service on the client's built-in address (localhost:443), with the
#    demo account 1001 / password "demo" (binding port 443 needs root or the capability to do so);
#    it fetches from sites on this machine's loopback too, at ports from 1024 up, so that local test
#    pages work in the demo;
#  - the client on its built-in defaults: the proxy on 127.0.0.1:4321, the settings page on
#    http://localhost:3344/, the diagnostic log in qvlogger.log beside it.
# Ctrl-C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh run
cmake --preset release
cmake --build --preset release -j"$(nproc)"
cd build/release/bin
./quorvel-service --accounts quorvel-accounts.sqlite accounts add 1001 demo 100 >/dev/null
./quorvel-service --listen 127.0.0.1:443 --accounts quorvel-accounts.sqlite --allow-site-net 127.0.0.0/8 \
  --allow-site-port 1024-65535 2>>quorvel-service.log &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
./QuorvelClient
