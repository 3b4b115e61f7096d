#!/bin/sh
# Unpacks the source of a Debian package into a folder, for libraries that
# Debian ships only as Linux binaries (the MinGW build needs libbz2 built from
# source). The machine's own apt sources are reused with the deb-src type added,
# in a private apt state under the work folder, so the system's package lists,
# its locks and other users of apt on the machine are not touched.
#
#   apt-source.sh PACKAGE WORKDIR
#
# On success WORKDIR/src holds the unpacked tree with Debian's patches applied
# and WORKDIR/src-dir names that tree.
set -eu

pkg=$1
work=$2
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
         "$apt_dir/cache/archives/partial" "$work/src"

# deb822 files: every stanza that offers binary packages offers sources too.
for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
# one-line files: a deb-src line for each deb line.
: >"$apt_dir/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" >>"$apt_dir/sources.list"
done

apt_private() {
    apt-get -q \
        -o Dir::Etc::SourceList="$apt_dir/sources.list" \
        -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
        -o Dir::State::Lists="$apt_dir/lists" \
        -o Dir::Cache="$apt_dir/cache" \
        -o APT::Sandbox::User=root \
        "$@"
}

apt_cache_private() {
    apt-cache \
        -o Dir::Etc::SourceList="$apt_dir/sources.list" \
        -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
        -o Dir::State::Lists="$apt_dir/lists" \
        -o Dir::Cache="$apt_dir/cache" \
        "$@"
}

apt_private update >"$work/apt-update.log" 2>&1 ||
    { cat "$work/apt-update.log" >&2; exit 1; }
# apt-get checks the downloaded files against the signed Sources index and
# dpkg-source applies Debian's patch series.
# A mirror may list a version in its index that it does not serve (seen with the security
# archive): the other versions the indexes name are tried, newest first.
fetched=
for want in "$pkg" $(apt_cache_private showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -urV | sed "s/^/$pkg=/"); do
    if (cd "$work/src" && apt_private source "$want") >>"$work/apt-source.log" 2>&1; then
        fetched=$want
        break
    fi
    rm -rf "$work/src" && mkdir -p "$work/src"
done
[ -n "$fetched" ] || { cat "$work/apt-source.log" >&2; exit 1; }

tree=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$tree" ] || { echo "apt-source.sh: no source tree for $pkg" >&2; exit 1; }
printf '%s\n' "$tree" >"$work/src-dir"
