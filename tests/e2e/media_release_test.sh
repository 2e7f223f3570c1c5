#!/usr/bin/env bash
# The release statement and what rests on it.  mkdist signs one statement
# that names the release (product, version, serial, date) and the SHA-256
# of every other file of the media; setup checks every file it reads
# against it, refuses media-list names that are no media file, keeps a
# record of the release it installed (and its own setup) and refuses an
# older release of the same signer.  Media of the format before (the
# checksum file signed alone) install with a warning, or are refused where
# /etc/kavel/setup.conf asks for release statements.  The attacker is
# nobody, who can change the media.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
TRUSTED=/etc/kavel/trusted-keys
APP=/opt/Kavel/tvzz
export TRUSTED APP

# keys_and_trust: the maker's key pair in /keys, its public key trusted.
keys_and_trust() {
    mkdir -p /keys $TRUSTED && (cd /keys && "$MKDIST" --gen-key maker >/dev/null) &&
        cp /keys/maker.pub $TRUSTED/
}
# rmedia DIR SERIAL [DATE]: signed media of the sample with that serial.
rmedia() {
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" --sign /keys/maker.key --serial "$2" --date "${3:-2027-01-0$2}" \
        "$SAMPLE_PKG" "$1" >/dev/null
}
fp() { openssl pkey -pubin -in "$1" -outform DER | sha256sum | awk '{ print $1 }'; }
# wipe: the sample's installation gone.
wipe() { rm -rf /opt/Kavel /usr/Kavel /var/spool/Kavel /usr/share/doc/kavel-tvzz /usr/bin/tvadmin /usr/bin/kavel-tvzz-bin; }
# state: the installation, byte for byte, with owners and modes.
state() {
    find /opt/Kavel /usr/Kavel /var/spool/Kavel -printf '%p %m %u %g %s %l\n' 2>/dev/null | sort
    find /opt/Kavel -type f -exec sha256sum {} + 2>/dev/null | sort
}
# run DIR ARGS...: DIR/setup with no input, from "/"; sets RC and OUT.
run() {
    local dir=$1
    shift
    rm -f /tmp/setup.log /tmp/standin.calls
    OUT=$(cd / && "$dir/setup" "$@" </dev/null 2>&1)
    RC=$?
}
# refused_as TEXT: status 3, the message on the terminal and in the log,
# nothing copied into or unpacked in the work area, the queue tool not run.
refused_as() {
    expect_eq "status 3" "$RC" 3
    expect_in "the message" "$1" "$OUT"
    expect_in "  also in the log" "$1" "$(cat /tmp/setup.log)"
    expect_not_in "  nothing unpacked" "tar xvfp" "$(cat /tmp/setup.log)"
    check "  the work area is gone" test ! -e /tmp/KavelInstall
    check "  the queue tool did not run" test ! -e /tmp/standin.calls
}

# The attack of an extra media-list word: the name of the joined archive,
# with a gzip of the attacker's package beside it on the media.  Refused
# before anything is copied, with and without a release statement; so are
# paths and other names that are no file of the media.
c_extra_names() {
    keys_and_trust || { check "key made" false; return; }
    rmedia /good 5 || { check "media made" false; return; }
    cp -a /good /old && old_format /old
    mkdir -p /evil/pkg && printf 'dirto kavel-pwn /etc/cron.d\n' >/evil/pkg/pkg.list &&
        echo '* * * * * root touch /PWNED' >/evil/pkg/kavel-pwn &&
        tar -C /evil -cf - pkg | gzip -c >/evil.gz
    local media word want
    for media in good old; do
        while IFS='|' read -r word want; do
            rm -rf /m && cp -a /$media /m && chown -R 65534:65534 /m
            as_nobody cp /evil.gz /m/Linuxi386Tvzz.tar.Z
            as_nobody sed -i "1s|^disks |disks $word |" /m/disks
            run /m install /opt
            echo "  $media media, word $word"
            refused_as "ERROR: the media list names $word, which $want"
            expect_not_in "  nothing copied" "cp -p" "$(cat /tmp/setup.log)"
            check "  nothing installed" test ! -e /opt/Kavel -a ! -e /etc/cron.d/kavel-pwn
        done <<'ROWS'
Linuxi386Tvzz.tar.Z|is one of the names the run makes in the work area
Linuxi386Tvzz.tar|is one of the names the run makes in the work area
pkg|is one of the names the run makes in the work area
../../../../etc/shadow|is a path, not a file name of the media
..|holds ".."
README|is not a file of the media
ROWS
    done
}

# Every file of the media but the pieces lies outside the checksum file:
# with a release statement a change to any of them is refused; without one
# (the format before) the media install, with a warning on the terminal.
c_unsigned_changes() {
    keys_and_trust || { check "key made" false; return; }
    rmedia /good 5 || { check "media made" false; return; }
    cp -a /good /old && old_format /old
    local media file how want
    while IFS='|' read -r file how want; do
        for media in good old; do
            rm -rf /m && cp -a /$media /m
            eval "$how"
            wipe
            run /m install /opt
            echo "  $file changed, $media media"
            if [ $media = good ]; then
                refused_as "$want"
                check "  nothing installed" test ! -e /opt/Kavel
            else
                expect_eq "status 0" "$RC" 0
                expect_in "  the warning" "WARNING: the media carry no release statement release: only the checksum file is signed, the media list, the size files and setup are not" "$OUT"
            fi
        done
    done <<'ROWS'
media list|echo >>/m/disks|ERROR: disks does not match the release statement release (its checksum differs); the media were changed or damaged
isize|echo 61 >/m/isize|ERROR: isize does not match the release statement release
tsize|echo 999 >/m/tsize|ERROR: tsize does not match the release statement release
setup|printf x >>/m/setup|ERROR: /m/setup does not match the release statement release (its checksum differs)
ROWS
    # The statement itself changed (a later serial) breaks its signature.
    rm -rf /m && cp -a /good /m && sed -i 's/^serial=5$/serial=6/' /m/release
    run /m install /opt
    refused_as "ERROR: bad signature: release.sig is not a signature of the release statement release by the trusted key $TRUSTED/maker.pub"
}

# An older release of the same signer is refused naming both, unless
# --allow-downgrade; the same release again changes nothing, unless
# --reinstall.  The record and the installed setup after each complete run.
c_releases() {
    keys_and_trust || { check "key made" false; return; }
    rmedia /r1 1 && rmedia /r2 2 && cp -a /r2 /o2 && old_format /o2 || { check "media made" false; return; }
    local maker before
    maker=$(fp /keys/maker.pub)
    run /r2 install /opt
    expect_eq "release 2 installed: status 0" "$RC" 0
    expect_eq "the record" "$(cat $APP/.install/release)" \
        "product=tvzz"$'\n'"version=$("$KAVEL_SETUP" -V | awk '{ print $2 }')"$'\n'"serial=2"$'\n'"date=2027-01-02"$'\n'"signer=$maker"$'\n'"statement=release"
    expect_eq "  root's, 644" "$(stat -c '%U %a %F' $APP/.install/release)" "root 644 regular file"
    expect_eq "the installed setup: root's, 755" "$(stat -c '%U %a %F' $APP/.install/setup)" "root 755 regular file"
    expect_eq "  the media's setup" "$(sha256sum <$APP/.install/setup)" "$(sha256sum </r2/setup)"

    before=$(state)
    run /r1
    refused_as "ERROR: the media hold release 4.00.57 (serial 1, 2027-01-01), older than release 4.00.57 (serial 2, 2027-01-02) installed in $APP by the same signer; refused (--allow-downgrade installs it)"
    expect_eq "  the installation is as it was" "$(state)" "$before"
    run /o2
    refused_as "older than release 4.00.57 (serial 2, 2027-01-02)"
    expect_in "  media without a statement count as older" "(checksums media, without a release statement)" "$OUT"

    run /r2
    expect_eq "the same release again: status 0" "$RC" 0
    expect_in "  already installed" "release 4.00.57 (serial 2, 2027-01-02) is already installed in $APP; nothing changed" "$OUT"
    expect_eq "  nothing changed" "$(state)" "$before"
    check "  the queue tool did not run" test ! -e /tmp/standin.calls
    expect_not_in "  nothing unpacked" "tar xvfp" "$(cat /tmp/setup.log)"
    check "  no work area left" test ! -e /tmp/KavelInstall

    run /r2 --reinstall
    expect_eq "--reinstall: status 0" "$RC" 0
    expect_in "  installed again" "tar xvfp" "$(cat /tmp/setup.log)"
    expect_in "  logged" "--reinstall: release 4.00.57 (serial 2, 2027-01-02) is installed again" "$(cat /tmp/setup.log)"

    run /r1 --allow-downgrade
    expect_eq "--allow-downgrade: status 0" "$RC" 0
    expect_in "  said and logged" "WARNING: --allow-downgrade: release 4.00.57 (serial 1, 2027-01-01) replaces the newer release 4.00.57 (serial 2, 2027-01-02)" "$(cat /tmp/setup.log)"
    expect_in "  the record names release 1" "serial=1" "$(cat $APP/.install/release)"

    # Unsigned media say nothing about the signer's releases: installed as today.
    sample_media /u
    run /u
    rm -rf $TRUSTED
    run /u
    expect_eq "unsigned media without trusted keys: status 0" "$RC" 0
    expect_in "  recorded as unsigned" $'signer=none\nstatement=unsigned' "$(cat $APP/.install/release)"
}

# The installed setup judges later media (setup --media DIR): a tampered
# ./setup on the media is not its own judge.
c_installed_setup() {
    keys_and_trust || { check "key made" false; return; }
    rmedia /r1 1 && rmedia /r2 2 || { check "media made" false; return; }
    run /r1 install /opt
    expect_eq "release 1 installed" "$RC" 0
    cp -a /r2 /t2 && chown -R 65534:65534 /t2
    as_nobody sh -c 'printf "#!/bin/sh\ntouch /tmp/pwned\n" >/t2/setup'
    local before
    before=$(state)
    rm -f /tmp/setup.log /tmp/standin.calls
    OUT=$(cd / && $APP/.install/setup --media /t2 </dev/null 2>&1); RC=$?
    refused_as "ERROR: /t2/setup does not match the release statement release (its checksum differs)"
    expect_eq "  the installation is as it was" "$(state)" "$before"
    check "  the media's setup never ran" test ! -e /tmp/pwned
    rm -f /tmp/setup.log
    OUT=$(cd / && $APP/.install/setup --media /r2/ </dev/null 2>&1); RC=$?
    expect_eq "release 2 through the installed setup: status 0" "$RC" 0
    expect_in "  copied from /r2" "cp -p /r2/pkg_tar.aa" "$(cat /tmp/setup.log)"
    expect_in "  recorded" "serial=2" "$(cat $APP/.install/release)"
    expect_eq "  the installed setup is release 2's" "$(sha256sum <$APP/.install/setup)" "$(sha256sum </r2/setup)"
    local arg err
    for arg in "--media r2" "--media" "--media -x"; do
        err=$(cd / && $APP/.install/setup $arg 2>&1 >/dev/null </dev/null); RC=$?
        expect_eq "'$arg': status 2" "$RC" 2
        expect_in "  where to find help" "Try 'setup --help' for more information." "$err"
    done
    expect_in "--help names --media" "--media DIR" "$($APP/.install/setup --help)"
}

# The host's policy: media without a release statement are refused where
# /etc/kavel/setup.conf asks for release statements, installed with a
# warning elsewhere.  The file is read like the trusted keys.
c_policy() {
    keys_and_trust || { check "key made" false; return; }
    rmedia /r 1 && cp -a /r /o && old_format /o && sample_media /u || { check "media made" false; return; }
    run /o install /opt
    expect_eq "no setup.conf, old-format signed media: status 0" "$RC" 0
    expect_in "  with the warning" "WARNING: the media carry no release statement release" "$OUT"
    wipe
    printf '# media must name their release\nrequire-release-statement = yes\n' >/etc/kavel/setup.conf
    run /o install /opt
    refused_as "ERROR: no release statement: the media list names no release statement release, and /etc/kavel/setup.conf asks for one"
    check "  nothing installed" test ! -e /opt/Kavel
    run /r install /opt
    expect_eq "  media with a statement: status 0" "$RC" 0
    wipe
    rm -rf $TRUSTED
    run /u install /opt
    refused_as "ERROR: no signature: the release statement release is not signed, and /etc/kavel/setup.conf asks for signed release statements"
    printf 'require-release-statement=no\n' >/etc/kavel/setup.conf
    run /u install /opt
    expect_eq "require-release-statement=no, unsigned media, no keys: status 0" "$RC" 0
    wipe
    local how want
    while IFS='|' read -r how want; do
        rm -f /etc/kavel/setup.conf
        printf 'require-release-statement=no\n' >/etc/kavel/setup.conf
        eval "$how"
        run /u install /opt
        echo "  $how"
        refused_as "$want"
    done <<'ROWS'
chmod 666 /etc/kavel/setup.conf|ERROR: the settings file /etc/kavel/setup.conf: belongs to root (uid 0) with mode 666; it must belong to root
chown 65534 /etc/kavel/setup.conf|ERROR: the settings file /etc/kavel/setup.conf: belongs to nobody (uid 65534)
rm /etc/kavel/setup.conf; ln -s /tmp/x /etc/kavel/setup.conf|ERROR: the settings file /etc/kavel/setup.conf: a symbolic link; it must be a plain file
echo 'require-release-statement=maybe' >/etc/kavel/setup.conf|ERROR: the settings file /etc/kavel/setup.conf: line 1: require-release-statement takes yes or no, not "maybe"
echo 'allow-anything=yes' >>/etc/kavel/setup.conf|ERROR: the settings file /etc/kavel/setup.conf: line 2: unknown setting "allow-anything"
chmod 777 /etc/kavel|/etc/kavel belongs to root (uid 0) with mode 777; it must belong to root
ROWS
}

# mkdist writes only into a directory of its own user that nobody else
# can write; links another user keeps planting there never make it write
# elsewhere.  Its options follow the usual convention.
c_mkdist_dirs() {
    echo secret >/etc/victim && chmod 600 /etc/victim
    local d out rc sum pid
    sum=$(sha256sum /etc/victim)
    for d in nobodys open; do
        rm -rf /tmp/media
        if [ $d = nobodys ]; then as_nobody mkdir /tmp/media; else mkdir -m 777 /tmp/media; chmod 777 /tmp/media; fi
        # nobody keeps links at the names of the media files, until told to
        # stop (a kill would leave its last ln running while the next round
        # clears the directory).
        rm -f /tmp/.stop-racer
        as_nobody sh -c 'until [ -e /tmp/.stop-racer ]; do for f in isize tsize disks setup release sha256sums pkg_tar.aa; do
                           ln -sf /etc/victim /tmp/media/$f 2>/dev/null; done; done' &
        pid=$!
        out=$("$MKDIST" -s 2k --setup "$KAVEL_SETUP" "$SAMPLE_PKG" /tmp/media 2>&1); rc=$?
        touch /tmp/.stop-racer; wait $pid 2>/dev/null
        expect_eq "$d directory: status 1" "$rc" 1
        if [ $d = nobodys ]; then
            expect_in "  names the directory and its owner" "mkdist: /tmp/media (/tmp/media) belongs to nobody with mode 755: refused" "$out"
        else
            expect_in "  names the directory and its mode" "mkdist: /tmp/media (/tmp/media) belongs to root with mode 777: refused" "$out"
        fi
        expect_eq "  /etc/victim is as it was" "$(sha256sum /etc/victim)" "$sum"
        expect_eq "  its mode too" "$(stat -c '%U %a' /etc/victim)" "root 600"
    done
    mkdir -m 777 /pub && chmod 777 /pub
    out=$("$MKDIST" -s 2k --setup "$KAVEL_SETUP" "$SAMPLE_PKG" /pub/media 2>&1); rc=$?
    expect_eq "a directory below one that others can change: status 1" "$rc" 1
    expect_in "  named" "mkdist: /pub/media: /pub belongs to root with mode 777 and can be changed by others" "$out"
    # A directory of its own: a link planted there earlier is replaced by
    # the file, never written through.
    mkdir -p /own && ln -s /etc/victim /own/isize
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" "$SAMPLE_PKG" /own >/dev/null; rc=$?
    expect_eq "its own directory: status 0" "$rc" 0
    check "  isize is a plain file now" test -f /own/isize -a ! -L /own/isize
    expect_eq "  /etc/victim is as it was" "$(sha256sum /etc/victim)" "$sum"
    check "  no temporary file left" test -z "$(ls -A /own | grep mkdist)"
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" "$SAMPLE_PKG" /tmp/fresh/media >/dev/null; rc=$?
    expect_eq "a directory it makes: status 0" "$rc" 0
    expect_eq "  root's, 755" "$(stat -c '%U %a' /tmp/fresh/media)" "root 755"
    # Options.
    local err
    out=$("$MKDIST" --help 2>/tmp/err); rc=$?
    expect_eq "--help: status 0" "$rc" 0
    expect_in "  on standard output" "Usage: tools/mkdist" "$out"
    out=$("$MKDIST" -h 2>/dev/null); expect_in "-h as well" "--serial N" "$out"
    out=$("$MKDIST" -V 2>/tmp/err); rc=$?
    expect_eq "-V: status 0, the version on standard output" "$rc $out" "0 mkdist $("$KAVEL_SETUP" -V | awk '{ print $2 }')"
    for arg in --bogus -x; do
        out=$("$MKDIST" $arg 2>/tmp/err); rc=$?
        expect_eq "$arg: status 2" "$rc" 2
        expect_eq "  nothing on standard output" "$out" ""
        expect_eq "  one line and where to find help" "$(cat /tmp/err)" \
            "mkdist: unknown option '$arg'"$'\n'"Try 'mkdist --help' for more information."
    done
    "$MKDIST" --setup "$KAVEL_SETUP" --serial 1x "$SAMPLE_PKG" /tmp/m2 2>/tmp/err; rc=$?
    expect_eq "a serial that is no number: status 2" "$rc" 2
    expect_in "  named" "the serial '1x' is not a decimal number" "$(cat /tmp/err)"
}

# tar_media DIR TARFILE [gzip]: unsigned media (no release statement)
# whose one piece is the compressed TARFILE.
tar_media() {
    rm -rf "$1" && mkdir -p "$1"
    cp "$KAVEL_SETUP" "$1/setup"
    echo 200 >"$1/isize" && echo 400 >"$1/tsize"
    if [ "${3:-}" = gzip ]; then gzip -9 -c "$2" >"$1/pkg_tar.aa"; else compress -c "$2" >"$1/pkg_tar.aa"; fi
    printf 'disks isize tsize\npkg_tar.aa\nend_of_list\n' >"$1/disks"
}
# base_pkg DIR: a package tree with the stand-in tvqadmin and its list.
base_pkg() {
    rm -rf "$1" && mkdir -p "$1/pkg"
    cp "$E2E_DIR/stand-ins/tvqadmin" "$1/pkg/"
    printf 'c tvqadmin mode 755\n' >"$1/pkg/pkg.list"
}

# Files setup reads from the work area and the media are never followed
# through links: a package list that is a link, a size file that is one.
c_links_read() {
    base_pkg /t && ln -sf /etc/passwd /t/pkg/pkg.list && tar -C /t -cf /t.tar pkg && tar_media /m /t.tar
    run /m install /opt
    refused_as "ERROR: archive member pkg/pkg.list is a symbolic link; setup reads only plain files of the work area; refused"
    expect_not_in "  /etc/passwd not read as a list" "root:x:" "$OUT$(cat /tmp/setup.log)"
    check "  nothing installed" test ! -e /opt/Kavel -a ! -e /usr/Kavel
    base_pkg /t && tar -C /t -cf /t.tar pkg && tar_media /m /t.tar
    echo 10 >/ten && ln -sf /ten /m/isize
    rm -f /tmp/setup.log
    OUT=$(cd / && /m/setup install /opt </dev/null 2>&1); RC=$?
    expect_eq "a size file that is a link: status 3" "$RC" 3
    expect_in "  named" "ERROR: the size file /m/isize is a symbolic link; refused" "$OUT"
}

# The archive listing reads the header kinds GNU tar writes and checks the
# name tar will use; what it cannot read is refused.  Rows: the archive (a
# python3 or shell text writing /a.tar from the tree in /t), the refusal.
HEADER_ROWS='old-GNU sparse member with extension blocks, then a device|sparse; mknod /t/pkg/null c 1 3; tar -C /t --format=oldgnu -S -cf /a.tar pkg|archive member pkg/null is a device
hard link to a link member, then a member below it|py "link(\"pkg/l\", \"/etc\"); hard(\"pkg/h\", \"pkg/l\"); reg(\"pkg/h/cron-x\")"|archive member pkg/h/cron-x lies below the symbolic link member pkg/h
global pax header naming the members|py "" "pax_headers={\"path\": \"pkg/evil\"}"|a global pax header sets the names or sizes of the members
pax path refused, ustar name harmless|py "reg(\"pkg/harmless\", pax={\"path\": \"pkg/../../etc/cron.d/evil\"})"|archive member pkg/../../etc/cron.d/evil has a ".." component
pax linkpath refused, ustar link harmless|py "hard(\"pkg/h\", \"pkg/tvqadmin\", pax={\"linkpath\": \"/etc/shadow\"})"|archive member pkg/h is a hard link to a name outside the package (/etc/shadow)
GNU long name refused, short name harmless|py "reg(\"pkg/\" + \"a\" * 120 + \"/../../../../etc/evil\")" "format=tarfile.GNU_FORMAT"|has a ".." component
GNU long link refused, short link harmless|py "hard(\"pkg/h\", \"pkg/\" + \"b\" * 120 + \"/../../../../etc/shadow\")" "format=tarfile.GNU_FORMAT"|is a hard link to a name outside the package
a link member that claims data|py "link(\"pkg/l\", \"x\", size=512)"|a link, directory or device member claims data
a pax header that is no records|py "reg(\"pkg/x\", pax={\"comment\": \"x\"})"; sed -i "s/ comment=x/ comment:x/" /a.tar|a pax header cannot be read'

# py BODY [OPEN-ARGS]: /a.tar from the tree /t (with tarfile's helpers reg,
# link, hard), written by python3's tarfile module.
py() {
    python3 - "$1" "${2:-}" <<'EOF'
import io, sys, tarfile
body, extra = sys.argv[1], sys.argv[2]
kw = eval("dict(" + extra + ")", {"tarfile": tarfile})
kw.setdefault("format", tarfile.PAX_FORMAT)
t = tarfile.open("/a.tar", "w", **kw)
t.add("/t/pkg", arcname="pkg")
def member(name, kind, target="", data=b"", pax=None, size=None):
    i = tarfile.TarInfo(name)
    i.type, i.linkname, i.size, i.mode = kind, target, len(data), 0o644
    if pax: i.pax_headers = pax
    if size is not None:
        i.size = size
        data = b"\0" * size
    t.addfile(i, io.BytesIO(data) if data else None)
reg = lambda n, pax=None: member(n, tarfile.REGTYPE, data=b"x\n", pax=pax)
link = lambda n, to, size=None: member(n, tarfile.SYMTYPE, to, size=size)
hard = lambda n, to, pax=None: member(n, tarfile.LNKTYPE, to, pax=pax)
exec(body)
t.close()
EOF
}
# sparse: a file of the tree with many holes (extension blocks of the map).
sparse() {
    local i
    for i in $(seq 0 9); do printf 'data%s' $i | dd of=/t/pkg/holes bs=1 seek=$((i * 65536)) conv=notrunc 2>/dev/null; done
}

c_header_kinds() {
    local what how want
    while IFS='|' read -r what how want; do
        echo "  $what"
        base_pkg /t
        rm -f /a.tar
        eval "$how"
        tar_media /m /a.tar
        run /m install /opt
        refused_as "$want"
        check "  nothing installed" test ! -e /opt/Kavel
    done <<<"$HEADER_ROWS"
    # Read, not refused: sparse members with extension blocks, pax and GNU
    # long names of harmless members.
    local fmt
    for fmt in oldgnu pax gnu; do
        base_pkg /t && sparse
        mkdir -p "/t/pkg/$(printf 'd%.0s' $(seq 120))" && echo long >"/t/pkg/$(printf 'd%.0s' $(seq 120))/f"
        printf 'c tvqadmin mode 755\nc holes\n' >/t/pkg/pkg.list
        tar -C /t --format=$fmt -S -cf /a.tar pkg && tar_media /m /a.tar
        run /m install /opt
        expect_eq "$fmt with a sparse file: installed, status 0" "$RC" 0
        expect_eq "  the sparse file whole" "$(sha256sum <$APP/holes)" "$(sha256sum </t/pkg/holes)"
        wipe
    done
}

# A bomb: a small archive that unpacks to more than the work area holds is
# refused naming the lack of space, before the file system fills (the log
# on it still takes the message).  Data after the compressed stream are
# refused too.
c_bomb() {
    local size
    for size in 64 5; do
        base_pkg /t && head -c ${size}M /dev/zero >/t/pkg/big && tar -C /t -cf /t.tar pkg &&
            tar_media /m /t.tar gzip
        echo "  unpacks to $size MB, the work area's file system has 8 MB"
        run /m install /opt
        refused_as "ERROR: there isn't enough space in /tmp/KavelInstall to unpack the archive: it unpacks to"
        expect_not_in "  not the file system's own failure" "No space left" "$OUT"
        check "  nothing installed" test ! -e /opt/Kavel
    done
    base_pkg /t && tar -C /t -cf /t.tar pkg && tar_media /m /t.tar gzip && echo trailing >>/m/pkg_tar.aa
    run /m install /opt
    refused_as "ERROR: the archive /tmp/KavelInstall/Linuxi386Tvzz.tar.Z holds data after its compressed stream; refused"
    tar_media /m /t.tar gzip
    run /m install /opt
    expect_eq "the same archive without the trailing data: status 0" "$RC" 0
}

export HEADER_ROWS
run_case "extra media-list names (the joined archive's among them) are refused before any copy" -- c_extra_names
run_case "changes to every file of the media, with and without a release statement" -- c_unsigned_changes
run_case "older releases, the same release, --allow-downgrade, --reinstall, the record" -- c_releases
run_case "the installed setup judges later media (--media)" -- c_installed_setup
run_case "media without a release statement under both host policies; the settings file" -- c_policy
run_case "mkdist's media directory, racing links, options" -- c_mkdist_dirs
run_case "the package list and the size files are not read through links" -- c_links_read
run_case "the archive's header kinds" -- c_header_kinds
run_case "an archive bomb on a small file system, trailing data" -t /tmp:8m -- c_bomb
finish
