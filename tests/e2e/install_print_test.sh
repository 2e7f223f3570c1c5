#!/usr/bin/env bash
# Print-subsystem configuration in complete installations: the spooler found
# (a running cupsd, an lpd that says LPRng, neither), the flag file, the
# printconf link, and the generated scripts: byte for byte the templates
# after the shell line and the banner, mode 755, and working when called the
# way CUPS and LPRng call them (the sample's stand-in tvrtvzztty records what
# it gets).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

install_opt() {
    sample_media /media
    (cd / && /media/setup install /opt </dev/null >/tmp/out 2>&1)
}

tv_cfg() { printf '[%s]' "$(cat /opt/Kavel/tvzz/.tv_cfg)"; }

# An lpd of the LPRng kind: answers -V with its version.
lprng_lpd() {
    printf '#!/bin/sh\necho "lpd (LPRng-3.8.28)"\n' >/usr/sbin/lpd
    chmod 755 /usr/sbin/lpd
}

c_cups() {
    start_named cupsd 600 >/dev/null
    install_opt
    expect_eq "exit status" "$?" 0
    expect_eq "a running cupsd gives CUPS" "$(tv_cfg)" "[ CUPS ]"
    local app=/opt/Kavel/tvzz
    filled_template KavelPrinttvzz $app tvzz tolvintvzz tolvintvzz tvzz tvzz >/tmp/want1
    filled_template v4DriverScript $app >/tmp/want2
    filled_template KavelQSF $app /var/spool/Kavel/tvzz >/tmp/want3
    check "KavelPrinttvzz is the template after shell line and banner" cmp <(script_body $app/KavelPrinttvzz) /tmp/want1
    check "v4DriverScript is the template after shell line and banner" cmp <(script_body $app/v4DriverScript) /tmp/want2
    check "KavelQSF is the template after shell line and banner" cmp <(script_body $app/KavelQSF) /tmp/want3
    filled_template simple $app $app tvadmin >/tmp/want4
    check "the bat wrapper is the simple template" cmp <(script_body /usr/bin/tvadmin) /tmp/want4
    for s in KavelPrinttvzz v4DriverScript KavelQSF; do
        expect_eq "$s mode 755" "$(mode_of $app/$s)" 755
    done

    # As CUPS runs an interface: job id, user, title, copies, options, file;
    # the queue in PRINTER.
    : >$app/calls.log
    (cd /var && LANG=C PRINTER=laser1 $app/KavelPrinttvzz 17 alice "Year report" 1 "a4 duplex" /var/spool/job17)
    expect_eq "CUPS call exit status" "$?" 0
    expect_eq "tvrtvzztty gets -d<printer> -i and the file, in the application directory" \
        "$(cat $app/calls.log)" \
        "tvrtvzztty <-dlaser1> <-i> </var/spool/job17> cwd=$app LANG=C PRINTER=laser1 TolvinPrinter=laser1 TolvinRequest_id=17 TolvinUser_name=alice TolvinTitle=Year report TolvinCopies=1 TolvinOption_list=a4 duplex"
}

c_bsd() {
    install_opt
    expect_eq "no cupsd and no LPRng: BSD" "$(tv_cfg)" "[ BSD ]"
    check "no printconf link without LPRng" test ! -e /usr/share/printconf/util/KavelPrinttvzz
}

c_lprng() {
    lprng_lpd
    mkdir -p /usr/share/printconf/util
    install_opt
    expect_eq "an lpd saying LPRng gives LPRng" "$(tv_cfg)" "[ LPRng ]"
    expect_eq "the interface script is linked into printconf" \
        "$(readlink /usr/share/printconf/util/KavelPrinttvzz)" /opt/Kavel/tvzz/KavelPrinttvzz

    # As LPRng runs a filter: -P queue, -d spool directory, -e job files,
    # -Z options, -n user, -h host; started in the spool directory.
    local app=/opt/Kavel/tvzz
    : >$app/calls.log
    mkdir -p /var/spool/lpd/q2
    (cd /var/spool/lpd/q2 && LANG=C $app/KavelPrinttvzz -Pq2 -d/var/spool/lpd/q2 -edfA001,dfA002 -Zduplex,a4 -nbob -hhost1)
    expect_eq "LPRng call exit status" "$?" 0
    expect_eq "tvrtvzztty gets -d<queue> -f, the options and the job files" \
        "$(cat $app/calls.log)" \
        "tvrtvzztty <-dq2> <-f> <-oduplex> <-oa4> </var/spool/lpd/q2/dfA001> </var/spool/lpd/q2/dfA002> cwd=$app LANG=C TolvinFileSourceDir=/var/spool/lpd/q2"

    # An upgrade finds the link in place and leaves it alone.
    rm /usr/share/printconf/util/KavelPrinttvzz
    echo mine >/usr/share/printconf/util/KavelPrinttvzz
    : >$app/KavelPrinttvzz
    (cd / && /media/setup </dev/null >/tmp/out 2>&1)
    expect_eq "the upgrade's exit status" "$?" 0
    check "the upgrade rewrote the interface script" grep -q '^ToolPath="/opt/Kavel/tvzz"$' $app/KavelPrinttvzz
    expect_eq "an existing printconf entry is kept" "$(cat /usr/share/printconf/util/KavelPrinttvzz)" mine
}

c_lprng_and_cups() {
    lprng_lpd
    start_named cupsd 600 >/dev/null
    install_opt
    expect_eq "LPRng and a running cupsd: CUPS wins" "$(tv_cfg)" "[ CUPS ]"
}

c_fresh_usr() {
    sample_media /media
    (cd / && /media/setup </dev/null >/tmp/out 2>&1)
    expect_eq "exit status" "$?" 0
    check "/usr/Kavel/tvzz is a real directory" test -d /usr/Kavel/tvzz -a ! -L /usr/Kavel/tvzz
    expect_eq "a fresh installation into /usr: mode 755" "$(mode_of /usr/Kavel/tvzz)" 755
    check "no link anywhere below /usr/Kavel" test -z "$(find /usr/Kavel -type l)"
    check "the scripts are there" test -x /usr/Kavel/tvzz/KavelPrinttvzz -a -x /usr/Kavel/tvzz/KavelQSF
}

c_fresh_opt_existing_maker_dir() {
    # Another product of the maker already has /usr/Kavel: it is used as it is.
    mkdir -p /usr/Kavel/other
    chmod 700 /usr/Kavel
    install_opt
    expect_eq "exit status" "$?" 0
    expect_eq "an existing /usr/Kavel keeps its mode" "$(mode_of /usr/Kavel)" 700
    check "and its contents" test -d /usr/Kavel/other
    expect_eq "the link is made in it" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
    expect_eq "the application directory has mode 775" "$(mode_of /opt/Kavel/tvzz)" 775
}

run_case "a fresh installation into /usr: mode 755, no link" -- c_fresh_usr
run_case "a fresh installation into /opt with /usr/Kavel present" -- c_fresh_opt_existing_maker_dir
run_case "a running cupsd: CUPS, scripts as the templates, called like CUPS" -- c_cups
run_case "neither: BSD" -- c_bsd
run_case "LPRng: flag, printconf link, called like LPRng" -- c_lprng
run_case "LPRng and CUPS: CUPS" -- c_lprng_and_cups
finish
