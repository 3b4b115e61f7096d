#!/bin/sh
# Runs ctest for a Windows build folder under Wine, headless.
#
#   tests/support/wine-ctest.sh BUILD_DIR [ctest arguments...]
#
# Order matters, as measured here:
#   - Xvfb first and DISPLAY exported before any Wine process: the first one
#     fixes the display for the whole prefix session;
#   - the prefix lives in BUILD_DIR/wineprefix and is made once (wineboot -i);
#     Mono and Gecko are left out, their installers would wait for a click;
#   - a persistent wineserver and one warm-up process before ctest, otherwise
#     Wine's background processes started by the first test keep ctest's
#     output pipe open and ctest never ends;
#   - wineserver -k at the end, which also ends what a failed test left behind;
#   - a crashing program ends at once: Wine's debugger would wait for ever.
# Step times are printed, so that CI logs show where the time went.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [ctest arguments...]" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
shift

WINE=${QV_WINE:-/usr/lib/wine/wine64}
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
WINESERVER=${QV_WINESERVER:-$(command -v wineserver)}
WINEBOOT_CMD="$WINE wineboot"

export WINEPREFIX="$build_dir/wineprefix"
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes the system code page from the locale: with a Russian one it is windows-1251, as on
# the users' systems, and the ANSI texts of the tray read right.
if locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
    export LC_ALL=ru_RU.UTF-8
fi

now() { date +%s.%N; }
elapsed() { LC_ALL=C awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
step() { echo "wine-ctest: $1: $(elapsed "$2") s"; }

xvfb_pid=
server_started=
cleanup() {
    if [ -n "$server_started" ]; then
        "$WINESERVER" -k 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display itself (-displayfd): other users of this machine
# may run their own.
t=$(now)
fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/displayfd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
    3>"$fifo_dir/displayfd" >"$build_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r display_number <"$fifo_dir/displayfd"
rm -rf "$fifo_dir"
export DISPLAY=":$display_number"
echo "$DISPLAY" >"$build_dir/wine-display"
step "Xvfb on $DISPLAY" "$t"

server_started=1
if [ ! -f "$WINEPREFIX/.qv-prefix-ready" ]; then
    t=$(now)
    $WINEBOOT_CMD -i >"$build_dir/wineboot.log" 2>&1
    # A program that crashes ends at once instead of waiting in Wine's debugger: the debugger
    # named here does not exist.
    "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
        /v Debugger /d qv-no-debugger /f >>"$build_dir/wineboot.log" 2>&1
    "$WINESERVER" -w
    touch "$WINEPREFIX/.qv-prefix-ready"
    step "prefix created in $WINEPREFIX" "$t"
fi

t=$(now)
"$WINESERVER" -p
"$WINE" cmd /c exit 0 >/dev/null 2>&1
step "wineserver and warm-up" "$t"

t=$(now)
status=0
ctest --test-dir "$build_dir" "$@" || status=$?
step "ctest" "$t"
exit $status
