#!/usr/bin/env bash
# The latency the compression service adds to a small page: 300 sequential fetches of a 2 kB HTML
# page from a site on 127.0.0.2, with the median and the 90th percentile of each way:
#   - the protocol alone: the site directly, and through quorvel-service speaking the client's side
#     of the protocol (bzip2 request, packets back);
#   - the real client as a browser uses it: through the service while it is reachable, and direct
#     once the service is gone and the watchdog has noticed.
# The real client is the test build aimed at the service on 127.0.0.1:48443 (QV_E2E_SERVICE_PORT),
# built here in release mode in build/bench.
#
#   bash bench/service_latency.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build build/bench -j8 --target quorvel-service QuorvelClient-loopback qvlogger qvshare >/dev/null
exec /usr/bin/python3 bench/service_latency.py "$ROOT/build/bench/bin"
