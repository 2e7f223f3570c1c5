#!/usr/bin/env bash
# What another user or the caller's environment can shape never decides
# what root installs, where, or what it runs: directories of another user's
# on the way to the installation, the caller's umask, a lookalike of a suite
# program run by another user, a PATH and shell variables that lead to
# planted programs, and a second run started at the same time.
. "$(dirname "$0")/lib.sh"

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# A queue tool of the attacker's: says when anybody runs it.
evil_tool() {
    printf '#!/bin/sh\necho "ran as $(id -u): $0 $*" >>/tmp/attacker.log\n' >"$1"
    chmod 755 "$1"
}

# env_media DIR: media whose queue tool records its PATH and environment.
env_media() {
    make_media "$1"
    local tree
    tree=$(mktemp -d /tmp/.envmedia.XXXXXX)
    mkdir "$tree/pkg"
    printf 'c tvqadmin mode 755\n' >"$tree/pkg/pkg.list"
    printf '#!/bin/sh\n{ echo "tvqadmin $*"; env; } >>/tmp/tool.env\n' >"$tree/pkg/tvqadmin"
    (cd "$tree" && tar cf Linuxi386Tvzz.tar pkg && compress -f Linuxi386Tvzz.tar)
    mv "$tree/Linuxi386Tvzz.tar.Z" "$1/pkg_tar.aa"
    rm -rf "$tree" "$1/sha256sums"
}

tree_of() { (cd "$1" 2>/dev/null && find . -printf '%p %y %m %u\n' | sort); }

# A directory of nobody's (or one of root's writable by others or by a group
# other than root's) at
# each level of the way to <dir>/Kavel/tvzz: refused with status 3 naming the
# directory, its owner and its mode; nothing installed, nothing of the
# attacker's run.  Afterwards, with the directory put right, a clean run.
TRUST_ROWS='
/srv/kv|/srv|nobody|755
/srv/kv|/srv/kv|nobody|755
/srv/kv|/srv/kv/Kavel|nobody|755
/srv/kv|/srv/kv/Kavel/tvzz|nobody|755
/srv/kv|/srv/kv|root:nogroup|775
/srv/kv|/srv/kv|root|757
/srv/kv|/srv|root|777
/var/tmp/inst|/var/tmp/inst|nobody|755
/var/tmp/inst|/var/tmp/inst/Kavel/tvzz|nobody|755
'
export TRUST_ROWS
c_untrusted_levels() {
    make_media /media
    local row target dir owner mode out rc
    while IFS='|' read -r target dir owner mode; do
        [ -n "$target" ] || continue
        rm -rf /srv /var/tmp/inst /tmp/attacker.log /tmp/setup.log
        mkdir -p "$dir"
        chown "$owner" "$dir"
        chmod "$mode" "$dir"
        # The attacker's tree below, ready to be taken for the installation.
        if [ "$owner" = nobody ]; then
            as_nobody mkdir -p "$target/Kavel/tvzz" 2>/dev/null
            [ -d "$target/Kavel/tvzz" ] && [ "$(stat -c %U "$target/Kavel/tvzz")" = nobody ] &&
                evil_tool "$target/Kavel/tvzz/tvqadmin" && chown nobody "$target/Kavel/tvzz/tvqadmin"
        fi
        local before
        before=$(tree_of "$target")
        out=$(cd /media && ./setup /var/tmp install "$target" </dev/null 2>&1); rc=$?
        expect_eq "$dir ($owner, $mode): refused with status 3" "$rc" 3
        expect_in "$dir ($owner, $mode): the directory, its owner and mode named" \
            "$dir " "$out"
        expect_in "$dir ($owner, $mode): owner and mode" "(owner ${owner%%:*}, mode 0$mode)" "$out"
        expect_eq "$dir ($owner, $mode): nothing installed or changed below it" \
            "$(tree_of "$target")" "$before"
        check "$dir ($owner, $mode): nothing of the attacker's ran" test ! -e /tmp/attacker.log
        check "$dir ($owner, $mode): no work area left" test ! -e /var/tmp/KavelInstall
        check "$dir ($owner, $mode): the refusal is in the log" grep -q "refused" /tmp/setup.log
    done <<<"$TRUST_ROWS"
    # Put right, the same command installs.
    rm -rf /srv /var/tmp/inst
    mkdir -p /srv
    out=$(cd /media && ./setup /var/tmp install /srv/kv </dev/null 2>&1); rc=$?
    expect_eq "a clean run afterwards: status 0" "$rc" 0
    check "a clean run afterwards: installed" test -x /srv/kv/Kavel/tvzz/tvqadmin
}

# The work directory named through a link of another user's in /tmp: the
# link could be turned elsewhere during the run, so the run is refused (the
# work area's status 2) although the link leads to a directory of root's.
c_work_dir_link() {
    make_media /media
    mkdir -p /var/w
    as_nobody ln -s /var/w /tmp/w
    local out rc
    out=$(cd /media && ./setup /tmp/w install /srv </dev/null 2>&1); rc=$?
    expect_eq "refused with status 2" "$rc" 2
    expect_in "the link named" "/tmp/w can be changed by other users" "$out"
    check "nothing made" test ! -e /var/w/KavelInstall -a ! -e /srv/Kavel
}

# The places outside the installation that list lines write into (a link,
# a bat wrapper below /usr/bin, a dirto destination) are checked like the
# install location, before anything changes.
LIST_ROWS='
c tvqadmin mode 755 link /srv/evil/tvqadmin|/srv/evil
c tvqadmin mode 755 bat sub/tvq|/usr/bin/sub
dirto tvqadmin /srv/evil/d|/srv/evil
'
export LIST_ROWS
c_untrusted_list_places() {
    mkdir -p /srv/evil /usr/bin/sub
    chown nobody /srv/evil /usr/bin/sub
    local line dir out rc
    while IFS='|' read -r line dir; do
        [ -n "$line" ] || continue
        rm -rf /media
        make_media /media 10 10 "$line"$'\n'
        out=$(cd /media && ./setup /var/tmp install /opt </dev/null 2>&1); rc=$?
        expect_eq "$line: refused with status 3" "$rc" 3
        expect_in "$line: the place named" "$dir belongs to another user (owner nobody, mode 0755)" "$out"
        check "$line: nothing installed" test ! -e /opt/Kavel -a -z "$(ls -A /srv/evil)" -a -z "$(ls -A /usr/bin/sub)"
    done <<<"$LIST_ROWS"
}

# The existing installation's queue tool made writable by others (or the
# installation moved under a directory of another user's) is never run.
c_untrusted_installation() {
    make_media /media
    fake_install /opt
    mkdir -p /usr/Kavel && ln -s /opt/Kavel/tvzz /usr/Kavel/tvzz
    chown nobody /opt/Kavel
    evil_tool /opt/Kavel/tvzz/tvqadmin
    local out rc
    out=$(cd /media && ./setup </dev/null 2>&1); rc=$?
    expect_eq "an installation under nobody's directory: refused, status 3" "$rc" 3
    expect_in "named" "/opt/Kavel belongs to another user (owner nobody, mode 0755)" "$out"
    check "its queue tool never ran" test ! -e /tmp/attacker.log
}

# The queue tool that setup runs at its clean-up (tvqadmin -upgrade, -clean)
# is run only when no other user can have changed it: one that the package
# list gives to another user, or makes writable by the group or by others,
# is named in a warning and not run; the run still ends well.  Rows: the list
# line | what the warning says of it.
QUEUE_TOOL_ROWS='c tvqadmin mode 755 owner nobody|(owner nobody, mode 0755)
c tvqadmin mode 775|(owner root, mode 0775)
c tvqadmin mode 757|(owner root, mode 0757)'
export QUEUE_TOOL_ROWS

c_queue_tool_owner() {
    local list why out rc
    export KAVEL_STANDIN_LOG=/tmp/standin.calls
    # The same media with the tool root's: it runs, twice.
    make_media /media
    out=$(cd /media && ./setup install /opt </dev/null 2>&1); rc=$?
    expect_eq "root's queue tool: status 0" "$rc" 0
    expect_eq "  and it ran at the clean-up" "$(cat /tmp/standin.calls 2>/dev/null)" \
        "tvqadmin -upgrade"$'\n'"tvqadmin -clean"
    while IFS='|' read -r list why; do
        rm -rf /opt/Kavel /usr/Kavel /var/spool/Kavel /tmp/setup.log /tmp/standin.calls /media
        make_media /media 10 10 "$list"$'\n'
        out=$(cd /media && ./setup install /opt </dev/null 2>&1); rc=$?
        expect_eq "$list: status 0" "$rc" 0
        expect_in "$list: warned, naming the tool, its owner and mode" \
            "WARNING: /opt/Kavel/tvzz/tvqadmin not run: /opt/Kavel/tvzz/tvqadmin can be changed by other users $why" "$out"
        expect_in "  in the log too" "WARNING_MSG: /opt/Kavel/tvzz/tvqadmin not run" "$(cat /tmp/setup.log 2>/dev/null)"
        check "  not run" test ! -e /tmp/standin.calls
    done <<<"$QUEUE_TOOL_ROWS"
}

# Whatever the caller's umask, what setup makes gets the same modes as under
# 022 (directories the run gives no mode: 755); compared as whole trees.
c_umask() {
    make_media /media
    local m out rc want=
    for m in 022 000 077; do
        rm -rf /srv /var/spool/Kavel /usr/Kavel /tmp/setup.log
        out=$(cd /media && umask $m && ./setup /var/tmp install /srv/kv </dev/null 2>&1); rc=$?
        expect_eq "umask $m: status 0" "$rc" 0
        local got
        got="$(tree_of /srv) | $(tree_of /var/spool/Kavel) | $(stat -c '%a' /srv /srv/kv /usr/Kavel)"
        if [ -z "$want" ]; then
            want=$got
            expect_in "umask 022: /srv/kv is 755" "./kv d 755 root" "$(tree_of /srv)"
        else
            expect_eq "umask $m: every mode as under 022" "$got" "$want"
        fi
    done
}

# A copy of sleep named qsf (a suite program's name) run by nobody does not
# hold an upgrade back; the same run by root does.
c_lookalike_process() {
    make_media /media
    fake_install /opt
    mkdir -p /usr/Kavel && ln -s /opt/Kavel/tvzz /usr/Kavel/tvzz
    mkdir -p /home/u && cp "$(command -v sleep)" /home/u/qsf && chmod 755 /home/u /home/u/qsf
    as_nobody /home/u/qsf 100 </dev/null >/dev/null 2>&1 &
    local pid=$! out rc
    sleep 0.2
    out=$(cd /media && ./setup </dev/null 2>&1); rc=$?
    expect_eq "nobody's qsf: the upgrade runs, status 0" "$rc" 0
    expect_not_in "nobody's qsf: no running-process menu" "Would you like to:" "$out"
    kill $pid
    /home/u/qsf 100 </dev/null >/dev/null 2>&1 &
    pid=$!
    sleep 0.2
    out=$(cd /media && ./setup </dev/null 2>&1); rc=$?
    expect_in "root's qsf: the menu names it" "qsf ( $pid )" "$out"
    expect_eq "root's qsf: no answer, status 3" "$rc" 3
    kill $pid
    # A program of the installation run by nobody counts.
    cp "$(command -v sleep)" /opt/Kavel/tvzz/tvadmin
    as_nobody /opt/Kavel/tvzz/tvadmin 100 </dev/null >/dev/null 2>&1 &
    pid=$!
    sleep 0.2
    out=$(cd /media && ./setup </dev/null 2>&1); rc=$?
    expect_in "nobody running the installed tvadmin: the menu names it" "tvadmin ( " "$out"
    kill $pid
}

# Planted programs first in PATH, and the shell's start-up variables, reach
# nothing setup starts: commands and the queue tool see the fixed PATH and
# none of the caller's IFS, ENV, BASH_ENV, CDPATH, SHELLOPTS, LD_*; LANG and
# LC_* pass.
c_environment() {
    env_media /media
    mkdir -p /home/u/bin
    local p
    for p in gzip uncompress tar sed cp chmod mkdir rm sh tvqadmin df du ps; do
        evil_tool /home/u/bin/$p
    done
    printf 'echo "sourced as $(id -u)" >>/tmp/attacker.log\n' >/home/u/rc
    local out rc
    out=$(cd /media && env PATH=/home/u/bin:$PATH IFS=/ ENV=/home/u/rc BASH_ENV=/home/u/rc \
        CDPATH=/home/u SHELLOPTS=xtrace LD_LIBRARY_PATH=/home/u LANG=C LC_TIME=C.UTF-8 \
        ./setup /var/tmp install /srv </dev/null 2>&1); rc=$?
    expect_eq "status 0" "$rc" 0
    check "no planted program or start-up file ran" test ! -e /tmp/attacker.log
    local envs
    envs=$(cat /tmp/tool.env 2>/dev/null)
    expect_in "the queue tool ran" "tvqadmin -clean" "$envs"
    expect_in "with the fixed PATH" "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "$envs"
    local v
    for v in IFS ENV BASH_ENV CDPATH LD_LIBRARY_PATH; do
        expect_not_in "without the caller's $v" "$v=/home/u" "$envs"
    done
    expect_in "LANG passes" "LANG=C" "$envs"
    expect_in "LC_TIME passes" "LC_TIME=C.UTF-8" "$envs"
}

# Two runs started together: one installs, the other is refused (status 3)
# before it changes anything, naming the process that holds the lock; the
# result is the tree of one run alone.
c_two_runs() {
    make_media /media
    mkdir -p /w1 /w2
    (cd /media && ./setup /w1 install /srv </dev/null >/tmp/run1 2>&1; echo $? >/tmp/rc1) &
    (cd /media && ./setup /w2 install /srv </dev/null >/tmp/run2 2>&1; echo $? >/tmp/rc2) &
    wait
    local r1 r2
    r1=$(cat /tmp/rc1) r2=$(cat /tmp/rc2)
    expect_eq "one run installs, one is refused" "$(printf '%s\n' "$r1" "$r2" | sort | tr '\n' ' ')" "0 3 "
    expect_in "the refusal names the other run" "holds /run/kavel-setup.lock; refused" \
        "$(cat /tmp/run1 /tmp/run2)"
    check "installed" test -x /srv/Kavel/tvzz/tvqadmin
    check "no work area left" test ! -e /w1/KavelInstall -a ! -e /w2/KavelInstall
    local one
    one=$(tree_of /srv)
    rm -rf /srv /usr/Kavel /var/spool/Kavel
    (cd /media && ./setup /w1 install /srv </dev/null >/dev/null 2>&1)
    expect_eq "the same tree as one run alone" "$(tree_of /srv)" "$one"
}

run_case "a directory of another user's on the way to the installation" -- c_untrusted_levels
run_case "a work directory through another user's link" -- c_work_dir_link
run_case "places the package list writes into" -- c_untrusted_list_places
run_case "an installation that another user can change is not run" -- c_untrusted_installation
run_case "a queue tool another user can change is warned of, not run" -- c_queue_tool_owner
run_case "the caller's umask does not decide the modes" -- c_umask
run_case "another user's lookalike of a suite program" -- c_lookalike_process
run_case "the caller's PATH and shell variables" -- c_environment
run_case "two runs at once" -- c_two_runs
finish
