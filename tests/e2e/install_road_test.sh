#!/usr/bin/env bash
# The road of one fresh installation, step by step: setup /data/tmp install
# /opt as root, LANG=fr_FR, a running cupsd, the sample media.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

c_road() {
    sample_media /media 2k
    mkdir -p /data/tmp
    start_named cupsd 600 >/dev/null
    local out rc
    out=$(cd / && LANG=fr_FR /media/setup /data/tmp install /opt </dev/null 2>&1)
    rc=$?
    expect_eq "exit status 0" "$rc" 0
    expect_eq "the terminal shows the steps, the commands' dots, and what was installed where" \
        "$(printf '%s\n' "$out" | tr -d '.' | grep -v '^$')" \
        "setup: copying and checking the media in /data/tmp/KavelInstall
setup: unpacking the archive
setup: installing into /opt/Kavel/tvzz
setup: writing the queue scripts
setup: cleaning up
Kavel tvzz installed in /opt/Kavel/tvzz"
    expect_eq "every dot stays on its own line, none inside a step's line" \
        "$(printf '%s\n' "$out" | grep -c '\.setup:')" 0

    # 1: run state, command table, log
    expect_eq "the setup log starts with initializing system" "$(head -n 1 /tmp/setup.log)" \
        "initializing system"
    # 2: the work area of the command line
    expect_in "the media are copied into /data/tmp/KavelInstall" \
        "cp -p /media/disks /data/tmp/KavelInstall" "$(cat /tmp/setup.log)"
    # 3: no installation before: application directory made, linked from /usr
    check "/opt/Kavel/tvzz is a directory" test -d /opt/Kavel/tvzz -a ! -L /opt/Kavel/tvzz
    expect_eq "application directory mode 775" "$(mode_of /opt/Kavel/tvzz)" 775
    expect_eq "/usr/Kavel mode 775" "$(mode_of /usr/Kavel)" 775
    expect_eq "/usr/Kavel/tvzz links to /opt/Kavel/tvzz" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
    # 5: every media-list file copied in list order, the pieces joined
    local copies
    copies=$(sed -n 's|.*cp -p /media/\([^ ]*\) /data/tmp/KavelInstall$|\1|p' /tmp/setup.log | tr '\n' ' ')
    expect_eq "copied in list order" "$copies" "disks isize tsize sha256sums release pkg_tar.aa pkg_tar.ab "
    expect_in "the archive was unpacked with tar" "tar xvfp /data/tmp/KavelInstall/Linuxi386Tvzz.tar" \
        "$(cat /tmp/setup.log)"
    expect_eq ".tv_cfg holds \" CUPS \" with no line feed" "$(od -An -c /opt/Kavel/tvzz/.tv_cfg | tr -s ' ')" \
        "$(printf ' CUPS ' | od -An -c | tr -s ' ')"
    expect_eq ".tv_cfg mode 644" "$(mode_of /opt/Kavel/tvzz/.tv_cfg)" 644
    local s
    for s in KavelPrinttvzz v4DriverScript KavelQSF; do
        expect_eq "$s mode 755" "$(mode_of /opt/Kavel/tvzz/$s)" 755
        check "$s starts with the shell line and the banner" banner_ok /opt/Kavel/tvzz/$s
    done
    expect_eq "/var/spool/Kavel mode 775" "$(mode_of /var/spool/Kavel)" 775
    expect_eq "__tva_download__ mode 777" "$(mode_of /var/spool/Kavel/tvzz/__tva_download__)" 777
    expect_eq "c tvqadmin mode 755 owner root group lp" \
        "$(stat -c '%a %U:%G' /opt/Kavel/tvzz/tvqadmin)" "755 root:lp"
    check "bat wrote the wrapper /usr/bin/tvadmin" grep -q "exec /opt/Kavel/tvzz/tvadmin \\\$\\*" /usr/bin/tvadmin
    expect_eq "the wrapper has mode 755" "$(mode_of /usr/bin/tvadmin)" 755
    check "dir copied lib" test -f /opt/Kavel/tvzz/lib/libtvzz.txt
    check "dirto copied the documentation" test -f /usr/share/doc/kavel-tvzz/README
    expect_eq "t tvzz.lock mode 666" "$(mode_of /opt/Kavel/tvzz/tvzz.lock)" 666
    expect_eq "newdir spool mode 777" "$(mode_of /opt/Kavel/tvzz/spool)" 777
    expect_eq "newdir bin link" "$(readlink /usr/bin/kavel-tvzz-bin)" /opt/Kavel/tvzz/bin
    check "v >= 2.4 copied module24.o" test -f /opt/Kavel/tvzz/module24.o
    check "v < 2.4 did not copy module22.o" test ! -e /opt/Kavel/tvzz/module22.o
    check "chained guards copied chain.cfg" test -f /opt/Kavel/tvzz/chain.cfg
    check "name renamed tvzz.conf.in" test ! -e /opt/Kavel/tvzz/tvzz.conf.in
    expect_eq "sed edited tvzz.conf" "$(cat /opt/Kavel/tvzz/tvzz.conf)" $'product=tvzz\nversion=4.00.57'
    check "the temporary file of the edit is gone" test ! -e /tmp/setup.tmp
    # 7: permissions, clean-up, tvqadmin
    expect_eq "/opt/Kavel mode 755" "$(mode_of /opt/Kavel)" 755
    expect_eq "tvrtvzztty set-user-id" "$(mode_of /opt/Kavel/tvzz/tvrtvzztty)" 4755
    expect_eq "qsf set-user-id" "$(mode_of /opt/Kavel/tvzz/qsf)" 4755
    check "the work area is gone" test ! -e /data/tmp/KavelInstall
    check "the existing work directory stays" test -d /data/tmp
    expect_eq "tvqadmin -upgrade, then -clean, from /, with LANG as given" \
        "$(cat /opt/Kavel/tvzz/calls.log)" \
        $'tvqadmin <-upgrade> cwd=/ LANG=fr_FR\ntvqadmin <-clean> cwd=/ LANG=fr_FR'

    # 2, the French messages: the same command line again, now that the
    # installation exists and tvadmin runs, stops at the guard, which speaks
    # French; the answer 2 quits before anything is touched.
    local pid
    pid=$(start_named tvadmin 600)
    out=$(cd / && printf '2\n' | LANG=fr_FR /media/setup /data/tmp install /opt 2>&1)
    rc=$?
    expect_eq "the second run quits at the guard with status 0" "$rc" 0
    expect_eq "the guard's menu in French" "$out" \
        "$(printf '\nLes processus suivants sont en cours d%sexécution.\nL%sinstallation ne peut pas continuer tant qu%sils ne sont pas terminés :\ntvadmin ( %s )\n\nVoulez-vous :\n1.  Attendre 30 secondes la fin de ces processus\n2.  Quitter l%sinstallation\n\nEntrez votre choix :  ' "'" "'" "'" "$pid" "'")"
    check "the installation is untouched" test ! -e /data/tmp/KavelInstall -a -f /opt/Kavel/tvzz/tvzz.conf
}

run_case "fresh installation: setup /data/tmp install /opt, French, CUPS" -- c_road
finish
