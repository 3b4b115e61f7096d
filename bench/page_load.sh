#!/usr/bin/env bash
# How much longer Chromium takes to load a page through the client than without it: 30 pages of
# Python's documentation with their style sheets, scripts and pictures (the browser tests' site,
# tests/support/docs_site.py: nginx with gzip on, HTTPS with HTTP/2 offered), over HTTP and HTTPS,
# direct, through Debian's tinyproxy, through the client fetching directly, through the client and
# the service, and HTTPS tunnelled by the client and decrypted through the service (HTTPS saving
# turned on as bench/harness.py does). Each load in an empty browser context; per page the median of its rounds, then
# the median over the pages and its ratio to loading directly.
#
#   bash bench/page_load.sh            # ROUNDS=3 by default; runs as root (ports 80 and 443, a
#                                      # hosts file of the client's own in a mount namespace)
#
# Only loopback is used: the site on 127.0.45.1, the programs on 127.0.0.1; everything ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/packages.sh
install_packages nginx-light python3.11-doc libnss3-tools tinyproxy chromium
[ -d tests/e2e/node_modules/playwright-core ] || npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error
exec /usr/bin/python3 bench/page_load.py "$@"
