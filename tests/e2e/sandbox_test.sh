#!/usr/bin/env bash
# The sandbox itself: a /dev of its own (what a run does to it never reaches
# the host's device files, terminals are its own), the trees of the test
# visible over every tmpfs, and the upper layer showing what the run wrote.
. "$(dirname "$0")/lib.sh"

# The device number of the host's /dev (a bind of it inside has the same).
HOST_DEV_ID=$(stat -c %d /dev)
export HOST_DEV_ID

s_private_dev() {
    # Nothing below touches a /dev that could be the host's: the case stops
    # at the first sign of one.
    if [ "$(stat -c %d /dev)" = "$HOST_DEV_ID" ]; then
        echo "    FAIL  /dev is the host's file system, not one of the sandbox's own"; E2E_CASE_FAIL=1; return
    fi
    expect_eq "only the sandbox's own entries" "$(cd /dev && ls -A | tr '\n' ' ')" \
        "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero "
    check "null is a character device 1,3" test "$(stat -c '%F %t,%T' /dev/null)" = "character special file 1,3"
    check "zero reads zeros" test "$(head -c 4 /dev/zero | od -An -tx1 | tr -d ' ')" = 00000000
    check "full refuses writes" bash -c '! echo x 2>/dev/null >/dev/full'
    check "urandom gives bytes" test "$(head -c 16 /dev/urandom | wc -c)" = 16
    check "process substitution through /dev/fd" test "$(cat <(echo ok))" = ok
    [ "$E2E_CASE_FAIL" = 0 ] || return
    # A file stored over /dev/null, a node removed: only here.
    rm /dev/null && echo settings >/dev/null
    check "/dev/null replaced inside" test -f /dev/null
    rm /dev/null && mknod -m 666 /dev/null c 1 3
    rm -f /dev/zero
    # A terminal made here is one of this devpts.
    local sock=/tmp/s.sock
    tmux -f /dev/null -S "$sock" new-session -d -x 80 -y 24 'tty >/tmp/tty; sleep 30'
    local i
    for ((i = 0; i < 50; i++)); do [ -s /tmp/tty ] && break; sleep 0.1; done
    expect_eq "tmux's pane is /dev/pts/0 of the sandbox's devpts" "$(cat /tmp/tty)" /dev/pts/0
    tmux -S "$sock" kill-server
    check "the devpts is a new instance" test "$(stat -f -c %T /dev/pts)" = devpts
}

s_trees_visible() {
    check "the build tree is visible over a tmpfs on /tmp" test -x "$KAVEL_SETUP"
    check "the source tree too" test -f "$KAVEL_SOURCE_DIR/tests/e2e/lib.sh"
    check "/tmp is the small tmpfs" test "$(df -k --output=size /tmp | tail -n 1 | tr -d ' ')" = 64
}

s_upper_layer() {
    local before after
    before=$(upper_changes /etc /usr)
    check "the upper layer cannot be written" bash -c '! touch "$SANDBOX_UPPER/x" 2>/dev/null'
    echo new >/etc/kavel-sandbox-test
    rm -f /etc/hostname
    after=$(upper_changes /etc /usr)
    expect_in "a new file, with its content" "/etc/kavel-sandbox-test f 644 root:root size 4" "$after"
    expect_in "  and its md5" "$(echo new | md5sum | cut -d' ' -f1)  /etc/kavel-sandbox-test" "$after"
    expect_in "a removal" "/etc/hostname whiteout 0:0" "$after"
    expect_not_in "nothing the run did not write" "/usr/" "$after"
}

run_case "a /dev of the sandbox's own" -- s_private_dev
run_case "the trees of the test stay visible" -t /tmp:64k -- s_trees_visible
run_case "the upper layer shows what the run wrote" -- s_upper_layer

# After the cases: the host's /dev/null and /dev/zero are as they were.
echo "== the host's devices after the cases"
if [ "$(stat -c '%F %t,%T' /dev/null /dev/zero | tr '\n' ' ')" = "character special file 1,3 character special file 1,5 " ]; then
    echo "   PASS"
else
    echo "   FAILED: the host's /dev changed"; E2E_FAILED=$((E2E_FAILED + 1))
fi
finish
