#!/bin/sh
# Builds the Debian package of a build and checks what it holds.
# usage: deb_test.sh BUILD_DIR ARCHITECTURE
set -eu
build=$1 arch=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
status=0
for f in lib/libvexousb.so.6 lib/libvexousb.so.6.0.0 lib/libvexocore.so.6 include/vexousb.h include/vexocore.h \
         bin/vexousb bin/vexousb-sandbox lib/pkgconfig/vexousb.pc lib/cmake/vexousb/vexousbConfig.cmake; do
    echo "$contents" | grep -q "$f\$" || { echo "$deb lacks $f"; status=1; }
done
got=$(dpkg-deb -f "$deb" Architecture)
[ "$got" = "$arch" ] || { echo "$deb is for $got, expected $arch"; status=1; }
[ $status -eq 0 ] && echo "$(basename "$deb"): contents and architecture as expected"
exit $status
