#!/bin/sh
# Checks that each shipped library exports exactly the functions of its
# export list and needs nothing at run time but libc (and libvexousb the
# core library).
# usage: check_exports.sh LIBVEXOUSB VEXOUSB_MAP LIBVEXOCORE VEXOCORE_MAP
set -u
status=0

listed() { tr ' ;{}' '\n\n\n\n' < "$1" | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | grep -vx -e global -e local | sort; }

check() {
    lib=$1 map=$2 needed=$3
    exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
    if [ "$exported" != "$(listed "$map")" ]; then
        echo "$lib exports other symbols than $map lists (< listed, > exported):"
        echo "$exported" > "${TMPDIR:-/tmp}/exported.$$"
        listed "$map" | diff - "${TMPDIR:-/tmp}/exported.$$"
        rm -f "${TMPDIR:-/tmp}/exported.$$"
        status=1
    fi
    got=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    if [ "$got" != "$needed" ]; then
        echo "$lib needs [$got], expected [$needed]"
        status=1
    fi
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    case "$lib" in *"$soname"*) ;; *) echo "$lib has SONAME $soname"; status=1 ;; esac
}

check "$1" "$2" "libc.so.6 libvexocore.so.6 "
check "$3" "$4" "libc.so.6 "
[ $status -eq 0 ] && echo "exports and run-time dependencies as listed"
exit $status
