#!/bin/sh
# Checks an installed tree: what must be there is there, and nothing else
# (no tests, benchmarks or fuzz targets).
# Usage: check_tree.sh PREFIX LIBDIR VERSION
set -eu
prefix=$1
libdir=$2
version=$3
major=${version%%.*}
status=0
bad() { echo "installed tree: $*" >&2; status=1; }

for f in include/zepslcan.h bin/zepcan bin/zepslcan-sim share/man/man1/zepslcan-sim.1.gz \
         share/doc/zepslcan/README.md share/doc/zepslcan/ARCHITECTURE.md \
         "$libdir/libzepslcan.so.$version" "$libdir/pkgconfig/zepslcan.pc" \
         "$libdir/cmake/zepslcan/zepslcanConfig.cmake" \
         "$libdir/cmake/zepslcan/zepslcanConfigVersion.cmake" \
         "$libdir/cmake/zepslcan/zepslcanTargets.cmake"; do
    [ -e "$prefix/$f" ] || bad "missing $f"
done
ls "$prefix"/share/doc/zepslcan/examples/*.c >/dev/null 2>&1 || bad "no examples"

# The development link, the SONAME link, the file.
[ "$(readlink "$prefix/$libdir/libzepslcan.so")" = "libzepslcan.so.$major" ] || bad "libzepslcan.so link"
[ "$(readlink "$prefix/$libdir/libzepslcan.so.$major")" = "libzepslcan.so.$version" ] || bad "libzepslcan.so.$major link"
soname=$(objdump -p "$prefix/$libdir/libzepslcan.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libzepslcan.so.$major" ] || bad "SONAME is \"$soname\""

# Nothing but these: the library, the header, two programs, pages, documents,
# examples, the pkg-config file and the CMake package.
(cd "$prefix" && find . ! -type d | sed 's|^\./||') | while read -r f; do
    case $f in
        "$libdir"/libzepslcan.so*|include/zepslcan.h|bin/zepcan|bin/zepslcan-sim) ;;
        share/man/man1/*.1.gz|share/doc/zepslcan/*.md|share/doc/zepslcan/examples/*.c|share/doc/zepslcan/examples/*.log) ;;
        "$libdir"/pkgconfig/zepslcan.pc|"$libdir"/cmake/zepslcan/zepslcan*.cmake) ;;
        *) echo "installed tree: unexpected $f" >&2; exit 1 ;;
    esac
done || status=1
exit $status
