#!/usr/bin/env bash
# The fleet example (examples/fleet/kavel-install.yml) against several local
# "hosts": throw-away roots inside the sandbox (each an overlay of the
# sandbox's "/" on a tmpfs, with its own /proc, /dev and /tmp) reached with
# Ansible's chroot connection, so no network is needed.  The host "tiny" has
# a small tmpfs on /opt, too small for the suite.
#   1. check mode: web1 and web2 would change to the release on the media,
#      tiny would be refused (too little space); nothing is copied or installed
#   2. installing: web1 and web2 changed, tiny failed (too little space)
#   3. the same again: web1 and web2 unchanged, setup not run on them
#   4. a new release, web2 moved to /srv: web1 and web2 changed
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/fleet_lib.sh"

c_fleet() {
    local h rc
    for h in web1 web2; do mkhost $h || { check "make the host $h" false; return; }; done
    mkhost tiny 64k || { check "make the host tiny" false; return; }
    cat >/tmp/inventory <<'EOF'
[kavel]
web1 ansible_host=/fleet/web1/root
web2 ansible_host=/fleet/web2/root
tiny ansible_host=/fleet/tiny/root

[kavel:vars]
ansible_connection=kavelhost
ansible_python_interpreter=/usr/bin/python3
kavel_install_dir=/opt
EOF
    sample_media /tmp/media 2k
    local media="-e kavel_media=/tmp/media"

    # 1. check mode
    rc=$(play /tmp/run1 --check $media)
    expect_eq "check mode: a host that would be refused makes the play end with status 2" "$rc" 2
    for h in web1 web2; do
        expect_eq "check mode: $h would change" "$(outcome /tmp/run1 $h)" changed
        expect_in "check mode: the report names the release" \
            "kavel: $h: changed: would install 4.00.57 in /opt/Kavel/tvzz" "$(cat /tmp/run1)"
    done
    expect_eq "check mode: tiny failed" "$(outcome /tmp/run1 tiny)" failed
    expect_eq "... in the recap too" "$(recap /tmp/run1 tiny failed)" 1
    expect_in "... with the reason: too little space in /opt" \
        "kavel: tiny: failed: setup would refuse 4.00.57 for /opt/Kavel/tvzz (status 3): There isn't enough space in /opt" \
        "$(cat /tmp/run1)"
    for h in web1 web2 tiny; do
        check "check mode: nothing copied to or installed on $h" \
            test ! -e /fleet/$h/upper/var/tmp/kavel-media -a ! -e /fleet/$h/upper/usr/Kavel
    done

    # 2. installing
    rc=$(play /tmp/run2 $media)
    expect_eq "a failed host makes the play end with status 2" "$rc" 2
    for h in web1 web2; do
        expect_eq "$h: changed" "$(outcome /tmp/run2 $h)" changed
        expect_eq "$h: \"Run setup\" itself reports the change" "$(task_status /tmp/run2 'Run setup' $h)" changed
        expect_eq "$h: the recap counts no failure" "$(recap /tmp/run2 $h failed)" 0
        check "$h: the recap counts changes" test "$(recap /tmp/run2 $h changed)" -gt 0
        expect_eq "$h: 4.00.57 installed under /opt" "$(installed $h)" 4.00.57
        expect_eq "$h: /usr/Kavel/tvzz leads to /opt/Kavel/tvzz" \
            "$(readlink /fleet/$h/root/usr/Kavel/tvzz)" /opt/Kavel/tvzz
        check "$h: the work area is gone" test ! -e /fleet/$h/root/var/tmp/KavelInstall
    done
    expect_eq "tiny: failed" "$(outcome /tmp/run2 tiny)" failed
    expect_eq "tiny: \"Run setup\" changed nothing (setup refused with status 3)" \
        "$(task_status /tmp/run2 'Run setup' tiny)" ok
    expect_eq "tiny: the recap counts the failure" "$(recap /tmp/run2 tiny failed)" 1
    expect_in "tiny: the failure tells setup's reason" "enough space in /opt" "$(grep 'tiny' /tmp/run2)"
    check "tiny: nothing installed" test ! -e /fleet/tiny/root/opt/Kavel -a ! -e /fleet/tiny/root/usr/Kavel
    check "the other hosts never saw the installations" test ! -e /usr/Kavel -a ! -e /opt/Kavel

    # 3. the same again
    local before1 before2
    before1=$(calls web1) before2=$(calls web2)
    rc=$(play /tmp/run3 $media)
    expect_eq "again: status 2 (tiny still fails)" "$rc" 2
    for h in web1 web2; do
        expect_eq "$h: unchanged" "$(outcome /tmp/run3 $h)" unchanged
        expect_eq "$h: the recap counts no change" "$(recap /tmp/run3 $h changed)" 0
        expect_eq "$h: setup is not run" "$(task_status /tmp/run3 'Run setup' $h)" skipping
    done
    expect_eq "setup did not run on web1 (no new tvqadmin calls)" "$(calls web1)" "$before1"
    expect_in "web1 keeps the setup log of its installation" "tar xvfp" "$(on web1 cat /tmp/setup.log)"
    expect_eq "... nor on web2" "$(calls web2)" "$before2"
    expect_eq "tiny: failed again" "$(outcome /tmp/run3 tiny)" failed
    expect_in "the report names the release" "kavel: web1: unchanged: release 4.00.57 is installed in /opt/Kavel/tvzz" \
        "$(cat /tmp/run3)"

    # 4. a new release, and another install directory for web2
    local tree=/tmp/tree
    cp -a "$SAMPLE_PKG" $tree
    sed -i 's/4\.00\.57/4.00.58/g' $tree/pkg/pkg.list
    # The media's release statement names mkdist's version; the release is
    # told apart by its serial.
    local s1 s2
    s1=$(sed -n 's/^serial=//p' /tmp/media/release)
    s2=$((s1 + 1))
    "$MKDIST" -s 2k --serial $s2 --setup "$KAVEL_SETUP" $tree /tmp/media2 >/dev/null
    sed -i 's|^web2 .*|& kavel_install_dir=/srv|' /tmp/inventory
    local release="-e kavel_media=/tmp/media2 --limit web1,web2"
    rc=$(play /tmp/run4c --check $release)
    expect_eq "new release, check mode: the play succeeds" "$rc" 0
    expect_in "web1 would be upgraded" \
        "kavel: web1: changed: would install 4.00.57 serial $s2 in /opt/Kavel/tvzz (found 4.00.57 serial $s1 in /opt/Kavel/tvzz)" \
        "$(cat /tmp/run4c)"
    expect_eq "... and still holds 4.00.57" "$(installed web1)" 4.00.57
    rc=$(play /tmp/run4 $release)
    expect_eq "new release: the play succeeds" "$rc" 0
    expect_eq "web1: changed" "$(outcome /tmp/run4 web1)" changed
    expect_in "web1: upgraded from 4.00.57" \
        "kavel: web1: changed: installed 4.00.57 serial $s2 in /opt/Kavel/tvzz (was 4.00.57 serial $s1 in /opt/Kavel/tvzz)" \
        "$(cat /tmp/run4)"
    expect_eq "web1: 4.00.58 installed" "$(installed web1)" 4.00.58
    expect_eq "web1: the record holds the new serial" \
        "$(on web1 sed -n 's/^serial=//p' /usr/Kavel/tvzz/.install/release)" "$s2"
    expect_eq "web2: changed" "$(outcome /tmp/run4 web2)" changed
    expect_in "web2: moved and upgraded" \
        "kavel: web2: changed: installed 4.00.57 serial $s2 in /srv/Kavel/tvzz (was 4.00.57 serial $s1 in /opt/Kavel/tvzz)" \
        "$(cat /tmp/run4)"
    expect_eq "web2: /usr/Kavel/tvzz leads to /srv" "$(readlink /fleet/web2/root/usr/Kavel/tvzz)" /srv/Kavel/tvzz
    expect_eq "web2: 4.00.58 installed" "$(installed web2)" 4.00.58
    check "web2: nothing left in /opt" test ! -e /fleet/web2/root/opt/Kavel/tvzz
    echo "    (the report of the installing run, and what it said of the failed hosts:)"
    sed 's/^/      /' /tmp/run2.report
    grep '"msg": "kavel: [a-z0-9]*: failed' /tmp/run2 | sed 's/^ */      /' 
}

run_case "Ansible fleet: check mode, install, unchanged re-run, failed host, new release" \
    -t /fleet:512m -- c_fleet
finish
