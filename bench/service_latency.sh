#!/usr/bin/env bash
# The latency the compression service adds to a small page: 300 sequential fetches of a 2 kB HTML
# page from a site on 127.0.0.2, directly and through quorvel-service (speaking the client's side of
# the protocol: bzip2 request, packets back), with the median and the 90th percentile of each.
#
#   bash bench/service_latency.sh            # builds the release preset when needed
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
if [[ ! -x build/release/bin/quorvel-service ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release -j8 --target quorvel-service >/dev/null
fi
exec /usr/bin/python3 bench/service_latency.py "$ROOT/build/release/bin/quorvel-service"
