#!/usr/bin/env bash
# Complete upgrades of the sample installation: in place, and with a move to
# a newly named install directory.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

fresh_opt() {
    sample_media /media
    (cd / && /media/setup install /opt </dev/null >/tmp/out 2>&1) || { echo "fresh installation failed"; cat /tmp/out; return 1; }
}

c_in_place() {
    fresh_opt || { E2E_CASE_FAIL=1; return; }
    local app=/opt/Kavel/tvzz
    # Marks: what the upgrade must bring back, and what it must leave alone.
    echo changed >$app/tvzz.conf
    rm $app/module24.o
    echo mine >$app/my-queue.cfg
    chmod 700 $app/spool
    rm -rf /var/spool/Kavel
    : >$app/calls.log
    local rc
    (cd / && LANG=es_ES.ISO8859-1 /media/setup </dev/null >/tmp/out 2>&1)
    rc=$?
    expect_eq "exit status 0" "$rc" 0
    expect_eq "the link still leads to /opt" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
    expect_eq "the package list ran again: tvzz.conf edited afresh" "$(cat $app/tvzz.conf)" \
        $'product=tvzz\nversion=4.00.57'
    check "the package list copied module24.o again" test -f $app/module24.o
    expect_eq "files of the installation stay" "$(cat $app/my-queue.cfg)" mine
    expect_eq "newdir on an existing directory: not even the mode changes" "$(mode_of $app/spool)" 700
    # A fresh installation cut short may have left them out: made when missing.
    expect_eq "an upgrade makes missing spool directories" \
        "$(mode_of /var/spool/Kavel) $(mode_of /var/spool/Kavel/tvzz/__tva_download__)" "775 777"
    expect_eq ".tv_cfg rewritten" "$(cat $app/.tv_cfg)" " BSD "
    check "the queue scripts rewritten" banner_ok $app/KavelPrinttvzz
    expect_eq "set-user-id again" "$(mode_of $app/qsf)" 4755
    check "the work area is gone" test ! -e /tmp/KavelInstall
    expect_eq "tvqadmin -upgrade and -clean" "$(cut -d' ' -f1,2 $app/calls.log | tr '\n' ' ')" \
        "tvqadmin <-upgrade> tvqadmin <-clean> "
    expect_eq "the programs started see LANG cut at the dot" \
        "$(grep -o 'LANG=[^ ]*' $app/calls.log | sort -u)" "LANG=es_ES"
    local a b
    a=$(grep -n 'cp -p /tmp/KavelInstall/pkg/tvqadmin' /tmp/setup.log | head -n 1 | cut -d: -f1)
    b=$(grep -n 'chmod  4755 /opt/Kavel/tvzz/tvrtvzztty' /tmp/setup.log | head -n 1 | cut -d: -f1)
    check "the package list runs before the permission steps" test "${a:-0}" -gt 0 -a "${a:-0}" -lt "${b:-0}"
}

c_relocate() {
    fresh_opt || { E2E_CASE_FAIL=1; return; }
    echo mine >/opt/Kavel/tvzz/my-queue.cfg
    local rc
    (cd / && /media/setup install /srv </dev/null >/tmp/out 2>&1)
    rc=$?
    expect_eq "exit status 0" "$rc" 0
    check "the old application directory is gone" test ! -e /opt/Kavel/tvzz
    expect_eq "the installation moved along" "$(cat /srv/Kavel/tvzz/my-queue.cfg 2>&1)" mine
    expect_eq "the link leads to /srv" "$(readlink /usr/Kavel/tvzz)" /srv/Kavel/tvzz
    expect_eq "/srv/Kavel mode 755" "$(mode_of /srv/Kavel)" 755
    check "the scripts name the new place" grep -q '^ToolPath="/srv/Kavel/tvzz"$' /srv/Kavel/tvzz/KavelPrinttvzz
    check "the wrapper runs from the new place" grep -q 'exec /srv/Kavel/tvzz/tvadmin' /usr/bin/tvadmin
    expect_eq "package-list files are installed in the new place" "$(cat /srv/Kavel/tvzz/tvzz.conf)" \
        $'product=tvzz\nversion=4.00.57'
    expect_eq "set-user-id in the new place" "$(mode_of /srv/Kavel/tvzz/tvrtvzztty)" 4755
}

run_case "upgrade in place" -- c_in_place
run_case "upgrade with relocation /opt -> /srv" -- c_relocate
finish
