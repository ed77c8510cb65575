#!/bin/bash
# The bash completion of the three programs, completing in a bash started
# for the test (without the user's startup files) inside the sandbox of the
# sample appliance, so that the names it offers are the state's.
# usage: completion_test.sh SOURCE_DIR TOOL_DIR
#   (run as: vexousb-sandbox examples/appliance -- bash --norc --noprofile completion_test.sh ...)
set -uo pipefail
source=$1 tools=$2
PATH=$tools:$PATH
status=0
fail() { echo "FAIL: $*"; status=1; }

for program in vexousb vexousb-sandbox vexousb-capture; do
    # shellcheck disable=SC1090
    source "$source/tools/completion/$program" || fail "$program: its completion does not load"
    complete -p "$program" >/dev/null 2>&1 || fail "$program: no completion registered"
done

# The words offered for a line whose last word is being typed, sorted, as
# bash calls a completion function: COMP_WORDS and COMP_CWORD set, then the
# function with the command, the word and the word before it.
offered() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
    local want=$1
    shift
    local got
    got=$(offered "$@")
    [ "$got" = "$want" ] || fail "completing [${*:2}]: offered [$got], not [$want]"
}

tool=$tools/vexousb
expect "list lookup" _vexousb "$tool" l
expect "info" _vexousb "$tool" --json in
expect "--records" _vexousb "$tool" list --rec
expect "--export" _vexousb "$tool" info sdb --ex
expect "--disk" _vexousb "$tool" enum --di
expect "--interval" _vexousb "$tool" watch --int
# Names and port paths come from the state: the sample's table and listing.
expect "lp0 sdb sdc" _vexousb "$tool" cardreader ""
expect "sdb sdc" _vexousb "$tool" info sd
expect "1-1 1-1.1 1-1.2 1-1.3 1-1.4" _vexousb "$tool" info 1-1
expect "1-1.1 1-1.2 1-1.3 1-1.4" _vexousb "$tool" list -p 1-1.
expect "" _vexousb "$tool" list -d ""
# Every command of the program's own help is offered.
commands=$("$tool" --help | sed -n 's/^  \([a-z]\+\) .*/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
[ -n "$commands" ] || fail "no commands in vexousb --help"
offered_commands=$(offered _vexousb "$tool" "" | tr ' ' '\n' | grep -v '^-' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$offered_commands" = "$commands" ] || fail "commands offered [$offered_commands], --help has [$commands]"

work=$(mktemp -d)
mkdir "$work/state" && touch "$work/state.tar.gz" "$work/notes.txt"
expect "--follow" _vexousb_sandbox vexousb-sandbox --fo
expect "$work/state $work/state.tar.gz" _vexousb_sandbox vexousb-sandbox "$work/st"
expect "vexousb-capture" _vexousb_sandbox vexousb-sandbox "$work/state" -- vexousb-cap
expect "--force" _vexousb_capture vexousb-capture --fo
expect "$work/state" _vexousb_capture vexousb-capture "$work/st"
expect "$work/state $work/state.tar.gz" _vexousb_capture vexousb-capture --tar "$work/st"
rm -rf "$work"
exit $status
