#!/bin/sh
# Runs a Windows program under Wine: the test emulator of the Windows build.
# The Wine prefix and loader come from run_wine_tests.sh (WINEPREFIX,
# ZEP_WINE); alone it uses the prefix in the build tree and the default wine.
: "${ZEP_WINE:=wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
exec "$ZEP_WINE" "$@"
