#!/usr/bin/env bash
# Every place the run writes is known to be writable, and every place a
# package list writes outside the application directory is an absolute
# path, before the first change: a read-only /usr, spool or destination and
# a relative "dirto" or "link" destination are refused with status 3,
# naming the place, and nothing is installed anywhere.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/upgrade_lib.sh"

# read_only DIR: DIR becomes a read-only view of itself (this sandbox only).
read_only() { mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"; }

# nothing_changed: no trace of an installation anywhere.
nothing_changed() {
    local p
    for p in $INSTALL_PLACES /opt/Kavel /usr/Kavel /var/spool/Kavel /tmp/KavelInstall; do
        [ -e "$p" ] || [ -L "$p" ] && { echo "      left: $p"; return 1; }
    done
    return 0
}

p_read_only() {
    real_media /dist 1
    local where dir rc
    # place | install directory | the text the message must hold
    while IFS='|' read -r where dir want; do
        # A mount namespace of its own: the read-only view goes with it.
        where=$where dir=$dir want=$want unshare -m bash -c '
            E2E_CASE_FAIL=0
            read_only "$where" || exit 99
            run_quiet /dist install "$dir"
            expect_eq "read-only $where, install into $dir: status 3" "$RC" 3
            expect_in "  the message names the place" "$want" "$OUT"
            expect_in "  ... and why" "Read-only file system" "$OUT"
            check "  nothing changed" nothing_changed
            exit "$E2E_CASE_FAIL"' || E2E_CASE_FAIL=$((E2E_CASE_FAIL + 1))
    done <<'ROWS'
/usr|/usr|the application directory /usr/Kavel/tvzz cannot be written
/usr|/opt|the installation's fixed place /usr/Kavel/tvzz cannot be written
/var/spool|/opt|the spool directory
ROWS
    # A list destination on a read-only file system: refused by the list
    # check, with the line.
    mkdir -p /srv/ro
    read_only /srv/ro
    local tree
    tree=$(mktemp -d /tmp/.t.XXXXXX)
    real_tree "$tree" 1
    printf 'c tvqadmin mode 755\ndirto fonts /srv/ro/fonts\n' >"$tree/pkg/pkg.list"
    "$MKDIST" -s 256k --setup "$KAVEL_SETUP" "$tree" /dist2 >/dev/null
    run_quiet /dist2 install /opt
    expect_eq "a dirto destination on a read-only file system: status 3" "$RC" 3
    expect_in "  the refusal names the line and why" \
        'package list line 2: the destination "/srv/ro/fonts" writes into a place that cannot be written: /srv/ro: Read-only file system' "$OUT"
    check "  nothing changed" nothing_changed
}

p_relative() {
    local tree row list want
    # the list | the refusal
    while IFS='|' read -r list want; do
        tree=$(mktemp -d /tmp/.t.XXXXXX)
        real_tree "$tree" 1
        printf '%b' "$list" >"$tree/pkg/pkg.list"
        rm -rf /dist
        "$MKDIST" -s 256k --setup "$KAVEL_SETUP" "$tree" /dist >/dev/null
        run_quiet /dist install /opt
        expect_eq "list '$list': status 3" "$RC" 3
        expect_in "  the refusal" "$want" "$OUT"
        check "  nothing changed" nothing_changed
        check "  nothing made below the work area's parent" test ! -e /tmp/usr -a ! -e /usr/share/doc/kavel-tvzz
        rm -rf "$tree"
    done <<'ROWS'
c tvqadmin\ndirto kavel-tvzz usr/share/doc\n|line 2: the destination "usr/share/doc" is not an absolute path
c tvqadmin\ndirto kavel-tvzz -/x\n|line 2: the destination "-/x" is not an absolute path
c driver link kavel-driver\n|line 1: the link path "kavel-driver" is not an absolute path
c driver mode 755 link ./bin/kavel-driver\n|line 1: the link path "./bin/kavel-driver" is not an absolute path
ROWS
}

run_case "read-only /usr, spool or list destination: refused before any change" -- p_read_only
run_case "relative dirto and link destinations are refused by the list check" -- p_relative
finish
