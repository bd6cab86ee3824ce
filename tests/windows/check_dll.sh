#!/usr/bin/env bash
# Checks a built zepslcan.dll with objdump -p: it exports exactly the names
# of the version map, undecorated (no @N), and imports only from system DLLs
# (no C++ runtime, libgcc or winpthreads DLL beside it).
#   check_dll.sh DLL MAP OBJDUMP
set -eu
dll=$1; map=$2; objdump=$3
table=$("$objdump" -p "$dll")
got=$(echo "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ {print $3}' | sort -u)
want=$(grep -o 'Can[A-Za-z]*;' "$map" | tr -d ';' | sort -u)
if [ "$got" != "$want" ]; then
  echo "exports of $dll differ from $map:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
system='^(KERNEL32|USER32|ADVAPI32|SETUPAPI|CFGMGR32|msvcrt)\.dll$'
imports=$(echo "$table" | awk '/DLL Name:/ {print $3}')
bad=$(echo "$imports" | grep -v -i -E "$system" || true)
if [ -n "$bad" ]; then
  echo "$dll needs DLLs that are not part of Windows:"; echo "$bad"
  exit 1
fi
echo "$(echo "$got" | wc -l) undecorated exports as the map says; imports:" $imports
