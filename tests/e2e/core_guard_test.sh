#!/usr/bin/env bash
# The running-process guard before an existing installation is touched, run
# inside the sandbox (its own process table) with a real process named
# tvadmin (a renamed copy of sleep).
. "$(dirname "$0")/lib.sh"

menu_for() {   # pid: the guard's menu for a running tvadmin with that id
    printf '\nThe following processes are running.\nThe installer can not continue until these terminate:\ntvadmin ( %s )\n\nWould you like to:\n1.  Wait 30 seconds for these processes to terminate\n2.  Quit the installation\n\nEnter a selection:  ' "$1"
}

menus_in() { grep -c '^Would you like to:$' "$1"; }

c_nothing_runs() {
    make_media /media
    fake_install /usr
    local rc
    /media/setup </dev/null >/tmp/out 2>&1; rc=$?
    expect_eq "status 0" "$rc" 0
    expect_eq "no menu" "$(menus_in /tmp/out)" 0
    check "the upgrade ran to the clean-up" grep -q "tvqadmin -clean" /tmp/standin.calls
}

c_answer_2() {
    make_media /media
    fake_install /usr
    local pid rc
    mkdir -p /data
    pid=$(start_named tvadmin 100)
    printf '2\n' | /media/setup /data install /opt >/tmp/out 2>/dev/null; rc=$?
    expect_eq "the answer 2 quits with status 0" "$rc" 0
    expect_eq "the menu names tvadmin with its id, once" "$(cat /tmp/out)" "$(menu_for "$pid")"
    check "nothing was moved" test -f /usr/Kavel/tvzz/installed-here -a ! -e /opt/Kavel
    check "no work area was made" test ! -e /data/KavelInstall
    check "no clean-up ran" test ! -e /tmp/standin.calls
}

c_end_of_input() {
    make_media /media
    fake_install /usr
    local pid rc
    pid=$(start_named tvadmin 100)
    timeout 20 /media/setup </dev/null >/tmp/out 2>/dev/null; rc=$?
    expect_eq "end of input: nobody answered, refused with status 3 (and does not loop)" "$rc" 3
    expect_eq "the menu was shown once" "$(menus_in /tmp/out)" 1
    expect_in "said where nobody answered, with the status" \
        "end of input at the running-process menu: nobody answered; status 3" "$(cat /tmp/out)"
    check "no clean-up ran" test ! -e /tmp/standin.calls
    local how
    for how in closed directory; do
        case $how in
            closed) timeout 20 /media/setup <&- >/tmp/out 2>/dev/null; rc=$? ;;
            directory) timeout 20 /media/setup </ >/tmp/out 2>/dev/null; rc=$? ;;
        esac
        expect_eq "standard input $how: refused with status 3, no loop" "$rc" 3
        expect_eq "standard input $how: the menu was shown once" "$(menus_in /tmp/out)" 1
    done
}

c_wait_until_gone() {
    make_media /media
    fake_install /usr
    local rc t0 t1
    start_named tvadmin 12 >/dev/null
    t0=$(date +%s)
    printf '1\n' | /media/setup >/tmp/out 2>/dev/null; rc=$?
    t1=$(date +%s)
    expect_eq "status 0" "$rc" 0
    expect_eq "the menu was shown once" "$(menus_in /tmp/out)" 1
    check "the guard returned at the third look, 15 s after the answer ($((t1 - t0)) s in all)" \
        test $((t1 - t0)) -ge 15 -a $((t1 - t0)) -lt 29
    check "the upgrade went on to the clean-up" grep -q "tvqadmin -clean" /tmp/standin.calls
}

c_answer_12() {
    make_media /media
    fake_install /usr
    local rc t0 t1
    start_named tvadmin 100 >/dev/null
    t0=$(date +%s)
    # "12": the 1 waits 30 s, the 2 is skipped; at the next menu the line
    # feed left behind is neither 1 nor 2 (and skips the next 2), the menu
    # comes again, reads the last line feed, and the end of input quits.
    printf '12\n2\n' | /media/setup >/tmp/out 2>/dev/null; rc=$?
    t1=$(date +%s)
    expect_eq "the input ends at the menu: refused with status 3" "$rc" 3
    check "the 1 of 12 waited 30 s ($((t1 - t0)) s)" test $((t1 - t0)) -ge 30
    expect_eq "the menu was shown four times" "$(menus_in /tmp/out)" 4
    check "nothing was installed" test ! -e /tmp/standin.calls
}

run_case "no program of the suite runs: no menu" -- c_nothing_runs
run_case "tvadmin runs, the answer 2 quits" -- c_answer_2
run_case "tvadmin runs, end of input quits" -- c_end_of_input
run_case "tvadmin stops 12 s after the answer 1" -- c_wait_until_gone
run_case "the answer 12 counts as 1" -- c_answer_12
finish
