#!/bin/sh
# HACKING.md names what exists: every folder of its rooms table, every test
# preset and test its commands name, the tests its quick loop leaves out
# (exactly those labelled slow), the oracle programs that have vector-level
# twins.
# usage: hacking_test.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1 build=$2
doc=$source/HACKING.md
fail() { echo "FAIL: $*"; exit 1; }

# The rooms: each `folder/` in the first column of the table.
for folder in $(sed -n 's/^| `\([a-z_/]*\/\)`.*/\1/p' "$doc"); do
    [ -d "$source/$folder" ] || fail "HACKING.md names the folder $folder, which does not exist"
done
for folder in $(sed -n 's/^| `\([a-z_/]*\/\)`, `\([a-z_/]*\/\)`.*/\2/p' "$doc"); do
    [ -d "$source/$folder" ] || fail "HACKING.md names the folder $folder, which does not exist"
done

# The presets its commands name.
presets=$(cd "$source" && ctest --list-presets)
for preset in $(sed -n 's/.*--preset \([a-z0-9_-]*\).*/\1/p' "$doc" | sort -u) i386-quick; do
    echo "$presets" | grep -q "\"$preset\"" || fail "HACKING.md names the test preset $preset, which does not exist"
done

# The test its "one test" commands name, found by the pattern given.
pattern=$(sed -n "s/.*ctest --preset quick -R '\([^']*\)'.*/\1/p" "$doc")
[ -n "$pattern" ] || fail "HACKING.md names no test to run alone"
# (-FA: without the setup and cleanup tests that come with every selection.)
listed() { sed -n 's/^ *Test *#[0-9]*: //p' | sort | tr '\n' ' '; }
[ "$(ctest --test-dir "$build" -N -FA '.*' -R "$pattern" | listed | wc -w)" = 1 ] ||
    fail "the pattern $pattern of HACKING.md does not find one test"

# The tests labelled slow are the ones it names.
named=$(sed -n 's/.*labelled `slow`: those that build or install the project anew//p; /^(`packaging`/p' "$doc" |
    grep -o '`[a-z_]*`' | tr -d '`' | sort | tr '\n' ' ')
labelled=$(ctest --test-dir "$build" -N -FA '.*' -L slow | listed)
[ "$named" = "$labelled" ] || fail "HACKING.md says the slow tests are '$named'; labelled slow: '$labelled'"

# The oracle programs with twins.
for program in $(sed -n '/^### The vector-level twins/,/^###/p' "$doc" | grep -o '`[a-z_]*_test`' | tr -d '`'); do
    ctest --test-dir "$build" -N -R "\\.vector_level_plain\$" -V 2>/dev/null | grep -q "/$program" ||
        fail "HACKING.md names $program among the twins, which has none"
done
echo "HACKING.md names what exists"
