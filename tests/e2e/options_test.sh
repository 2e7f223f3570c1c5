#!/usr/bin/env bash
# One option convention for every program of the tree (setup, qdbtool,
# mkdist, printer-setup), as a user calls them by name: -h and --help print
# the help, -V and --version the version line "<program> <version>", both
# on standard output with status 0 and nothing on standard error; an
# unknown option is one line naming it plus "Try '<program> --help' ..." on
# standard error, nothing on standard output, status 2.  setup also keeps
# -v: the version line on standard error, status 0.
. "$(dirname "$0")/lib.sh"

# Programs whose conformance is being done on another branch: their rows are
# run and told but not counted until that branch is in.  Once a program
# passes all its rows, take it out of this list (the case says so).
# KAVEL_OPTIONS_PENDING="..." (the names, blank-separated) replaces the list.
OPTIONS_PENDING=()
export OPTIONS_PENDING_LIST=${KAVEL_OPTIONS_PENDING-${OPTIONS_PENDING[*]}}

VERSION=$(sed -n 's/^project(Kavel VERSION \([0-9.]*\).*/\1/p' "$KAVEL_SOURCE_DIR/CMakeLists.txt")
export VERSION

# The directory each program is called from, by its name.
program_dir() {
    case $1 in
    setup) echo "$KAVEL_BINARY_DIR" ;;
    qdbtool) echo "$KAVEL_BINARY_DIR/tools" ;;
    mkdist) echo "$KAVEL_SOURCE_DIR/tools" ;;
    printer-setup) echo "$KAVEL_BINARY_DIR/examples" ;;
    esac
}

# row PROGRAM OPTION STATUS STDOUT-KIND STDERR-KIND: runs PROGRAM OPTION
# (standard input /dev/null, at most 20 s) and checks the status and both
# streams.  Kinds: empty; text (some lines); version (the one line
# "PROGRAM VERSION"); unknown (two lines: one naming OPTION, then "Try
# 'PROGRAM --help'...").
row() {
    local prog=$1 opt=$2 want=$3 outkind=$4 errkind=$5 dir rc out err s=/tmp/options.$$
    dir=$(program_dir "$prog")
    (cd /tmp && PATH=$dir:$PATH timeout 20 "$prog" "$opt" </dev/null >$s.out 2>$s.err)
    rc=$?
    out=$(cat $s.out) err=$(cat $s.err)
    expect_eq "$prog $opt: status $want" "$rc" "$want"
    stream_is "$prog $opt: standard output" "$outkind" "$out" "$prog" "$opt"
    stream_is "$prog $opt: standard error" "$errkind" "$err" "$prog" "$opt"
}

# stream_is TEXT KIND GOT PROGRAM OPTION
stream_is() {
    case $2 in
    empty) expect_eq "$1 is empty" "$3" "" ;;
    text) check "$1 holds the help" test -n "$3" ;;
    version) expect_eq "$1 is the version line" "$3" "$4 $VERSION" ;;
    unknown)
        expect_eq "$1 is two lines" "$(wc -l <<<"$3")" 2
        expect_in "... the first names the option" "$5" "$(head -n 1 <<<"$3")"
        expect_eq "... the second points to the help" \
            "$(sed -n '2s/\(--help.\).*/\1/p' <<<"$3")" "Try '$4 --help'" ;;
    esac
}

# table PROGRAM: every row of the convention.
table() {
    local prog=$1
    row "$prog" -h 0 text empty
    row "$prog" --help 0 text empty
    row "$prog" -V 0 version empty
    row "$prog" --version 0 version empty
    row "$prog" --no-such-option 2 empty unknown
    row "$prog" -Q 2 empty unknown
}

# A program's table, counted unless the program is pending.
c_program() {
    local prog=$1 failed
    case " $OPTIONS_PENDING_LIST " in
    *" $prog "*)
        (E2E_CASE_FAIL=0; table "$prog"; exit "$E2E_CASE_FAIL") | sed 's/^    ok /    pending, ok /; s/^    FAIL /    pending, not yet /'
        failed=$?
        echo "    ($prog is pending, being made to conform on another branch: not counted)"
        expect_eq "a pending program that conforms already is taken out of OPTIONS_PENDING" \
            "$([ $failed = 0 ] && echo "$prog conforms")" ""
        ;;
    *) table "$prog" ;;
    esac
}

c_setup() {
    c_program setup
    row setup -v 0 empty version
}
c_qdbtool() { c_program qdbtool; }
c_mkdist() { c_program mkdist; }
c_printer_setup() { c_program printer-setup; }

run_case "setup: -h --help -V --version, unknown options; -v on standard error" -- c_setup
run_case "qdbtool: -h --help -V --version, unknown options" -- c_qdbtool
run_case "mkdist: -h --help -V --version, unknown options" -- c_mkdist
run_case "printer-setup: -h --help -V --version, unknown options" -- c_printer_setup
finish
