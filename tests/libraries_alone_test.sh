#!/bin/sh
# Builds the two libraries as someone without the JSON library would, from a
# plain configuration without the presets: the programs off (and with them
# the tests), the JSON library's package hidden.  The build must succeed, make both shared
# libraries, and not turn warnings into errors (only the presets do).
# usage: libraries_alone_test.sh SOURCE_DIR WORK_DIR
set -eu
source=$1 work=$2
rm -rf "$work"
cmake -S "$source" -B "$work" -DCMAKE_BUILD_TYPE=Release -DVEXOUSB_BUILD_TOOLS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >"$work.log" 2>&1 || { cat "$work.log"; exit 1; }
cmake --build "$work" -j "${JOBS:-4}" >>"$work.log" 2>&1 || { cat "$work.log"; exit 1; }
for lib in src/libvexousb.so.6 core/libvexocore.so.6; do
    [ -e "$work/$lib" ] || { echo "FAIL: no $lib"; exit 1; }
done
if grep -rq -- '-Werror' "$work/src/CMakeFiles" "$work/core/CMakeFiles"; then
    echo "FAIL: a build without the presets turns warnings into errors"
    exit 1
fi
rm -f "$work.log"
echo "the libraries build without the programs, the tests and the JSON library, warnings not errors"
