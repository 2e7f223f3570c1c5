#!/usr/bin/env bash
# The free-space check, run inside the sandbox with small tmpfs file systems.
# df and du report 1K blocks there, the unit of isize and tsize; the
# messages give bytes (1024 to the block) and name the work area's directory measured.
. "$(dirname "$0")/lib.sh"

export NOSPACE="There isn't enough space"

c_different_enough() {
    make_media /media 10 10
    local out rc
    out=$(/media/setup /w install /opt </dev/null 2>&1); rc=$?
    expect_not_in "work area and install directory on different file systems: passes" "$NOSPACE" "$out"
    expect_eq "the run ends with status 0" "$rc" 0
    check "the suite was installed" test -x /opt/Kavel/tvzz/tvqadmin
}

c_shared_sum() {
    mkdir -p /fs/w /fs/i
    make_media /media 1000 1000
    local out rc
    out=$(/media/setup /fs/w install /fs/i </dev/null 2>&1); rc=$?
    expect_eq "refused before any change: status 3" "$rc" 3
    expect_in "each fits alone, the sum does not: entry 56" \
        "As you are using a working directory, /fs/w on the same partition as the install directory you have selected, /fs/i this install requires 2.129920e+06 bytes free." "$out"
    check "nothing was installed" test ! -e /fs/i/Kavel
    make_media /media 900 900
    out=$(/media/setup /fs/w install /fs/i </dev/null 2>&1); rc=$?
    expect_not_in "a sum of 1880 fits into 2048" "$NOSPACE" "$out"
    expect_eq "status 0" "$rc" 0
}

c_upgrade_in_place() {
    fake_install /fs/i
    mkdir -p /usr/Kavel && ln -s /fs/i/Kavel/tvzz /usr/Kavel/tvzz
    dd if=/dev/zero of=/fs/i/Kavel/tvzz/big bs=1k count=600 status=none
    mkdir -p /fs/w/KavelInstall
    dd if=/dev/zero of=/fs/w/KavelInstall/old bs=1k count=300 status=none
    # 2048 - 900 = 1148 free; 1148 + 600 + 300 = 2048 counted.
    make_media /media 1100 1100
    local out rc
    out=$(/media/setup /fs/w </dev/null 2>&1); rc=$?
    expect_in "2280 is more than the plain amount plus both du sizes: entry 56" \
        "this install requires 2.334720e+06 bytes free" "$out"
    make_media /media 900 920
    out=$(/media/setup /fs/w </dev/null 2>&1); rc=$?
    expect_not_in "1900 fits only with du of both the application and the old work area" "$NOSPACE" "$out"
    expect_eq "status 0" "$rc" 0
    check "the upgrade replaced the application's files in place" test -x /fs/i/Kavel/tvzz/tvqadmin
}

c_small_work_area() {
    make_media /media 10 100
    local out rc
    out=$(/media/setup /small install /opt </dev/null 2>/dev/null); rc=$?
    expect_eq "refused before any change: status 3" "$rc" 3
    expect_in "a work area on a 64k file system: entry 49" \
        "There isn't enough space in /small to perform the installation activities. The temporary work area should be at least 1.433600e+05 bytes." "$out"
    expect_in "with the command example" 'Run `setup /new_work_area_path`' "$out"
    check "nothing was installed" test ! -e /opt/Kavel
}

c_small_install_area() {
    make_media /media 100 10
    local out rc
    out=$(/media/setup install /small </dev/null 2>/dev/null); rc=$?
    expect_eq "refused before any change: status 3" "$rc" 3
    expect_in "an install directory on a 64k file system: entry 55" \
        "There isn't enough space in /small to perform the installation activities. The install area should be at least 1.433600e+05 bytes." "$out"
}

c_missing_install_dir() {
    # /small/new does not exist: the install location measured is "/", not
    # its nearest existing parent /small, which could not hold 140 blocks.
    make_media /media 100 10
    local out rc
    out=$(/media/setup install /small/new </dev/null 2>/dev/null); rc=$?
    expect_eq "status 0" "$rc" 0
    expect_not_in "a missing install directory is measured on /" "$NOSPACE" "$out"
    check "the suite was installed there" test -x /small/new/Kavel/tvzz/tvqadmin
}

c_location_threshold() {
    make_media /media 1 1
    local out rc
    out=$(/media/setup install /tiny </dev/null 2>/dev/null); rc=$?
    expect_eq "refused before any change: status 3" "$rc" 3
    expect_eq "16 blocks free at the location: entry 71 names it and the threshold" "$out" \
        "There isn't enough space in /tiny to perform the installation activities. It should have more than 1.740800e+04 bytes available. Free some space there or restart the installation procedure using another install directory."
}

c_missing_sizes() {
    local out rc
    make_media /media - 10
    out=$(/media/setup </dev/null 2>/dev/null); rc=$?
    expect_eq "isize missing: status 3" "$rc" 3
    expect_eq "isize missing: entry 65" "$out" \
        "Could not determine how much space needed for install, missing isize."
    rm -f /media/tsize; echo 10 > /media/isize
    out=$(/media/setup </dev/null 2>/dev/null); rc=$?
    expect_eq "tsize missing: status 3" "$rc" 3
    expect_eq "tsize missing: the same entry 65, naming isize" "$out" \
        "Could not determine how much space needed for install, missing isize."
    check "nothing was created" test ! -e /tmp/KavelInstall
}

run_case "different file systems with enough space" -t /w:1m -- c_different_enough
run_case "one file system: the sum is needed" -t /fs:2m -- c_shared_sum
run_case "upgrade in place counts du of the application and the old work area" -t /fs:2m -- c_upgrade_in_place
run_case "a work area on a small file system: entry 49" -t /small:64k -- c_small_work_area
run_case "an install directory on a small file system: entry 55" -t /small:64k -- c_small_install_area
run_case "a missing install directory is measured on /" -t /small:64k -- c_missing_install_dir
run_case "an almost full install location: entry 71" -t /tiny:16k -- c_location_threshold
run_case "a missing isize or tsize: entry 65" -- c_missing_sizes
# Every file system the run writes to is looked at, not only the work area's
# and the install location's: a full one that holds the spool is refused
# before any change, naming it.
c_full_spool() {
    make_media /media
    dd if=/dev/zero of=/var/spool/fill bs=1k count=1000 2>/dev/null
    local out rc
    out=$(/media/setup /w install /opt </dev/null 2>&1); rc=$?
    expect_eq "refused before any change: status 3" "$rc" 3
    expect_in "entry 71 names the full file system" "There isn't enough space in /var/spool to perform" "$out"
    check "nothing installed" test ! -e /opt/Kavel -a ! -e /var/spool/Kavel
}
run_case "a full file system of the spool: entry 71" -t /var/spool:64k -- c_full_spool

# /tmp full (any user can fill it): the log could not be written, so the run
# is refused before it begins, naming /tmp.
c_full_tmp() {
    make_media /var/media
    dd if=/dev/zero of=/tmp/fill bs=1k count=1000 2>/dev/null
    local out rc
    out=$(cd /var/media && ./setup /var/tmp install /opt </dev/null 2>&1); rc=$?
    expect_eq "refused before any change: status 3" "$rc" 3
    expect_in "entry 71 names /tmp" "There isn't enough space in /tmp to perform" "$out"
    check "nothing installed, no work area" test ! -e /opt/Kavel -a ! -e /var/tmp/KavelInstall
}
run_case "a full /tmp: entry 71" -t /tmp:64k -- c_full_tmp
finish
