#!/bin/sh
# The zip of `make dist-windows` holds what a Windows user needs and nothing
# of the build: the DLL with its import library and .def, the header,
# zepcan.exe, the examples, the python-can interface and the README; the
# binaries stripped, zepcan.exe on the DLL and system DLLs only. Under Wine
# (ZEP_WINE set, as run_wine_tests.sh does) zepcan.exe runs from the
# unpacked folder.
# Usage: check_dist.sh ZIP CMAKE OBJDUMP
set -eu
zip=$1
cmake=$2
objdump=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
(cd "$dir" && "$cmake" -E tar xf "$zip") || fail "cannot unpack $zip"
top=$(basename "$zip" .zip)
[ -d "$dir/$top" ] || fail "the zip's folder is not $top"
cd "$dir/$top"

want="README.txt include/zepslcan.h libzepslcan.dll.a python/pyproject.toml zepcan.exe zepslcan.def zepslcan.dll"
for f in $want examples/legacy.c examples/extended.c examples/sample.log python/can_zepslcan/__init__.py; do
    [ -s "$f" ] || fail "missing $f"
done
find . -type f | sed 's|^\./||' | while read -r f; do
    case " $want " in *" $f "*) continue ;; esac
    case $f in examples/*.c|examples/*.log|python/can_zepslcan/*.py) ;; *) fail "unexpected $f" ;; esac
done

for bin in zepslcan.dll zepcan.exe; do
    "$objdump" -h "$bin" | grep -q '\.debug_' && fail "$bin is not stripped"
done
# zepcan.exe needs the DLL beside it and nothing else that Windows lacks.
imports=$("$objdump" -p zepcan.exe | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
echo "$imports" | grep -qx zepslcan.dll || fail "zepcan.exe does not import zepslcan.dll: $imports"
for d in $imports; do
    case $d in zepslcan.dll|kernel32.dll|user32.dll|advapi32.dll|msvcrt.dll|winmm.dll|ws2_32.dll|api-ms-win-*) ;;
        *) fail "zepcan.exe needs $d" ;;
    esac
done
# The machine of both binaries is the same.
m1=$("$objdump" -f zepslcan.dll | sed -n 's/^architecture: \([^,]*\).*/\1/p')
m2=$("$objdump" -f zepcan.exe | sed -n 's/^architecture: \([^,]*\).*/\1/p')
[ -n "$m1" ] && [ "$m1" = "$m2" ] || fail "zepslcan.dll is $m1, zepcan.exe $m2"
# The .def names the 56 functions the DLL exports.
[ "$(grep -c '^ *Can' zepslcan.def)" = 56 ] || fail "zepslcan.def does not name 56 functions"
# The README speaks to each kind of caller.
for w in DllImport CallingConvention.StdCall python-can "lib /def:zepslcan.def" zepcan; do
    grep -q "$w" README.txt || fail "README.txt says nothing of $w"
done

if [ -n "${ZEP_WINE:-}" ]; then
    WINEDEBUG=-all "$ZEP_WINE" ./zepcan.exe --version >"$dir/out" 2>&1 </dev/null || fail "zepcan.exe does not run: $(cat "$dir/out")"
    grep -q "^zepcan " "$dir/out" || fail "zepcan.exe --version: $(cat "$dir/out")"
fi
echo "$top.zip: $(find . -type f | wc -l) files"
