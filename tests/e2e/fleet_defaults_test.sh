#!/usr/bin/env bash
# The fleet example (examples/fleet) as a new user runs it: the inventory
# names the hosts and nothing else, so every setting is the role's default
# (install directory /usr); with a report asked for, every host is installed,
# reported and written into the report, and a second run reports no change
# anywhere.  And the example passes ansible-lint's production profile, with
# no rule skipped.  The hosts are chroot roots in the sandbox (fleet_lib.sh).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/fleet_lib.sh"

c_defaults() {
    local h rc
    for h in def1 def2; do mkhost $h || { check "make the host $h" false; return; }; done
    cat >/tmp/inventory <<'EOF2'
[kavel]
def1 ansible_host=/fleet/def1/root
def2 ansible_host=/fleet/def2/root

[kavel:vars]
ansible_connection=kavelhost
ansible_python_interpreter=/usr/bin/python3
EOF2
    sample_media /tmp/media 2k

    rc=$(play /tmp/run1 -e kavel_media=/tmp/media)
    expect_eq "the play succeeds" "$rc" 0
    expect_not_in "no host is lost on the way" "NO MORE HOSTS LEFT" "$(cat /tmp/run1)"
    expect_eq "the report: every host, its outcome, release, install directory and status" \
        "$(cat /tmp/run1.report)" "$(printf 'def1 changed 4.00.57 /usr 0\ndef2 changed 4.00.57 /usr 0')"
    for h in def1 def2; do
        expect_eq "$h: the recap counts no failure" "$(recap /tmp/run1 $h failed)" 0
        expect_eq "$h: \"Run setup\" reports the change" "$(task_status /tmp/run1 'Run setup' $h)" changed
        expect_eq "$h: 4.00.57 installed in /usr/Kavel/tvzz" "$(on $h sed -n 's/^version=//p' /usr/Kavel/tvzz/tvzz.conf)" 4.00.57
        expect_in "$h: told so" "kavel: $h: changed: installed 4.00.57 in /usr/Kavel/tvzz" "$(cat /tmp/run1)"
    done
    check "the machine itself was not installed on" test ! -e /usr/Kavel

    rc=$(play /tmp/run2 -e kavel_media=/tmp/media)
    expect_eq "again: the play succeeds" "$rc" 0
    for h in def1 def2; do
        expect_eq "again: $h: the recap counts no change" "$(recap /tmp/run2 $h changed)" 0
        expect_eq "again: $h: setup is not run" "$(task_status /tmp/run2 'Run setup' $h)" skipping
    done
    expect_eq "again: the report says unchanged" \
        "$(cat /tmp/run2.report)" "$(printf 'def1 unchanged 4.00.57 /usr -\ndef2 unchanged 4.00.57 /usr -')"
}

c_lint() {
    local out rc
    out=$(cd "$FLEET" && HOME=/tmp/lint-home ANSIBLE_LOCAL_TEMP=/tmp/ansible-local NO_COLOR=1 \
        ansible-lint --offline --nocolor --profile production kavel-install.yml kavel-rolling.yml roles/kavel_install 2>&1)
    rc=$?
    expect_eq "ansible-lint --profile production: status 0" "$rc" 0
    expect_in "... passed" "Passed with production profile: 0 failure(s), 0 warning(s)" "$out"
    expect_eq "no rule is skipped: no noqa, no configuration of ansible-lint" \
        "$(grep -rl 'noqa' "$FLEET"; ls -a "$FLEET" | grep -i 'ansible-lint')" ""
    [ $rc = 0 ] || tail -n 40 <<<"$out"
}

run_case "Ansible fleet: the role's defaults, a report, and a second run that changes nothing" \
    -t /fleet:512m -- c_defaults
command -v ansible-lint >/dev/null ||
    { echo "fleet: ansible-lint is needed (Debian package ansible-lint; scripts/deps.sh)" >&2; exit 1; }
run_case "Ansible fleet: ansible-lint's production profile" -- c_lint
finish
