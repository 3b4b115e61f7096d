#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Each feature keeps its list in
# scripts/packages/<feature>.txt (one package per line, # for comments); "run" installs only what
# building and running the programs takes, "cluster" that and the service's cluster (PostgreSQL,
# HAProxy), "test" everything.
set -euo pipefail
cd "$(dirname "$0")/packages"
mode="${1:-test}"
lists=(build.txt)
if [ "$mode" = cluster ]; then lists=(build.txt cluster.txt); fi
if [ "$mode" = test ]; then lists=(*.txt); fi
packages=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \n' '\n' | sed '/^$/d' | sort -u)
sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
