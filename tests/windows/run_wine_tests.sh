#!/bin/sh
# Runs the Windows build's tests under Wine against simulated adapters.
#
#   run_wine_tests.sh BUILD_DIR SIM WINE [CTEST_ARGS...]
#
# BUILD_DIR: the cross-build (its ctest runs the programs through
# wine_run.sh); SIM: the Linux zepslcan-sim; WINE: the Wine loader that runs
# this build (wine for 32-bit programs, /usr/lib/wine/wine64 for 64-bit).
# One Wine prefix per build tree, made once (wineboot takes seconds). Each
# COM port of the tests is a symlink in the prefix's dosdevices to the
# pseudo-terminal of one zepslcan-sim --echo.
set -eu
build=$(cd "$1" && pwd)
sim=$2
wine=$3
shift 3
export ZEP_WINE="$wine"
# zepcan.exe's test starts simulators of its own.
export ZEP_SIM="$(cd "$(dirname "$sim")" && pwd)/$(basename "$sim")"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
case "$ZEP_WINE" in
    */wine64) export WINELOADER="$ZEP_WINE" ;;
esac
client_port=$(sed -n 's/^ZEP_WIN_CLIENT_PORT:STRING=//p' "$build/CMakeCache.txt")
test_port=$(sed -n 's/^ZEP_WIN_TEST_PORT:STRING=//p' "$build/CMakeCache.txt")

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "making the Wine prefix $WINEPREFIX"
    "$ZEP_WINE" wineboot -i >"$build/wineboot.log" 2>&1
fi
# One Wine server for the whole run, so each program does not start it and
# Wine's services again (a server still running is waited for first). Its
# output is not ours: it would hold the caller's pipe open.
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1

dir=$(mktemp -d)
pids=""
cleanup() {
    wineserver -k 2>/dev/null || true
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

# Starts a simulator and maps its pseudo-terminal to COM<n>.
map_sim() {
    "$sim" --echo </dev/null >"$dir/sim$1" 2>&1 &
    pids="$pids $!"
    tries=0
    while [ "$(wc -l <"$dir/sim$1" 2>/dev/null || echo 0)" -lt 1 ] && [ "$tries" -lt 1500 ]; do
        sleep 0.02
        tries=$((tries + 1))
    done
    tty=$(head -n 1 "$dir/sim$1")
    case "$tty" in
        /dev/*) ln -sfn "$tty" "$WINEPREFIX/dosdevices/com$1" ;;
        *) echo "simulator for COM$1 did not start: $tty" >&2; exit 1 ;;
    esac
}
map_sim "$client_port"
map_sim "$test_port"

cd "$build"
ctest --output-on-failure -j 2 -LE nowine "$@"
