#!/usr/bin/env bash
# Crashes: the installer and the command it runs at that moment are killed
# with SIGKILL at many points of a fresh installation, an upgrade and a
# relocation onto another file system (a small tmpfs), then setup is run
# again.  The result equals an uninterrupted run; no file is ever half old,
# half new; the installation the link leads to is always whole; a complete
# copy is never removed.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/upgrade_lib.sh"

KILL_POINTS=${KILL_POINTS:-14}
export KILL_POINTS

# kill_times MS: KILL_POINTS times spread over a run of MS milliseconds,
# from the very start to past the end.
kill_times() { spread_times "$KILL_POINTS" $((KILL_POINTS - 2)) "$1"; }

# app_sums DIR: checksums of the package's files below DIR, by relative path
# (not the queue scripts and the manifest, which name the directory they
# are in, nor tvzz.conf, over which the list renames its unedited form, then
# edits it).
app_sums() {
    # A missing place (an empty name: cd "" stays where it is) is told, never
    # taken for the current directory, which may be "/".
    [ -n "$1" ] && [ -d "$1" ] || { echo "no directory '$1'"; return 0; }
    (cd -- "$1" && find . -type f ! -name 'tvzz.conf*' ! -name KavelPrinttvzz ! -name v4DriverScript \
        ! -name KavelQSF ! -path ./.install/manifest -exec md5sum {} + | LC_ALL=C sort)
}

k_fresh() {
    real_media /dist 1 8192
    local ms t
    ms_run /dist install /opt; ms=$MS
    expect_eq "uninterrupted: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    for t in $(kill_times "$ms"); do
        wipe_install
        run_killed "$t" /dist install /opt
        run_quiet /dist install /opt
        expect_eq "killed after ${t}s (killed: $KILLED), run again: status 0" "$RC" 0
        expect_eq "  the tree of an uninterrupted run" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
    done
}

k_upgrade() {
    real_media /dist1 1
    real_media /dist2 2 8192
    real_tree /tmp/t1 1
    real_tree /tmp/t2 2 8192
    local ms t
    run_quiet /dist1 install /opt
    ms_run /dist2; ms=$MS
    expect_eq "uninterrupted upgrade: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    for t in $(kill_times "$ms"); do
        wipe_install
        run_quiet /dist1 install /opt
        run_killed "$t" /dist2
        check "killed after ${t}s (killed: $KILLED): every file wholly old or wholly new" \
            whole_files /opt/Kavel/tvzz /tmp/t1 /tmp/t2
        run_quiet /dist2
        expect_eq "  run again: status 0" "$RC" 0
        expect_eq "  the tree of an uninterrupted upgrade" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
    done
}

k_relocation() {
    real_media /dist 1 2048 400
    local ms t
    run_quiet /dist install /opt
    app_sums /opt/Kavel/tvzz >/tmp/whole.sums
    ms_run /dist install /srv; ms=$MS
    expect_eq "uninterrupted relocation: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    for t in $(kill_times "$ms"); do
        wipe_install
        run_quiet /dist install /opt
        run_killed "$t" /dist install /srv
        # The link always leads to a whole installation (which may hold
        # more: the list, carried out again, may be at work in it).
        expect_eq "killed after ${t}s (killed: $KILLED): the link leads to a whole installation" \
            "$(app_sums "$(readlink -f /usr/Kavel/tvzz)" | LC_ALL=C comm -23 /tmp/whole.sums -)" ""
        run_quiet /dist install /srv
        expect_eq "  run again: status 0" "$RC" 0
        expect_eq "  the tree of an uninterrupted relocation" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
        check "  nothing of the old place, no copy or marker left" \
            test ! -e /opt/Kavel/tvzz -a ! -e /srv/Kavel/.tvzz.moving -a ! -e /usr/Kavel/.tvzz.relocated
    done
}

run_case "kill -9 during a fresh installation, then run again" -- k_fresh
run_case "kill -9 during an upgrade, then run again" -- k_upgrade
run_case "kill -9 during a relocation onto another file system, then run again" -t /srv:64m -- k_relocation
finish
