#!/bin/sh
# Installs a build into a temporary prefix, builds the consumer program
# against it with pkg-config and with CMake, and runs both on the sample
# appliance in the sandbox.
# usage: packaging_test.sh BUILD_DIR SOURCE_DIR "C_FLAGS"
set -eu
build=$1 source=$2 cflags=$3
# Not under /tmp: the sandbox has a /tmp of its own.
work=$(mktemp -d "$build/packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name vexousb.pc)")
# shellcheck disable=SC2046,SC2086
cc $cflags -std=c99 -Wall -Werror "$source/examples/consumer/consumer.c" -o "$work/with-pkg-config" \
    $(pkg-config --cflags --libs vexousb)
cmake -S "$source/examples/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$work/cmake" >/dev/null

expected="sdb 0781:5567 Cruzer Blade 0781:5567:4C530001230413117152"
libdir=$(dirname "$(find "$prefix" -name libvexousb.so.6)")
for program in "$work/with-pkg-config" "$work/cmake/consumer"; do
    got=$(LD_LIBRARY_PATH=$libdir "$prefix/bin/vexousb-sandbox" "$source/examples/appliance" -- "$program" sdb)
    if [ "$got" != "$expected" ]; then
        echo "$program printed [$got], expected [$expected]"
        exit 1
    fi
done
echo "installed libraries, headers, pkg-config files and CMake package work"
