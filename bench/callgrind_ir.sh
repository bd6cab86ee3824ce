#!/bin/sh
# Instructions per received frame for the receive step (line assembly,
# decoding, routing into the receive FIFO) and for the application's read
# of the FIFO, counted by callgrind: repeatable, unlike times.
#
#   bench/callgrind_ir.sh [BUILD_DIR] [N]      (defaults: build 200000)
#
# Prints Ir/frame without and with PC time stamps, and the functions that
# cost the most instructions in the run without.
set -eu
build=${1:-build}
frames=${2:-200000}
prog="$build/bench/harness/rx_step_ir"
[ -x "$prog" ] || { echo "callgrind_ir.sh: $prog not built" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "callgrind_ir.sh: valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Inclusive Ir of one function, from callgrind_annotate's inclusive listing.
inclusive() { # file function
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
    awk -v f="::$2\\(" '$0 ~ f {gsub(",", "", $1); print $1; exit}'
}

echo "Instructions per frame (callgrind, $frames frames in reads of 1024 bytes):"
for mode in plain stamps; do
  flag=""
  [ "$mode" = stamps ] && flag="--stamps"
  # Only the two measured functions count, not the making of the stream.
  valgrind --tool=callgrind --callgrind-out-file="$out/$mode.out" \
    --toggle-collect='*FeedRead*' --toggle-collect='*DrainFifo*' "$prog" "$frames" $flag >/dev/null 2>"$out/$mode.log" ||
    { cat "$out/$mode.log" >&2; exit 1; }
  feed=$(inclusive "$out/$mode.out" FeedRead)
  drain=$(inclusive "$out/$mode.out" DrainFifo)
  label="without time stamps"
  [ "$mode" = stamps ] && label="with PC time stamps (TimeStampMode=1)"
  awk -v f="$feed" -v d="$drain" -v n="$frames" -v l="$label" 'BEGIN {
    printf "  %-40s receive step %7.1f Ir/frame, FIFO read %5.1f Ir/frame\n", l, f / n, d / n }'
done
echo "Most instructions (exclusive, run without time stamps):"
callgrind_annotate --threshold=100 "$out/plain.out" 2>/dev/null |
  awk -v n="$frames" '/file:function/ {on = 1; getline; next}
    on && NF > 1 && shown < 12 {c = $1; gsub(",", "", c); line = $0
      sub(/^ *[0-9,]+ +\([ 0-9.]+%\) +/, "", line); sub(/ \[.*$/, "", line)
      printf "  %7.1f Ir/frame  %s\n", c / n, line; shown++}'
