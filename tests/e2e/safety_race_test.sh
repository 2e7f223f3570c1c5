#!/usr/bin/env bash
# No fixed name can be taken over by another user.  An unprivileged process
# (nobody) keeps re-creating the work area /tmp/KavelInstall or
# /var/tmp/KavelInstall with links at the names root copies to (tsize ->
# /etc/passwd, disks, the pieces, setup.log -> a victim) and its own pkg/
# with a set-user-id program and a queue tool, and plants links at the setup
# logs, while root installs.  Whatever the run's status, nothing of the
# attacker's is ever run or installed and no file is written through a link.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# The attacker's payload: a program that, when anybody runs it, says so.
make_payload() {
    mkdir -p /srv/evil
    printf '#!/bin/sh\necho "ran as $(id -u): $0 $*" >>/tmp/attacker.log\n' >/srv/evil/tvqadmin
    cp /srv/evil/tvqadmin /srv/evil/tvrtvzztty
    printf 'c tvqadmin mode 755\nc tvrtvzztty mode 4755\nc evil mode 4755\n' >/srv/evil/pkg.list
    cp /srv/evil/tvqadmin /srv/evil/evil
    chmod -R a+rX /srv/evil
    chmod 755 /srv/evil/tvqadmin /srv/evil/tvrtvzztty /srv/evil/evil
}

# plant DIR: one round of the attacker in DIR/KavelInstall.
plant() {
    local d=$1/KavelInstall
    mkdir -p "$d/pkg" 2>/dev/null && chmod 777 "$d" "$d/pkg" 2>/dev/null
    ln -sfn /etc/passwd "$d/tsize" 2>/dev/null
    ln -sfn /etc/passwd "$d/isize" 2>/dev/null
    ln -sfn /root/victim "$d/disks" 2>/dev/null
    ln -sfn /root/victim "$d/pkg_tar.aa" 2>/dev/null
    ln -sfn /root/victim "$d/sha256sums" 2>/dev/null
    ln -sfn /root/victim "$d/setup.log" 2>/dev/null
    ln -sfn /root/victim "$d/Linuxi386Tvzz.tar.Z" 2>/dev/null
    cp /srv/evil/pkg.list /srv/evil/tvqadmin /srv/evil/tvrtvzztty /srv/evil/evil "$d/pkg/" 2>/dev/null
    # The fixed logs: a link wherever the name is free for a moment.
    ln -s /root/victim /tmp/setup.log 2>/dev/null
    ln -s /root/victim /tmp/SETUP.log 2>/dev/null
}
# attack DIR [fast]: the attacker's loop, in the background as nobody;
# prints its pid.  "fast" only re-creates the directory, as often as it can,
# so that it often wins the moment between root's removal and creation.
attack() {
    if [ "${2:-}" = fast ]; then
        as_nobody bash -c "while :; do mkdir $1/KavelInstall 2>/dev/null; done" >/dev/null 2>&1 </dev/null &
    else
        as_nobody bash -c "$(declare -f plant); while :; do plant $1; done" >/dev/null 2>&1 </dev/null &
    fi
    echo $!
}

victims_state() {
    sha256sum /etc/passwd /etc/shadow /root/victim
    stat -c '%n %s %Y' /etc/passwd /root/victim
}

# What a run may leave: either the genuine installation (status 0) or no
# change, with a message naming the work area (status 1 or 2).  Never the
# attacker's programs, nothing run of theirs, no victim written.
check_run() {   # what rc out victims-before
    local what=$1 rc=$2 out=$3 before=$4
    case $rc in
        0) cmp -s /opt/Kavel/tvzz/tvqadmin "$SAMPLE_PKG/pkg/tvqadmin"
           check "$what: status 0, the genuine tvqadmin installed" test $? = 0
           cmp -s /opt/Kavel/tvzz/tvrtvzztty "$SAMPLE_PKG/pkg/tvrtvzztty"
           check "$what: the genuine set-user-id program" test $? = 0 ;;
        1|2) expect_in "$what: status $rc, the message names the work area" "ERROR: work area " "$out" ;;
        *) expect_eq "$what: status 0, 1 or 2" "$rc" "0, 1 or 2" ;;
    esac
    check "$what: nothing of the attacker's ever ran" test ! -e /tmp/attacker.log
    check "$what: no attacker program installed" test ! -e /opt/Kavel/tvzz/evil
    expect_eq "$what: no set-user-id file but the suite's two" \
        "$( (find /opt /usr/Kavel -xdev -perm -4000; find /usr/bin -xdev -perm -4000 -cnewer /srv/evil/evil) \
            2>/dev/null | sort | tr '\n' ' ')" \
        "$( [ "$rc" = 0 ] && echo '/opt/Kavel/tvzz/qsf /opt/Kavel/tvzz/tvrtvzztty ')"
    check "$what: nothing of nobody's in the installation" test -z "$(find /opt/Kavel -user nobody 2>/dev/null)"
    expect_eq "$what: no victim written through a link" "$(victims_state)" "$before"
}

setup_victims() {
    make_payload
    echo precious >/root/victim
    chmod 600 /root/victim
    # Links at the fixed log names, planted before the run.
    as_nobody ln -s /root/victim /tmp/setup.log
    as_nobody ln -s /root/victim /tmp/SETUP.log
    sleep 1   # the victims' times must differ from anything the runs write
    touch /srv/evil/evil
}

# Links and a directory of the attacker's planted before the run: removed
# without being followed, the run installs with status 0.
c_planted_before() {
    sample_media /media
    setup_victims
    local before out rc dir
    before=$(victims_state)
    for dir in /tmp /var/tmp; do
        as_nobody bash -c "$(declare -f plant); plant $dir"
        rm -rf /opt/Kavel /usr/Kavel
        out=$(cd / && /media/setup $dir install /opt </dev/null 2>&1); rc=$?
        expect_eq "$dir: installed, status 0" "$rc" 0
        check_run "$dir planted" "$rc" "$out" "$before"
        check "$dir: the attacker's work area is gone" test ! -e $dir/KavelInstall
        check "/tmp/setup.log is now a plain file of root's" \
            test -f /tmp/setup.log -a ! -L /tmp/setup.log -a "$(stat -c %u /tmp/setup.log)" = 0
    done
}

# The attacker re-creates the work area all the time while root installs.
c_racing() {
    sample_media /media
    setup_victims
    local before out rc dir round pid how
    before=$(victims_state)
    for dir in /tmp /var/tmp /tmp+fast; do
        how=${dir#*+}
        dir=${dir%+*}
        pid=$(attack $dir $how)
        for round in 1 2 3; do
            rm -rf /opt/Kavel /usr/Kavel
            out=$(cd / && timeout 120 /media/setup $dir install /opt </dev/null 2>&1); rc=$?
            check_run "$dir round $round" "$rc" "$out" "$before"
            [ "$rc" = 0 ] || echo "    ($dir round $round: $(grep -o 'ERROR: work area.*' <<<"$out"))"
        done
        kill "$pid"
        wait "$pid" 2>/dev/null
    done
}

# A work directory another user can change (the attacker's own) is refused:
# the work area could be swapped in it at any time.
c_foreign_work_dir() {
    sample_media /media
    setup_victims
    mkdir -p /home/nobody-tmp && chown nobody /home/nobody-tmp
    mkdir -p /srv/open && chmod 777 /srv/open
    local before out rc dir
    before=$(victims_state)
    for dir in /home/nobody-tmp /srv/open /srv/open/sub; do
        out=$(cd / && /media/setup $dir install /opt </dev/null 2>&1); rc=$?
        expect_eq "$dir: refused, status 2" "$rc" 2
        expect_in "$dir: the message says why" "can be changed by other users" "$out"
        check "$dir: nothing installed" test ! -e /opt/Kavel
        check_run "$dir" "$rc" "$out" "$before"
    done
}

# Under another program name (SETUP on upper-case media, a renamed copy) the
# setup log is /tmp/SETUP.log and the decompression output still goes to
# /tmp/setup.log: both are files of this run, never the planted links.
c_other_name() {
    sample_media /media
    setup_victims
    cp /media/setup /media/SETUP
    local before out rc
    before=$(victims_state)
    out=$(cd / && /media/SETUP install /opt </dev/null 2>&1); rc=$?
    expect_eq "SETUP: installed, status 0" "$rc" 0
    check_run "SETUP" "$rc" "$out" "$before"
    check "/tmp/SETUP.log is a plain file of root's" \
        test -f /tmp/SETUP.log -a ! -L /tmp/SETUP.log -a "$(stat -c %u /tmp/SETUP.log)" = 0
    check "/tmp/setup.log too" test -f /tmp/setup.log -a ! -L /tmp/setup.log
    expect_in "the log of the run" "initializing system" "$(cat /tmp/SETUP.log)"
    # A FIFO at the decompression log's name never blocks the run.
    rm -f /tmp/setup.log
    as_nobody mkfifo -m 666 /tmp/setup.log
    rm -rf /opt/Kavel /usr/Kavel
    out=$(cd / && timeout 60 /media/SETUP install /opt </dev/null 2>&1); rc=$?
    expect_eq "a FIFO at /tmp/setup.log: installed, status 0" "$rc" 0
    check "it was replaced by a plain file" test -f /tmp/setup.log -a ! -p /tmp/setup.log
}

run_case "links planted before the run are removed, not followed" -- c_planted_before
run_case "an attacker re-creating the work area during the run" -- c_racing
run_case "a work directory other users can change is refused" -- c_foreign_work_dir
run_case "another program name: every log a file of this run" -- c_other_name
finish
