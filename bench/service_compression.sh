#!/usr/bin/env bash
# Bytes on the client–service link and the service's CPU, against Debian's ziproxy and against the
# service as it is on another commit ("today", main unless --baseline names one), fetched as
# Chromium fetches: its Accept and Accept-Encoding fields, from nginx with gzip on for text, as real
# sites answer. Per kind (HTML, CSS, JS, SVG, JSON, JPEG, PNG, GIF) and in all: the link bytes
# (requests, headers and packets included) as a share of the plain bytes, for a client that
# announces nothing (bzip2 packets) and one that unpacks br packets, and today's service to the
# latter; the SSIM of the pictures' luma against the originals, at each level, for a browser that
# takes AVIF and WebP, one that takes WebP alone and one that takes neither; and the CPU
# milliseconds per answer of the service (for each client), of today's and of ziproxy, read from
# /proc while each kind's answers are fetched one after another.
# Then the same corpus through the real client and service (built by bench/harness.py), over plain
# HTTP and over HTTPS (nginx with TLS and gzip), side by side: all the bytes the client exchanged
# with the service and the site, as a share of the plain bytes. HTTPS is tunnelled until the client
# decrypts it (one switch in bench/harness.py), so for now its link bytes are all the site's bytes.
#
#   bash bench/service_compression.sh [--baseline REF]  # builds the release preset and REF as needed
#   bash bench/service_compression.sh --sweep [--formats=avif,webp,jpeg]
#                                    # bytes, SSIM and CPU of the photos at each quality, the
#                                    # measurements each level's quality comes from
#
# The corpus is collected from files that Debian packages ship (nothing is downloaded and none of
# it is in the repository): HTML from python3.11-doc, CSS and JavaScript from libjs-* packages and
# the documentation's own, SVG from adwaita-icon-theme, python-matplotlib-data and the
# documentation, JSON from iso-codes and cmake-data, photos (JPEG) from wallpaper packages, PNG
# from adwaita-icon-theme, the documentation and the wallpapers, GIF from libxslt1-dev's
# documentation and Tk (and animations made from Adwaita's icons). The packages are installed with
# apt-get when missing (run as root: the HTTPS site takes port 443, and the client a hosts file of
# its own). Only loopback is used: nginx on 127.0.0.2 and 127.0.44.2 (with relays on 127.0.44.1),
# ziproxy and the services on 127.0.0.1, all on free ports; everything ends with the script.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
baseline=main
args=()
while (($#)); do
  case "$1" in
    --baseline) baseline=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
pkgs=(nginx-light ziproxy libavif-bin python3-skimage python3-pil python3-brotli adwaita-icon-theme iso-codes
      python-matplotlib-data cmake-data python3.11-doc libjs-jquery libjs-jquery-ui libjs-bootstrap4 libjs-d3
      libjs-underscore libjs-sphinxdoc mate-backgrounds ukui-wallpapers lomiri-wallpapers-20.04
      plasma-workspace-wallpapers libxslt1-dev libtk8.6)
source bench/packages.sh
install_packages "${pkgs[@]}"
if [[ " ${args[*]-} " == *" --sweep "* ]]; then
  exec /usr/bin/python3 bench/service_compression.py none none none "${args[@]}"
fi
if [[ ! -x build/release/bin/quorvel-service ]] || [[ -n "$(find service -newer build/release/bin/quorvel-service)" ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release -j6 --target quorvel-service >/dev/null
fi
# Today's service, built once per commit from the repository's own tree.
commit=$(git rev-parse --short "$baseline")
base=$ROOT/build/bench-baseline/$commit
if [[ ! -x $base/build/bin/quorvel-service ]]; then
  rm -rf "$base" && mkdir -p "$base"
  git archive "$commit" | tar -x -C "$base"
  cmake -S "$base" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$base/build" -j6 --target quorvel-service >/dev/null
fi
exec /usr/bin/python3 bench/service_compression.py "$ROOT/build/release/bin/quorvel-service" \
  "$base/build/bin/quorvel-service" "$baseline ($commit)" "${args[@]+"${args[@]}"}"
