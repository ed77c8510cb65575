#!/bin/bash
# Checks every manual page in man/: it renders with groff's man macros and
# with man -l without a single warning, has a NAME line naming it and a
# footer naming the project's version, and libvexousb(3) shows every
# function that libvexousb exports.
# usage: man_test.sh SOURCE_DIR VERSION
set -euo pipefail
source=$1 version=$2
export LC_ALL=C.UTF-8 MANWIDTH=80
status=0
fail() { echo "FAIL: $*"; status=1; }

pages=("$source"/man/*.[1-9])
[ -e "${pages[0]}" ] || { echo "FAIL: no manual pages in $source/man"; exit 1; }
for page in "${pages[@]}"; do
    name=$(basename "$page")
    name=${name%.*}
    warnings=$(groff -man -ww -z -t "$page" 2>&1) || fail "$page: groff failed"
    [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "$page: man -l failed"
    [ -z "$warnings" ] || fail "$page: man warns: $warnings"
    rendered=$(man -l "$page" 2>/dev/null)
    grep -A1 '^NAME' <<<"$rendered" | grep -q "^ *$name - " || fail "$page: no NAME line for $name"
    # The footer names the version the page describes.
    tail -n 1 <<<"$rendered" | grep -q "^libvexousb $version " || fail "$page: the footer does not name libvexousb $version"
done

# The exported functions, from the library's export list.
synopsis=$(man -l "$source/man/libvexousb.3" 2>/dev/null | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p')
for function in $(sed -n 's/^ *global://; /local:/q; s/;/ /gp' "$source/src/vexousb.map"); do
    grep -q "[ *]$function(" <<<"$synopsis" || fail "libvexousb(3) does not show $function in its SYNOPSIS"
    man -l "$source/man/libvexousb.3" 2>/dev/null | grep -q "^       $function\$" ||
        fail "libvexousb(3) has no entry for $function"
done
[ $status -eq 0 ] && echo "${#pages[@]} manual pages render cleanly; libvexousb(3) covers every export"
exit $status
