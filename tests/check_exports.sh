#!/usr/bin/env bash
# Compares the dynamic symbols a shared library defines with a version map.
set -eu
lib=$1; map=$2
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort -u)
want=$(grep -o 'Can[A-Za-z]*;' "$map" | tr -d ';' | sort -u)
if [ "$got" != "$want" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$want") <(echo "$got") 2>/dev/null || { echo "want:"; echo "$want"; echo "got:"; echo "$got"; }
  exit 1
fi
echo "$(echo "$got" | wc -l) symbols, as the map says"
