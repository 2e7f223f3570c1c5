#!/usr/bin/env bash
# setup under the fault-injection library (tests/fault, tests/README): the
# order of the calls of every file it replaces, names planted in the window
# before it creates a file in a shared directory, copies that fail part way
# (a real full disk, filled while setup waits before a creation, or a write
# that fails), the clean-up of a work directory that holds another user's
# file, and reruns after a relocation cut short in each state its marker
# can record.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/upgrade_lib.sh"

FAULT_LIB=$KAVEL_BINARY_DIR/tests/kavelfault.so
export FAULT_LIB
[ -f "$FAULT_LIB" ] || { echo "e2e: $FAULT_LIB is missing (build the kavelfault target)" >&2; exit 1; }

# under VAR=VALUE... -- DIR ARGS...: runs DIR/setup with the library and the
# variables; sets RC and OUT, and SETUP_PID (setup's own process id).
under() {
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    local dir=$1
    shift
    mkdir -p /ctl
    OUT=$(cd / && env LD_PRELOAD="$(fault_lib)" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "${envs[@]}" \
        bash -c 'echo $$ >/ctl/pid; exec "$0" "$@"' "$dir/setup" "$@" </dev/null 2>&1)
    RC=$?
    SETUP_PID=$(cat /ctl/pid)
}

# paused PATTERN DIR ARGS...: starts DIR/setup stopped just before it
# creates a name matching PATTERN; returns once it waits there (status 1
# when it never got there).  resume lets it go on and sets RC and OUT.
paused() {
    local pat=$1 dir=$2 i
    shift 2
    mkdir -p /ctl
    rm -f /ctl/note /ctl/go
    (cd / && exec env LD_PRELOAD="$(fault_lib)" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        KAVEL_FAULT_PAUSE="1:$pat" KAVEL_FAULT_PAUSE_NOTE=/ctl/note KAVEL_FAULT_PAUSE_GO=/ctl/go \
        "$dir/setup" "$@" </dev/null >/ctl/out 2>&1) &
    PAUSED=$!
    for ((i = 0; i < 2000; i++)); do
        [ -s /ctl/note ] && return 0
        kill -0 "$PAUSED" 2>/dev/null || break
        sleep 0.01
    done
    echo "      setup never came to create $pat"
    return 1
}
resume() {
    local i
    touch /ctl/go
    # a run blocked for good (on a planted FIFO, say) is killed and fails
    for ((i = 0; i < 6000; i++)); do
        kill -0 "$PAUSED" 2>/dev/null || break
        sleep 0.01
    done
    if kill -0 "$PAUSED" 2>/dev/null; then
        echo "      setup hung after the pause"
        E2E_CASE_FAIL=1
        kill -KILL "$PAUSED"
    fi
    wait "$PAUSED"
    RC=$?
    OUT=$(cat /ctl/out)
}

# durable LOG PID: every file the process PID put in place by renaming a
# temporary file it created over it was synced after its last write and before
# the rename, and its directory synced after the rename.  Prints the number
# of such replacements and the targets that were not durable.
durable() {
    awk -F'\t' -v pid="$2" '
        $1 == pid { n++; call[n] = $2; p[n] = $3; q[n] = $4; r[n] = $5 }
        END {
            bad = 0; cnt = 0
            for (i = 1; i <= n; i++) {
                if (call[i] ~ /^(mkstemp|open.*\+creat)/ && r[i] == "0")
                    made[p[i]] = 1
                # a regular file made by this process at a temporary name
                if ((call[i] != "rename" && call[i] != "renameat") || r[i] != "0" || !made[p[i]])
                    continue
                cnt++; s = 0
                for (j = 1; j < i; j++)
                    if (p[j] == p[i]) {
                        if (call[j] == "write") s = 0
                        else if ((call[j] == "fsync" || call[j] == "fdatasync") && r[j] == "0") s = j
                    }
                d = q[i]; sub(/\/[^\/]*$/, "", d); if (d == "") d = "/"
                ds = 0
                for (j = i + 1; j <= n && !ds; j++)
                    if (call[j] == "fsync" && p[j] == d && r[j] == "0") ds = j
                if (!s || !ds) {
                    bad++
                    print "      not durable: " q[i] (s ? "" : " (new file not synced before the rename)") \
                          (ds ? "" : " (directory not synced after it)")
                }
                print "replaced " q[i]
            }
            exit bad > 0
        }' "$1"
}

# --- the order of the calls of every replacement --------------------------

f_order() {
    real_media /dist 1
    local paths='/opt*:/srv*:/usr/Kavel*:/usr/bin*:/usr/share*:/var/spool*:/etc*'
    under KAVEL_FAULT_PATHS="$paths" KAVEL_FAULT_LOG=/ctl/calls1 -- /dist install /opt
    expect_eq "the installation: status 0" "$RC" 0
    local got
    got=$(durable /ctl/calls1 "$SETUP_PID")
    expect_eq "every replacement of the installation is durable" "$(grep 'not durable' <<<"$got")" ""
    local f
    for f in /opt/Kavel/tvzz/tvqadmin /opt/Kavel/tvzz/tvzz.conf /opt/Kavel/tvzz/KavelPrinttvzz \
             /usr/bin/tvadmin; do
        expect_in "$f is put in place by a replacement" "replaced $f" "$got"
    done
    # a directory of the list is filled at a temporary name, then renamed
    check "lib/libtvzz.so is put in place by a replacement" \
        grep -q '^replaced /opt/Kavel/tvzz/lib\.[^/]*~/libtvzz.so$' <<<"$got"
    # The upgrade relocating onto another file system writes the marker.
    under KAVEL_FAULT_PATHS="$paths" KAVEL_FAULT_LOG=/ctl/calls2 -- /dist install /srv
    expect_eq "the relocation: status 0" "$RC" 0
    got=$(durable /ctl/calls2 "$SETUP_PID")
    expect_eq "every replacement of the relocation is durable" "$(grep 'not durable' <<<"$got")" ""
    expect_in "the relocation marker is put in place by a replacement" "replaced /usr/Kavel/.tvzz.relocated" "$got"
    expect_in "the moved installation's files are replaced" "replaced /srv/Kavel/tvzz/tvqadmin" "$got"
}

# --- names planted in the window before a creation ------------------------

# The setup log and the work area in /tmp: something planted after setup
# removed what stood there and before it creates the name is not followed.
f_planted() {
    sample_media /media
    mkdir -p /victim.d
    local at plant
    for at in /tmp/setup.log /tmp/KavelInstall; do
        for plant in link fifo dir; do
            rm -rf /tmp/setup.log /tmp/KavelInstall /opt/Kavel /usr/Kavel /victim.d/*
            echo precious >/victim
            paused "$at" /media install /opt || { E2E_CASE_FAIL=1; kill "$PAUSED"; continue; }
            case $plant in
            link) if [ "$at" = /tmp/setup.log ]; then ln -s /victim "$at"; else ln -s /victim.d "$at"; fi ;;
            fifo) mkfifo -m 666 "$at" ;;
            dir) mkdir -m 777 "$at" && chown 65534:65534 "$at" ;;
            esac
            resume
            expect_eq "$at, $plant planted: the victim file is whole" "$(cat /victim)" precious
            expect_eq "$at, $plant planted: nothing was put in the victim directory" "$(ls -A /victim.d)" ""
            if [ "$at" = /tmp/setup.log ] && [ "$RC" = 0 ]; then
                check "$at, $plant planted: the log is a plain file of root's" \
                    test -f /tmp/setup.log -a ! -L /tmp/setup.log -a "$(stat -c %u /tmp/setup.log)" = 0
            fi
            if [ "$at" = /tmp/KavelInstall ] && [ "$plant" != fifo ]; then
                # nobody's directory is never used as the work area
                expect_eq "$at, $plant planted: nobody's directory holds nothing of the run" \
                    "$(find /tmp/KavelInstall -mindepth 1 2>/dev/null | head -1)" ""
            fi
        done
    done
}

# --- copies that fail part way ----------------------------------------------

# The media copy into the work area: the work directory's file system (64k)
# is filled while setup waits before it creates the work area, so that cp
# fails for real after the space check passed.  Then status, message, no
# installation; a rerun on a disk with room converges.
f_media_copy() {
    real_media /dist 1 200
    paused /w/KavelInstall /dist /w install /opt || return
    head -c 10m /dev/zero >/w/filler 2>/dev/null
    resume
    expect_eq "the copy fails before any change: status 3" "$RC" 3
    expect_in "the failure is told" "ERROR: command failed" "$OUT"
    expect_in "the log has cp's reason" "No space left on device" "$(cat /tmp/setup.log)"
    expect_not_in "the run stops at the copy: nothing is joined or unpacked" "tar xvfp" "$(cat /tmp/setup.log)"
    check "nothing is installed" test ! -e /opt/Kavel/tvzz -a ! -e /usr/Kavel/tvzz
    rm -f /w/filler
    run_quiet /dist /w install /opt
    expect_eq "a rerun with room: status 0" "$RC" 0
    check "installed" test -x /opt/Kavel/tvzz/tvqadmin
}

# The package list's copies into the application directory: the third write
# setup makes there fails (ENOSPC, then EIO); the old installation's files
# stay whole, no temporary file is left, and a rerun converges on the tree
# of one clean run.
f_pkglist_copy() {
    real_media /dist1 1
    real_media /dist2 2
    real_tree /tmp/v1 1
    real_tree /tmp/v2 2
    run_quiet /dist2 install /opt
    snapshot >/tmp/clean2.snap
    wipe_install
    local e
    for e in ENOSPC EIO; do
        wipe_install
        run_quiet /dist1 install /opt
        expect_eq "$e: the first installation: status 0" "$RC" 0
        snapshot >/tmp/old.snap
        under KAVEL_FAULT_WRITE="3:$e:/opt/Kavel/tvzz/*" -- /dist2
        expect_eq "$e: the upgrade fails: status 1" "$RC" 1
        expect_in "$e: the failure is told with its reason" "$([ $e = EIO ] && echo 'Input/output error' || echo 'No space left on device')" "$OUT"
        expect_eq "$e: no temporary file is left" "$(find /opt/Kavel -name '*~')" ""
        check "$e: every file holds one version whole" whole_files /opt/Kavel/tvzz /tmp/v1 /tmp/v2
        run_quiet /dist2
        expect_eq "$e: the rerun: status 0" "$RC" 0
        expect_eq "$e: the rerun gives the tree of one clean run" \
            "$(snapshot | diff /tmp/clean2.snap - && echo same)" same
    done
}

# A relocation onto another file system (a 20m tmpfs) that fills while
# setup waits before it makes its work area, so that cp -r fails part way:
# status, message, the old installation whole and still linked, no partial
# copy; a rerun with room converges.
f_relocation_copy() {
    real_media /dist 1 300
    run_quiet /dist install /opt
    expect_eq "the installation: status 0" "$RC" 0
    snapshot >/tmp/before.snap
    paused /tmp/KavelInstall /dist install /srv || return
    head -c 30m /dev/zero >/srv/filler 2>/dev/null
    resume
    expect_eq "the relocation fails: status 1" "$RC" 1
    expect_in "the failure names the copy" "the installation could not be copied to /srv/Kavel/.tvzz.moving" "$OUT"
    expect_in "and where the installation stays" "the installation stays in /opt/Kavel/tvzz" "$OUT"
    expect_eq "the link still leads to /opt" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
    check "no partial copy, no marker" test ! -e /srv/Kavel/.tvzz.moving -a ! -e /srv/Kavel/tvzz -a ! -e /usr/Kavel/.tvzz.relocated
    expect_eq "the old installation is whole" \
        "$(snapshot | grep -v '^/srv/Kavel ' | diff /tmp/before.snap - && echo same)" same
    rm -f /srv/filler
    run_quiet /dist install /srv
    expect_eq "a rerun with room: status 0" "$RC" 0
    expect_eq "the link leads to /srv" "$(readlink /usr/Kavel/tvzz)" /srv/Kavel/tvzz
    check "the old installation is gone" test ! -e /opt/Kavel/tvzz
}

# --- the guards of the clean-up and of the relocation marker ----------------

# A work directory the run created ("setup /w/new ...") that holds another
# user's file at the end: the file and the directory stay.
f_foreign_file() {
    sample_media /media
    mkdir -p /w
    paused /w/new/KavelInstall /media /w/new install /opt || return
    echo theirs >/w/new/theirs
    chown 65534:65534 /w/new/theirs
    resume
    expect_eq "status 0" "$RC" 0
    expect_eq "the other user's file is kept" "$(cat /w/new/theirs 2>&1)" theirs
    check "the work area is gone" test ! -e /w/new/KavelInstall
    # and without the file, the directory made by the run goes
    paused /w/new2/KavelInstall /media /w/new2 install /opt || return
    resume
    check "an empty work directory made by the run is removed" test ! -e /w/new2
}

# A rerun (upgrade in place) after a relocation that was cut short, in each
# state its marker can record.
f_marker_states() {
    real_media /dist 1
    local state old
    for state in current current-via-link old-left aside gone implausible empty; do
        wipe_install
        rm -rf /old /lnk /usr/Kavel/.tvzz.old
        run_quiet /dist install /opt
        case $state in
        current) old=/opt/Kavel/tvzz ;;                  # the copy was switched in already
        current-via-link) ln -s /opt /lnk; old=/lnk/Kavel/tvzz ;;
        aside) old=/usr/Kavel/.tvzz.old; mkdir -p $old; echo v0 >$old/tvqadmin ;;   # moved out of /usr
        old-left) old=/old/Kavel/tvzz; mkdir -p $old; echo v0 >$old/tvqadmin ;;
        gone) old=/old/Kavel/tvzz ;;
        implausible) old=/old; mkdir -p /old/keep; echo keep >/old/keep/f ;;
        empty) old= ;;
        esac
        printf '%s\n' "$old" >/usr/Kavel/.tvzz.relocated
        snapshot >/tmp/before.snap
        run_quiet /dist
        expect_eq "$state: the rerun: status 0" "$RC" 0
        check "$state: the live installation is whole" test -x /opt/Kavel/tvzz/tvqadmin -a -f /opt/Kavel/tvzz/KavelPrinttvzz
        expect_eq "$state: the link leads to it" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
        check "$state: the marker is gone" test ! -e /usr/Kavel/.tvzz.relocated
        case $state in
        old-left) check "the old installation it names is removed" test ! -e /old/Kavel/tvzz ;;
        aside) check "the installation moved aside is removed" test ! -e /usr/Kavel/.tvzz.old ;;
        implausible) expect_eq "a directory that is no installation stays" "$(cat /old/keep/f)" keep ;;
        esac
    done
}

run_case "every replacement of an install and a relocation is synced, renamed, its directory synced" \
    -t /srv:20m -- f_order
run_case "names planted before the log and the work area are created are not followed" -- f_planted
run_case "the media copy into the work area fails on a full disk, then a rerun" -t /w:1m -- f_media_copy
run_case "the package list's copies fail part way, then a rerun" -- f_pkglist_copy
run_case "a relocation's copy fails on a full disk, then a rerun" -t /srv:20m -- f_relocation_copy
run_case "a work directory made by the run that holds another's file is kept" -- f_foreign_file
run_case "a rerun after a relocation cut short, in each state of its marker" -- f_marker_states
finish
