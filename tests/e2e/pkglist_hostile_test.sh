#!/usr/bin/env bash
# Hostile package lists: shell characters and ".." in every kind of word,
# absolute paths where the list means a path inside the application
# directory, lines and words the line input or the tokenizer would cut, NUL
# bytes, continuations that join words, sed values that would run a
# command, read or write another file or edit in place.  Each list is
# refused whole before its first line is carried out: status 3, the refusal
# names the line, nothing runs, nothing is installed, nothing outside
# changes, and a clean run afterwards gives the tree of a clean run.  And
# sed values of ordinary expressions keep working; users' files whose names
# end in "~" beside the installed ones stay.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
. "$(dirname "$0")/upgrade_lib.sh"

# Rows: line number of the bad line | the list (printf %b text).  Every
# command an injection could run touches /tmp/pwned.
HOSTILE_ROWS='2|c ok\nc x;touch${IFS}/tmp/pwned\n
1|c $(touch${IFS}/tmp/pwned)\n
1|c `touch${IFS}/tmp/pwned`\n
1|c ../../../etc/pwned\n
1|c /etc/passwd\n
1|c x mode 755;touch${IFS}/tmp/pwned\n
1|c x owner root|touch${IFS}/tmp/pwned\n
1|c x group $(touch${IFS}/tmp/pwned)\n
1|c x link /usr/bin/a&touch${IFS}/tmp/pwned\n
1|c x bat ../../etc/pwned\n
1|c x bat a>/tmp/pwned\n
1|c x name ../../../etc/pwned\n
1|c x name /etc/pwned\n
1|dirto x /usr/share/doc;touch${IFS}/tmp/pwned\n
1|dirto ../../etc /usr/share/doc\n
1|dir ../../../etc\n
1|t ../../../tmp/pwned\n
1|newdir ../../../tmp/pwned\n
1|m ../../../etc mode 777\n
1|s x;touch${IFS}/tmp/pwned mode 777\n
1|v >= 1 c ../../../etc/passwd\n
1|v >= 1 v < 999 c x$(touch${IFS}/tmp/pwned)\n
1|checkps a;touch${IFS}/tmp/pwned\n
1|unknownword ../x\n
1|c x sed s/a/b/;touch /tmp/pwned\n
1|c x sed s/a/b/ $(touch /tmp/pwned)\n
1|c x sed "s/$HOME/b/"\n
1|c x sed s/a/b/ `touch /tmp/pwned`\n
1|c x sed '"'"'s/a/b/\n
1|c x sed -i s/a/b/ /etc/passwd\n
1|c x sed --in-place s/a/b/ /etc/passwd\n
1|c x sed -ni s/a/b/ /etc/passwd\n
1|c x sed -e '"'"'1e touch /tmp/pwned'"'"'\n
1|c x sed -e '"'"'w /tmp/pwned'"'"'\n
1|c x sed '"'"'s/^/x/w /tmp/pwned'"'"'\n
1|c x sed --in s/^root:/r00t:/ /etc/passwd\n
1|c x sed --i s/^root:/r00t:/ /etc/passwd\n
1|c x sed -n p /etc/shadow\n
1|c x sed '"'"'1r /etc/shadow'"'"'\n
1|c x sed -e s/a/b/ /etc/shadow\n
1|c x sed -f /etc/shadow\n
1|c x sed -s -e p\n
1|c x mode 755 sed s/a/b/|touch\n
1|c x mode 755 sed ${PATH}\n
2|c ok\nc x mode\\\n755\n
1|c x\\\nmode 755\n
1|c x sed s/a/b/ \\\nmode 755\n
1|c x\tmode 755\n'

# What a run could change outside: what it wrote below /usr/bin,
# /usr/share/doc, /etc and /var/spool (names, types, modes, sizes, link
# targets, contents; the sandbox's upper layer, so that nothing another
# program does on the host counts).
outside() {
    upper_changes /usr/bin /usr/share/doc /etc /var/spool
}

h_hostile() {
    local row line list n=0 before after
    mkdir -p /root
    # The tree of a clean run on this untouched machine.
    real_media /clean 1
    run_quiet /clean install /opt
    expect_eq "a clean run on the untouched machine: status 0" "$RC" 0
    snapshot >/tmp/clean.snap
    wipe_install
    before=$(outside)
    while IFS= read -r row; do
        [ -n "$row" ] || continue
        n=$((n + 1))
        line=${row%%|*}
        list=$(printf '%b' "${row#*|}"; echo x)
        list=${list%x}
        rm -rf /dist /tmp/pwned
        pkg_media /dist "$list" x ok
        run_quiet_h install /opt
        echo "  row $n: $(printf '%q' "${row#*|}")"
        expect_eq "refused before anything changed: status 3" "$RC" 3
        expect_in "the refusal names line $line" "package list line $line:" "$OUT"
        check "nothing ran" test ! -e /tmp/pwned
        check "nothing installed" test ! -e /opt/Kavel -a ! -e /usr/Kavel -a ! -e /var/spool/Kavel
        check "the work area is removed" test ! -e /tmp/KavelInstall
    done <<<"$HOSTILE_ROWS"
    after=$(outside)
    expect_eq "nothing outside changed" "$(diff <(echo "$before") <(echo "$after"))" ""
    run_quiet /clean install /opt
    expect_eq "a clean run afterwards: status 0" "$RC" 0
    expect_eq "  gives the tree of a clean run" "$(snapshot | diff /tmp/clean.snap - && echo same)" same
}

# Words the line input or the tokenizer would cut, and NUL bytes.
h_cut() {
    local long
    long=$(printf 'a%.0s' $(seq 300))
    for list in "c ok\nc $long\n" "c ok\nc x mode 755 $(printf ' %.0s' $(seq 520))\n" \
                "c x\n#\0\nc ok\n"; do
        rm -rf /dist
        pkg_media /dist "$(printf '%b' "$list")" x ok
        if [[ $list == *'\0'* ]]; then
            # printf through a variable drops NUL bytes: write the list itself.
            local tree
            tree=$(mktemp -d /tmp/.tree.XXXXXX)
            mkdir -p "$tree/pkg" && echo x >"$tree/pkg/x" && echo ok >"$tree/pkg/ok"
            printf 'c x\n#\0\nc ok\n' >"$tree/pkg/pkg.list"
            "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" /dist >/dev/null
        fi
        run_quiet_h install /opt
        expect_eq "$(printf '%.30q' "$list")...: status 3" "$RC" 3
        expect_in "the refusal names line 2" "package list line 2:" "$OUT"
        check "nothing installed" test ! -e /opt/Kavel
    done
}

# Ordinary sed expressions: -e, anchors, character classes, quoted words
# with blanks, a backslash, a "$" anchor unquoted.
h_sed_ordinary() {
    printf 'abc 123\nxyz\ntwo words\nx.y xzy\nendq\n' >/tmp/expected.in
    local tree
    tree=$(mktemp -d /tmp/.tree.XXXXXX)
    mkdir -p "$tree/pkg"
    cp /tmp/expected.in "$tree/pkg/conf"
    printf '%s' "c conf sed -e s/^a/A/ -e 's/z\$/Z/' -e s/[0-9][0-9]*/N/g -e 's/two words/2w/' -e s/x\\.y/XY/ -e s/q$/Q/
" >"$tree/pkg/pkg.list"
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" /dist >/dev/null
    run_quiet_h install /opt
    expect_eq "status 0" "$RC" 0
    expect_eq "every expression applied as written" "$(cat /opt/Kavel/tvzz/conf)" \
        "$(printf 'Abc N\nxyZ\n2w\nXY xzy\nendQ')"
    expect_eq "no temporary file of the edit is left" "$(ls /tmp | grep -c '^setup\.tmp')" 0
}

# The users' own files beside the installed ones, with names like those of
# temporaries ("~" at the end): they stay, on a fresh installation and an
# upgrade; so does an entry with a temporary's exact name that another user
# owns.
h_users_tilde_files() {
    mkdir -p /usr/share/doc/kavel-tvzz.before~/old /usr/Kavel
    echo mine >/usr/bin/tvadmin.backup~
    echo doc >/usr/share/doc/kavel-tvzz.before~/old/README
    echo nobody >/usr/bin/tvprint.bak~
    chown -R nobody /usr/share/doc/kavel-tvzz.before~ /usr/bin/tvprint.bak~
    mkdir -p /tmp/.shared && chmod 1777 /tmp/.shared
    real_media /dist 1
    local kept
    kept() {
        find /usr/bin/tvadmin.backup~ /usr/bin/tvprint.bak~ /usr/share/doc/kavel-tvzz.before~ \
            -printf '%p %y %m %u\n' | sort
        cat /usr/bin/tvadmin.backup~ /usr/bin/tvprint.bak~ /usr/share/doc/kavel-tvzz.before~/old/README
    }
    local before
    before=$(kept)
    run_quiet /dist install /opt
    expect_eq "fresh installation: status 0" "$RC" 0
    expect_eq "the users' files are untouched" "$(kept)" "$before"
    mkdir -p /opt/Kavel/tvzz/lib.before~ && echo x >/opt/Kavel/tvzz/tvadmin.backup~
    run_quiet /dist
    expect_eq "upgrade: status 0" "$RC" 0
    expect_eq "  the users' files are untouched" "$(kept)" "$before"
    check "  ... also inside the installation" test -d /opt/Kavel/tvzz/lib.before~ -a -f /opt/Kavel/tvzz/tvadmin.backup~
}

# A sed without the sandbox mode is not given any value: refused before any
# change; lists without sed install as before.
h_sed_without_sandbox() {
    local sed
    for sed in /usr/bin/sed /bin/sed; do
        [ -e "$sed" ] && [ ! -L "$sed" ] && break
    done
    cp "$sed" /tmp/.real-sed
    printf '#!/bin/sh\nfor a; do [ "$a" = --sandbox ] && { echo "sed: unknown option -- sandbox" >&2; exit 1; }; done\nexec /tmp/.real-sed "$@"\n' >"$sed"
    pkg_media /dist $'c conf sed -e s/a/b/\n' conf
    run_quiet_h install /opt
    expect_eq "a list with sed: refused before any change, status 3" "$RC" 3
    expect_in "the refusal names the line and why" "package list line 1: the sed value \"-e s/a/b/\" cannot be given to sed safely" "$OUT"
    check "nothing installed" test ! -e /opt/Kavel
    rm -rf /dist
    pkg_media /dist $'c conf mode 644\n' conf
    run_quiet_h install /opt
    expect_eq "a list without sed: status 0" "$RC" 0
}

run_quiet_h() {
    OUT=$(cd / && /dist/setup "$@" </dev/null 2>&1)
    RC=$?
}

export HOSTILE_ROWS
run_case "hostile words in every role: refused, nothing runs" -- h_hostile
run_case "lines and words that would be cut, NUL bytes" -- h_cut
run_case "ordinary sed expressions keep working" -- h_sed_ordinary
run_case "users' files and directories ending in \"~\" beside the installed ones stay" -- h_users_tilde_files
run_case "a sed without the sandbox mode gets no value" -- h_sed_without_sandbox
finish
