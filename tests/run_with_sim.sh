#!/bin/sh
# Runs a program against simulated adapters: starts N (default 1) instances
# of zepslcan-sim --echo, hands their tty paths to the program as arguments,
# and stops them again. Usage: run_with_sim.sh SIM PROGRAM [N]
sim=$1
program=$2
count=${3:-1}
dir=$(mktemp -d) || exit 1
pids=""
ttys=""
i=0
while [ "$i" -lt "$count" ]; do
    "$sim" --echo </dev/null >"$dir/sim$i" 2>&1 &
    pids="$pids $!"
    i=$((i + 1))
done
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null; done
    for pid in $pids; do wait "$pid" 2>/dev/null; done
    rm -rf "$dir"
}
trap cleanup EXIT
# Each simulator prints its tty path as its first line; wait for the whole
# line (its newline), not just the first bytes, and allow 30 s for a slow,
# sanitized start.
i=0
while [ "$i" -lt "$count" ]; do
    tries=0
    # (The file may not exist yet: the simulator's shell makes it.)
    while [ "$(cat "$dir/sim$i" 2>/dev/null | wc -l)" -lt 1 ] && [ "$tries" -lt 1500 ]; do
        sleep 0.02
        tries=$((tries + 1))
    done
    tty=$(head -n 1 "$dir/sim$i")
    case "$tty" in
        /*) ttys="$ttys $tty" ;;
        *) echo "simulator $i did not start: $tty" >&2; exit 1 ;;
    esac
    i=$((i + 1))
done
# shellcheck disable=SC2086
"$program" $ttys
