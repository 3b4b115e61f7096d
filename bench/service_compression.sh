#!/usr/bin/env bash
# Bytes on the client–service link against Debian's ziproxy, fetched as Chromium fetches: its
# Accept and Accept-Encoding fields, from nginx with gzip on for text, as real sites answer. Per
# kind (HTML, CSS, JS, SVG, JSON, JPEG) and in all: the link bytes (requests, headers and packets
# included) as a share of the plain bytes, for a client that announces nothing (bzip2 packets) and
# one that unpacks br packets, and the SSIM of the photos' luma against the originals, at each
# level, for a browser that takes WebP and one that takes only JPEG; and the CPU milliseconds per
# answer of the service (for each client) and of ziproxy, read from /proc while each kind's answers
# are fetched one after another. Then the same corpus through the real client and service (built by
# bench/harness.py), over plain HTTP and over HTTPS (nginx with TLS and gzip), side by side: all the
# bytes the client exchanged with the service and the site, as a share of the plain bytes. HTTPS is
# tunnelled until the client decrypts it (one switch in bench/harness.py), so for now its link bytes
# are all the site's bytes.
#
#   bash bench/service_compression.sh            # builds the release preset when needed
#   bash bench/service_compression.sh --sweep    # bytes and SSIM of the photos at each quality,
#                                                # the measurements each level's quality comes from
#
# The corpus is collected from files that Debian packages ship (nothing is downloaded and none of
# it is in the repository): HTML from python3.11-doc, CSS and JavaScript from libjs-* packages and
# the documentation's own, SVG from adwaita-icon-theme, python-matplotlib-data and the
# documentation, JSON from iso-codes and cmake-data, photos (JPEG) from wallpaper packages. The
# packages are installed with apt-get when missing (run as root: the HTTPS site takes port 443, and
# the client a hosts file of its own). Only loopback is used: nginx on 127.0.0.2 and 127.0.44.2
# (with relays on 127.0.44.1), ziproxy and the service on 127.0.0.1; everything ends with the script.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
pkgs=(nginx-light ziproxy python3-skimage python3-pil python3-brotli adwaita-icon-theme iso-codes
      python-matplotlib-data cmake-data python3.11-doc libjs-jquery libjs-jquery-ui libjs-bootstrap4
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
