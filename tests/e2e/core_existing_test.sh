#!/usr/bin/env bash
# Existing installation and relocation, run inside the sandbox.  Where only
# the chosen install directory matters, a huge isize makes setup stop at the
# free-space check with entry 55, which names the install directory; nothing
# has been changed by then.
. "$(dirname "$0")/lib.sh"

# The install directory that setup chose, read from entry 55.
chosen_dir() {   # setup arguments...
    /media/setup "$@" </dev/null 2>/dev/null |
        sed -n 's/^\.*There isn.t enough space in \(.*\) to perform the installation activities. The install area.*/\1/p'
}

c_none() {
    make_media /media 1000000000000000
    expect_eq "no /usr/Kavel/tvzz, no argument: /usr" "$(chosen_dir)" /usr
    expect_eq "no /usr/Kavel/tvzz, install /opt: /opt" "$(chosen_dir install /opt)" /opt
    expect_eq "install alone is ignored: /usr" "$(chosen_dir install)" /usr
    expect_eq "position 2 names the install directory, cut at Kavel and tvzz" \
        "$(chosen_dir /tmp /opt/Kavel/tvzz/)" /opt
}

c_real_dir() {
    make_media /media 1000000000000000
    fake_install /usr
    expect_eq "a real directory: the installation is in /usr" "$(chosen_dir)" /usr
}

c_link() {
    make_media /media 1000000000000000
    fake_install /opt
    mkdir -p /usr/Kavel && ln -s /opt/Kavel/tvzz /usr/Kavel/tvzz
    expect_eq "a link to /opt/Kavel/tvzz: the installation is in /opt" "$(chosen_dir)" /opt
    expect_eq "install alone keeps the existing installation's directory" "$(chosen_dir install)" /opt
    rm /usr/Kavel/tvzz && ln -s ../../opt/Kavel/tvzz /usr/Kavel/tvzz
    expect_eq "a relative link is read below /usr" "$(chosen_dir)" /usr/../../opt
}

c_broken_link() {
    make_media /media 1000000000000000
    mkdir -p /usr/Kavel && ln -s /nowhere/Kavel/tvzz /usr/Kavel/tvzz
    expect_eq "a broken link counts as no installation" "$(chosen_dir)" /usr
    check "a refused run leaves the broken link as it was" test -L /usr/Kavel/tvzz
    make_media /m2
    (cd / && /m2/setup </dev/null >/dev/null 2>&1)
    check "a run that installs removes it first" test -d /usr/Kavel/tvzz -a ! -L /usr/Kavel/tvzz
    rm -rf /usr/Kavel/tvzz
    touch /srv-file && ln -s /srv-file /usr/Kavel/tvzz
    chosen_dir >/dev/null
    (cd / && /m2/setup install /opt </dev/null >/dev/null 2>&1)
    check "a link to a file is removed too" test "$(readlink /usr/Kavel/tvzz)" = /opt/Kavel/tvzz
    check "the file it named stays" test -f /srv-file
}

c_unsafe_link() {
    make_media /media 1000000000000000
    fake_install '/opt$x'
    mkdir -p /usr/Kavel && ln -s '/opt$x/Kavel/tvzz' /usr/Kavel/tvzz
    local out rc
    out=$(/media/setup </dev/null 2>&1); rc=$?
    expect_eq "a link target with a \$ ends with status 2" "$rc" 2
    expect_in "the message names the link target" '"/opt$x/Kavel/tvzz"' "$out"
    check "the link stays" test -L /usr/Kavel/tvzz
    check "the installation stays" test -f '/opt$x/Kavel/tvzz/installed-here'
}

c_move_opt_to_usr() {
    make_media /media
    fake_install /opt
    mkdir -p /usr/Kavel && ln -s /opt/Kavel/tvzz /usr/Kavel/tvzz
    local rc
    /media/setup install /usr </dev/null >/tmp/out 2>&1; rc=$?
    expect_eq "the run ends with status 0" "$rc" 0
    check "/usr/Kavel/tvzz is a real directory now" test -d /usr/Kavel/tvzz -a ! -L /usr/Kavel/tvzz
    expect_eq "it holds the moved installation" "$(cat /usr/Kavel/tvzz/installed-here)" /opt
    check "/opt/Kavel/tvzz is gone" test ! -e /opt/Kavel/tvzz
    check "no link is left anywhere" test -z "$(find /usr/Kavel /opt -type l 2>/dev/null)"
    check "the move was logged" grep -q "mv -f -f /opt/Kavel/tvzz /usr/Kavel" /tmp/setup.log
}

c_move_usr_to_opt() {
    make_media /media
    fake_install /usr
    local rc
    /media/setup install /opt </dev/null >/tmp/out 2>&1; rc=$?
    expect_eq "the run ends with status 0" "$rc" 0
    expect_eq "the installation moved to /opt" "$(cat /opt/Kavel/tvzz/installed-here)" /usr
    check "/opt/Kavel has mode 755" test "$(stat -c %a /opt/Kavel)" = 755
    check "/usr/Kavel/tvzz is a link" test -L /usr/Kavel/tvzz
    expect_eq "the link leads to /opt/Kavel/tvzz" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
}

c_equal_after_strip() {
    make_media /media
    fake_install /opt
    mkdir -p /usr/Kavel && ln -s /opt/Kavel/tvzz /usr/Kavel/tvzz
    local rc
    /media/setup install /opt/Kavel </dev/null >/tmp/out 2>&1; rc=$?
    expect_eq "install /opt/Kavel: the run ends with status 0" "$rc" 0
    /media/setup install /opt/ </dev/null >>/tmp/out 2>&1; rc=$?
    expect_eq "install /opt/: the run ends with status 0" "$rc" 0
    check "the installation stayed in /opt" test -f /opt/Kavel/tvzz/installed-here
    expect_eq "the link is unchanged" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
    check "nothing was moved" sh -c '! grep -q "mv -f -f" /tmp/setup.log'
}

c_same_place_other_text() {
    make_media /media
    fake_install /opt
    mkdir -p /usr/Kavel && ln -s ../../opt/Kavel/tvzz /usr/Kavel/tvzz
    local rc
    # The installation is in /usr/../../opt, which is /opt.
    /media/setup install /opt </dev/null >/tmp/out 2>&1; rc=$?
    expect_eq "the run ends with status 0" "$rc" 0
    check "the installation was not removed" test -f /opt/Kavel/tvzz/installed-here
    check "nothing was moved" sh -c '! grep -q "mv -f -f" /tmp/setup.log'
}

run_case "no installation" -- c_none
run_case "an installation in /usr itself" -- c_real_dir
run_case "a link, absolute and relative" -- c_link
run_case "a broken link is removed by a run that installs" -- c_broken_link
run_case "a link target with shell syntax is refused" -- c_unsafe_link
run_case "relocation /opt to /usr leaves no link" -- c_move_opt_to_usr
run_case "relocation /usr to /opt makes the link" -- c_move_usr_to_opt
run_case "equal texts after the cut move nothing" -- c_equal_after_strip
run_case "another text for the same place moves nothing" -- c_same_place_other_text
finish
