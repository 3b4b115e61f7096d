#!/usr/bin/env bash
# Which PNG and GIF pictures the service takes for photographs (encoded again with loss) and which
# it makes smaller losslessly, on two labelled corpora from Debian's packages, for the image code of
# this tree and of another commit ("today", main unless --baseline names one): the count of each
# class of pictures that goes each way, the CPU per megapixel of the classification, and the
# pictures that go the wrong way. Classes:
#   photo    the wallpapers' JPEG photos saved as PNG (whole, 1024 and 400 pixels wide, and at 400
#            dithered into 256 colours as GIF and palette PNG), scikit-image's sample photographs;
#   drawing  documentation diagrams and screenshots (python3.11-doc, qtbase5-doc-html, gimp-help-en's
#            dialogs and preferences), libxslt's and Tk's GIFs, Adwaita's 256-pixel icons on white,
#            charts drawn by matplotlib, text and logos set in DejaVu;
#   artwork  the wallpapers that are paintings or renderings saved as JPEG (either way is right);
#   mixed    Qt's documentation pictures that are mostly a photograph or a rendering (likewise).
# Photographs kept lossless cost bytes; drawings taken for photographs show blurred lines and text.
#
#   bash bench/picture_classes.sh [--baseline REF]
#
# The packages are installed with apt-get when missing (run as root); the corpora are written to a
# temporary folder and removed at the end (nothing is downloaded, none of it is in the repository).
set -euo pipefail
cd "$(dirname "$0")/.."
baseline=main
[[ ${1-} == --baseline ]] && baseline=$2
pkgs=(python3-pil python3-numpy python3-matplotlib python3-skimage python3-brotli fonts-dejavu-core python3.11-doc
      qtbase5-doc-html gimp-help-en adwaita-icon-theme libxslt1-dev libtk8.6 mate-backgrounds ukui-wallpapers
      lomiri-wallpapers-20.04 plasma-workspace-wallpapers libjpeg-dev libpng-dev libgif-dev libwebp-dev libavif-dev
      pkg-config g++)
source bench/packages.sh
install_packages "${pkgs[@]}"
work=$(mktemp -d /tmp/qv-picture-classes.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The driver includes the image code whole, so that it reaches the classification inside it.
build() {  # build TREE OUTPUT: TREE/service/image.cpp
  c++ -std=c++20 -O2 -I"$1" -DQV_IMAGE_CPP='"service/image.cpp"' bench/picture_classes.cpp -o "$2" \
    $(pkg-config --cflags --libs libjpeg libpng libgif libwebp libwebpmux libavif)
}
commit=$(git rev-parse --short "$baseline")
mkdir -p "$work/base/service"
git show "$commit:service/image.cpp" >"$work/base/service/image.cpp"
git show "$commit:service/image.h" >"$work/base/service/image.h"
build "$PWD" "$work/classes-new"
build "$work/base" "$work/classes-old"
/usr/bin/python3 bench/picture_classes.py "$work/classes-new" "$work/classes-old" "$baseline ($commit)"
