#!/bin/sh
# Installs a build into a temporary prefix, checks that it holds the programs,
# headers, pkg-config files and manual pages, and uses it as a consumer would,
# with no LD_LIBRARY_PATH: runs the installed vexousb --version, builds the
# consumer program with pkg-config (only -L and -rpath to the prefix's
# library directory) and with CMake (for i386 with the toolchain file the
# README names), runs both on the sample appliance in the installed sandbox,
# runs the installed tool again after moving the whole prefix, and finds
# libvexousb(3) by the name of each exported function.
# usage: packaging_test.sh BUILD_DIR SOURCE_DIR ARCH(x86_64|i386) "C_FLAGS"
set -eu
build=$1 source=$2 arch=$3 cflags=$4
unset LD_LIBRARY_PATH
# Not under /tmp: the sandbox has a /tmp of its own.
work=$(mktemp -d "$build/packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libvexousb.so.6)")

# What the installation holds besides what runs below: every program, both
# headers and pkg-config files, every manual page, compressed.
for f in bin/vexousb bin/vexousb-sandbox bin/vexousb-capture include/vexousb.h include/vexocore.h \
    share/vexousb/schemas/list.schema.json share/vexousb/schemas/error.schema.json \
    share/bash-completion/completions/vexousb share/bash-completion/completions/vexousb-sandbox \
    share/bash-completion/completions/vexousb-capture; do
    [ -f "$prefix/$f" ] || fail "the installation lacks $f"
done
for f in vexousb.pc vexocore.pc; do
    [ -f "$libdir/pkgconfig/$f" ] || fail "the installation lacks $f"
done
for page in "$source"/man/*.[1-9]; do
    name=${page##*/}
    [ -f "$prefix/share/man/man${name##*.}/$name.gz" ] || fail "the installation lacks the manual page $name"
done

# man FUNCTION finds libvexousb(3) for every exported function.
for function in $(sed -n 's/^ *global://; /local:/q; s/;/ /gp' "$source/src/vexousb.map"); do
    page=$(MANPATH=$prefix/share/man man -w "$function" 2>/dev/null) || fail "man $function finds no page"
    [ "$(readlink -f "$page")" = "$(readlink -f "$prefix/share/man/man3/libvexousb.3.gz")" ] ||
        fail "man $function finds $page, not libvexousb(3)"
done

version=$("$prefix/bin/vexousb" --version) || fail "installed vexousb --version failed"
case $version in "vexousb "*) ;; *) fail "installed vexousb --version printed [$version]" ;; esac

# Only the prefix's own pkg-config files: an i386 prefix on an x86_64 host
# must not be mixed with the host's.
# shellcheck disable=SC2046,SC2086
cc $cflags -std=c99 -Wall -Werror "$source/examples/consumer/consumer.c" -o "$work/with-pkg-config" \
    $(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs vexousb) -Wl,-rpath,"$libdir"

toolchain=
[ "$arch" = i386 ] && toolchain=--toolchain=$source/cmake/i386-linux-gnu.cmake
cmake -S "$source/examples/consumer" -B "$work/cmake" $toolchain -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$cflags" >/dev/null || fail "the CMake consumer does not find the package"
cmake --build "$work/cmake" >/dev/null

# Configured for the other architecture (the toolchain file left out for the
# i386 package, or given for the x86_64 one), the consumer fails, naming both.
other=--toolchain=$source/cmake/i386-linux-gnu.cmake built="x86_64 (64-bit)"
[ "$arch" = i386 ] && other= built="i386 (32-bit)"
# shellcheck disable=SC2086
if wrong=$(cmake -S "$source/examples/consumer" -B "$work/cmake-other" $other -DCMAKE_PREFIX_PATH="$prefix" 2>&1); then
    fail "the CMake consumer of the other architecture takes the $arch package"
fi
printf "%s" "$wrong" | tr -s " \n" "  " | grep -q "is built for $built" || fail "the wrong architecture is not told: [$wrong]"

expected="sdb 0781:5567 Cruzer Blade 0781:5567:4C530001230413117152"
for program in "$work/with-pkg-config" "$work/cmake/consumer"; do
    got=$("$prefix/bin/vexousb-sandbox" "$source/examples/appliance" -- "$program" sdb) ||
        fail "$program failed: [$got]"
    [ "$got" = "$expected" ] || fail "$program printed [$got], expected [$expected]"
done

# The installed programs find their libraries relative to where they lie.
mv "$prefix" "$work/moved"
"$work/moved/bin/vexousb" --version >/dev/null || fail "vexousb of a moved prefix does not start"
echo "installed tool, libraries, headers, pkg-config files and CMake package work without LD_LIBRARY_PATH"
