#!/bin/sh
# Installs a build into a temporary prefix and uses it as an application
# would: builds every docs/examples/*.c once through pkg-config and once as a
# CMake project with find_package(zepslcan), and runs each build against the
# installed simulated adapter. Also checks the installed tree itself: the
# library's SONAME links, the programs finding the library, nothing of the
# tests installed.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR LIBDIR VERSION CC CMAKE PKG_CONFIG RPATH
# (RPATH ON: the programs carry a run path to the library, as they do for
# any prefix whose libdir is not a system directory.)
set -eu
build=$1
src=$2
libdir=$3
version=$4
cc=$5
cmake=$6
pkgconfig=$7
rpath=$8
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
# cmake --install rewrites the build's install_manifest.txt, which `make
# uninstall` reads: the one of a real install is put back afterwards.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp "$manifest" "$tmp/manifest"
restore() {
    if [ -f "$tmp/manifest" ]; then cp "$tmp/manifest" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$tmp"
}
trap restore EXIT
prefix=$tmp/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install"; }
"$here/check_tree.sh" "$prefix" "$libdir" "$version" || fail "installed tree"

# The programs find the library without help from the environment (with a
# system libdir they rely on the loader's cache, which is not ours to change).
unset LD_LIBRARY_PATH
if [ "$rpath" = ON ]; then
    "$prefix/bin/zepcan" --version | grep -q "$version" || fail "installed zepcan does not find its library"
else
    LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/bin/zepcan" --version | grep -q "$version" || fail "installed zepcan"
fi

examples=$(ls "$src"/docs/examples/*.c)
sim=$prefix/bin/zepslcan-sim
# How many adapters an example is run against: the extended one takes
# several (its frames are collected from all of them), the others one.
adapters() { case $(basename "$1" .c) in extended) echo 2 ;; *) echo 1 ;; esac; }

# 1. pkg-config, as a Makefile would use it.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$("$pkgconfig" --modversion zepslcan)" = "$version" ] || fail "pkg-config version"
mkdir "$tmp/pc"
for ex in $examples; do
    name=$(basename "$ex" .c)
    # shellcheck disable=SC2046
    "$cc" -std=c99 -Wall -Wextra -Werror $("$pkgconfig" --cflags zepslcan) "$ex" \
        -o "$tmp/pc/$name" $("$pkgconfig" --libs zepslcan) || fail "pkg-config build of $name"
    LD_LIBRARY_PATH="$prefix/$libdir" "$src/tests/run_with_sim.sh" "$sim" "$tmp/pc/$name" \
        "$(adapters "$ex")" >"$tmp/pc/$name.out" 2>&1 || { cat "$tmp/pc/$name.out"; fail "$name (pkg-config) against the simulator"; }
done

# 2. A CMake project with find_package, found through CMAKE_PREFIX_PATH.
mkdir "$tmp/cm"
cat >"$tmp/cm/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(zepslcan $version REQUIRED)
if(NOT zepslcan_DIR MATCHES "^$prefix/")
  message(FATAL_ERROR "found zepslcan in \${zepslcan_DIR}, not in the prefix")
endif()
foreach(ex $(echo $examples))
  get_filename_component(name \${ex} NAME_WE)
  add_executable(\${name} \${ex})
  set_target_properties(\${name} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(\${name} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(\${name} PRIVATE zepslcan::zepslcan)
endforeach()
CMAKE
"$cmake" -S "$tmp/cm" -B "$tmp/cm/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "find_package"; }
"$cmake" --build "$tmp/cm/build" >>"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "CMake build"; }
for ex in $examples; do
    name=$(basename "$ex" .c)
    # The library through the build's run path, no LD_LIBRARY_PATH.
    "$src/tests/run_with_sim.sh" "$sim" "$tmp/cm/build/$name" "$(adapters "$ex")" \
        >"$tmp/cm/$name.out" 2>&1 || { cat "$tmp/cm/$name.out"; fail "$name (CMake) against the simulator"; }
done
echo "installed, built through pkg-config and find_package, and ran: $(echo $examples | wc -w) example(s)"
