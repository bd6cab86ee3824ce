#!/bin/sh
# Runs a Windows program under Wine: the test emulator of the Windows build.
# The Wine prefix and loader come from run_wine_tests.sh (WINEPREFIX,
# ZEP_WINE); alone it uses the default prefix and wine.
#
# The program's output goes through a file: Wine's own processes that the
# program brings up (its desktop, its services) inherit the program's
# output and outlive it, and a pipe they hold open would keep ctest waiting
# for its end until the test's time-out.
: "${ZEP_WINE:=wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
out=$(mktemp) || exit 1
"$ZEP_WINE" "$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
