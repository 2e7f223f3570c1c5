#!/usr/bin/env bash
# Signed media: mkdist --sign writes an Ed25519 signature of the checksum
# file and the public key on the media; setup judges it against the keys in
# /etc/kavel/trusted-keys before it checks and joins the pieces.  With keys
# there, media without a good signature by one of them are refused (status
# 3: no signature, unknown key, bad signature) and the machine stays as it
# was; without keys, unsigned media install with a warning and signed media
# are checked against their own key (integrity only).  A trusted-keys
# directory that others can change is refused, naming it, its owner and
# its mode.  The attacker (nobody) plants keys and re-signs media.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
TRUSTED=/etc/kavel/trusted-keys
export TRUSTED

# Everything the installation holds, byte for byte, with owners and modes.
state() {
    find /opt/Kavel /usr/Kavel /var/spool/Kavel -printf '%p %m %u %g %s %l\n' 2>/dev/null | sort
    find /opt/Kavel -type f -exec sha256sum {} + 2>/dev/null | sort
}

# fp PUBLIC-KEY: its fingerprint as openssl gives it (SHA-256 of the DER form).
fp() { openssl pkey -pubin -in "$1" -outform DER | sha256sum | awk '{ print $1 }'; }

# trust WHAT: the trusted-keys directory as the row wants it.
trust() {
    rm -rf /etc/kavel
    case $1 in
        none) return ;;
        empty) mkdir -p $TRUSTED ;;
        maker) mkdir -p $TRUSTED && cp /keys/maker.pub $TRUSTED/ ;;
        other) mkdir -p $TRUSTED && cp /keys/other.pub $TRUSTED/ ;;
        both) mkdir -p $TRUSTED && cp /keys/other.pub /keys/maker.pub $TRUSTED/ ;;
        # The directory open to others: nobody adds a key of his own.
        open) mkdir -p $TRUSTED && cp /keys/maker.pub $TRUSTED/ && chmod 777 $TRUSTED &&
              as_nobody cp /keys/nobody.pub $TRUSTED/nobody.pub ;;
        group) mkdir -p $TRUSTED && cp /keys/maker.pub $TRUSTED/ && chmod 775 $TRUSTED ;;
        nobodys) mkdir -p $TRUSTED && cp /keys/maker.pub $TRUSTED/ && chown 65534:65534 $TRUSTED ;;
        parent) mkdir -p $TRUSTED && cp /keys/maker.pub $TRUSTED/ && chmod 777 /etc/kavel ;;
        keyfile) mkdir -p $TRUSTED && cp /keys/maker.pub $TRUSTED/ && chmod 666 $TRUSTED/maker.pub ;;
        keylink) mkdir -p $TRUSTED && ln -s /keys/maker.pub $TRUSTED/maker.pub ;;
        notakey) mkdir -p $TRUSTED && cp /keys/maker.pub $TRUSTED/ && echo junk >$TRUSTED/README ;;
        private) mkdir -p $TRUSTED && install -m 600 /keys/maker.key $TRUSTED/maker.key ;;
        dirlink) mkdir -p /etc/kavel /keys/dir && cp /keys/maker.pub /keys/dir/ &&
                 ln -s /keys/dir $TRUSTED ;;
    esac
}

# spoil OP DIR: changes the media in DIR.
spoil() {
    local d=$2
    case $1 in
        -) ;;
        flip-sig) flip_byte $d/sha256sums.sig 9 ;;
        piece-and-line)  # a piece changed and its checksum line made to match
            flip_byte $d/pkg_tar.aa 5
            sed -i "s/^[0-9a-f]*  pkg_tar\.aa\$/$(sha256sum <$d/pkg_tar.aa | cut -c1-64)  pkg_tar.aa/" $d/sha256sums ;;
        resign)  # ... and signed again by nobody, with his key on the media
            spoil piece-and-line $d
            openssl pkeyutl -sign -inkey /keys/nobody.key -rawin -in $d/sha256sums -out $d/sha256sums.sig
            cp /keys/nobody.pub $d/signer.pem ;;
        flip-rsig) flip_byte $d/release.sig 9 ;;
        resign-release)  # the statement changed and signed again by nobody
            sed -i 's/^serial=.*/serial=99999999999999/' $d/release
            openssl pkeyutl -sign -inkey /keys/nobody.key -rawin -in $d/release -out $d/release.sig
            cp /keys/nobody.pub $d/signer.pem ;;
        sig-dropped)  # the signature left out of the media list
            sed -i 's/ sha256sums\.sig signer\.pem//' $d/disks ;;
    esac
}

c_signatures() {
    mkdir /keys && (cd /keys && for k in maker other; do "$MKDIST" --gen-key $k >/dev/null; done &&
                    "$MKDIST" --gen-key nobody >/dev/null && chmod 644 nobody.key) ||
        { check "keys made" false; return; }
    # "signed" and "unsigned": media of the checksum file alone (as mkdist
    # made them before release statements); "rsigned" and "runsigned" with
    # a release statement.
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" --sign /keys/maker.key "$SAMPLE_PKG" /rsigned >/dev/null &&
        sample_media /runsigned && cp -a /rsigned /signed && cp -a /runsigned /unsigned &&
        old_format /signed && old_format /unsigned ||
        { check "media made" false; return; }
    expect_eq "the signed media list" "$(head -n 1 /rsigned/disks)" \
        "disks isize tsize sha256sums release sha256sums.sig signer.pem release.sig"
    trust maker
    (cd / && /signed/setup install /opt </dev/null >/tmp/out 2>&1) || { cat /tmp/out; check "first install" false; return; }
    rm -f /tmp/standin.calls
    local MAKER NOBODY OTHER name keys media op rc_want where want before out rc dir
    MAKER=$(fp /keys/maker.pub) NOBODY=$(fp /keys/nobody.pub) OTHER=$(fp /keys/other.pub)
    # name            keys     media     op              status where message
    while read -r name keys media op rc_want where want; do
        [ -n "$name" ] || continue
        rm -rf /m && cp -a /$media /m && dir=/m
        spoil "$op" /m
        trust "$keys"
        rm -rf /opt/Kavel/tvzz/.install  # no release to compare with: the verdicts alone
        want=${want//MAKER/$MAKER}
        want=${want//NOBODY/$NOBODY}
        before=$(state; find /etc/kavel -printf '%p %m %u\n' 2>/dev/null | sort)
        rm -f /tmp/setup.log
        out=$(cd / && $dir/setup </dev/null 2>&1); rc=$?
        expect_eq "$name: status $rc_want" "$rc" "$rc_want"
        if [ "$where" = out ]; then
            expect_in "$name: the message" "$want" "$out"
            expect_in "$name: ... also in the log" "$want" "$(cat /tmp/setup.log)"
            expect_eq "$name: the installation and the keys are as they were" \
                "$(state; find /etc/kavel -printf '%p %m %u\n' 2>/dev/null | sort)" "$before"
            check "$name: the work area is gone" test ! -e /tmp/KavelInstall
            check "$name: the queue tool did not run" test ! -e /tmp/standin.calls
            expect_not_in "$name: nothing joined or unpacked" "tar xvfp" "$(cat /tmp/setup.log)"
        else
            expect_in "$name: the log says" "$want" "$(cat /tmp/setup.log)"
            expect_in "$name: installed" "tar xvfp" "$(cat /tmp/setup.log)"
            rm -f /tmp/standin.calls
        fi
    done <<'TABLE'
good                maker    signed    -               0  log  the checksum file sha256sums is signed by the trusted key /etc/kavel/trusted-keys/maker.pub (SHA256:MAKER)
one-of-two          both     signed    -               0  log  is signed by the trusted key /etc/kavel/trusted-keys/maker.pub
damaged-signature   maker    signed    flip-sig        3  out  ERROR: bad signature: sha256sums.sig is not a signature of the checksum file sha256sums by the trusted key /etc/kavel/trusted-keys/maker.pub; the media were changed or damaged
piece-and-line      maker    signed    piece-and-line  3  out  ERROR: bad signature: sha256sums.sig is not a signature of the checksum file sha256sums by the trusted key /etc/kavel/trusted-keys/maker.pub
re-signed           maker    signed    resign          3  out  ERROR: unknown key: the media are signed by the key SHA256:NOBODY (signer.pem), which is not in /etc/kavel/trusted-keys
unknown-key         other    signed    -               3  out  ERROR: unknown key: the media are signed by the key SHA256:MAKER (signer.pem), which is not in /etc/kavel/trusted-keys
no-signature        maker    unsigned  -               3  out  ERROR: no signature: the media list names no signature sha256sums.sig, and this host takes only media signed by a key in /etc/kavel/trusted-keys
signature-unlisted  maker    signed    sig-dropped     3  out  ERROR: no signature: the media list names no signature sha256sums.sig
unsigned-no-keys    none     unsigned  -               0  log  WARNING: the media are not signed and /etc/kavel/trusted-keys holds no key; the media are installed without a signature check
unsigned-empty-dir  empty    unsigned  -               0  log  WARNING: the media are not signed and /etc/kavel/trusted-keys holds no key
signed-no-keys      none     signed    -               0  log  WARNING: the media are signed by the key SHA256:MAKER, which is not trusted (/etc/kavel/trusted-keys holds no key): the signature shows only that the media are whole, not who made them
damaged-no-keys     none     signed    flip-sig        3  out  ERROR: bad signature: sha256sums.sig is not a signature of the checksum file sha256sums by the key signer.pem of the media; the media were changed or damaged
piece-line-no-keys  none     signed    piece-and-line  3  out  ERROR: bad signature: sha256sums.sig is not a signature of the checksum file sha256sums by the key signer.pem of the media
dir-open-to-others  open     signed    resign          3  out  ERROR: the trusted-keys directory /etc/kavel/trusted-keys belongs to root (uid 0) with mode 777; it must belong to root and be writable by nobody else
dir-group-writable  group    signed    -               3  out  ERROR: the trusted-keys directory /etc/kavel/trusted-keys belongs to root (uid 0) with mode 775; it must belong to root and be writable by nobody else
dir-of-nobody       nobodys  signed    -               3  out  ERROR: the trusted-keys directory /etc/kavel/trusted-keys belongs to nobody (uid 65534) with mode 755; it must belong to root
parent-open         parent   signed    -               3  out  ERROR: the trusted-keys directory /etc/kavel/trusted-keys: /etc/kavel belongs to root (uid 0) with mode 777; it must belong to root and be writable by nobody else
dir-is-a-link       dirlink  signed    -               3  out  ERROR: the trusted-keys directory /etc/kavel/trusted-keys is a symbolic link; it must be a directory of root's
key-file-writable   keyfile  signed    -               3  out  ERROR: the trusted key /etc/kavel/trusted-keys/maker.pub: belongs to root (uid 0) with mode 666; it must belong to root and be writable by nobody else
key-file-link       keylink  signed    -               3  out  ERROR: the trusted key /etc/kavel/trusted-keys/maker.pub: a symbolic link; it must be a plain file
not-a-key           notakey  signed    -               3  out  ERROR: the trusted key /etc/kavel/trusted-keys/README: not one Ed25519 public key in PEM form
private-key         private  signed    -               3  out  ERROR: the trusted key /etc/kavel/trusted-keys/maker.key: a private key; only the public key belongs on the hosts
old-format-warned   maker    signed    -               0  log  WARNING: the media carry no release statement release: only the checksum file is signed, the media list, the size files and setup are not
release-good        maker    rsigned   -               0  log  the release statement release is signed by the trusted key /etc/kavel/trusted-keys/maker.pub (SHA256:MAKER)
release-no-keys     none     rsigned   -               0  log  WARNING: the media are signed by the key SHA256:MAKER, which is not trusted
release-unsigned    maker    runsigned -               3  out  ERROR: no signature: the media list names no signature release.sig, and this host takes only media signed by a key in /etc/kavel/trusted-keys
release-unknown-key other    rsigned   -               3  out  ERROR: unknown key: the media are signed by the key SHA256:MAKER (signer.pem), which is not in /etc/kavel/trusted-keys
release-damaged-sig maker    rsigned   flip-rsig       3  out  ERROR: bad signature: release.sig is not a signature of the release statement release by the trusted key /etc/kavel/trusted-keys/maker.pub; the media were changed or damaged
release-re-signed   maker    rsigned   resign-release  3  out  ERROR: unknown key: the media are signed by the key SHA256:NOBODY (signer.pem), which is not in /etc/kavel/trusted-keys
release-no-keys-bad none     rsigned   flip-rsig       3  out  ERROR: bad signature: release.sig is not a signature of the release statement release by the key signer.pem of the media
TABLE
}

# Upper-case media (DISKS, SHA256SUMS, SHA256SUMS.SIG, SIGNER.PEM) are
# judged the same way.
c_upper_case() {
    mkdir /keys && (cd /keys && "$MKDIST" --gen-key maker >/dev/null) || { check "key made" false; return; }
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" --sign /keys/maker.key "$SAMPLE_PKG" /m >/dev/null ||
        { check "media made" false; return; }
    local f out rc
    # With a release statement (RELEASE, RELEASE.SIG) first.
    mkdir /rdist
    for f in /m/*; do
        case ${f##*/} in setup) cp "$f" /rdist/setup ;; *) cp "$f" "/rdist/$(tr a-z A-Z <<<"${f##*/}")" ;; esac
    done
    cp /m/isize /m/tsize /rdist/
    mkdir -p $TRUSTED && cp /keys/maker.pub $TRUSTED/
    (cd / && /rdist/setup install /opt </dev/null >/tmp/out 2>&1); rc=$?
    expect_eq "upper-case media with a release statement: status 0" "$rc" 0
    expect_in "judged by the trusted key" \
        "the release statement RELEASE is signed by the trusted key $TRUSTED/maker.pub" "$(cat /tmp/setup.log)"
    rm -rf /opt/Kavel /usr/Kavel
    old_format /m
    mkdir /dist
    for f in /m/*; do
        case ${f##*/} in setup) cp "$f" /dist/setup ;; *) cp "$f" "/dist/$(tr a-z A-Z <<<"${f##*/}")" ;; esac
    done
    cp /m/isize /m/tsize /dist/
    (cd / && /dist/setup install /opt </dev/null >/tmp/out 2>&1); rc=$?
    expect_eq "signed upper-case media: status 0" "$rc" 0
    expect_in "judged by the trusted key" \
        "the checksum file SHA256SUMS is signed by the trusted key $TRUSTED/maker.pub" "$(cat /tmp/setup.log)"
    flip_byte /dist/SHA256SUMS.SIG 3
    rm -rf /opt/Kavel /usr/Kavel
    out=$(cd / && /dist/setup install /opt </dev/null 2>&1); rc=$?
    expect_eq "a damaged signature there: status 3" "$rc" 3
    expect_in "named" "ERROR: bad signature: SHA256SUMS.SIG is not a signature of the checksum file SHA256SUMS" "$out"
    check "nothing installed" test ! -e /opt/Kavel
    rm /dist/SHA256SUMS.SIG /dist/SIGNER.PEM
    sed -i 's/ sha256sums\.sig signer\.pem//' /dist/DISKS
    out=$(cd / && /dist/setup install /opt </dev/null 2>&1); rc=$?
    expect_eq "unsigned upper-case media with trusted keys: status 3" "$rc" 3
    expect_in "named" "ERROR: no signature: the media list names no signature SHA256SUMS.SIG" "$out"
}

# mkdist's key pairs and its version; a key of another kind is not taken.
c_mkdist_keys() {
    mkdir /k && cd /k || return
    local out rc
    out=$("$MKDIST" --version 2>/tmp/err); rc=$?
    expect_eq "--version: status 0" "$rc" 0
    expect_eq "--version: the suite's version on standard output" "$out" "mkdist $("$KAVEL_SETUP" -v 2>&1 | awk '{ print $2 }')"
    expect_eq "--version: nothing on standard error" "$(cat /tmp/err)" ""
    out=$("$MKDIST" --gen-key /k/a); rc=$?
    expect_eq "--gen-key: status 0" "$rc" 0
    expect_eq "the private key is its owner's alone" "$(mode_of /k/a.key)" 600
    expect_eq "the public key is readable" "$(mode_of /k/a.pub)" 644
    check "the private key is an Ed25519 key" bash -c "openssl pkey -in /k/a.key -noout -text | head -n 1 | grep -q '^ED25519 Private-Key'"
    expect_eq "the public key is the private key's" "$(openssl pkey -in /k/a.key -pubout)" "$(cat /k/a.pub)"
    expect_in "the fingerprint is shown" "SHA256:$(fp /k/a.pub)" "$out"
    local sum
    sum=$(sha256sum /k/a.key /k/a.pub)
    "$MKDIST" --gen-key /k/a >/dev/null 2>/tmp/err; rc=$?
    expect_eq "an existing pair: status 1" "$rc" 1
    expect_in "... named" "a.key exists: not overwritten" "$(cat /tmp/err)"
    expect_eq "... and left as it was" "$(sha256sum /k/a.key /k/a.pub)" "$sum"
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out /k/rsa.key 2>/dev/null
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" --sign /k/rsa.key "$SAMPLE_PKG" /m >/dev/null 2>/tmp/err; rc=$?
    expect_eq "an RSA key: status 1" "$rc" 1
    expect_in "... named" "not an Ed25519 key" "$(cat /tmp/err)"
    check "... and no media written" test ! -e /m/disks
    # Media made again without a key drop an earlier signature.
    "$MKDIST" -s 2k --setup "$KAVEL_SETUP" --sign /k/a.key "$SAMPLE_PKG" /m >/dev/null &&
        "$MKDIST" -s 2k --setup "$KAVEL_SETUP" "$SAMPLE_PKG" /m >/dev/null
    check "unsigned again: no signature left on the media" test ! -e /m/sha256sums.sig -a ! -e /m/signer.pem
    expect_eq "unsigned again: the media list as before" "$(head -n 1 /m/disks)" "disks isize tsize sha256sums release"
    check "unsigned again: no release signature left" test ! -e /m/release.sig
}

command -v openssl >/dev/null || { echo "media_signed: openssl is needed (scripts/deps.sh)" >&2; exit 1; }
run_case "signatures judged against the trusted keys; refusals change nothing" -- c_signatures
run_case "upper-case signed media" -- c_upper_case
run_case "mkdist --gen-key, --sign with another kind of key, --version" -- c_mkdist_keys
finish
