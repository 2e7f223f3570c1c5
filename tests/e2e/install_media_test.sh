#!/usr/bin/env bash
# Distribution media and archive: a run as another user than root, media
# with only "DISKS", the joining order of the pieces and pieces the joining
# skips, a damaged archive, and outside texts that are refused before
# anything is changed.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

c_not_root() {
    sample_media /media
    chmod 755 /media
    local out rc
    out=$(cd / && setpriv --reuid=65534 --regid=65534 --clear-groups /media/setup /data/made </dev/null 2>&1)
    rc=$?
    expect_eq "refused before anything is made: status 3" "$rc" 3
    expect_eq "entry 35 names the user and the program" "$out" \
        $'nobody is logged in\nYou must become root to run setup'
    check "no work area" test ! -e /tmp/KavelInstall
    check "no work directory" test ! -e /data/made
    check "nothing installed" test ! -e /usr/Kavel
    expect_eq "nothing copied or run: the log holds only its first line" "$(cat /tmp/setup.log)" "initializing system"

    rm -f /tmp/setup.log
    out=$(cd / && LANG=fr_FR setpriv --reuid=65534 --regid=65534 --clear-groups /media/setup </dev/null 2>&1)
    expect_in "in French the message still names the user" "nobody" "$out"
    expect_not_in "and is not the English text" "You must become root" "$out"
}

c_only_upper() {
    sample_media /m
    mkdir /dist
    cp /m/setup /m/isize /m/tsize /dist/
    cp /m/pkg_tar.aa /dist/PKG_TAR.AA
    cp /m/pkg_tar.ab /dist/PKG_TAR.AB
    printf 'disks isize tsize\npkg_tar.aa pkg_tar.ab\nend_of_list\n' >/dist/DISKS
    # The size files are read by their lower-case names by the space check,
    # and copied by their upper-case names: the media hold both.
    cp /m/isize /dist/ISIZE
    cp /m/tsize /dist/TSIZE
    local rc
    (cd / && /dist/setup install /opt </dev/null >/tmp/out 2>&1)
    rc=$?
    expect_eq "exit status 0" "$rc" 0
    expect_in "copied under the upper-case names" "cp -p /dist/PKG_TAR.AB /tmp/KavelInstall" "$(cat /tmp/setup.log)"
    check "installed" test -x /opt/Kavel/tvzz/tvqadmin
}

# The archive cut in two, the pieces named against their order.
c_piece_order() {
    sample_media /m 1m
    mkdir /dist
    cp /m/setup /m/isize /m/tsize /dist/
    head -c 1500 /m/pkg_tar.aa >/dist/pkg_tar.zz
    tail -c +1501 /m/pkg_tar.aa >/dist/pkg_tar.aa
    # A line feed, then a tab: "pkg_tar.ab<TAB>pkg_tar.ac" is one word when
    # joining (tabs do not separate there) and names no file, so it is
    # skipped, while the copy takes both files.
    printf 'junk' >/dist/pkg_tar.ab
    printf 'junk' >/dist/pkg_tar.ac
    printf 'disks isize tsize pkg_tar.zz\npkg_tar.ab\tpkg_tar.ac pkg_tar.aa\nend_of_list\n' >/dist/disks
    local rc
    (cd / && /dist/setup install /opt </dev/null >/tmp/out 2>&1)
    rc=$?
    expect_eq "exit status 0 (joined in list order: zz then aa)" "$rc" 0
    check "installed" test -x /opt/Kavel/tvzz/tvqadmin
    expect_in "the copy took the tab-separated names" "cp -p /dist/pkg_tar.ac /tmp/KavelInstall" "$(cat /tmp/setup.log)"
}

c_no_list() {
    sample_media /media
    rm /media/disks
    mkdir -p /tmp/KavelInstall
    echo old >/tmp/KavelInstall/marker
    local err rc
    err=$(cd / && /media/setup install /opt </dev/null 2>&1 >/dev/null)
    rc=$?
    expect_eq "neither disks nor DISKS: refused, status 3" "$rc" 3
    expect_eq "entry 21 filled with Kavel on standard error" "$err" "ERROR: can't open file, KavelInstall/disks"
    check "the old work area was replaced, and the new one removed again" test ! -e /tmp/KavelInstall
    check "nothing installed" test ! -e /opt/Kavel -a ! -e /usr/Kavel
}

c_gzip_archive() {
    sample_media /m
    mkdir /dist
    cp /m/setup /m/isize /m/tsize /dist/
    tar -C "$SAMPLE_PKG" --owner=0 --group=0 -cf - pkg | gzip -c >/dist/pkg_tar.aa
    printf 'disks isize tsize pkg_tar.aa\nend_of_list\n' >/dist/disks
    local rc
    (cd / && /dist/setup install /opt </dev/null >/tmp/out 2>&1)
    rc=$?
    expect_eq "an archive in gzip's format: exit status 0" "$rc" 0
    check "installed" test -x /opt/Kavel/tvzz/tvqadmin
    check "the work area is removed" test ! -e /tmp/KavelInstall
}

c_damaged() {
    sample_media /media
    # Media without a checksum file: the damage shows up as a failure of tar.
    printf 'disks isize tsize pkg_tar.aa pkg_tar.ab\nend_of_list\n' >/media/disks
    head -c 700 /dev/urandom >/media/pkg_tar.aa
    local out rc
    out=$(cd / && /media/setup install /opt </dev/null 2>&1)
    rc=$?
    expect_eq "a damaged archive is refused before any change: status 3" "$rc" 3
    expect_in "reported with both decompressors' statuses" \
        "ERROR: the archive /tmp/KavelInstall/Linuxi386Tvzz.tar.Z cannot be decompressed (/usr/bin/uncompress: status 1, /usr/bin/gzip: status 1); refused" "$out"
    expect_not_in "tar never ran" "tar xvfp" "$(cat /tmp/setup.log)"
    check "no package list carried out" test ! -e /opt/Kavel/tvzz/tvqadmin
    check "no work area left" test ! -e /tmp/KavelInstall
    expect_in "the log warns that the pieces were not checked" \
        "WARNING: the media list names no checksum file sha256sums" "$(cat /tmp/setup.log)"
}

c_refused() {
    sample_media /media
    mkdir -p /tmp/KavelInstall
    echo old >/tmp/KavelInstall/marker
    printf 'disks isize tsize\npkg_tar.aa;touch${IFS}/tmp/pwned pkg_tar.ab\nend_of_list\n' >/media/disks
    local out rc
    out=$(cd / && /media/setup install /opt </dev/null 2>&1)
    rc=$?
    expect_eq "a media-list word with \";\" is refused with status 3" "$rc" 3
    expect_in "a clear message names the word" 'media list word "pkg_tar.aa;touch${IFS}/tmp/pwned"' "$out"
    check "nothing run" test ! -e /tmp/pwned
    expect_eq "the old work area is untouched" "$(cat /tmp/KavelInstall/marker)" old
    expect_eq "no command was run: the log holds only its first line" "$(cat /tmp/setup.log)" "initializing system"
    check "nothing installed" test ! -e /usr/Kavel -a ! -e /opt/Kavel

    sample_media /media
    out=$(cd / && /media/setup "/data/my dir" install /opt </dev/null 2>&1)
    rc=$?
    expect_eq "a work directory with a blank: status 2" "$rc" 2
    expect_in "a clear message" "/data/my dir" "$out"
    check "not created" test ! -e "/data/my dir" -a ! -e /data/my
    out=$(cd / && /media/setup install '/opt/$HOME' </dev/null 2>&1)
    rc=$?
    expect_eq "an install directory with \"\$\": status 2" "$rc" 2
    check "nothing installed" test ! -e /usr/Kavel -a ! -e /opt/Kavel
    expect_eq "the old work area is still untouched" "$(cat /tmp/KavelInstall/marker)" old
}

# Media as mkdist writes them: the list names itself, the size files and the
# pieces in order; the pieces have the chosen size; the sizes are such that
# a work area on a file system that is too small is refused.
c_mkdist() {
    sample_media /dist 1k
    local pieces
    pieces=$(cd /dist && ls pkg_tar.* | tr '\n' ' ')
    expect_eq "the media list" "$(cat /dist/disks)" "disks isize tsize sha256sums release"$'\n'"${pieces% }"$'\nend_of_list'
    check "pieces of 1k, the last one possibly shorter" \
        test "$(stat -c %s /dist/pkg_tar.aa)" = 1024 -a "$(stat -c %s $(ls /dist/pkg_tar.* | tail -n 1))" -le 1024
    check "several pieces" test "$(ls /dist/pkg_tar.* | wc -l)" -ge 3
    check "tsize covers the media, the tar file and the tree" test "$(cat /dist/tsize)" -gt "$(cat /dist/isize)"
    objcopy --strip-debug --strip-unneeded "$KAVEL_SETUP" /tmp/setup.stripped &&
        cmp -s /dist/setup /tmp/setup.stripped
    check "a copy of setup without its debug information" test $? = 0 -a -x /dist/setup
    local out rc
    out=$(cd / && /dist/setup /small install /opt </dev/null 2>&1)
    rc=$?
    expect_eq "a work area on a 64k file system: refused, status 3" "$rc" 3
    expect_in "and the work-area message" "There isn't enough space in /small to perform" "$out"
    check "nothing installed" test ! -e /opt/Kavel
}

run_case "media made by mkdist" -t /small:64k -- c_mkdist
run_case "a user other than root" -- c_not_root
run_case "only DISKS" -- c_only_upper
run_case "pieces joined in list order, a piece the joining does not find skipped" -- c_piece_order
run_case "no media list" -- c_no_list
run_case "an archive that gzip decompresses" -- c_gzip_archive
run_case "a damaged archive" -- c_damaged
run_case "refused outside texts" -- c_refused
finish
