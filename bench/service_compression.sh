#!/usr/bin/env bash
# Bytes on the client–service link against Debian's ziproxy, fetched as Chromium fetches: its
# Accept and Accept-Encoding fields, from nginx with gzip on for text, as real sites answer. Per
# kind (HTML, CSS, JS, JPEG) and in all: the link bytes (requests, headers and packets included)
# as a share of the plain bytes, and the SSIM of the photos' luma against the originals, at each
# level, for a browser that takes WebP and one that takes only JPEG.
#
#   bash bench/service_compression.sh            # builds the release preset when needed
#   bash bench/service_compression.sh --sweep    # bytes and SSIM of the photos at each quality,
#                                                # the measurements each level's quality comes from
#
# The corpus is collected from files that Debian packages ship (nothing is downloaded and none of
# it is in the repository): HTML from python3.11-doc, CSS and JavaScript from libjs-* packages and
# the documentation's own, photos (JPEG) from wallpaper packages. The packages are installed with
# apt-get when missing (run as root). Only loopback is used: nginx on 127.0.0.2, ziproxy and the
# service on 127.0.0.1, all on free ports; everything ends with the script.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
pkgs=(nginx-light ziproxy libavif-bin python3-skimage python3-pil python3.11-doc libjs-jquery libjs-jquery-ui libjs-bootstrap4
      libjs-d3 libjs-underscore libjs-sphinxdoc mate-backgrounds ukui-wallpapers lomiri-wallpapers-20.04
      plasma-workspace-wallpapers)
need=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [[ "${1:-}" != --sweep && ! -x build/release/bin/quorvel-service ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release -j6 --target quorvel-service >/dev/null
fi
exec /usr/bin/python3 bench/service_compression.py "$ROOT/build/release/bin/quorvel-service" "$@"
