#!/usr/bin/env bash
# Repeatable upgrades with the package list of a real package: the same
# media twice and three times, relocating across file systems and back, and
# on one file system, give the same installation as one clean run; links
# and wrappers planted at the list's places; a disk that fills during the
# copies; a work directory that holds the installation.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/upgrade_lib.sh"

# The sequence against one clean run, both in the same sandbox.
u_sequence() {
    real_media /dist 1
    run_quiet /dist install /opt
    expect_eq "clean run: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    wipe_install

    run_quiet /dist install /opt
    expect_eq "first run: status 0" "$RC" 0
    run_quiet /dist
    expect_eq "the same media again: status 0" "$RC" 0
    run_quiet /dist install /opt
    expect_eq "and a third time: status 0" "$RC" 0
    expect_eq "three runs give the tree of one clean run" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
    check "dir doc name manual: no copy nested inside" test ! -e /opt/Kavel/tvzz/manual/doc
    check "dirto fonts into a new directory: no copy nested inside" test ! -e /usr/share/kavel-fonts/fonts

    # Relocation onto another file system (the tmpfs /srv) ...  An earlier
    # run killed while it wrote the relocation marker left its temporary file.
    echo /opt/Kavel/tvzz >/usr/Kavel/.tvzz.relocated.kvtmp~Ab12Cd~
    run_quiet /dist install /srv
    expect_eq "relocation to /srv: status 0" "$RC" 0
    expect_eq "the link leads to /srv" "$(readlink /usr/Kavel/tvzz)" /srv/Kavel/tvzz
    check "the old installation is gone" test ! -e /opt/Kavel/tvzz
    check "no copy and no marker left" test ! -e /srv/Kavel/.tvzz.moving -a ! -e /usr/Kavel/.tvzz.relocated
    check "no marker cut short is left" test ! -e /usr/Kavel/.tvzz.relocated.kvtmp~Ab12Cd~
    expect_eq "links made by the list lead to the new place" \
        "$(readlink /usr/bin/tvprint) $(readlink /usr/bin/kavel-tvzz-bin)" \
        "/srv/Kavel/tvzz/tvprint /srv/Kavel/tvzz/bin"
    expect_in "wrappers run the program of the new place" "exec /srv/Kavel/tvzz/tvadmin" "$(cat /usr/bin/tvadmin)"
    expect_in "queue scripts name the new directory" 'ToolPath="/srv/Kavel/tvzz"' \
        "$(cat /srv/Kavel/tvzz/KavelPrinttvzz /srv/Kavel/tvzz/v4DriverScript /srv/Kavel/tvzz/KavelQSF)"
    expect_not_in "no queue script names the old one" "/opt/Kavel" \
        "$(cat /srv/Kavel/tvzz/KavelPrinttvzz /srv/Kavel/tvzz/v4DriverScript /srv/Kavel/tvzz/KavelQSF)"
    expect_eq "programs keep their set-user-id bits" \
        "$(mode_of /srv/Kavel/tvzz/tvrtvzztty) $(mode_of /srv/Kavel/tvzz/qsf) $(mode_of /srv/Kavel/tvzz/tvadmin)" \
        "4755 4755 4755"
    # ... and back.
    run_quiet /dist install /opt
    expect_eq "relocation back to /opt: status 0" "$RC" 0
    check "nothing left at /srv but the empty maker directory" test -z "$(ls -A /srv/Kavel)"
    expect_eq "there and back gives the tree of one clean run" \
        "$(snapshot | grep -v '^/srv/Kavel ' | diff /tmp/clean.snap - && echo same)" same
}

# A relocation on one file system is a rename; there and back again.
u_same_fs() {
    real_media /dist 1
    run_quiet /dist install /opt
    snapshot >/tmp/clean.snap
    run_quiet /dist install /data
    expect_eq "relocation to /data: status 0" "$RC" 0
    expect_eq "the link leads to /data" "$(readlink /usr/Kavel/tvzz)" /data/Kavel/tvzz
    expect_eq "the list's link follows" "$(readlink /usr/bin/kavel-driver)" /data/Kavel/tvzz/driver
    run_quiet /dist install /opt
    expect_eq "and back: status 0" "$RC" 0
    expect_eq "the tree of one clean run" \
        "$(snapshot | diff /tmp/clean.snap - && echo same)" same
    expect_eq "/data keeps only the empty maker directory" "$(ls -A /data/Kavel)" ""
}

# Relocation into /usr itself (where the link stood) from another file
# system, and back.
u_usr() {
    real_media /dist 1
    run_quiet /dist install /srv
    snapshot >/tmp/clean.snap
    # A file of the user's in the installation makes it larger than what is
    # still free on /srv: the room for the move is /usr's, not that of the
    # file system the link /usr/Kavel/tvzz leads to now.
    local free
    free=$(df -k --output=avail /srv | tail -1)
    dd if=/dev/zero of=/srv/Kavel/tvzz/ballast bs=1k count=$((free * 2 / 3)) status=none
    run_quiet /dist install /usr
    expect_eq "relocation to /usr: status 0" "$RC" 0
    check "the user's file moved with it" test -f /usr/Kavel/tvzz/ballast
    rm -f /usr/Kavel/tvzz/ballast
    check "/usr/Kavel/tvzz is the installation itself" test -d /usr/Kavel/tvzz -a ! -L /usr/Kavel/tvzz
    check "its programs are there" test -x /usr/Kavel/tvzz/tvadmin -a -u /usr/Kavel/tvzz/qsf
    check "the old one is gone" test ! -e /srv/Kavel/tvzz
    expect_eq "the list's links lead into /usr" "$(readlink /usr/bin/tvprint)" /usr/Kavel/tvzz/tvprint
    run_quiet /dist install /srv
    expect_eq "and back: status 0" "$RC" 0
    # /usr/Kavel itself keeps mode 755, which it got as the maker directory
    # of the installation in /usr (a fresh installation elsewhere makes it 775).
    expect_eq "the tree of one clean run" \
        "$(diff <(grep -v '^/usr/Kavel d' /tmp/clean.snap) <(snapshot | grep -v '^/usr/Kavel d') && echo same)" same
}

# Entries at the list's link and wrapper places before the first run.
u_planted() {
    real_media /dist 1
    mkdir -p /root /old
    echo precious >/root/victim
    ln -s /root/victim /usr/bin/tvadmin           # the place of a bat wrapper
    ln -s /old/tvprint /usr/bin/tvprint           # an old installation's link
    ln -s /opt/Kavel/tvzz/driver /usr/bin/kavel-driver   # already the link wanted
    run_quiet /dist install /opt
    expect_eq "status 0" "$RC" 0
    expect_eq "the wrapper did not write through the link" "$(cat /root/victim)" precious
    check "the wrapper is a file of its own now" test -f /usr/bin/tvadmin -a ! -L /usr/bin/tvadmin
    expect_eq "the wrapper's mode" "$(mode_of /usr/bin/tvadmin)" 755
    expect_eq "a link elsewhere is replaced" "$(readlink /usr/bin/tvprint)" /opt/Kavel/tvzz/tvprint
    expect_eq "the wanted link stays" "$(readlink /usr/bin/kavel-driver)" /opt/Kavel/tvzz/driver
}

# "setup /srv/kavel install /srv/kavel": the work directory made by the run
# holds the installation; the clean-up keeps it.
u_workdir_holds_install() {
    real_media /dist 1
    run_quiet /dist /srv/kavel install /srv/kavel
    expect_eq "status 0" "$RC" 0
    check "the installation is still there" test -x /srv/kavel/Kavel/tvzz/tvadmin
    check "the work area is gone" test ! -e /srv/kavel/KavelInstall
    expect_eq "the link leads to it" "$(readlink /usr/Kavel/tvzz)" /srv/kavel/Kavel/tvzz
}

# The application directory on a small disk that fills during the copies of
# an upgrade: status 1, every old file whole, no temporary file left.
u_disk_full() {
    real_media /dist1 1
    run_quiet /dist1 install /opt
    expect_eq "the first installation: status 0" "$RC" 0
    md5sum /opt/Kavel/tvzz/{tvqadmin,tvrtvzztty,qsf,driver,tvadmin,tvprint} >/tmp/old.sums
    real_media /dist2 2 3072
    echo 1 >/dist2/isize   # past the free-space check: the disk fills during the copies
    old_format /dist2      # (a release statement would refuse the changed size file)
    run_quiet /dist2
    expect_eq "the upgrade fails: status 1" "$RC" 1
    expect_in "the failure names the file and the reason" "No space left on device" "$OUT"
    check "every old file is whole" md5sum --quiet -c /tmp/old.sums
    expect_eq "no temporary file is left" "$(find /opt/Kavel -name '*~')" ""
    check "the work area is removed" test ! -e /tmp/KavelInstall
}

# A relocation onto a disk too small for the installation that has to move
# (the size file alone would pass): refused by the space check, status 3, the
# installation where it was, the link unchanged, no partial copy.
u_relocation_disk_full() {
    real_media /dist 1 2048
    run_quiet /dist install /opt
    expect_eq "the installation: status 0" "$RC" 0
    snapshot >/tmp/before.snap
    echo 1 >/dist/isize
    old_format /dist
    run_quiet /dist install /srv
    expect_eq "the relocation is refused: status 3" "$RC" 3
    expect_in "the space message names the install directory" "/srv" "$OUT"
    expect_eq "the link still leads to /opt" "$(readlink /usr/Kavel/tvzz)" /opt/Kavel/tvzz
    check "no partial copy is left" test ! -e /srv/Kavel/.tvzz.moving -a ! -e /srv/Kavel/tvzz
    expect_eq "the installation is as it was" "$(snapshot | grep -v '^/srv/Kavel ' | diff /tmp/before.snap - && echo same)" same
}

run_case "install, upgrade twice, relocate across file systems and back" -t /srv:20m -- u_sequence
run_case "relocation on one file system, there and back" -- u_same_fs
run_case "relocation into /usr from another file system, and back" -t /srv:20m -- u_usr
run_case "links and wrappers planted at the list's places" -- u_planted
run_case "a work directory that holds the installation is kept" -t /srv:20m -- u_workdir_holds_install
run_case "a disk that fills during the copies of an upgrade" -t /opt:2m -- u_disk_full
run_case "a relocation onto a disk too small" -t /srv:1m -- u_relocation_disk_full
finish
