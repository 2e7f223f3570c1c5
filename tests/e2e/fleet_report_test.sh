#!/usr/bin/env bash
# What the fleet role tells an operator (examples/fleet), on simulated hosts
# (fleet_lib.sh: each its own overlay root, mount and pid namespace):
#   1. check mode asks setup --plan on each host: a missing program, a
#      damaged piece, a directory of another user's on the path and a full
#      disk are failed with setup's own message; the real run agrees
#   2. a suite program running: the failure names it and its process id
#   3. a rolling run that stops: the hosts it never came to are not-run, an
#      unreachable host is unreachable, in the report and the recap, and
#      told of once when later batches go on
#   4. bad variables are refused before any task reaches a host
#   5. a run with nothing to do reaches each host once; the verify tag;
#      trusted keys handed out; the media copy removed after success
#   6. a setup that takes longer than kavel_timeout is stopped
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/fleet_lib.sh"

inventory() {  # HOST[:VARS]...: the inventory of these hosts, install directory /opt
    local h
    { echo "[kavel]"
      for h in "$@"; do echo "${h%%:*} ansible_host=/fleet/${h%%:*}/root ${h#*:}" | sed 's/ [a-z0-9]*$//;s/ $//'; done
      printf '\n[kavel:vars]\nansible_connection=kavelhost\nansible_python_interpreter=/usr/bin/python3\n'
      printf 'kavel_install_dir=/opt\nkavel_media=/tmp/media\n'; } >/tmp/inventory
}

c_check_broken() {
    local h rc
    for h in good nocmd damaged userdir; do mkhost $h || { check "make the host $h" false; return; }; done
    mkhost full 64k || { check "make the host full" false; return; }
    sample_media /tmp/media 2k
    cp -a /tmp/media /tmp/media-bad
    flip_byte /tmp/media-bad/pkg_tar.ab 100
    rm -f /fleet/nocmd/root/usr/bin/tar
    chown nobody /fleet/userdir/root/opt
    inventory good nocmd "damaged:kavel_media=/tmp/media-bad" userdir full
    rc=$(play /tmp/check --check --diff)
    expect_eq "check mode: status 2 (hosts would fail)" "$rc" 2
    expect_in "good would change; --diff adds the plan's release change and file counts" \
        "kavel: good: changed: would install 4.00.57 in /opt/Kavel/tvzz [release none -> 4.00.57; 18 to add, 0 to replace, 0 to remove, 8 outside]" \
        "$(cat /tmp/check)"
    local -A why=([nocmd]="unable to locate system command 'tar'" [damaged]="pkg_tar.ab"
                  [userdir]="/opt belongs to another user (owner nobody" [full]="There isn't enough space in /opt")
    for h in nocmd damaged userdir full; do
        expect_eq "check mode: $h failed" "$(outcome /tmp/check $h)" failed
        expect_in "... with setup's reason" "${why[$h]}" "$(grep "kavel: $h: failed: setup would refuse" /tmp/check)"
        check "... nothing left on $h" test ! -e /fleet/$h/upper/var/tmp/kavel-media.plan -a ! -e /fleet/$h/upper/usr/Kavel
    done
    check "check mode left no setup log on good" test ! -e /fleet/good/root/tmp/setup.log
    # A list that would fail once the run has begun to change the host.
    mkhost owner || { check "make the host owner" false; return; }
    cp -a "$SAMPLE_PKG" /tmp/tree-owner
    echo 'c tvadmin owner nobody-at-all' >>/tmp/tree-owner/pkg/pkg.list
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" /tmp/tree-owner /tmp/media-owner >/dev/null
    inventory "owner:kavel_media=/tmp/media-owner"
    rc=$(play /tmp/check-owner --check)
    expect_eq "check mode: a list that would fail part way: failed" "$(outcome /tmp/check-owner owner)" failed
    expect_in "... saying the run would fail after it began" \
        "kavel: owner: failed: setup would fail after it had begun to change the host (status 1)" "$(cat /tmp/check-owner)"
    rc=$(play /tmp/real-owner)
    expect_eq "... and the run fails so (status 1)" \
        "$(awk '$1 == "owner" { print $2, $5 }' /tmp/real-owner.report)" "failed 1"
    inventory good nocmd "damaged:kavel_media=/tmp/media-bad" userdir full
    rc=$(play /tmp/real)
    expect_eq "the real run: status 2" "$rc" 2
    expect_eq "good: changed" "$(outcome /tmp/real good)" changed
    for h in nocmd damaged userdir full; do
        expect_eq "the run agrees with the plan: $h refused (status 3)" \
            "$(awk -v h=$h '$1 == h { print $2, $5 }' /tmp/real.report)" "failed 3"
        expect_in "... for the same reason" "${why[$h]}" "$(grep "kavel: $h: failed" /tmp/real)"
    done
}

c_running() {
    mkhost busy || { check "make the host busy" false; return; }
    sample_media /tmp/media 2k
    inventory busy
    play /tmp/first >/dev/null
    expect_eq "installed first" "$(outcome /tmp/first busy)" changed
    local tree=/tmp/tree pid
    cp -a "$SAMPLE_PKG" $tree
    sed -i 's/4\.00\.57/4.00.58/g' $tree/pkg/pkg.list
    "$MKDIST" -s 2k --serial $(($(sed -n 's/^serial=//p' /tmp/media/release) + 1)) --setup "$KAVEL_SETUP" \
        $tree /tmp/media2 >/dev/null
    on busy sh -c 'cp /bin/sleep /tmp/tvadmin && (/tmp/tvadmin 300 </dev/null >/dev/null 2>&1 &)'
    pid=$(on busy sh -c 'ps -o pid= -C tvadmin' | tr -d ' ')
    play /tmp/busy -e kavel_media=/tmp/media2 >/dev/null
    expect_eq "a running suite program: failed" "$(outcome /tmp/busy busy)" failed
    expect_in "... naming the program and its process id" "tvadmin ( $pid )" "$(grep 'kavel: busy: failed' /tmp/busy)"
    expect_eq "... the installation kept" "$(installed busy)" 4.00.57
}

c_rolling() {
    local h rc hosts=()
    for h in r1 r2 r3 r4; do mkhost $h 64k || { check "make the host $h" false; return; }; hosts+=($h); done
    sample_media /tmp/media 2k
    inventory "${hosts[@]}"
    # A quarter at a time; the first batch (r1) fails for lack of space.
    rc=$(PLAYBOOK=kavel-rolling.yml play /tmp/roll)
    expect_eq "the rolling run stops: status 2" "$rc" 2
    expect_eq "the report: the first batch failed, the others not run" \
        "$(awk '{ print $1, $2 }' /tmp/roll.report | tr '\n' ' ')" \
        "r1 failed r2 not-run r3 not-run r4 not-run "
    expect_eq "the recap names only the host run" "$(grep -c '^r[0-9] *:' /tmp/roll)" 1
    for h in r2 r4; do check "$h was not touched" test ! -e /fleet/$h/upper/var/tmp/kavel-media; done

    # An unreachable host, in a run without batches.
    mkhost u1 && mkhost u2 || { check "make the hosts u1 u2" false; return; }
    kill -9 "$(cat /fleet/u2/init.pid)"
    inventory u1 u2
    rc=$(play /tmp/unreach)
    expect_eq "an unreachable host: status 4 (ansible's own)" "$rc" 4
    expect_eq "u1 changed" "$(outcome /tmp/unreach u1)" changed
    expect_eq "u2 unreachable in the report" "$(outcome /tmp/unreach u2)" unreachable
    expect_eq "... and in the recap" "$(recap /tmp/unreach u2 unreachable)" 1
    expect_in "... with a kavel: line" "kavel: u2: unreachable: the host could not be reached" "$(cat /tmp/unreach)"

    # Batches that go on after one in which a host was unreachable (no
    # failure limit): that host is told of once, in its own batch.
    mkhost u3 && mkhost u4 || { check "make the hosts u3 u4" false; return; }
    printf -- '- hosts: kavel\n  gather_facts: false\n  serial: 2\n  roles: [kavel_install]\n' >/tmp/batches.yml
    inventory u2 u1 u3 u4
    rc=$(PLAYBOOK=/tmp/batches.yml play /tmp/batches)
    expect_eq "batches after an unreachable host: status 4" "$rc" 4
    expect_eq "the report: u2 unreachable, the others as they were" \
        "$(awk '{ print $1, $2 }' /tmp/batches.report | tr '\n' ' ')" \
        "u1 unchanged u2 unreachable u3 changed u4 changed "
    expect_eq "u2 told of once" "$(grep -c 'kavel: u2: unreachable' /tmp/batches)" 1
}

c_variables() {
    mkhost v || { check "make the host v" false; return; }
    sample_media /tmp/media 2k
    inventory v
    local -a cases=(
        'kavel_install_dir=relative/dir|kavel_install_dir must be an absolute path, not "relative/dir"'
        '{"kavel_install_dir": ["/a", "/b"]}|kavel_install_dir must be an absolute path, not ["/a", "/b"]'
        '{"kavel_work_dir": {"a": 1}}|kavel_work_dir must be an absolute path, not {"a": 1}'
        '{"kavel_lang": ["C"]}|kavel_lang must be a string, not ["C"]'
        'kavel_version_pattern=(|kavel_version_pattern must be a regular expression, not "("'
        'kavel_version=9.9|kavel_version 9.9 is not the release on the media (4.00.57)'
        'kavel_timeout=0|kavel_timeout must be a number of seconds, not "0"'
    )
    local c rc n=0
    for c in "${cases[@]}"; do
        n=$((n + 1))
        KAVELHOST_LOG=/tmp/reached.$n rc=$(KAVELHOST_LOG=/tmp/reached.$n play /tmp/var.$n -e "${c%%|*}")
        expect_eq "${c%%|*}: failed" "$(outcome /tmp/var.$n v)" failed
        expect_in "... told" "kavel: v: failed: ${c#*|}" "$(sed 's/\\"/"/g' /tmp/var.$n)"
        expect_eq "... before any task reached the host" "$(cat /tmp/reached.$n 2>/dev/null)" ""
    done
    # A value the argument specs cannot convert is refused by Ansible itself,
    # also before any task reaches the host.
    rc=$(KAVELHOST_LOG=/tmp/reached.t play /tmp/var.t -e kavel_timeout=soon)
    expect_in "kavel_timeout=soon: the argument specs refuse it" "argument 'kavel_timeout' is of type" "$(cat /tmp/var.t)"
    expect_eq "... before any task reached the host" "$(cat /tmp/reached.t 2>/dev/null)" ""
    check "nothing happened on the host" test ! -e /fleet/v/upper/var/tmp/kavel-media -a ! -e /fleet/v/upper/usr/Kavel
}

c_noop_verify_keys() {
    local h rc
    for h in n1 n2; do mkhost $h || { check "make the host $h" false; return; }; done
    "$MKDIST" --gen-key /tmp/keys-fleet >/dev/null &&
        "$MKDIST" -s 2k --setup "$KAVEL_SETUP" --sign /tmp/keys-fleet.key "$SAMPLE_PKG" /tmp/media >/dev/null ||
        { check "signed media" false; return; }
    local pub=/tmp/keys-fleet.pub
    inventory n1 n2
    rc=$(play /tmp/inst -e "{\"kavel_trusted_keys\": [\"$pub\"]}")
    expect_eq "install: status 0" "$rc" 0
    for h in n1 n2; do
        check "$h: the media copy removed after success" test ! -e /fleet/$h/root/var/tmp/kavel-media
        expect_eq "$h: the trusted key handed out, root's 0644 in a 0755 directory" \
                "$(on $h stat -c '%U %a' /etc/kavel/trusted-keys /etc/kavel/trusted-keys/"$(basename "$pub")" | tr '\n' ' ')" "root 755 root 644 "
    done
    rc=$(KAVELHOST_LOG=/tmp/noop.log play /tmp/noop)
    expect_eq "nothing to do: status 0" "$rc" 0
    for h in n1 n2; do
        expect_eq "$h: unchanged" "$(outcome /tmp/noop $h)" unchanged
        expect_eq "$h: one task reached the host" "$(grep -c "^$h\$" /tmp/noop.log)" 1
    done
    on n2 sh -c 'echo x >>/opt/Kavel/tvzz/tvadmin'
    rc=$(play /tmp/verify --tags verify)
    expect_eq "verify: status 2 (n2 differs)" "$rc" 2
    expect_eq "n1 unchanged" "$(outcome /tmp/verify n1)" unchanged
    expect_in "n1: as its manifest says" "kavel: n1: unchanged: /opt/Kavel/tvzz is as its manifest says" "$(cat /tmp/verify)"
    expect_eq "n2 failed" "$(outcome /tmp/verify n2)" failed
    expect_in "n2: the difference named" "kavel: n2: failed: /opt/Kavel/tvzz differs from its manifest: S.5....T.    /opt/Kavel/tvzz/tvadmin" "$(cat /tmp/verify)"
    expect_eq "verify installed nothing" "$(calls n1)" "$(cat /fleet/n1/root/opt/Kavel/tvzz/calls.log | wc -l)"
}

# A setup that takes longer than kavel_timeout (its queue tool hangs) is
# stopped, and the host failed saying so.
c_timeout() {
    mkhost slow || { check "make the host slow" false; return; }
    cp -a "$SAMPLE_PKG" /tmp/tree
    printf '#!/bin/sh\nsleep 60\n' >/tmp/tree/pkg/tvqadmin
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" /tmp/tree /tmp/media >/dev/null
    inventory slow
    local rc t0 t1
    t0=$(date +%s)
    rc=$(play /tmp/slow -e kavel_timeout=3)
    t1=$(date +%s)
    expect_eq "a run cut short: status 2" "$rc" 2
    expect_eq "slow: failed" "$(outcome /tmp/slow slow)" failed
    expect_in "... saying why" "kavel: slow: failed: setup did not end within 3 s and was stopped (status" "$(cat /tmp/slow)"
    check "... well before the queue tool would have ended" test $((t1 - t0)) -lt 50
}

run_case "fleet check mode: setup --plan's verdicts on broken hosts, the run agrees" -t /fleet:512m -- c_check_broken
run_case "fleet: a running suite program named in the failure" -t /fleet:256m -- c_running
run_case "fleet: a rolling run that stops, an unreachable host" -t /fleet:512m -- c_rolling
run_case "fleet: bad variables refused before any host task" -t /fleet:128m -- c_variables
run_case "fleet: a run with nothing to do, the verify tag, trusted keys, media removed" -t /fleet:256m -- c_noop_verify_keys
run_case "fleet: a setup that takes too long is stopped" -t /fleet:128m -- c_timeout
finish
