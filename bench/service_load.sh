#!/usr/bin/env bash
# N simulated clients against the reference service: each holds a watchdog connection and, when
# active, runs a request loop; N = 100 and 1,000 (all active) and 10,000 (100 active, the rest
# idle), against one instance (SQLite) over plain links and over TLS links, and against three
# behind HAProxy with PostgreSQL (scripts/run-service-cluster.sh). Reports answers (= connections)
# per second, latency percentiles, the service's CPU, resident memory, and whether the charges add
# up to the balance changes. See bench/service_load.py.
#
#   bash bench/service_load.sh
#   DURATION=5 CASES="100:100 10000:100" LAYOUTS="one one-tls" bash bench/service_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v haproxy >/dev/null || need+=(haproxy)
command -v psql >/dev/null && ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1 || need+=(postgresql)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
cmake --preset release >/dev/null
cmake --build --preset release -j6 --target quorvel-service >/dev/null
# 10,000 held connections are 10,000 descriptors on each side, and twice that in HAProxy.
ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/service_load.py "$PWD/build/release/bin"
