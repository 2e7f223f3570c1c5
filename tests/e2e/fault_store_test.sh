#!/usr/bin/env bash
# qdbtool under the fault-injection library (tests/fault, tests/README):
# every change it makes replaces the file durably, and a write, sync or
# rename that fails leaves the old file whole, is told, and a rerun
# converges.
. "$(dirname "$0")/lib.sh"

FAULT_LIB=$KAVEL_BINARY_DIR/tests/kavelfault.so
QDBTOOL=$KAVEL_BINARY_DIR/tools/qdbtool
export FAULT_LIB QDBTOOL
[ -f "$FAULT_LIB" ] || { echo "e2e: $FAULT_LIB is missing (build the kavelfault target)" >&2; exit 1; }

# qdb VAR=VALUE... -- ARGS...: qdbtool with the library; sets RC and OUT.
qdb() {
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    OUT=$(env LD_PRELOAD="$(fault_lib)" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        "${envs[@]}" "$QDBTOOL" "$@" 2>&1)
    RC=$?
}

# the order of the calls: the file synced after its last write, renamed,
# the directory synced (the record has one process)
in_order() {
    awk -F'\t' -v target="$2" '
        { n++; call[n] = $2; p[n] = $3; q[n] = $4; r[n] = $5 }
        END {
            for (i = 1; i <= n; i++) if (call[i] == "rename" && q[i] == target && r[i] == "0") rn = i
            if (!rn) { print "      no rename onto " target; exit 1 }
            for (j = 1; j < rn; j++) if (p[j] == p[rn]) {
                if (call[j] == "write") s = 0
                else if (call[j] == "fsync" && r[j] == "0") s = j
            }
            d = target; sub(/\/[^\/]*$/, "", d)
            for (j = rn + 1; j <= n; j++) if (call[j] == "fsync" && p[j] == d && r[j] == "0") ds = j
            if (!s) print "      not synced before the rename"
            if (!ds) print "      directory not synced after it"
            exit !(s && ds)
        }' "$1"
}

s_qdbtool() {
    mkdir -p /s
    cd /s || return
    seq 1 3000 | sed 's/.*/key&\tvalue &/' >/s/src.txt
    seq 1 3000 | sed 's/.*/other&\tvalue &/' >/s/src2.txt
    local what
    for what in "put /s/a.qdb one 1" "build /s/a.qdb /s/src.txt" "delete /s/a.qdb key7"; do
        rm -f /s/calls
        # shellcheck disable=SC2086
        qdb KAVEL_FAULT_PATHS='/s:/s/*' KAVEL_FAULT_LOG=/s/calls -- $what
        expect_eq "$what: status 0" "$RC" 0
        check "$what: written, synced, renamed, the directory synced" in_order /s/calls /s/a.qdb
    done
    local f
    for f in "KAVEL_FAULT_WRITE=1:ENOSPC:/s/a.qdb.*" "KAVEL_FAULT_WRITE=1:EIO:/s/a.qdb.*" \
             "KAVEL_FAULT_FSYNC=1:EIO:/s/a.qdb.*" "KAVEL_FAULT_RENAME=1:EIO:/s/a.qdb"; do
        cp -p /s/a.qdb /s/before.qdb
        qdb "$f" -- build /s/a.qdb /s/src.txt /s/src2.txt
        check "$f: the build fails" test "$RC" != 0
        expect_in "$f: the failure names the file" "a.qdb" "${OUT:0:2000}"
        check "$f: the old file is whole" cmp -s /s/a.qdb /s/before.qdb
        expect_eq "$f: no temporary file is left" "$(ls /s | grep -v -x -e a.qdb -e before.qdb -e src.txt -e src2.txt -e calls)" ""
    done
    "$QDBTOOL" build /s/a.qdb /s/src.txt
    expect_eq "a rerun converges" "$("$QDBTOOL" count /s/a.qdb)" 3000
}

run_case "qdbtool's changes are durable and a failing step keeps the old file" -- s_qdbtool
finish
