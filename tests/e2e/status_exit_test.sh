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

run_case "options: help and version with status 0, others a usage error" -- c_usage
run_case "a needed program missing: status 3, relative PATH entries never searched" -- c_missing_programs
run_case "an optional program missing: the run goes on" -- c_optional_whoami
finish
