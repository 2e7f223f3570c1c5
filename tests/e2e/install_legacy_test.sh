#!/usr/bin/env bash
# The legacy system-package upgrade, inside the sandbox: a stand-in
# /usr/sbin/installf records its calls, /var/sadm/pkg/MDVLtvzz/pkginfo holds
# the lines VERSION=4.00.12 and VERSION=abc.  The upgrade itself is called by
# the unit test InstallTest.DISABLED_LegacyUpgradeInSandbox (disabled outside
# the sandbox), which checks the copies, the directories and the calls.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
export UNIT=$KAVEL_BINARY_DIR/tests/test_setup

c_legacy() {
    mkdir -p /usr/sbin /var/sadm/pkg/MDVLtvzz
    printf '#!/bin/sh\necho "$*" >>/tmp/installf.calls\n' >/usr/sbin/installf
    chmod 755 /usr/sbin/installf
    printf 'PKG=MDVLtvzz\nVERSION=4.00.12\nNAME=Kavel\nVERSION=abc\n' >/var/sadm/pkg/MDVLtvzz/pkginfo
    echo stale >/var/sadm/pkg/MDVLtvzz/pkginfo.tmp
    local out
    out=$("$UNIT" --gtest_also_run_disabled_tests --gtest_filter='InstallTest.DISABLED_LegacyUpgradeInSandbox' 2>&1)
    check "the upgrade and its checks pass" grep -q '^\[  PASSED  \] 1 test' <<<"$out"
    grep -q '^\[  PASSED  \] 1 test' <<<"$out" || printf '%s\n' "$out"
    expect_eq "VERSION=4.00.12 becomes 4.00.57, VERSION=abc stays; a stale pkginfo.tmp does not leak in" \
        "$(cat /var/sadm/pkg/MDVLtvzz/pkginfo)" $'PKG=MDVLtvzz\nVERSION=4.00.57\nNAME=Kavel\nVERSION=abc'
    check "the temporary pkginfo is moved into place" test ! -e /var/sadm/pkg/MDVLtvzz/pkginfo.tmp
}

[ -x "$UNIT" ] || { echo "e2e: $UNIT is missing (build the test_setup target)" >&2; exit 1; }
run_case "legacy package upgrade with a stand-in installf" -- c_legacy
finish
