#!/usr/bin/env bash
# Hostile archives: members that would land outside the work area or the
# package (absolute names, "..", members below a symbolic link member, hard
# links out), devices and FIFOs, members owned by another user with
# set-user-id bits or open modes, and symbolic links in the package that
# list lines would act through (into the sandbox's /etc).  Each refusal
# comes before anything changes (status 3) and names the member or the
# line; nothing outside the installation changes, and a clean run
# afterwards gives the tree of a clean run on an untouched machine.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/upgrade_lib.sh"

# tar_media DIR TARFILE: media whose one piece is the compressed TARFILE,
# with its checksum file, as mkdist lays them out.
tar_media() {
    local dir=$1 tarf=$2
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$KAVEL_SETUP" "$dir/setup"
    echo 200 >"$dir/isize"
    echo 400 >"$dir/tsize"
    compress -c "$tarf" >"$dir/pkg_tar.aa"
    (cd "$dir" && sha256sum pkg_tar.aa >sha256sums)
    printf 'disks isize tsize sha256sums\npkg_tar.aa\nend_of_list\n' >"$dir/disks"
}

# base_tree DIR LIST: a package tree holding the sample's programs and LIST.
base_tree() {
    rm -rf "$1"
    mkdir -p "$1/pkg"
    cp -p "$SAMPLE_PKG"/pkg/{tvqadmin,tvrtvzztty,qsf,driver,tvadmin} "$1/pkg/"
    printf '%s' "$2" >"$1/pkg/pkg.list"
}

# What a run could change outside the installation: what it wrote below /etc
# and /root (names, types, modes, owners, contents; the sandbox's upper
# layer, so that nothing another program does on the host counts), /tmp's
# names.
outside() {
    upper_changes /etc /root
    ls -a /tmp | grep -v -e '^\.tree$' -e '^dist$' -e '^setup\.log$' -e '^calls\.log$' \
        -e '^\.real\.' -e '^clean\.snap$' -e '^out$'
}

# clean_snapshot: the tree of a clean run of REAL_LIST's media on this
# (untouched) machine, in /tmp/clean.snap; the installation then removed.
clean_snapshot() {
    real_media /clean 1
    run_quiet /clean install /opt
    expect_eq "a clean run on the untouched machine: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    wipe_install
    rm -f /usr/bin/tvadmin /tmp/setup.log
}

# after_refusal: checks shared by every refused case.
after_refusal() {
    check "nothing installed" test ! -e /opt/Kavel -a ! -e /usr/Kavel -a ! -e /var/spool/Kavel
    check "the work area is removed" test ! -e /tmp/KavelInstall
    check "nothing of the attacker's ran" test ! -e /tmp/pwned -a ! -e /etc/PWNED
    expect_eq "nothing outside changed" "$(outside | diff /tmp/outside.before - && echo same)" same
    run_quiet /clean install /opt
    expect_eq "a clean run afterwards: status 0" "$RC" 0
    expect_eq "  gives the tree of a clean run" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
}

# Rows: what the member is | how the tree is made and archived (a shell
# text run in /tmp/.tree, which holds pkg/ with a list "c tvqadmin mode 755";
# it writes /tmp/evil.tar) | the member named in the refusal | why.
MEMBER_ROWS='name with ".."|echo evil >pwned; tar -cPf /tmp/evil.tar pkg pkg/../pwned|pkg/../pwned|has a ".." component
absolute name|echo evil >/tmp/.abs; tar -cPf /tmp/evil.tar pkg /tmp/.abs|/tmp/.abs|has an absolute name
hard link to a name beside the package|echo s >beside; ln beside pkg/hl; tar -cf /tmp/evil.tar beside pkg|pkg/hl|is a hard link to a name outside the package
member below a link member|ln -s /etc pkg/sys; tar -cf /tmp/evil.tar pkg; rm pkg/sys; mkdir pkg/sys; touch pkg/sys/PWNED; tar -rf /tmp/evil.tar pkg/sys/PWNED|pkg/sys/PWNED|lies below the symbolic link member pkg/sys
FIFO|mkfifo pkg/fifo; tar -cf /tmp/evil.tar pkg|pkg/fifo|is a FIFO
character device|mknod pkg/null c 1 3; tar -cf /tmp/evil.tar pkg|pkg/null|is a device
block device|mknod pkg/disk b 7 0; tar -cf /tmp/evil.tar pkg|pkg/disk|is a device'

a_members() {
    local row what how member why
    clean_snapshot
    outside >/tmp/outside.before
    while IFS='|' read -r what how member why; do
        echo "  $what"
        base_tree /tmp/.tree $'c tvqadmin mode 755\n'
        (cd /tmp/.tree && eval "$how") 2>/dev/null
        tar_media /dist /tmp/evil.tar
        rm -rf /tmp/.tree /tmp/evil.tar /tmp/.abs /tmp/.secret
        outside >/tmp/outside.before
        run_quiet /dist install /opt
        expect_eq "refused before anything changed: status 3" "$RC" 3
        expect_in "the refusal names the member" "archive member $member $why" "$OUT"
        after_refusal
        wipe_install
        outside >/tmp/outside.before
    done <<<"$MEMBER_ROWS"
}

# A link member pkg/sys -> /etc may stay in the package, but no line acts
# through it.  Rows: line number | the list.
LINK_ROWS='1|t sys/PWNED\n
1|m sys/passwd mode 666\n
1|c sys/shadow mode 644\n
2|c tvqadmin\nc sys/shadow\n
1|dir sys\n
1|s sys/group owner nobody\n
1|m sys/hosts sed -e s/localhost/evil/\n
1|c tvadmin name sys/PWNED\n
1|newdir sys/PWNED\n
1|v >= 0 t sys/PWNED\n'

a_link_member() {
    local row line list
    clean_snapshot
    while IFS= read -r row; do
        [ -n "$row" ] || continue
        line=${row%%|*}
        list=$(printf '%b' "${row#*|}")
        echo "  $(printf '%q' "$list")"
        base_tree /tmp/.tree "$list"$'\n'
        ln -s /etc /tmp/.tree/pkg/sys
        tar -C /tmp/.tree -cf /tmp/evil.tar pkg
        tar_media /dist /tmp/evil.tar
        rm -rf /tmp/.tree /tmp/evil.tar
        outside >/tmp/outside.before
        run_quiet /dist install /opt
        expect_eq "refused before anything changed: status 3" "$RC" 3
        expect_in "the refusal names line $line and the link" \
            "package list line $line: " "$OUT"
        expect_in "  ... the link it crosses" "crosses the symbolic link" "$OUT"
        after_refusal
        wipe_install
    done <<<"$LINK_ROWS"
}

# An upgrade of an installation in which a link leads out: the list lines
# that name a path through it are refused before the upgrade changes
# anything; the old installation stays as it was.
a_link_in_installation() {
    local list=$'c tvqadmin mode 755\nt sys/PWNED\n'
    base_tree /tmp/.tree "$list"
    tar -C /tmp/.tree -cf /tmp/evil.tar pkg
    tar_media /dist /tmp/evil.tar
    real_media /clean 1
    run_quiet /clean install /opt
    expect_eq "the installation: status 0" "$RC" 0
    ln -s /etc /opt/Kavel/tvzz/sys
    local before
    before=$(snapshot)
    outside >/tmp/outside.before
    run_quiet /dist
    expect_eq "the upgrade is refused before any change: status 3" "$RC" 3
    expect_in "the refusal names the line and the link" \
        "package list line 2: the argument \"sys/PWNED\" crosses the symbolic link /opt/Kavel/tvzz/sys" "$OUT"
    expect_eq "the installation is as it was" "$(snapshot)" "$before"
    expect_eq "nothing outside changed" "$(outside | diff /tmp/outside.before - && echo same)" same
}

# Members owned by another user, set-user-id, open to everybody: installed
# as root's, without set-id bits and without group and other write
# permission; the list's own modes and owners still apply, and the suite's
# set-user-id programs are made so by the installer.
a_owners_and_modes() {
    base_tree /tmp/.tree $'c tvqadmin mode 755\nc tvrtvzztty\nc qsf\nc suid\ndir open\nc given owner nobody mode 4750\nt lock mode 666\n'
    local t=/tmp/.tree/pkg
    printf '#!/bin/sh\ntouch /tmp/pwned\n' >"$t/suid"
    chown nobody:nogroup "$t/suid" && chmod 4755 "$t/suid"
    mkdir "$t/open" && echo x >"$t/open/file"
    chown -R nobody:nogroup "$t/open" && chmod 777 "$t/open" && chmod 666 "$t/open/file"
    echo g >"$t/given" && chown nobody "$t/given" && chmod 2777 "$t/given"
    chown nobody "$t/qsf" && chmod 6777 "$t/qsf"
    tar -C /tmp/.tree -cf /tmp/evil.tar pkg
    tar_media /dist /tmp/evil.tar
    run_quiet /dist install /opt
    expect_eq "installed: status 0" "$RC" 0
    local a=/opt/Kavel/tvzz
    expect_eq "set-user-id file of nobody's: root's, no set-id bit" "$(stat -c '%U:%G %a' $a/suid)" "root:root 755"
    expect_eq "777 directory of nobody's: root's, 755" "$(stat -c '%U:%G %a' $a/open)" "root:root 755"
    expect_eq "  its 666 file: root's, 644" "$(stat -c '%U:%G %a' $a/open/file)" "root:root 644"
    expect_eq "the list's own mode and owner apply" "$(stat -c '%U %a' $a/given)" "nobody 4750"
    expect_eq "the list's mode 666 applies" "$(stat -c '%a' $a/lock)" 666
    expect_eq "the suite's set-user-id programs are made so by the installer" \
        "$(stat -c '%U %a' $a/qsf $a/tvrtvzztty | tr '\n' ' ')" "root 4755 root 4755 "
    check "nothing of the package ran" test ! -e /tmp/pwned
}

# The listing is read in every format tar writes: long names (GNU), pax
# headers, plain ustar; links and hard links inside the package are fine.
a_formats() {
    local fmt long=d$(printf 'x%.0s' $(seq 120))/f$(printf 'y%.0s' $(seq 120))
    for fmt in gnu pax ustar; do
        base_tree /tmp/.tree $'c tvqadmin mode 755\ndir lib\n'
        mkdir -p /tmp/.tree/pkg/lib/sub
        echo lib >/tmp/.tree/pkg/lib/libx.so
        ln -s libx.so /tmp/.tree/pkg/lib/libx.so.1
        ln /tmp/.tree/pkg/lib/libx.so /tmp/.tree/pkg/lib/sub/hard
        [ $fmt = ustar ] || { mkdir -p "/tmp/.tree/pkg/lib/${long%/*}" && echo long >"/tmp/.tree/pkg/lib/$long"; }
        tar -C /tmp/.tree --format=$fmt -cf /tmp/evil.tar pkg
        tar_media /dist /tmp/evil.tar
        rm -rf /tmp/.tree /tmp/evil.tar
        run_quiet /dist install /opt
        expect_eq "$fmt: installed, status 0" "$RC" 0
        expect_eq "  the link and the hard link are there" \
            "$(readlink /opt/Kavel/tvzz/lib/libx.so.1) $(cat /opt/Kavel/tvzz/lib/sub/hard)" "libx.so lib"
        [ $fmt = ustar ] || expect_eq "  the long name is there" "$(cat "/opt/Kavel/tvzz/lib/$long")" long
        wipe_install
    done
}

export MEMBER_ROWS LINK_ROWS
run_case "members outside the package, devices, FIFOs: refused by name" -- a_members
run_case "a link member to /etc: no line acts through it" -- a_link_member
run_case "a link in the installation being upgraded: no line acts through it" -- a_link_in_installation
run_case "archives in the gnu, pax and ustar formats are read" -- a_formats
run_case "members' owners and modes from the archive are not kept" -- a_owners_and_modes
finish
