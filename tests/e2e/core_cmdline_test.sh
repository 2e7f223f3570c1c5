#!/usr/bin/env bash
# setup's command line and messages, run inside the sandbox: the version
# line, directory texts that must not reach a shell, a work area that
# cannot be made, a work directory that setup creates and removes again,
# the message language chosen from LANG.
. "$(dirname "$0")/lib.sh"

c_version() {
    make_media /media
    local err rc
    err=$(/media/setup -v 2>&1 >/dev/null); rc=$?
    expect_eq "-v exits with 0" "$rc" 0
    expect_eq "-v prints the version line on standard error" "$err" "setup 4.00.57"
    expect_eq "the setup log was started afresh" "$(head -1 /tmp/setup.log)" "initializing system"
    check "the work area was not touched" test ! -e /tmp/KavelInstall
    # Arguments before -v have taken effect: the work directory was made.
    /media/setup /data/before -v 2>/dev/null
    check "a work directory before -v is created" test -d /data/before
}

c_refused_blank() {
    make_media /media
    local out rc
    out=$(/media/setup "/data/my work" install /opt 2>&1); rc=$?
    expect_eq "a work directory with a blank ends with status 2" "$rc" 2
    expect_in "the message names the text" 'work directory "/data/my work"' "$out"
    check "nothing was created" test ! -e "/data/my work" -a ! -e /data -a ! -e /opt/Kavel
    check "no work area" test ! -e /tmp/KavelInstall
}

c_refused_dollar() {
    make_media /media
    local out rc
    out=$(/media/setup /data/tmp install '/opt/$HOME' 2>&1); rc=$?
    expect_eq "an install directory with a \$ ends with status 2" "$rc" 2
    expect_in "the message names the text" 'install directory "/opt/$HOME"' "$out"
    check "the work directory of the same line was not created" test ! -e /data/tmp
    out=$(/media/setup '/data/`id`' 2>&1); rc=$?
    expect_eq "a backquote is refused too" "$rc" 2
    out=$(/media/setup /data/x 'opt;rm' 2>&1); rc=$?
    expect_eq "a ; at position 2 (install directory) is refused" "$rc" 2
    check "nothing was created" test ! -e /data
}

c_uncreatable() {
    make_media /media
    local out
    out=$(/media/setup /etc/hostname/sub 2>/dev/null; echo "status $?")
    # The dot is the command layer's progress mark of the failed mkdir.
    expect_eq "entry 3 with the directory, a blank line, status 2" "$out" \
        $'.ERROR: couldn\'t open /etc/hostname/sub\n\nstatus 2'
}

c_created_workdir() {
    make_media /media
    local out rc
    (cd /media && ./setup /data/new install /opt >/tmp/out 2>&1 </dev/null); rc=$?
    expect_eq "the run ends with status 0" "$rc" 0
    check "the created work directory is gone" test ! -e /data/new
    check "its parent stays" test -d /data
    check "the suite was installed in /opt" test -x /opt/Kavel/tvzz/tvqadmin
    expect_eq "tvqadmin ran with -upgrade, then -clean" "$(cat /tmp/standin.calls)" \
        $'tvqadmin -upgrade\ntvqadmin -clean'
    expect_eq "the clean-up step, its dots, and the line naming what was installed where end the output" \
        "$(tail -n 3 /tmp/out | tr -s .)" $'setup: cleaning up\n.\nKavel tvzz installed in /opt/Kavel/tvzz'
}

c_existing_workdir_kept() {
    make_media /media
    mkdir -p /data/keep
    echo mine > /data/keep/file
    local rc
    # /data/made is created, then /data/keep replaces it as the work directory.
    /media/setup /data/made install /opt /data/keep </dev/null >/dev/null 2>&1; rc=$?
    expect_eq "the run ends with status 0" "$rc" 0
    check "the work directory that existed before stays, with its files" test -f /data/keep/file
    check "its work area is gone" test ! -e /data/keep/KavelInstall
}

c_not_absolute() {
    make_media /media
    mkdir -p /var/tmp
    local row args what shown out rc
    # arguments | what the message names | the argument as shown
    while IFS='|' read -r args what shown; do
        eval "set -- $args"
        out=$(cd /media && ./setup "$@" </dev/null 2>&1); rc=$?
        expect_eq "setup $args: status 2" "$rc" 2
        expect_in "  the message names the $what" "$what \"$shown\"" "$out"
        check "  nothing was made (no ./-v, no work area, no installation)" \
            test ! -e /media/-v -a ! -e /media/work -a ! -e /media/opt -a ! -e /var/tmp/KavelInstall \
            -a ! -e /opt/Kavel -a ! -e /usr/Kavel -a ! -e /tmp/KavelInstall
    done <<'ROWS'
/var/tmp install -v|install directory|-v
work install /opt|work directory|work
/var/tmp opt|install directory|opt
/var/tmp install ./opt|install directory|./opt
/var/tmp install ../opt|install directory|../opt
./work|work directory|./work
ROWS
    out=$(cd /media && ./setup /var/tmp install '' </dev/null 2>&1); rc=$?
    expect_eq "an empty install directory: status 2" "$rc" 2
    expect_in "  the message says it is empty" "the install directory is empty" "$out"
    out=$(cd /media && ./setup '' </dev/null 2>&1); rc=$?
    expect_eq "an empty work directory: status 2" "$rc" 2
}

c_language() {
    make_media /media -
    local out
    out=$(LANG=fr_FR.UTF-8 /media/setup 2>/dev/null)
    expect_in "fr_FR.UTF-8 speaks French" "isize manque" "$out"
    out=$(LANG=ge_GE /media/setup 2>/dev/null)
    expect_in "ge_GE speaks German" "isize fehlt" "$out"
    out=$(LANG=pr_BR /media/setup 2>/dev/null)
    expect_in "pr_BR speaks Portuguese" "falta isize" "$out"
    out=$(LANG=de_DE /media/setup 2>/dev/null)
    expect_eq "de_DE speaks English" "$out" \
        "Could not determine how much space needed for install, missing isize."
    out=$(env -u LANG /media/setup 2>/dev/null)
    expect_in "no LANG speaks English" "missing isize" "$out"
}

run_case "-v prints the version and re-creates the log" -- c_version
run_case "a work directory with a blank is refused" -- c_refused_blank
run_case "directories with \$, backquote or ; are refused" -- c_refused_dollar
run_case "a work directory that cannot be made: entry 3, status 2" -- c_uncreatable
run_case "a created work directory is removed at the end" -- c_created_workdir
run_case "a later work directory replaces an earlier created one" -- c_existing_workdir_kept
run_case "relative, empty and \"-\" directories are refused with status 2" -- c_not_absolute
run_case "the language comes from LANG" -- c_language
finish
