#!/bin/sh
# zepcan.exe under Wine against simulated adapters on COM ports: what each
# command sends reaches the adapter as exactly these frames, what the
# adapter sends is dumped exactly, the exit codes are those of the Linux
# tool, a log the driver could not open is an error, and Ctrl-C (SIGINT,
# which Wine turns into the console's Ctrl-C) ends dump with its summary
# and 130.
#
#   zepcan_wine_test.sh ZEPCAN_EXE LOG PORT
#
# LOG: docs/examples/sample.log, replayed; PORT: the COM port number this
# test maps to a simulator of its own. WINEPREFIX, ZEP_WINE and ZEP_SIM (the
# Linux zepslcan-sim) come from run_wine_tests.sh.
set -u
exe=$1
log=$2
port=$3
sim=${ZEP_SIM:-}
[ -x "$sim" ] || { echo "ZEP_SIM does not name zepslcan-sim (run through run_wine_tests.sh)"; exit 1; }
: "${ZEP_WINE:=wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
[ -n "${WINEPREFIX:-}" ] || { echo "WINEPREFIX is not set (run through run_wine_tests.sh)"; exit 1; }
dir=$(mktemp -d)
simpid=""
holder=""
cleanup() {
    [ -n "$holder" ] && kill "$holder" 2>/dev/null
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/com$port"
    rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A fresh simulator for each case: -v records every line it receives, its
# standard input (a FIFO held open) takes "inject" commands.
sims=0
start_sim() {
    cleanup_sim
    sims=$((sims + 1))
    simout=$dir/sim$sims
    mkfifo "$dir/in"
    "$sim" --ack -v <"$dir/in" >"$simout" 2>&1 &
    simpid=$!
    sleep 3600 >"$dir/in" &
    holder=$!
    tries=0
    while ! head -n 1 "$simout" 2>/dev/null | grep -q '^/dev/' && [ $tries -lt 500 ]; do
        sleep 0.02; tries=$((tries + 1))
    done
    ln -sfn "$(head -n 1 "$simout")" "$WINEPREFIX/dosdevices/com$port"
}
cleanup_sim() {
    [ -n "$holder" ] && kill "$holder" 2>/dev/null
    [ -n "$simpid" ] && { kill "$simpid" 2>/dev/null; wait "$simpid" 2>/dev/null; }
    holder=""; simpid=""
    rm -f "$dir/in"
}
# The frames the simulator received, in SLCAN form.
received() { sed -n 's/^< \([tTrR].*\)$/\1/p' "$simout"; }
# Runs zepcan.exe with its output in files (Wine's helper processes would
# hold a pipe open); the exit code in $rc.
run() {
    "$ZEP_WINE" "$exe" "$@" >"$dir/out" 2>"$dir/err" </dev/null
    rc=$?
}
expect() {
    name=$1; want=$2; got=$3
    [ "$got" = "$want" ] || fail "$name: got
$got
wanted
$want"
}

# Frames given on the command line and on standard input.
start_sim
run send -d "COM$port" 123#1122 12345678#AABB 123#R 7FF#0102030405060708
expect "send: exit code" 0 "$rc"
expect "send: frames" "t12321122
T123456782AABB
r1230
t7FF80102030405060708" "$(received)"

start_sim
printf '100#01\n(1700000000.000000) can0 18FEF100#FF00\n\n101#R\n' >"$dir/stdin"
"$ZEP_WINE" "$exe" send -d "COM$port" - <"$dir/stdin" >"$dir/out" 2>"$dir/err"
expect "send -: exit code" 0 "$?"
expect "send -: frames" "t100101
T18FEF1002FF00
r1010" "$(received)"

# Generated frames: identifiers, lengths and data as cangen's modes make them.
start_sim
run gen -d "COM$port" -n 4 -g 1 -I i -L i -D i
expect "gen: exit code" 0 "$rc"
expect "gen: frames" "t000100
t001101
t00220200
t0033030000" "$(received)"

# A log replayed (docs/examples/sample.log) as fast as the adapter takes it.
start_sim
run replay -d "COM$port" -t "$log"
expect "replay: exit code" 0 "$rc"
expect "replay: frames" "t12321122
t1A080000000000000000
t12321133
T18FEF1008FF00FA7D0000FFFF
r3210
t12321144
t1A080000000000000001
t7FF0
t12321155
t1A080000000000000002" "$(received)"

# Frames the adapter sends, dumped in candump's log format.
start_sim
"$ZEP_WINE" "$exe" dump -d "COM$port" -L -n 3 >"$dir/out" 2>"$dir/err" </dev/null &
dump=$!
tries=0
while ! grep -q '^< O' "$simout" && [ $tries -lt 1500 ]; do sleep 0.02; tries=$((tries + 1)); done
printf 'inject t1232AABB\ninject T1234567830102030\ninject r7FF0\n' >"$dir/in.cmds"
cat "$dir/in.cmds" >"$dir/in"
wait $dump
expect "dump: exit code" 0 "$?"
expect "dump: lines" "COM$port 123#AABB
COM$port 12345678#010203
COM$port 7FF#R" "$(sed 's/^([0-9.]*) //' "$dir/out" | tr -d '\r')"

# Ctrl-C ends dump with its summary and the exit code shells report.
start_sim
"$ZEP_WINE" "$exe" dump -d "COM$port" >"$dir/out" 2>"$dir/err" </dev/null &
dump=$!
tries=0
while ! grep -q '^< O' "$simout" && [ $tries -lt 1500 ]; do sleep 0.02; tries=$((tries + 1)); done
echo "inject t1232AABB" >"$dir/in"
tries=0
while ! grep -q 'AA BB' "$dir/out" && [ $tries -lt 1500 ]; do sleep 0.02; tries=$((tries + 1)); done
pid=$(pgrep -f "zepcan.exe dump -d COM$port" | head -n 1)
[ -n "$pid" ] && kill -INT "$pid"
wait $dump
rc=$?
expect "Ctrl-C: exit code" 130 "$rc"
grep -q '^zepcan dump: 1 frame in' "$dir/err" || fail "Ctrl-C: no summary: $(cat "$dir/err")"

# A log the driver could not open is an error, not a run without a log;
# one it opened is written.
start_sim
mkdir "$dir/sub"
run send -d "COM$port" --log "Z:$dir/sub" 123#11
expect "--log a directory: exit code" 1 "$rc"
grep -q "the driver could not open or write its log there (a directory)" "$dir/err" ||
    fail "--log a directory: $(cat "$dir/err")"
run send -d "COM$port" --log "Z:$dir/trace.log" 123#11
expect "--log a file: exit code" 0 "$rc"
[ -s "$dir/trace.log" ] || fail "--log a file: nothing logged: $(cat "$dir/err")"
expect "--log: frames" "t123111" "$(received)"

# Exit codes: a usage error, a port that is not there.
run send -d "COM$port" 123#112233445566778899
expect "usage error: exit code" 2 "$rc"
cleanup_sim
rm -f "$WINEPREFIX/dosdevices/com$port"
run send -d "COM$port" 123#11
expect "no adapter: exit code" 1 "$rc"

[ $failures -eq 0 ] && echo "zepcan.exe: all cases passed"
exit $((failures != 0))
