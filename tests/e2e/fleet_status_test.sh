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
ansible_connection=community.general.chroot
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

run_case "Ansible fleet: setup's exit statuses and incomplete media reported as failed" \
    -t /fleet:512m -- c_statuses
finish
