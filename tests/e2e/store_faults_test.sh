#!/usr/bin/env bash
# The record store and qdbtool on a full disk and without free inodes: small
# tmpfs file systems mounted inside the sandbox's private mount namespace.
# A change that cannot be written fails, leaves the file as it was and
# leaves no temporary file behind; the caller goes on.
. "$(dirname "$0")/lib.sh"

QDBTOOL=$KAVEL_BINARY_DIR/tools/qdbtool
TEST_DBM=$KAVEL_BINARY_DIR/tests/test_Dbm
export QDBTOOL TEST_DBM

# small_fs DIR SIZE INODES: a fresh tmpfs at DIR.
small_fs() {
    mkdir -p "$1" && mount -t tmpfs -o "size=$2,nr_inodes=$3" tmpfs "$1"
}

# library_small_fs SIZE INODES MODE WHAT: the library's small-disk test on a
# fresh tmpfs that runs out of MODE (blocks or inodes).
library_small_fs() {
    small_fs /small "$1" "$2" || return 1
    mkdir -p /small/db
    local out rc
    out=$(KAVEL_SMALL_FS=/small KAVEL_SMALL_FS_MODE=$3 "$TEST_DBM" \
        --gtest_filter=DbmSmallFs.* 2>&1); rc=$?
    expect_eq "the library's puts and write-backs fail cleanly $4" "$rc" 0
    expect_in "the test ran" "[  PASSED  ] 1 test" "$out"
    expect_not_in "it was not skipped" "SKIPPED" "$out"
}

c_library_full_disk() { library_small_fs 128k 64 blocks "on a full disk"; }
c_library_no_inodes() { library_small_fs 1m 12 inodes "without inodes"; }

c_qdbtool_full_disk() {
    small_fs /small 64k 64 || return 1
    printf 'k1\tone\nk2\ttwo\n' >/tmp/src
    "$QDBTOOL" build /small/cat.qdb /tmp/src
    local before rc err
    before=$(md5sum /small/cat.qdb)
    head -c 1m /dev/zero >/small/filler 2>/dev/null
    head -c 70000 /dev/urandom >/tmp/big
    "$QDBTOOL" put /small/cat.qdb k3 -f /tmp/big 2>/dev/null; rc=$?
    expect_eq "a record too large for the format: status 1" "$rc" 1
    err=$(head -c 30000 /dev/urandom | "$QDBTOOL" put /small/cat.qdb k3 -f - 2>&1 >/dev/null); rc=$?
    expect_eq "put on a full disk: status 5" "$rc" 5
    expect_in "the cause is named" "No space left on device" "$err"
    printf 'k%d\t%s\n' $(seq 1 400 | sed 's/.*/& xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx/') >/tmp/many
    err=$("$QDBTOOL" build /small/cat.qdb /tmp/many 2>&1); rc=$?
    expect_eq "build on a full disk: status 5" "$rc" 5
    expect_in "the cause is named" "No space left on device" "$err"
    expect_eq "the file is unchanged" "$(md5sum /small/cat.qdb)" "$before"
    expect_eq "no temporary file is left" "$(ls /small)" $'cat.qdb\nfiller'
    expect_eq "the records are still there" "$("$QDBTOOL" list /small/cat.qdb)" $'k1\nk2'
}

c_qdbtool_no_inodes() {
    small_fs /small 1m 4 || return 1
    printf 'k1\tone\n' >/tmp/src
    "$QDBTOOL" build /small/cat.qdb /tmp/src
    local n=0 rc err before
    while touch /small/f$n 2>/dev/null; do n=$((n + 1)); done
    before=$(md5sum /small/cat.qdb)
    err=$("$QDBTOOL" put /small/cat.qdb k2 two 2>&1); rc=$?
    expect_eq "put without a free inode: status 5" "$rc" 5
    expect_in "the cause is named" "No space left on device" "$err"
    expect_eq "the file is unchanged" "$(md5sum /small/cat.qdb)" "$before"
    expect_eq "the record is still there" "$("$QDBTOOL" get /small/cat.qdb k1)" one
}

[ -x "$QDBTOOL" ] && [ -x "$TEST_DBM" ] || { echo "e2e: build qdbtool and test_Dbm first" >&2; exit 1; }
run_case "the library on a full disk" -- c_library_full_disk
run_case "the library without free inodes" -- c_library_no_inodes
run_case "qdbtool on a full disk" -- c_qdbtool_full_disk
run_case "qdbtool without free inodes" -- c_qdbtool_no_inodes
finish
