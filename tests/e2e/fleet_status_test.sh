#!/usr/bin/env bash
# The fleet example (examples/fleet) reports a host as failed, with the
# reason, from setup's exit status; and it refuses incomplete media before
# copying anything.  The hosts are chroot roots in the sandbox (fleet_lib.sh).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/fleet_lib.sh"

# The outcome follows setup's exit status: a work area that cannot be made
# (2), a package list whose owner change fails after the installation began
# (1), and media without their size files (refused by the playbook itself).
c_statuses() {
    local h rc
    for h in badwork badlist nosizes; do mkhost $h || { check "make the host $h" false; return; }; done
    sample_media /tmp/media 64k
    pkg_media /tmp/media-badlist $'c tvqadmin mode 755\nc x owner no-such-user-kavel\n' x
    sample_media /tmp/media-nosizes 64k
    rm /tmp/media-nosizes/isize
    cat >/tmp/inventory <<'EOF'
[kavel]
badwork ansible_host=/fleet/badwork/root kavel_work_dir=/proc/kavel-work
badlist ansible_host=/fleet/badlist/root kavel_media=/tmp/media-badlist
nosizes ansible_host=/fleet/nosizes/root kavel_media=/tmp/media-nosizes

[kavel:vars]
ansible_connection=kavelhost
ansible_python_interpreter=/usr/bin/python3
kavel_install_dir=/opt
kavel_media=/tmp/media
EOF
    rc=$(play /tmp/runs)
    expect_eq "the play ends with status 2" "$rc" 2
    for h in badwork badlist nosizes; do
        expect_eq "$h: failed" "$(recap /tmp/runs $h failed)" 1
    done
    expect_eq "badwork: setup's status 2 in the report" \
        "$(awk '$1 == "badwork" { print $2, $5 }' /tmp/runs.report)" "failed 2"
    expect_in "badwork: told as a refused command line or work area" \
        "kavel: badwork: failed: setup refused its command line or could not make its work area (status 2)" \
        "$(cat /tmp/runs)"
    expect_eq "badlist: setup's status 1 in the report" \
        "$(awk '$1 == "badlist" { print $2, $5 }' /tmp/runs.report)" "failed 1"
    expect_in "badlist: told as a failure after changes began" \
        "kavel: badlist: failed: setup failed after it had begun to change the host (status 1)" \
        "$(cat /tmp/runs)"
    expect_in "nosizes: the playbook names the missing file" "the media in /tmp/media-nosizes lack isize" \
        "$(grep -F "nosizes" /tmp/runs)"
    check "nosizes: nothing copied to the host" test ! -e /fleet/nosizes/upper/var/tmp/kavel-media
}

# Check mode applies setup's rule for trusted keys: a host that holds keys
# takes only media signed by one of them.  trusting holds the signer's key,
# other a key of its own only, none no key at all.
c_check_keys() {
    local h rc
    for h in trusting other none; do mkhost $h || { check "make the host $h" false; return; }; done
    "$MKDIST" --gen-key /tmp/signer >/dev/null && "$MKDIST" --gen-key /tmp/stranger >/dev/null ||
        { check "mkdist --gen-key" false; return; }
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" --sign /tmp/signer.key "$SAMPLE_PKG" /tmp/media-signed >/dev/null ||
        { check "mkdist --sign" false; return; }
    sample_media /tmp/media 64k
    for h in trusting other; do
        install -d -m 755 /fleet/$h/root/etc/kavel/trusted-keys
    done
    install -m 644 /tmp/signer.pub /fleet/trusting/root/etc/kavel/trusted-keys/maker.pub
    install -m 644 /tmp/stranger.pub /fleet/other/root/etc/kavel/trusted-keys/other.pub
    cat >/tmp/inventory <<'EOF2'
[kavel]
trusting ansible_host=/fleet/trusting/root
other ansible_host=/fleet/other/root
none ansible_host=/fleet/none/root

[kavel:vars]
ansible_connection=kavelhost
ansible_python_interpreter=/usr/bin/python3
EOF2
    rc=$(play /tmp/signed --check -e kavel_media=/tmp/media-signed)
    expect_eq "signed media, check mode: other would be refused, so status 2" "$rc" 2
    expect_eq "trusting: would change" "$(outcome /tmp/signed trusting)" changed
    expect_eq "none: would change (no keys: any media)" "$(outcome /tmp/signed none)" changed
    expect_eq "other: failed" "$(outcome /tmp/signed other)" failed
    expect_in "... the key is unknown there" \
        "kavel: other: failed: setup would refuse 4.00.57 for /usr/Kavel/tvzz (status 3): ERROR: unknown key" "$(cat /tmp/signed)"
    rc=$(play /tmp/unsigned --check -e kavel_media=/tmp/media)
    expect_eq "unsigned media, check mode: status 2" "$rc" 2
    expect_eq "none: would change" "$(outcome /tmp/unsigned none)" changed
    for h in trusting other; do
        expect_eq "$h: failed" "$(outcome /tmp/unsigned $h)" failed
        expect_in "... no signature" "kavel: $h: failed: setup would refuse 4.00.57 for /usr/Kavel/tvzz (status 3): ERROR: no signature" \
            "$(cat /tmp/unsigned)"
    done
    for h in trusting other none; do
        check "$h: nothing copied or installed" \
            test ! -e /fleet/$h/upper/var/tmp/kavel-media -a ! -e /fleet/$h/upper/usr/Kavel
    done
    # What check mode said is what setup does.
    rc=$(play /tmp/real -e kavel_media=/tmp/media-signed)
    expect_eq "signed media installed: status 2 (other refused)" "$rc" 2
    expect_eq "trusting: changed" "$(outcome /tmp/real trusting)" changed
    expect_eq "other: refused by setup (status 3)" "$(awk '$1 == "other" { print $2, $5 }' /tmp/real.report)" "failed 3"
    expect_in "... for the unknown key" "unknown key" "$(grep 'kavel: other' /tmp/real)"
}

run_case "Ansible fleet: setup's exit statuses and incomplete media reported as failed" \
    -t /fleet:512m -- c_statuses
run_case "Ansible fleet: check mode refuses as setup does for the trusted keys" \
    -t /fleet:512m -- c_check_keys
finish
