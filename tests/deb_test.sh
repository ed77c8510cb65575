#!/bin/bash
# Builds the Debian packages of one architecture with scripts/deb and checks
# them: what each package holds, its fields (Multi-Arch, a synopsis of its
# own) and dependencies, the library's symbols file, binding at load time,
# stripped binaries with their debug information in the -dbgsym packages, a
# manual page for every program and every exported function, lintian
# without a single tag, and the unpacked programs starting from where they
# lie.  On x86_64 it builds the i386 packages as well and installs both
# architectures' library and -dev packages side by side into a private
# dpkg root, as a development machine for the i386 appliance has them.
# usage: deb_test.sh SOURCE_DIR ARCH(x86_64|i386) WORK_DIR VERSION
set -euo pipefail
source=$1 preset=$2 work=$3 version=$4
case $preset in x86_64) arch=amd64 triplet=x86_64-linux-gnu ;; i386) arch=i386 triplet=i386-linux-gnu ;; esac
rm -rf "$work"
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
JOBS=${JOBS:-4} "$source/scripts/deb" "$preset" "$work" >/dev/null
packages=$work/packages

status=0
fail() { echo "FAIL: $*"; status=1; }
deb() { echo "$packages/${1}_${version}_$arch.${2:-deb}"; }
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print substr($6, 2)}'; }
field() { dpkg-deb -f "$1" "$2"; }

# Every file of a package matches one of its patterns (extended regular
# expressions over the path), and every listed file is there.
check_contents() {
    local package=$1 allowed=$2
    shift 2
    local f
    while read -r f; do
        [[ $f =~ ^($allowed)$ ]] || fail "$package holds $f"
    done < <(files "$(deb "$package")")
    for f in "$@"; do
        files "$(deb "$package")" | grep -qx "$f" || fail "$package lacks $f"
    done
}
lib=/usr/lib/$triplet
doc() { echo "/usr/share/doc/$1/(copyright|changelog\.gz)"; }
check_contents libvexousb6 "$lib/lib(vexousb|vexocore)\.so\.6(\.[0-9]+\.[0-9]+)?|$(doc libvexousb6)" \
    "$lib/libvexousb.so.6" "$lib/libvexousb.so.$version" "$lib/libvexocore.so.6" "$lib/libvexocore.so.$version" \
    /usr/share/doc/libvexousb6/copyright
check_contents libvexousb-dev \
    "/usr/include/vexo(usb|core)\.h|$lib/lib(vexousb|vexocore)\.so|$lib/pkgconfig/vexo(usb|core)\.pc|$lib/cmake/vexousb/[A-Za-z-]+\.cmake|/usr/share/man/man3/[A-Za-z_-]+\.3\.gz|$(doc libvexousb-dev)" \
    /usr/include/vexousb.h /usr/include/vexocore.h "$lib/libvexousb.so" "$lib/libvexocore.so" \
    "$lib/pkgconfig/vexousb.pc" "$lib/cmake/vexousb/vexousbConfig.cmake" /usr/share/man/man3/libvexousb.3.gz
check_contents vexousb-tools \
    "/usr/bin/[a-z-]+|/usr/share/man/man1/[a-z-]+\.1\.gz|/usr/share/vexousb/schemas/[a-z]+\.schema\.json|/usr/share/bash-completion/completions/[a-z-]+|$(doc vexousb-tools)" \
    /usr/bin/vexousb /usr/bin/vexousb-sandbox /usr/share/vexousb/schemas/list.schema.json \
    /usr/share/vexousb/schemas/defs.schema.json /usr/share/bash-completion/completions/vexousb
for program in $(files "$(deb vexousb-tools)" | sed -n 's|^/usr/bin/||p'); do
    files "$(deb vexousb-tools)" | grep -qx "/usr/share/man/man1/$program.1.gz" || fail "$program has no manual page"
    files "$(deb vexousb-tools)" | grep -qx "/usr/share/bash-completion/completions/$program" ||
        fail "$program has no bash completion"
done
# man FUNCTION finds libvexousb(3) for every exported function.
exports=$(sed -n 's/^ *global://; /local:/q; s/;/ /gp' "$source/src/vexousb.map")
dev_listing=$(dpkg-deb -c "$(deb libvexousb-dev)")
for function in $exports; do
    grep -q " \./usr/share/man/man3/$function\.3\.gz -> libvexousb\.3\.gz\$" <<<"$dev_listing" ||
        fail "libvexousb-dev has no page $function(3) leading to libvexousb(3)"
done

# Fields and dependencies.
for p in libvexousb6 libvexousb-dev vexousb-tools; do
    [ "$(field "$(deb $p)" Architecture)" = "$arch" ] || fail "$p is not for $arch"
done
# The library can be installed for several architectures at once, and so
# can its debug information and its development files.
for p in "libvexousb6 deb" "libvexousb6-dbgsym ddeb" "libvexousb-dev deb"; do
    # shellcheck disable=SC2086
    [ "$(field "$(deb $p)" Multi-Arch)" = same ] || fail "${p% *} is not Multi-Arch: same"
done
# Each package has a synopsis of its own (the first line of Description).
synopses=$(for p in libvexousb6 libvexousb-dev vexousb-tools; do field "$(deb $p)" Description | head -n 1; done)
[ "$(sort -u <<<"$synopses" | wc -l)" -eq 3 ] || fail "the packages share a synopsis: [$synopses]"
[ "$(field "$(deb libvexousb-dev)" Depends)" = "libvexousb6 (= $version)" ] ||
    fail "libvexousb-dev depends on [$(field "$(deb libvexousb-dev)" Depends)]"
runtime_depends=$(field "$(deb libvexousb6)" Depends)
[[ $runtime_depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "libvexousb6 depends on [$runtime_depends]"
tools_depends=$(field "$(deb vexousb-tools)" Depends)
for d in "libvexousb6 (= $version)" "libc6 (>=" "libstdc++6 (>=" "libgcc-s1 (>="; do
    [[ $tools_depends == *"$d"* ]] || fail "vexousb-tools lacks the dependency $d in [$tools_depends]"
done
dpkg-deb -I "$(deb libvexousb6)" shlibs | grep -qx "libvexousb 6 libvexousb6 (>= $version)" ||
    fail "libvexousb6 has no shlibs entry for libvexousb.so.6"
[ "$(field "$(deb vexousb-tools)" Recommends)" = usb.ids ] ||
    fail "vexousb-tools recommends [$(field "$(deb vexousb-tools)" Recommends)], not usb.ids"
# The symbols file names every function each library exports.
symbols=$(dpkg-deb -I "$(deb libvexousb6)" symbols) || fail "libvexousb6 has no symbols file"
for library in vexousb vexocore; do
    grep -qx "lib$library.so.6 libvexousb6 #MINVER#" <<<"$symbols" || fail "the symbols file lacks lib$library.so.6"
done
for function in $exports $(sed -n 's/^ *global://; /local:/q; s/;/ /gp' "$source/core/vexocore.map"); do
    grep -qx " $function@Base $version" <<<"$symbols" || fail "the symbols file lacks $function"
done

# Stripped binaries, each with its debug information in a -dbgsym package.
unpacked=$work/unpacked
for p in libvexousb6 libvexousb-dev vexousb-tools; do dpkg-deb -x "$(deb $p)" "$unpacked"; done
for p in libvexousb6 vexousb-tools; do dpkg-deb -x "$(deb "$p-dbgsym" ddeb)" "$unpacked"; done
while read -r f; do
    file -L "$f" | grep -q ', stripped' || fail "$f is not stripped"
    dynamic=$(readelf -d "$f")
    grep -q 'FLAGS.*\bNOW\b' <<<"$dynamic" || fail "$f is not linked with -z now"
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \(..\)\(.*\)/\1\/\2/p')
    [ -s "$unpacked/usr/lib/debug/.build-id/$id.debug" ] || fail "$f has no debug information in a -dbgsym package"
done < <(find "$unpacked/usr/bin" -type f; find "$unpacked$lib" -maxdepth 1 -type f -name 'lib*.so.*')

# The unpacked programs find the unpacked libraries from where they lie.
env -u LD_LIBRARY_PATH "$unpacked/usr/bin/vexousb" --version >/dev/null || fail "the unpacked vexousb does not start"

# Errors and warnings fail, and so does every tag of the info, pedantic and
# experimental levels, but a "spelling error" in a program that is no word
# of the sources: a run of bytes of machine code that reads as one.
if ! lintian_out=$(lintian --fail-on error,warning -I -E --pedantic "$packages"/*.deb "$packages"/*.ddeb 2>&1); then
    fail "lintian reports errors or warnings"
fi
lintian_out=$(grep -v '^running with root' <<<"$lintian_out" || true)
while read -r word; do
    [ -n "$word" ] || continue
    if ! grep -rqw -- "$word" "$source"/{base,core,src,tools,include}; then
        echo "lintian's spelling-error-in-binary $word: in machine code, not in the sources"
        lintian_out=$(grep -v "spelling-error-in-binary $word " <<<"$lintian_out" || true)
    fi
done < <(sed -n 's/^I: [^ ]*: spelling-error-in-binary \([^ ]*\) .*/\1/p' <<<"$lintian_out")
if [ -n "$lintian_out" ]; then
    echo "$lintian_out"
    fail "lintian reports tags"
fi

# The README's cross route for i386 (Debian's i686-linux-gnu-gcc with the
# i386 architecture's pkg-config): its build line run against the i386
# -dev package in the private root, whose pkg-config directory stands for
# the system's; then the program it built runs on the sample appliance.
# Where the cross compiler is not installed (it cannot be beside
# gcc-multilib, which the i386 preset needs), the multilib compiler stands
# in for it with -m32, which builds the same i386 program.
cross_route() {
    local root=$1 line dir=$work/cross
    line=$(grep -m1 '^    i686-linux-gnu-gcc ' "$source/README.md") || { fail "the README has no cross-route line"; return; }
    mkdir -p "$dir" && ln -sfn "$source/examples" "$dir/examples"
    command -v i686-linux-gnu-pkg-config >/dev/null || { fail "no i686-linux-gnu-pkg-config (pkgconf:i386)"; return; }
    (
        cd "$dir" || exit 1
        command -v i686-linux-gnu-gcc >/dev/null || i686-linux-gnu-gcc() { gcc -m32 "$@"; }
        export PKG_CONFIG_LIBDIR=$root/usr/lib/i386-linux-gnu/pkgconfig
        eval "$line"
    ) || { fail "the README's cross-route line failed: $line"; return; }
    file -L "$dir/consumer-i686" | grep -q "ELF 32-bit LSB .* Intel 80386" || fail "the cross route built no i386 program"
    local got
    got=$("$unpacked/usr/bin/vexousb-sandbox" "$source/examples/appliance" -- \
        env LD_LIBRARY_PATH="$root/usr/lib/i386-linux-gnu" "$dir/consumer-i686" sdb 2>&1) ||
        fail "the cross-route program failed: [$got]"
    [ "$got" = "sdb 0781:5567 Cruzer Blade 0781:5567:4C530001230413117152" ] ||
        fail "the cross-route program printed [$got]"
}

# Both architectures' library and -dev packages installed side by side.
if [ "$preset" = x86_64 ]; then
    JOBS=${JOBS:-4} "$source/scripts/deb" i386 "$work/i386" >/dev/null
    root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    dpkg --root="$root" --force-not-root --add-architecture i386
    i386=$work/i386/packages
    if ! out=$(dpkg --root="$root" --force-not-root --force-depends --log=/dev/null -i \
        "$(deb libvexousb6)" "$(deb libvexousb-dev)" \
        "$i386/libvexousb6_${version}_i386.deb" "$i386/libvexousb-dev_${version}_i386.deb" 2>&1); then
        fail "the amd64 and i386 packages cannot be installed together: $out"
    fi
    installed=$(dpkg-query --root="$root" -W -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' | sort)
    expected=$(printf '%s\n' "libvexousb-dev:amd64 ii " "libvexousb-dev:i386 ii " "libvexousb6:amd64 ii " "libvexousb6:i386 ii ")
    [ "$installed" = "$expected" ] || fail "installed side by side: [$installed]"
    for f in usr/lib/x86_64-linux-gnu/libvexousb.so usr/lib/i386-linux-gnu/libvexousb.so usr/include/vexousb.h; do
        [ -e "$root/$f" ] || fail "$f is not installed"
    done
    cross_route "$root"
fi

[ $status -eq 0 ] && echo "packages of $arch: contents, fields, dependencies, stripping and lintian as expected"
exit $status
