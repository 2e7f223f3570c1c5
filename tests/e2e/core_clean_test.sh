#!/usr/bin/env bash
# The clean-up at the end of every run, inside the sandbox.
. "$(dirname "$0")/lib.sh"

c_default_work_area() {
    make_media /media
    echo keep > /tmp/keep
    local rc
    /media/setup </dev/null >/tmp/out 2>&1; rc=$?
    expect_eq "status 0" "$rc" 0
    check "the default work area /tmp/KavelInstall is gone" test ! -e /tmp/KavelInstall
    check "the rest of /tmp stays" test -f /tmp/keep -a -f /tmp/setup.log
    expect_eq "tvqadmin ran with -upgrade, then -clean" "$(cat /tmp/standin.calls)" \
        $'tvqadmin -upgrade\ntvqadmin -clean'
    check "the removal was logged in warning mode" grep -q "rm -rf  /tmp/KavelInstall" /tmp/setup.log
}

c_created_dir() {
    make_media /media
    local rc
    /media/setup /data/new </dev/null >/tmp/out 2>&1; rc=$?
    expect_eq "status 0" "$rc" 0
    check "the created work directory /data/new is gone" test ! -e /data/new
    check "its parent /data stays" test -d /data
    check "/usr was not touched" test -d /usr/bin -a -d /usr/lib
}

c_missing_tool() {
    # No package list line installs tvqadmin: only the shell's error text.
    make_media /media 10 10 $'# nothing\n'
    local rc out
    out=$(/media/setup </dev/null 2>&1); rc=$?
    expect_eq "a missing tvqadmin does not change the status" "$rc" 0
    expect_in "the shell says it is missing" "tvqadmin: not found" "$out"
}

run_case "the default work area is removed, tvqadmin called" -- c_default_work_area
run_case "a created work directory is removed" -- c_created_dir
run_case "a missing tvqadmin shows only the shell's text" -- c_missing_tool
finish
