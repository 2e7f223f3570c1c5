#!/usr/bin/env bash
# The setup log /tmp/setup.log is root's record of the run: whatever another
# user put at its name (a directory of any depth) is taken away and the log
# made afresh, mode 644, root's; a run that cannot write its log says so on
# the terminal and never ends with status 0.
. "$(dirname "$0")/lib.sh"

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
FAULT_LIB=$KAVEL_BINARY_DIR/tests/kavelfault.so
export FAULT_LIB

# deep_tree PATH LEVELS: a directory LEVELS deep made by nobody, with a file
# and a link to /etc/passwd at the bottom.
deep_tree() {
    # mkdir -p in chunks of 400 levels: one process per chunk, not per level.
    as_nobody bash -c '
        set -P; mkdir "$1" && cd "$1" || exit 1
        chunk=$(printf "d/%.0s" $(seq 400))
        for ((left = $2; left > 0; left -= 400)); do
            n=$((left < 400 ? left : 400))
            mkdir -p "${chunk:0:$((2 * n))}" && cd "${chunk:0:$((2 * n))}" || exit 1
        done
        echo junk >f; ln -s /etc/passwd p' _ "$1" "$2"
}

l_deep() {
    make_media /media
    local levels rc out
    for levels in 80 300 3000; do
        rm -rf /opt/Kavel /usr/Kavel /tmp/setup.log
        deep_tree /tmp/setup.log "$levels" || { echo "      could not make the tree"; E2E_CASE_FAIL=1; return; }
        expect_eq "  (the tree is $levels levels deep)" "$(find /tmp/setup.log -type d | wc -l)" $((levels + 1))
        sha256sum /etc/passwd >/tmp/passwd.sum
        out=$(/media/setup install /opt </dev/null 2>&1); rc=$?
        expect_eq "a directory $levels levels deep at the log's name: status 0" "$rc" 0
        expect_not_in "  no \"couldn't open\"" "couldn't open" "$out"
        check "  the log is a plain file that starts the run" \
            test -f /tmp/setup.log -a ! -L /tmp/setup.log
        expect_eq "  ... root's, mode 644" "$(stat -c '%U %a' /tmp/setup.log)" "root 644"
        expect_eq "  ... holding the run" "$(head -1 /tmp/setup.log)" "initializing system"
        expect_eq "  the planted tree is gone" "$(ls -a /tmp | grep -c 'setup\.log\.removed')" 0
        check "  /etc/passwd untouched" sha256sum -c --quiet /tmp/passwd.sum
    done
}

l_unwritable() {
    make_media /media
    local rc out
    mkdir -p /var/tmp
    # /tmp read-only: no log can be made at all.
    out=$(unshare -m bash -c 'mount -o remount,bind,ro /tmp && /media/setup /var/tmp install /opt </dev/null 2>&1'); rc=$?
    expect_eq "no log can be made: status 3" "$rc" 3
    expect_in "  said on the terminal" \
        "ERROR: the setup log /tmp/setup.log cannot be written (Read-only file system); refused" "$out"
    check "  nothing installed" test ! -e /opt/Kavel -a ! -e /usr/Kavel
    # The log's writes fail part way (a full disk): the run goes on, says so
    # at its end and does not end with 0.
    out=$(cd / && env LD_PRELOAD="$(fault_lib)" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" KAVEL_FAULT_WRITE="6+:ENOSPC:/tmp/setup.log" \
        /media/setup install /opt </dev/null 2>&1); rc=$?
    expect_eq "the log fills up during the run: status 1" "$rc" 1
    expect_in "  said on the terminal" "could not be written to the setup log /tmp/setup.log (No space left on device)" "$out"
}

l_library_mode() {
    # The suite's other programs keep their log mode (666).
    make_media /media
    /media/setup -v 2>/dev/null
    expect_eq "setup's own log, even for -v: mode 644" "$(stat -c %a /tmp/setup.log)" 644
}

run_case "a deep directory at the log's name is taken away" -- l_deep
run_case "a run that cannot write its log says so and does not end with 0" -- l_unwritable
run_case "setup's log is made 644" -- l_library_mode
finish
