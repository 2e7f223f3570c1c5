#!/usr/bin/env bash
# The installation manifest and setup --verify.
#   1. a clean install verifies with no line and status 0; then each kind of
#      change gives its line and status 1: contents, mode, owner, a link's
#      target, a removed file, a stray file (--extra only), an edited
#      configuration file (--config only)
#   2. statuses: 3 without a manifest or with one another user can change,
#      2 for usage errors
#   3. the manifest: root's, 0644, every entry of the installation and the
#      places written outside it, configuration marked
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

install_sample() {
    sample_media /tmp/m 2k && (cd /tmp/m && ./setup /var/tmp install /opt </dev/null >/tmp/run.out 2>&1)
}

c_verify_changes() {
    install_sample || { check "install the sample" false; return; }
    local out rc app=/opt/Kavel/tvzz
    out=$(/tmp/m/setup --verify /opt --extra --config); rc=$?
    expect_eq "a clean install: status 0" "$rc" 0
    expect_eq "... and no line" "$out" ""
    out=$(/tmp/m/setup --verify); rc=$?
    expect_eq "the installation /usr/Kavel/tvzz leads to is the default" "$rc" 0

    echo x >>$app/tvadmin
    chmod 700 $app/qsf
    chown nobody $app/driver
    ln -sfn /etc $app/../../../usr/bin/kavel-tvzz-bin
    rm $app/lib/libtvzz.txt
    touch $app/stray
    echo "# local" >>$app/tvzz.conf
    touch -d '2001-01-01' $app/tvqadmin
    out=$(/tmp/m/setup --verify /opt); rc=$?
    expect_eq "changes: status 1" "$rc" 1
    local want
    for want in "S.5....T.    $app/tvadmin" ".M.......    $app/qsf" ".....U...    $app/driver" \
        "....L..T.    /usr/bin/kavel-tvzz-bin" "missing    $app/lib/libtvzz.txt" ".......T.    $app/tvqadmin"; do
        expect_in "the line: $want" "$want" "$out"
    done
    expect_not_in "no stray file without --extra" "stray" "$out"
    expect_not_in "no configuration file without --config" "tvzz.conf" "$out"
    out=$(/tmp/m/setup --verify /opt --extra --config)
    expect_in "--extra names the stray file" "extra    $app/stray" "$out"
    expect_in "--config names the edited configuration file, marked c" "S.5....T.  c $app/tvzz.conf" "$out"
    expect_eq "one line per difference" "$(wc -l <<<"$out")" 8

    # A new run records the installation as it now is.
    (cd /tmp/m && ./setup /var/tmp install /opt </dev/null >/dev/null 2>&1)
    out=$(/tmp/m/setup --verify /opt); rc=$?
    expect_eq "after a new run: status 0 again" "$rc" 0
}

c_verify_status() {
    local out rc
    sample_media /tmp/m 2k
    out=$(/tmp/m/setup --verify /opt 2>&1); rc=$?
    expect_eq "no installation: status 3" "$rc" 3
    expect_in "... saying why" "no manifest" "$out"
    (cd /tmp/m && ./setup /var/tmp install /opt </dev/null >/dev/null 2>&1)
    chown nobody /opt/Kavel/tvzz/.install/manifest
    out=$(/tmp/m/setup --verify /opt 2>&1); rc=$?
    expect_eq "a manifest of another user's: status 3" "$rc" 3
    chown root /opt/Kavel/tvzz/.install/manifest
    echo "garbage" >>/opt/Kavel/tvzz/.install/manifest
    out=$(/tmp/m/setup --verify /opt 2>&1); rc=$?
    expect_eq "a damaged manifest: status 3" "$rc" 3
    expect_in "... naming the line" "damaged at line" "$out"
    local args
    for args in "--bogus" "relative/dir" "/opt /srv"; do
        # shellcheck disable=SC2086
        out=$(/tmp/m/setup --verify $args 2>&1); rc=$?
        expect_eq "usage error ($args): status 2" "$rc" 2
    done
    check "verify wrote no log" test ! -e /tmp/setup.log -o "$(stat -c %Y /tmp/setup.log 2>/dev/null)" -le "$(stat -c %Y /opt/Kavel/tvzz/.install/manifest)"
}

c_manifest() {
    install_sample || { check "install the sample" false; return; }
    local m=/opt/Kavel/tvzz/.install/manifest
    expect_eq "root's, 0644" "$(stat -c '%U %a' $m)" "root 644"
    expect_eq "the format line" "$(head -1 $m)" "kavel-manifest 1"
    # Every entry of the installation but .install, and nothing else inside.
    local want got
    want=$(cd /opt/Kavel/tvzz && find . -path ./.install -prune -o -print | sed 's|^\.|/opt/Kavel/tvzz|; s|/$||' | sort)
    got=$(awk 'NR > 1 && $8 !~ /o/ { print $9 }' $m | sort)
    expect_eq "every entry of the installation" "$got" "$want"
    got=$(awk 'NR > 1 && $8 ~ /o/ { print $9 }' $m | sort | tr '\n' ' ')
    expect_eq "the places written outside" "$got" \
        "/usr/Kavel/tvzz /usr/bin/kavel-tvzz-bin /usr/bin/tvadmin /usr/share/doc/kavel-tvzz /usr/share/doc/kavel-tvzz/README /var/spool/Kavel /var/spool/Kavel/tvzz /var/spool/Kavel/tvzz/__tva_download__ "
    expect_eq "the file a sed line edited is configuration" "$(awk '$8 ~ /c/ { print $9 }' $m)" /opt/Kavel/tvzz/tvzz.conf
    expect_eq "digests as sha256sum gives them" \
        "$(awk '$9 == "/opt/Kavel/tvzz/tvadmin" { print $7 }' $m)" "$(sha256sum /opt/Kavel/tvzz/tvadmin | cut -d' ' -f1)"
    expect_eq "the set-user-id bit recorded" "$(awk '$9 == "/opt/Kavel/tvzz/qsf" { print $2 }' $m)" 4755
}

run_case "setup --verify: a clean install, then each kind of change" -- c_verify_changes
run_case "setup --verify: cannot verify (3) and usage (2)" -- c_verify_status
run_case "the manifest a complete run writes" -- c_manifest
finish
