#!/bin/sh
# Builds the Debian packages as `make deb` does, in a tree of their own,
# and holds them to Debian's rules: lintian finds no error in any of them,
# and each package holds what it should and nothing of the others.
# Usage: check_deb.sh SOURCE_DIR WORK_DIR CMAKE CPACK
# Exits 77 (skipped) when lintian or dpkg-shlibdeps is not installed
# (`make test-deps` installs them).
set -eu
src=$1
work=$2
cmake=$3
cpack=$4
for tool in lintian dpkg-shlibdeps dpkg-deb file; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
"$cmake" -S "$src" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DZEP_BUILD_TESTS=OFF -DZEP_BUILD_BENCH=OFF >"$work.log" 2>&1 || { cat "$work.log"; fail "configure"; }
"$cmake" --build "$work" >>"$work.log" 2>&1 || { tail -n 40 "$work.log"; fail "build"; }
(cd "$work" && "$cpack" -G DEB) >>"$work.log" 2>&1 || { tail -n 40 "$work.log"; fail "cpack"; }

version=$(sed -n 's/^project(zepslcan VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=usr/lib/$multiarch
deb() { echo "$work/$1_${version}_$arch.deb"; }

# What each package must hold (file or link, as dpkg-deb -c lists it), and
# patterns of what it may hold besides; anything else is misplaced.
contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed -n 's|^\./\(.*[^/]\)$|\1|p'; }
check_package() {
    pkg=$1; must=$2; may=$3
    file=$(deb "$pkg")
    [ -f "$file" ] || fail "no package $file"
    list=$(contents "$file")
    for f in $must usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz; do
        echo "$list" | grep -qx "$f" || fail "$pkg lacks $f"
    done
    echo "$list" | while read -r f; do
        ok=no
        for p in $must $may usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz; do
            # shellcheck disable=SC2254
            case $f in $p) ok=yes ;; esac
        done
        [ $ok = yes ] || fail "$pkg holds $f"
    done
}
check_package libzepslcan1 "$lib/libzepslcan.so.1 $lib/libzepslcan.so.$version" ""
check_package libzepslcan-dev "$lib/libzepslcan.so usr/include/zepslcan.h $lib/pkgconfig/zepslcan.pc
    $lib/cmake/zepslcan/zepslcanConfig.cmake $lib/cmake/zepslcan/zepslcanTargets.cmake" \
    "$lib/cmake/zepslcan/*.cmake usr/share/doc/zepslcan/* usr/share/doc/zepslcan/examples/*"
check_package zepslcan-tools "usr/bin/zepcan usr/bin/zepslcan-sim usr/share/man/man1/zepcan.1.gz
    usr/share/man/man1/zepslcan-sim.1.gz" ""

# The packages' relations: the tools need the library package, the
# development files exactly this version of it; the library names itself
# in its shlibs file and leaves ldconfig to dpkg's trigger.
dpkg-deb -f "$(deb zepslcan-tools)" Depends | grep -q "libzepslcan1 (>= $version)" \
    || fail "zepslcan-tools does not depend on libzepslcan1: $(dpkg-deb -f "$(deb zepslcan-tools)" Depends)"
dpkg-deb -f "$(deb libzepslcan-dev)" Depends | grep -q "libzepslcan1 (= $version)" || fail "libzepslcan-dev's Depends"
ctl=$work/control
rm -rf "$ctl" && dpkg-deb -e "$(deb libzepslcan1)" "$ctl"
grep -qx "libzepslcan 1 libzepslcan1 (>= $version)" "$ctl/shlibs" || fail "shlibs: $(cat "$ctl/shlibs")"
grep -qx "activate-noawait ldconfig" "$ctl/triggers" || fail "no ldconfig trigger"

# The debug symbols sit apart, one -dbgsym package each for the library and
# the programs, found by the build id the stripped binaries carry.
for pkg in libzepslcan1 zepslcan-tools; do
    dbg=$work/${pkg}-dbgsym_${version}_$arch.ddeb
    [ -f "$dbg" ] || fail "no debug symbols for $pkg"
    contents "$dbg" | grep -q '^usr/lib/debug/\.build-id/../.*\.debug$' || fail "$dbg holds no debug file"
done

# lintian: no error; each warning is printed (and listed in the README).
status=0
for f in "$work"/*.deb "$work"/*.ddeb; do
    out=$(lintian --no-cfg "$f" 2>&1 | grep -v "running with root privileges") || true
    [ -n "$out" ] && echo "$out"
    if echo "$out" | grep -q '^E: '; then status=1; fi
done
[ $status = 0 ] || fail "lintian found errors"
echo "packages: $(cd "$work" && ls ./*.deb ./*.ddeb | tr '\n' ' ')"
