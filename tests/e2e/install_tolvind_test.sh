#!/usr/bin/env bash
# The old print daemon's question (entry 63) when the installation holds
# TolvinD or TolvinDStop: yes, y, no, n (like no), Y and the end of input
# (nobody answered: refused, status 3).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

export APP=/opt/Kavel/tvzz

# An installation in /opt that uses the old daemon, with its boot scripts;
# module24.o removed so that a run of the package list shows.
old_daemon_install() {
    sample_media /dist
    rm -f $APP/TolvinD $APP/TolvinDStop  # an earlier round's: the install below asks nothing
    (cd / && /dist/setup install /opt </dev/null >/tmp/out 2>&1) || return 1
    touch $APP/${1:-TolvinD}
    mkdir -p /etc/rc2.d
    touch /etc/rc2.d/KKavelPrintD /etc/rc2.d/SKavelPrintD
    rm -f $APP/module24.o
}

# answer INPUT: runs the upgrade with INPUT on standard input; sets OUT, RC.
answer() {
    OUT=$(cd / && printf "$1" | /dist/setup 2>&1)
    RC=$?
}

questions() { grep -o 'Do You want to continue with the installation? \[yn\]' <<<"$OUT" | wc -l; }

c_yes() {
    local a
    for a in 'yes\n' 'y\n'; do
        old_daemon_install || { E2E_CASE_FAIL=1; return; }
        answer "$a"
        expect_eq "$a: exit status 0" "$RC" 0
        expect_in "$a: entry 62 names TolvinD's place" "NOTE: TolvinD is located in <install directory>/Kavel/tvzz" "$OUT"
        expect_eq "$a: asked once" "$(questions)" 1
        check "$a: the upgrade ran" test -f $APP/module24.o
        check "$a: the boot scripts stay" test -e /etc/rc2.d/KKavelPrintD -a -e /etc/rc2.d/SKavelPrintD
    done
}

c_no() {
    old_daemon_install TolvinDStop || { E2E_CASE_FAIL=1; return; }
    answer 'no\n'
    expect_eq "no: exit status 0" "$RC" 0
    check "no: nothing installed" test ! -e $APP/module24.o
    check "no: the boot scripts stay" test -e /etc/rc2.d/KKavelPrintD
}

c_n() {
    old_daemon_install || { E2E_CASE_FAIL=1; return; }
    local before
    before=$(cd /opt && find . -printf '%p %s %m\n' | sort)
    answer 'n\n'
    expect_eq "n: exit status 0" "$RC" 0
    check "n: nothing installed" test ! -e $APP/module24.o
    check "n: the boot scripts stay" test -e /etc/rc2.d/KKavelPrintD -a -e /etc/rc2.d/SKavelPrintD
    expect_eq "n: the installation is as it was" "$(cd /opt && find . -printf '%p %s %m\n' | sort)" "$before"
    check "n: no work area left" test ! -e /tmp/KavelInstall
}

# Asked before the installation is moved: "no" to an upgrade that would
# relocate it leaves it where it was.
c_no_before_relocation() {
    old_daemon_install || { E2E_CASE_FAIL=1; return; }
    OUT=$(cd / && printf 'no\n' | /dist/setup install /srv 2>&1)
    RC=$?
    expect_eq "no before a relocation: exit status 0" "$RC" 0
    check "no before a relocation: nothing moved" test -d $APP -a ! -e /srv/Kavel
    expect_eq "no before a relocation: the link as it was" "$(readlink /usr/Kavel/tvzz)" $APP
}

c_not_answers() {
    old_daemon_install || { E2E_CASE_FAIL=1; return; }
    answer 'Y\n\ns\nyes\n'
    expect_eq "Y, empty, s, yes: exit status 0" "$RC" 0
    expect_eq "Y, an empty line and the Spanish s are no answers: asked four times" "$(questions)" 4
    check "then yes: the upgrade ran" test -f $APP/module24.o
}

c_french() {
    old_daemon_install || { E2E_CASE_FAIL=1; return; }
    OUT=$(cd / && printf 'o\noui\ny\n' | LANG=fr_FR /dist/setup 2>&1)
    RC=$?
    expect_eq "French: exit status 0" "$RC" 0
    expect_eq "French: the letters shown are [on]; o and oui are no answers, y is: asked three times" \
        "$(grep -o "Voulez-vous poursuivre l'installation ? \[on\]" <<<"$OUT" | wc -l)" 3
    check "French: then y: the upgrade ran" test -f $APP/module24.o
}

c_end_of_input() {
    old_daemon_install || { E2E_CASE_FAIL=1; return; }
    answer ''
    expect_eq "end of input: nobody answered, refused with status 3" "$RC" 3
    expect_eq "end of input: asked once, not forever" "$(questions)" 1
    expect_in "end of input: said, with the status" \
        'end of input at the question "Do You want to continue with the installation?": nobody answered; status 3' "$OUT"
    expect_in "end of input: in the log too" "nobody answered; status 3" "$(cat /tmp/setup.log)"
    check "end of input counts as no: nothing installed" test ! -e $APP/module24.o
    answer 'Y\n'
    expect_eq "Y then end of input: asked twice, then refused" "$RC/$(questions)" 3/2
    # Standard input closed, or failing (a directory): the same, in time.
    OUT=$(cd / && timeout 20 /dist/setup <&- 2>&1); RC=$?
    expect_eq "closed standard input: asked once, refused" "$RC/$(questions)" 3/1
    OUT=$(cd / && timeout 20 /dist/setup </ 2>&1); RC=$?
    expect_eq "standard input a directory (read error): asked once, refused" "$RC/$(questions)" 3/1
}

run_case "yes and y go on" -- c_yes
run_case "no ends the run" -- c_no
run_case "n ends the run like no" -- c_n
run_case "the question comes before a relocation" -- c_no_before_relocation
run_case "Y, an empty line and s repeat the question" -- c_not_answers
run_case "in French the answers are still the English words" -- c_french
run_case "end of input is refused" -- c_end_of_input
finish
