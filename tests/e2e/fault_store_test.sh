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
            for (i = 1; i <= n; i++) if ((call[i] == "rename" || call[i] == "renameat") && q[i] == target && r[i] == "0") rn = i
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

# A replacement whose directory sync alone fails: the new file is in place,
# the command says so and exits 6, for every command that changes a file.
s_unsynced() {
    mkdir -p /s
    cd /s || return
    seq 1 300 | sed 's/.*/key&\tvalue &/' >/s/src.txt
    local what want
    for what in "build /s/a.qdb /s/src.txt" "put /s/a.qdb one 1" "delete /s/a.qdb key7" \
                "delete-prefix /s/a.qdb key2"; do
        case $what in
            build*) want=300 ;; put*) want=301 ;; delete-prefix*) want=189 ;; delete*) want=300 ;;
        esac
        # shellcheck disable=SC2086
        qdb KAVEL_FAULT_FSYNC="1:EIO:/s" -- $what
        expect_eq "$what: status 6" "$RC" 6
        expect_eq "$what: told once, as what it is" "$OUT" \
            "qdbtool: /s/a.qdb: replaced, but the directory could not be synced: Input/output error"
        expect_eq "$what: the file holds the change" "$("$QDBTOOL" count /s/a.qdb)" "$want"
    done
}

# Every command that writes to standard output, to a full device: status 5
# and the cause, never a silent status 0.
s_full_output() {
    mkdir -p /s
    cd /s || return
    seq 1 2000 | sed 's/.*/key&\tvalue &/' >/s/src.txt
    "$QDBTOOL" build /s/a.qdb /s/src.txt
    printf 'k\tv\n' >/s/one.txt
    "$QDBTOOL" build /s/small.qdb /s/one.txt
    head -c 60000 /dev/urandom >/s/big.bin
    "$QDBTOOL" put /s/a.qdb big -f /s/big.bin
    local what err rc
    for what in "list a.qdb" "list small.qdb" "get small.qdb k" "-r get a.qdb big" "dump a.qdb" \
                "dump small.qdb" "show a.qdb" "count a.qdb" "stat a.qdb" "--help" "-V" \
                "build - /s/src.txt" "put - k2 v2 <small.qdb" "delete - k <small.qdb"; do
        err=$(eval "\"\$QDBTOOL\" $what" 2>&1 >/dev/full); rc=$?
        expect_eq "$what >/dev/full: status 5" "$rc" 5
        expect_eq "$what >/dev/full: the cause" "$err" "qdbtool: standard output: No space left on device"
    done
    expect_eq "the files are unchanged" "$("$QDBTOOL" count small.qdb) $("$QDBTOOL" count a.qdb)" "1 2001"
}

# dump | build of a file holding a key twice (two plain files one after
# the other) answers every key as the file did: the first record.
s_dump_build() {
    mkdir -p /s
    cd /s || return
    printf 'k\tfirst\nj\tonly\n' >/s/1.txt
    printf 'k\tsecond\n' >/s/2.txt
    "$QDBTOOL" -p build /s/1.qdb /s/1.txt
    "$QDBTOOL" -p build /s/2.qdb /s/2.txt
    cat /s/1.qdb /s/2.qdb >/s/both.qdb
    expect_eq "readers answer the first record" "$("$QDBTOOL" get both.qdb k)" first
    local err
    err=$("$QDBTOOL" dump both.qdb | "$QDBTOOL" build /s/re.qdb 2>&1)
    expect_eq "the rebuilt file answers the same" "$("$QDBTOOL" get re.qdb k) $("$QDBTOOL" get re.qdb j)" "first only"
    expect_in "the second record is told" "key k given again; the first text is kept" "$err"
}

run_case "qdbtool's changes are durable and a failing step keeps the old file" -- s_qdbtool
run_case "a replacement whose directory could not be synced is told with status 6" -- s_unsynced
run_case "every command's output to a full device fails with status 5" -- s_full_output
run_case "dump | build keeps the answer of a key stored twice" -- s_dump_build
finish
