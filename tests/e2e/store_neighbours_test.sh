#!/usr/bin/env bash
# qdbtool as an administrator and a hostile neighbour meet it: writers
# killed with kill -9 in the middle of rewrites (the next put leaves no
# temporary file), another user's process holding the writers' lock (the
# wait is bounded and told), new files under the umask, a catalog whose
# file is replaced behind a running program.
. "$(dirname "$0")/lib.sh"

QDBTOOL=$KAVEL_BINARY_DIR/tools/qdbtool
export QDBTOOL

c_killed_writers() {
    mkdir -p /w && cd /w || return 1
    seq 1 200000 | sed 's/.*/k&\tthe text of message & in a long enough catalog line/' >src
    "$QDBTOOL" build big.qdb src || return 1
    local i pid left=0 took start
    start=$(date +%s%N)
    "$QDBTOOL" put big.qdb first text
    took=$(( ($(date +%s%N) - start) / 1000 ))   # microseconds of one put
    for i in 1 2 3 4 5 6 7 8; do
        "$QDBTOOL" put big.qdb "new$i" text &
        pid=$!
        sleep "$(awk -v t=$took -v i=$i 'BEGIN { printf "%.6f", t * (0.3 + 0.08 * i) / 1e6 }')"
        kill -9 $pid 2>/dev/null
        wait $pid 2>/dev/null
        left=$((left + $(ls /w | grep -c '^big\.qdb\..*~$')))
    done
    echo "   ($left temporary files seen after the kills)"
    "$QDBTOOL" put big.qdb after text
    expect_eq "the put after the kills worked" "$?" 0
    expect_eq "no temporary file is left beside the file" "$(ls /w)" $'big.qdb\nsrc'
    expect_eq "the file is sound" "$("$QDBTOOL" stat big.qdb | grep state)" "state: sound"
    expect_eq "and holds the records" "$("$QDBTOOL" count big.qdb | awk '$1 >= 200001')" \
        "$("$QDBTOOL" count big.qdb)"
}

c_lock_held_by_another_user() {
    mkdir -p /w && cd /w || return 1
    printf 'k1\tone\n' >src
    "$QDBTOOL" build t.qdb src && chmod 644 t.qdb || return 1
    setsid setpriv --reuid=65534 --regid=65534 --clear-groups flock -x t.qdb sleep 60 &
    local holder=$! i err rc start took
    # Until the holder has the lock (on a busy machine it may take a while).
    for i in $(seq 600); do flock -n -x t.qdb true || break; sleep 0.05; done
    check "another user's process holds the lock" bash -c '! flock -n -x t.qdb true'
    start=$(date +%s%N)
    err=$("$QDBTOOL" -w 2 put t.qdb k2 two 2>&1); rc=$?
    took=$(( ($(date +%s%N) - start) / 1000000 ))
    expect_eq "the put fails with status 5" "$rc" 5
    expect_in "it says that it waits, for which file and process" \
        "qdbtool: t.qdb: waiting for the writers' lock (held by process" "$err"
    expect_in "and why it gave up" "was not released within 2 s" "$err"
    check "it waited about the bound (${took} ms)" test "$took" -ge 1900 -a "$took" -lt 4000
    expect_eq "the file is unchanged" "$("$QDBTOOL" list t.qdb)" "k1"
    err=$("$QDBTOOL" -w 0 put t.qdb k2 two 2>&1); rc=$?
    expect_eq "-w 0 does not wait" "$rc" 5
    expect_not_in "nor tell of a wait" "waiting" "$err"
    kill -9 -- -$holder 2>/dev/null   # flock and its sleep: one process group
    wait 2>/dev/null
    "$QDBTOOL" put t.qdb k2 two
    expect_eq "once it is gone the put works" "$("$QDBTOOL" list t.qdb)" $'k1\nk2'
}

c_modes_follow_the_umask() {
    mkdir -p /w && cd /w || return 1
    printf 'k1\tone\n' >src
    local m
    for m in 022 077 002; do
        (umask $m && "$QDBTOOL" build "b$m.qdb" src && "$QDBTOOL" put "p$m.qdb" k v)
        expect_eq "build under umask $m" "$(stat -c %a "b$m.qdb")" "$(printf '%o' $((0666 & ~0$m)))"
        expect_eq "put of a new file under umask $m" "$(stat -c %a "p$m.qdb")" \
            "$(printf '%o' $((0666 & ~0$m)))"
    done
    chmod 640 p022.qdb
    (umask 000 && "$QDBTOOL" put p022.qdb k2 v)
    expect_eq "a file that exists keeps its mode" "$(stat -c %a p022.qdb)" 640
}

c_messages() {
    mkdir -p /w/ro && cd /w || return 1
    printf 'k1\tone\n' >src
    "$QDBTOOL" build ro/t.qdb src && chmod 555 ro || return 1
    local err
    err=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$QDBTOOL" put ro/n.qdb k v 2>&1)
    expect_eq "a directory it may not write is named, in one line" "$err" "qdbtool: ro: Permission denied"
    ln -s t.qdb ro/l.qdb 2>/dev/null || { chmod 755 ro; ln -s t.qdb ro/l.qdb; }
    err=$("$QDBTOOL" put ro/l.qdb k v 2>&1)
    expect_eq "a link at the name is refused as such" "$err" \
        "qdbtool: ro/l.qdb: a symbolic link stands at the name; it is not followed"
    err=$("$QDBTOOL" put ro/t.qdb k -f 2>&1)
    expect_eq "a missing operand is a usage error" "$err" \
        "qdbtool: put: -f: missing operand (the data file). Try 'qdbtool --help'"
}

run_case "writers killed during rewrites, then a put" -- c_killed_writers
run_case "the lock held by another user's process" -- c_lock_held_by_another_user
run_case "new files follow the umask" -- c_modes_follow_the_umask
run_case "messages name the real cause and the path as given" -- c_messages
finish
