#!/usr/bin/env bash
# Signals: SIGTERM, SIGINT and SIGHUP, sent to setup alone or to its whole
# process group (as a terminal's Ctrl-C is), at many points of a fresh
# installation, an upgrade and a relocation.  Each run stops at its next
# safe point and ends with 3 (nothing changed yet) or 1, saying
# "interrupted by SIG..."; it leaves no work area and no temporary (no
# <name>.kvtmp~XXXXXX~ in the installation, no sed or error-output file in
# /tmp); run again, setup gives the tree of an uninterrupted run.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/upgrade_lib.sh"

SIGNAL_POINTS=${SIGNAL_POINTS:-10}
FAULT_LIB=$KAVEL_BINARY_DIR/tests/kavelfault.so
export SIGNAL_POINTS FAULT_LIB

# signal_times MS: SIGNAL_POINTS times (seconds) spread over MS ms.
signal_times() { spread_times "$SIGNAL_POINTS" $((SIGNAL_POINTS - 1)) "$1"; }

# run_signalled SECONDS SIG group|process DIR ARGS...: setup in a session of
# its own, sent SIG after SECONDS (twice: the second comes during the
# clean-up).  Sets RC, OUT and SENT (1 when the run was still going).
run_signalled() {
    local after=$1 sig=$2 to=$3 dir=$4 pid
    shift 4
    rm -f /tmp/setup.log
    (cd / && exec setsid "$dir/setup" "$@" </dev/null >/tmp/.sig.out 2>&1) &
    pid=$!
    # Counted from the run's start: its log is begun once it can catch them
    # (a signal before the program runs is the shell's affair).
    local n
    for ((n = 0; n < 400; n++)); do [ -e /tmp/setup.log ] && break; sleep 0.005; done
    sleep "$after"
    SENT=0
    if kill -0 "$pid" 2>/dev/null; then
        SENT=1
        if [ "$to" = group ]; then
            kill -"$sig" -- "-$pid" 2>/dev/null; kill -"$sig" -- "-$pid" 2>/dev/null
        else
            kill -"$sig" "$pid" 2>/dev/null; kill -"$sig" "$pid" 2>/dev/null
        fi
    fi
    wait "$pid"
    RC=$?
    OUT=$(cat /tmp/.sig.out)
}

# leftovers: temporaries and work areas a run left anywhere it works.
leftovers() {
    local p
    for p in $INSTALL_PLACES /tmp; do
        [ -e "$p" ] || continue
        find "$p" \( -name '*.kvtmp~*' -o -name 'KavelInstall' -o -name 'setup.tmp.*' -o -name 'setup.in.*' -o -name 'setup.err.*' \) -print
    done
}

# judge SIG WHAT: the verdict on a run that may have been signalled.
judge() {
    local sig=$1 what=$2
    if [ "$SENT" = 1 ] && [ "$RC" != 0 ]; then
        check "$what: status 1 or 3 (got $RC)" test "$RC" = 1 -o "$RC" = 3
        expect_in "  it says so" "interrupted by SIG$sig" "$OUT"
        if [ "$RC" = 3 ]; then
            check "  status 3: nothing was installed" test ! -e /usr/Kavel/tvzz -o -n "${UPGRADE:-}"
        fi
    else
        # Sent after the last safe point, or the run had ended: complete.
        check "$what: a complete run (status $RC)" test "$RC" = 0 -o "$RC" = 1
    fi
    expect_eq "  no work area, no temporaries left" "$(leftovers)" ""
}

# pick N WORD...: the word at N modulo the count (arrays are not exported).
pick() { local n=$1; shift; local a=("$@"); echo "${a[n % ${#a[@]}]}"; }

s_fresh() {
    real_media /dist 1 4096 300
    local ms t n=0 sig to
    ms_run /dist install /opt; ms=$MS
    expect_eq "uninterrupted: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    for t in $(signal_times "$ms"); do
        sig=$(pick $n TERM INT HUP) to=$(pick $n group process); n=$((n + 1))
        wipe_install
        run_signalled "$t" "$sig" "$to" /dist install /opt
        judge "$sig" "SIG$sig to the $to after ${t}s"
        run_quiet /dist install /opt
        expect_eq "  run again: status 0" "$RC" 0
        expect_eq "  the tree of an uninterrupted run" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
    done
}

s_upgrade() {
    real_media /dist1 1
    real_media /dist2 2 4096 300
    local ms t n=0 sig to
    run_quiet /dist1 install /opt
    ms_run /dist2; ms=$MS
    expect_eq "uninterrupted upgrade: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    UPGRADE=1
    for t in 0.1 $(signal_times "$ms"); do
        sig=$(pick $n TERM INT HUP) to=$(pick $n group process); n=$((n + 1))
        [ "$t" = 0.1 ] && sig=INT to=group  # a Ctrl-C 0.1 s in
        wipe_install
        run_quiet /dist1 install /opt
        run_signalled "$t" "$sig" "$to" /dist2
        judge "$sig" "upgrade, SIG$sig to the $to after ${t}s"
        [ "$t" = 0.1 ] && check "  the Ctrl-C 0.1 s in is not swallowed" test "$RC" != 0
        run_quiet /dist2
        expect_eq "  run again: status 0" "$RC" 0
        expect_eq "  the tree of an uninterrupted upgrade" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
    done
    unset UPGRADE
}

s_relocation() {
    real_media /dist 1 2048 300
    local ms t n=0 sig to
    run_quiet /dist install /opt
    ms_run /dist install /srv; ms=$MS
    expect_eq "uninterrupted relocation: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    UPGRADE=1
    for t in $(signal_times "$ms"); do
        sig=$(pick $n TERM INT HUP) to=$(pick $((n + 1)) group process); n=$((n + 1))
        wipe_install
        run_quiet /dist install /opt
        run_signalled "$t" "$sig" "$to" /dist install /srv
        judge "$sig" "relocation, SIG$sig to the $to after ${t}s"
        run_quiet /dist install /srv
        expect_eq "  run again: status 0" "$RC" 0
        expect_eq "  the tree of an uninterrupted relocation" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
    done
    unset UPGRADE
}

# A signal while a directory copy is half made at its temporary name in the
# installation (the run held just before it makes a file there).
s_half_made() {
    real_media /dist 1 0 300
    local pid t
    run_quiet /dist install /opt
    snapshot >/tmp/first.snap
    rm -rf /opt/Kavel/tvzz/lib
    rm -f /tmp/go /tmp/note
    (cd / && exec setsid env LD_PRELOAD="$(fault_lib)" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" KAVEL_FAULT_PAUSE='1:/opt/Kavel/tvzz/lib.kvtmp~*/many.kvtmp~*/f1*' \
        KAVEL_FAULT_PAUSE_NOTE=/tmp/note KAVEL_FAULT_PAUSE_GO=/tmp/go /dist/setup </dev/null >/tmp/.sig.out 2>&1) &
    pid=$!
    for ((t = 0; t < 600; t++)); do [ -s /tmp/note ] && break; sleep 0.05; done
    check "the run came to the half-made copy" test -s /tmp/note
    check "  ... which stands at a temporary name" bash -c 'ls -d /opt/Kavel/tvzz/lib.kvtmp~*~'
    kill -TERM "$pid"
    touch /tmp/go
    wait "$pid"; RC=$?
    OUT=$(cat /tmp/.sig.out)
    expect_eq "SIGTERM with a directory half copied: status 1" "$RC" 1
    expect_in "  it says so" "interrupted by SIGTERM" "$OUT"
    expect_eq "  the half-made copy and the work area are gone" "$(leftovers)" ""
    run_quiet /dist
    expect_eq "  run again: status 0" "$RC" 0
    expect_eq "  the tree of the installation" "$(snapshot | diff /tmp/first.snap - && echo same)" same
}

run_case "signals during a fresh installation, then run again" -- s_fresh
run_case "signals during an upgrade (a Ctrl-C 0.1 s in among them), then run again" -- s_upgrade
run_case "signals during a relocation onto another file system, then run again" -t /srv:64m -- s_relocation
run_case "a signal while a directory copy is half made" -- s_half_made
finish
