#!/usr/bin/env bash
# Bytes on the wire through the compression service against Debian's ziproxy (gzip and JPEG
# recompression on), on the same corpus: HTML, CSS and JavaScript from python3.11-doc, photos from
# mate-backgrounds. JPEG quality is compared at ziproxy's quality set to the service's quality for the
# level (2: 30, 1: 55), and measured as SSIM of the luma against the original (scikit-image).
#
#   bash bench/service_compression.sh            # builds the release preset when needed
#
# Needs (Debian 12): ziproxy python3.11-doc mate-backgrounds python3-skimage; installs them with
# apt-get when missing and run as root. Only loopback is used: the site on 127.0.0.2, ziproxy and the
# service on 127.0.0.1, all on free ports.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
need=()
for p in ziproxy python3.11-doc mate-backgrounds python3-skimage; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
if [[ ! -x build/release/bin/quorvel-service ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release -j8 --target quorvel-service >/dev/null
fi
exec /usr/bin/python3 bench/service_compression.py "$ROOT/build/release/bin/quorvel-service"
