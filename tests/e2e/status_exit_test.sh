#!/usr/bin/env bash
# Exit statuses a script can trust: help and version (status 0), other
# options (status 2),
# a needed program that cannot be found (status 3, before anything is
# changed, also when a relative PATH entry holds one), the old installation
# intact after every refusal.
. "$(dirname "$0")/lib.sh"

# Options: --help and --version on standard output with status 0, any other
# option one line on standard error with status 2; nothing made, no
# installation into /usr, and the log untouched.
c_usage() {
    make_media /media
    fake_install /usr
    local args out err rc
    echo "an earlier run's log" >/tmp/setup.log
    for args in "-h" "--help" "/data/w -h" "install -h" "-h -v"; do
        out=$(cd / && /media/setup $args </dev/null 2>/dev/null); rc=$?
        expect_eq "setup $args: status 0" "$rc" 0
        expect_in "setup $args: the usage line" "usage: setup [work directory] [install directory]" "$out"
        expect_in "setup $args: the statuses" "  3  refused before anything was changed" "$out"
    done
    for args in "-V" "--version" "/data/w /opt --version"; do
        out=$(cd / && /media/setup $args </dev/null 2>/dev/null); rc=$?
        expect_eq "setup $args: the version on standard output, status 0" "$rc/$out" "0/setup 4.00.57"
    done
    for args in "-x" "-" "--" "/data/w --bogus"; do
        out=$(cd / && /media/setup $args </dev/null 2>/dev/null); rc=$?
        err=$(cd / && /media/setup $args </dev/null 2>&1 >/dev/null)
        expect_eq "setup $args: status 2, nothing on standard output" "$rc/$out" "2/"
        expect_eq "setup $args: one line naming it, and where to find help" "$err" \
            "setup: unknown option '${args##* }'"$'\n'"Try 'setup --help' for more information."
    done
    expect_eq "the log is untouched" "$(cat /tmp/setup.log)" "an earlier run's log"
    check "no work directory made" test ! -e /data
    check "no work area" test ! -e /tmp/KavelInstall
    check "no -h directory anywhere, nothing in /opt" test ! -e /-h -a ! -e /usr/-h -a ! -e /opt/Kavel
    check "the installation is untouched" test -f /usr/Kavel/tvzz/installed-here
    check "the queue tool never ran" test ! -e /tmp/standin.calls
    out=$(/media/setup -v -h 2>&1); rc=$?
    expect_eq "-v before -h: the version, status 0" "$rc/$out" "0/setup 4.00.57"
    # The whole help fits an 80-column terminal.
    out=$(/media/setup --help 2>/dev/null)
    check "no line of the usage text is wider than 79 columns" \
        test "$(awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' <<<"$out")" -le 79
    check "and it fits a 24-line screen with the prompt" test "$(wc -l <<<"$out")" -le 22
}

# A program of the run hidden from the built-in search path: refused with
# the command layer's message and status 3 before anything is changed, even
# though a copy lies in the current directory and PATH names "." (relative
# PATH entries are never searched).  The copy records when it runs.
c_missing_programs() {
    make_media /media
    fake_install /opt
    mkdir -p /usr/Kavel && ln -s /opt/Kavel/tvzz /usr/Kavel/tvzz
    local before prog out rc hidden
    before=$(cd /opt && find . -printf '%p %s %m\n' | sort)
    mkdir -p /home/u/bin
    for prog in sed tar ps chmod ln; do
        hidden=/usr/bin/.hidden-$prog
        mv /usr/bin/$prog $hidden
        printf '#!/bin/sh\necho ran >>/tmp/relative-%s\n' "$prog" >/home/u/$prog
        printf '#!/bin/sh\necho ran >>/tmp/relative-%s\n' "$prog" >/home/u/bin/$prog
        $hidden 755 /home/u/$prog /home/u/bin/$prog 2>/dev/null || true
        out=$(cd /home/u && PATH=".:bin::/usr/bin" /media/setup /data/w install /srv </dev/null 2>&1); rc=$?
        mv $hidden /usr/bin/$prog
        expect_eq "$prog missing: refused with status 3" "$rc" 3
        expect_in "$prog missing: the command layer's message" \
            "ERROR: unable to locate system command '$prog'" "$out"
        check "$prog missing: the copy in a relative PATH entry never ran" test ! -e /tmp/relative-$prog
        check "$prog missing: no work directory, no work area" test ! -e /data -a ! -e /tmp/KavelInstall
        check "$prog missing: nothing moved to /srv" test ! -e /srv/Kavel
        expect_eq "$prog missing: the installation is as it was" \
            "$(cd /opt && find . -printf '%p %s %m\n' | sort)" "$before"
        expect_eq "$prog missing: the link is as it was" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
    done
    # Neither decompressor.
    mv /usr/bin/uncompress /usr/bin/.hidden-uncompress
    mv /usr/bin/gzip /usr/bin/.hidden-gzip
    out=$(/media/setup install /srv </dev/null 2>&1); rc=$?
    mv /usr/bin/.hidden-uncompress /usr/bin/uncompress
    mv /usr/bin/.hidden-gzip /usr/bin/gzip
    expect_eq "no decompressor: status 3" "$rc" 3
    expect_in "no decompressor: named" "unable to locate system command '/usr/bin/uncompress'" "$out"
    check "no decompressor: nothing moved" test ! -e /srv/Kavel
}

# whoami is not needed: without it the user is named from the user id.
c_optional_whoami() {
    make_media /media
    local out rc
    mv /usr/bin/whoami /usr/bin/.hidden-whoami
    out=$(cd / && /media/setup install /opt </dev/null 2>&1); rc=$?
    mv /usr/bin/.hidden-whoami /usr/bin/whoami
    expect_eq "without whoami: installed, status 0" "$rc" 0
    check "installed" test -x /opt/Kavel/tvzz/tvqadmin
}

# A refusal leaves no directory of the work directory's path behind, also
# the parents that mkdir -p made; an existing parent stays.
c_refusal_removes_made_dirs() {
    make_media /media 99999999999
    local out rc
    out=$(cd / && /media/setup /var/tmp/a/b/c install /opt </dev/null 2>&1); rc=$?
    expect_eq "space short: refused, status 3" "$rc" 3
    check "no directory of the path left" test ! -e /var/tmp/a
    check "the existing parent stays" test -d /var/tmp
    # A parent that was there stays, with what it holds.
    mkdir -p /var/tmp/a
    echo mine >/var/tmp/a/keep
    out=$(cd / && /media/setup /var/tmp/a/b/c install /opt </dev/null 2>&1); rc=$?
    expect_eq "space short again: status 3" "$rc" 3
    check "the parent that was there stays with its file" test -f /var/tmp/a/keep
    check "the made ones go" test ! -e /var/tmp/a/b
}

# A directory standing where a generated file goes: the run fails with
# status 1 and says which file, never 0.
c_directory_where_a_file_goes() {
    make_media /media
    local f out rc
    for f in KavelQSF KavelPrinttvzz v4DriverScript .tv_cfg; do
        rm -rf /opt/Kavel /usr/Kavel /var/spool/Kavel
        (cd /media && ./setup install /opt </dev/null >/dev/null 2>&1)
        rm -f /opt/Kavel/tvzz/$f
        mkdir -p /opt/Kavel/tvzz/$f/x
        out=$(cd /media && ./setup </dev/null 2>&1); rc=$?
        expect_eq "$f a directory: the upgrade fails with status 1" "$rc" 1
        expect_in "$f a directory: named" "/opt/Kavel/tvzz/$f" "$out"
        check "$f a directory: no work area left" test ! -e /tmp/KavelInstall
    done
}

# Places a later step or a later run could not use: refused with status 3
# before anything changes (an empty directory: a bad argument, status 2).
PLACE_ROWS='
3|/srv2/Kavel/tvzz install /srv2|lie inside each other
3|/opt/Kavel/tvzz/tmp|lie inside each other
3|/var/tmp install /srv/LONG|longer than 255 characters
3|/var/tmp/MID|too long for the names of the media
2|/var/tmp install |the install directory is empty
2| install /srv|the work directory is empty
'
export PLACE_ROWS
c_places() {
    make_media /media
    fake_install /opt
    mkdir -p /usr/Kavel && ln -s /opt/Kavel/tvzz /usr/Kavel/tvzz
    local long mid status args want out rc before
    long=$(printf 'd%.0s' $(seq 250))
    mid=$(printf 'd%.0s' $(seq 230))
    before=$(cd / && find /opt/Kavel /usr/Kavel -printf '%p %s %m\n' | sort)
    while IFS='|' read -r status args want; do
        [ -n "$status" ] || continue
        args=${args//LONG/$long}
        args=${args//MID/$mid}
        local argv=()
        read -r -a argv <<<"$args"
        [ "${args: -1}" = " " ] && argv+=("")
        [ "${args:0:1}" = " " ] && argv=("" "${argv[@]}")
        out=$(cd / && /media/setup "${argv[@]}" </dev/null 2>&1); rc=$?
        expect_eq "setup ${args:0:40}: status $status" "$rc" "$status"
        expect_in "setup ${args:0:40}: says why" "$want" "$out"
        expect_eq "setup ${args:0:40}: nothing changed" \
            "$(cd / && find /opt/Kavel /usr/Kavel -printf '%p %s %m\n' | sort)" "$before"
        check "setup ${args:0:40}: nothing made" test ! -e /srv2 -a ! -e /srv/Kavel -a ! -e /var/tmp/KavelInstall
    done <<<"$PLACE_ROWS"
}

# A list line that fails (a touch whose directory is missing) ends the run
# with status 1, naming the command and quoting its own words.
c_list_line_fails() {
    make_media /media 10 10 $'c tvqadmin mode 755\nt dir-a/x\n'
    local out rc
    out=$(cd /media && ./setup install /opt </dev/null 2>&1); rc=$?
    expect_eq "status 1" "$rc" 1
    expect_in "touch named with its file" "touch  /opt/Kavel/tvzz/dir-a/x" "$out"
    expect_in "the failure on a line of its own, after the dots" $'.\nERROR: command failed with exit status 1' "$out"
    expect_in "touch's own words" "No such file or directory" "$out"
    expect_in "the failure in the log" "ERROR: command failed with exit status 1" "$(cat /tmp/setup.log)"
}

# Progress a person can follow: on a terminal (a tmux pane of 80x24) each
# step in a line of its own, the package list as a count drawn again in
# place, and the closing line naming what was installed where.
c_progress_on_a_terminal() {
    make_media /media 10 10 $'c tvqadmin mode 755\nt a\nt b\nt c\n'
    local tm="tmux -f /dev/null -S /tmp/progress.sock" i screen
    $tm new-session -d -x 80 -y 24 "cd /media && TERM=xterm ./setup install /opt </dev/null; echo EXIT=\$?; sleep 600"
    for ((i = 0; i < 200; i++)); do
        screen=$($tm capture-pane -p)
        grep -q '^EXIT=' <<<"$screen" && break
        sleep 0.1
    done
    $tm kill-server
    expect_in "the run ended with status 0" "EXIT=0" "$screen"
    expect_in "the count of the list's files, drawn in place to its end" \
        'setup: installing 4 of 4 files' "$screen"
    expect_not_in "no earlier count left on the screen" "installing 3 of 4" "$screen"
    expect_in "the steps, each on a line of its own" $'setup: writing the queue scripts\n' "$screen"
    expect_in "what was installed where" "Kavel tvzz installed in /opt/Kavel/tvzz" "$screen"
    local piped
    piped=$(cd /media && ./setup install /srv/p </dev/null 2>&1)
    expect_not_in "through a pipe: no count drawn in place" "installing" "$(tr -d . <<<"$piped" | grep -v 'installing into')"
}

run_case "options: help and version with status 0, others a usage error" -- c_usage
run_case "a needed program missing: status 3, relative PATH entries never searched" -- c_missing_programs
run_case "an optional program missing: the run goes on" -- c_optional_whoami
run_case "a refusal removes the directories the run made" -- c_refusal_removes_made_dirs
run_case "a directory where a generated file goes fails the run" -- c_directory_where_a_file_goes
run_case "places that a later step or run could not use are refused" -- c_places
run_case "a failing list line ends the run" -- c_list_line_fails
run_case "progress on a terminal and through a pipe" -- c_progress_on_a_terminal
finish
