#!/usr/bin/env bash
# Integrity of the media: the pieces are checked against the checksum file
# that mkdist writes before they are joined; a missing, short, extra or
# damaged piece is refused with a message naming it (status 3) before
# anything is installed, and the old installation stays as it was.  Media
# without a checksum file install as before, with a warning in the log.
# Size files that are no plain number are refused like missing ones; a media
# list longer than the line buffer is read whole.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

# Every file of the installation with its checksum and mode, and the link.
tree_state() {
    (cd /opt/Kavel 2>/dev/null && find . -printf '%p %m %s\n' | sort
     find . -type f -exec sha256sum {} + | sort)
    readlink /usr/Kavel/tvzz
}

# damage NAME: spoils the media in /m the way NAME says.
damage() {
    local last
    last=$(cd /m && ls pkg_tar.* | tail -n 1)
    case $1 in
        truncated-last) truncate -s -7 /m/$last ;;
        byte-flipped)   flip_byte /m/pkg_tar.ab 5 ;;
        left-out)       sed -i 's/ pkg_tar\.ab / /' /m/disks ;;
        bad-checksum)   # one digit of the piece's checksum changed (0 <-> 1)
                        awk '$2 == "pkg_tar.aa" { c = substr($1, 2, 1); r = (c == "0") ? "1" : "0";
                                                  $1 = substr($1, 1, 1) r substr($1, 3); print $1 "  " $2; next }
                             { print }' /m/sha256sums >/m/.s && mv /m/.s /m/sha256sums ;;
        extra-piece)    cp /m/pkg_tar.aa /m/pkg_tar.zz
                        sed -i "s/ $last\$/ $last pkg_tar.zz/" /m/disks ;;
        missing-file)   rm /m/pkg_tar.ab ;;
        sums-missing)   rm /m/sha256sums ;;
        sums-bad-line)  echo "not a checksum" >>/m/sha256sums ;;
        sum-left-out)   sed -i '/pkg_tar\.ab$/d' /m/sha256sums ;;
    esac
}

c_refused_media() {
    sample_media /m 1k
    old_format /m  # the checksum file alone: the release statement has its own test
    (cd / && /m/setup install /opt </dev/null >/tmp/out 2>&1) || { echo "first install failed"; E2E_CASE_FAIL=1; return; }
    rm -f /tmp/standin.calls
    cp -a /m /m.good
    local before last name want out rc
    before=$(tree_state)
    last=$(cd /m && ls pkg_tar.* | tail -n 1)
    # case                  what the message says
    while read -r name want; do
        rm -rf /m && cp -a /m.good /m
        damage "$name"
        want=${want//LAST/$last}
        out=$(cd / && /m/setup </dev/null 2>&1); rc=$?
        expect_eq "$name: refused with status 3" "$rc" 3
        expect_in "$name: the message names the piece" "$want" "$out"
        expect_eq "$name: the installation is as it was" "$(tree_state)" "$before"
        check "$name: the work area is gone" test ! -e /tmp/KavelInstall
        check "$name: the queue tool did not run" test ! -e /tmp/standin.calls
        expect_not_in "$name: nothing joined or unpacked" "tar xvfp" "$(cat /tmp/setup.log)"
    done <<'TABLE'
truncated-last  ERROR: piece LAST is damaged or incomplete
byte-flipped    ERROR: piece pkg_tar.ab is damaged or incomplete
left-out        ERROR: piece pkg_tar.ab is missing from the media list
bad-checksum    ERROR: piece pkg_tar.aa is damaged or incomplete
extra-piece     ERROR: piece pkg_tar.zz is not in the checksum file
missing-file    ERROR: pkg_tar.ab, named in the media list, is missing from /m
sums-missing    ERROR: sha256sums, named in the media list, is missing from /m
sums-bad-line   is not a checksum line
sum-left-out    ERROR: piece pkg_tar.ab is not in the checksum file
TABLE
}

# A relocation with damaged media: the media are checked before the
# installation is moved, so nothing moves.
c_relocation_refused() {
    sample_media /m 1k
    (cd / && /m/setup install /opt </dev/null >/tmp/out 2>&1) || { echo "first install failed"; E2E_CASE_FAIL=1; return; }
    local before out rc
    before=$(tree_state)
    truncate -s -3 /m/pkg_tar.aa
    out=$(cd / && /m/setup install /srv </dev/null 2>&1); rc=$?
    expect_eq "refused with status 3" "$rc" 3
    expect_in "the piece named" "ERROR: piece pkg_tar.aa is damaged or incomplete" "$out"
    expect_eq "the installation stays in /opt as it was" "$(tree_state)" "$before"
    check "nothing in /srv" test ! -e /srv/Kavel
}

# Media without a checksum file (older media): installed as before, the
# log says the pieces were not checked.
c_no_checksum_file() {
    sample_media /m
    old_format /m
    rm /m/sha256sums
    sed -i 's/ sha256sums//' /m/disks
    local rc
    (cd / && /m/setup install /opt </dev/null >/tmp/out 2>&1); rc=$?
    expect_eq "installed: status 0" "$rc" 0
    check "installed" test -x /opt/Kavel/tvzz/tvqadmin
    expect_in "the warning in the log" \
        "WARNING: the media list names no checksum file sha256sums; the pieces are not checked" "$(cat /tmp/setup.log)"
}

# Media that show their names in capitals: DISKS names SHA256SUMS, whose
# lines name the pieces in lower case as mkdist wrote them.
c_upper_case_media() {
    sample_media /m
    mkdir /dist
    local f
    for f in /m/*; do
        case ${f##*/} in setup) cp "$f" /dist/setup ;; *) cp "$f" "/dist/$(tr a-z A-Z <<<"${f##*/}")" ;; esac
    done
    cp /m/isize /m/tsize /dist/
    local rc
    (cd / && /dist/setup install /opt </dev/null >/tmp/out 2>&1); rc=$?
    expect_eq "installed: status 0" "$rc" 0
    check "installed" test -x /opt/Kavel/tvzz/tvqadmin
    expect_not_in "the pieces were checked" "names no checksum file" "$(cat /tmp/setup.log)"
    # And a damaged piece there is refused as well.
    flip_byte /dist/PKG_TAR.AA 3
    local out
    rm -rf /opt/Kavel /usr/Kavel
    out=$(cd / && /dist/setup install /opt </dev/null 2>&1); rc=$?
    expect_eq "a damaged piece on upper-case media: status 3" "$rc" 3
    expect_in "named" "ERROR: piece PKG_TAR.AA is damaged or incomplete" "$out"
    check "nothing installed" test ! -e /opt/Kavel
}

# A media list of several hundred pieces (over 4095 bytes) is read whole:
# every piece is copied, checked and joined.
c_long_list() {
    sample_media /m 8
    local n size rc
    n=$(ls /m/pkg_tar.* | wc -l)
    size=$(stat -c %s /m/disks)
    check "a list of $size bytes, over 4095" test "$size" -gt 4095
    (cd / && /m/setup install /opt </dev/null >/tmp/out 2>&1); rc=$?
    expect_eq "installed: status 0" "$rc" 0
    check "installed" test -x /opt/Kavel/tvzz/tvqadmin -a -x /opt/Kavel/tvzz/tvrtvzztty
    expect_eq "all $n pieces copied" "$(grep -c 'cp -p /m/pkg_tar\.' /tmp/setup.log)" "$n"
}

# Size files that do not hold a plain non-negative number: entry 65,
# status 3, nothing made.
c_bad_size_files() {
    sample_media /m
    fake_install /usr
    local value which out rc
    for which in isize tsize; do
        for value in "" "abc" "-5" "nan" "inf" "1e3" "0x40" "+7" "12kb"; do
            sample_media /m
            printf '%s\n' "$value" >/m/$which
            out=$(cd / && /m/setup </dev/null 2>/dev/null); rc=$?
            expect_eq "$which '$value': refused with status 3" "$rc" 3
            expect_eq "$which '$value': entry 65" "$out" \
                "Could not determine how much space needed for install, missing isize."
        done
    done
    check "nothing made" test ! -e /tmp/KavelInstall
    check "the installation is untouched" test -f /usr/Kavel/tvzz/installed-here -a ! -e /usr/Kavel/tvzz/tvrtvzztty
}

run_case "damaged, short, extra and missing pieces: status 3, nothing installed" -- c_refused_media
run_case "a relocation with damaged media moves nothing" -- c_relocation_refused
run_case "media without a checksum file install with a warning" -- c_no_checksum_file
run_case "upper-case media are checked too" -- c_upper_case_media
run_case "a media list longer than 4095 bytes is read whole" -- c_long_list
run_case "size files without a plain number are refused" -- c_bad_size_files
finish
