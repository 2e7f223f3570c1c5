#!/usr/bin/env bash
# Directories the package list gives to another user are that user's while
# root walks them.  A racing process of nobody's keeps swapping a
# subdirectory of its directory for a link to a scratch "outside" directory
# while root's owner, group and mode rows walk the tree, run after run:
# nothing outside the installation ever changes owner or mode.  Links that
# the user's tree holds (to outside files, to sibling directories of the
# installation) keep their targets' owners, and a path of the list that
# crosses such a link is refused.  The copies of an upgrade into such a
# directory, raced the same way, never write a file outside either, and a
# sed edit there never reads a file of root's through a link the user swaps in.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# racer ARGS...: swap_link as nobody, in the background; exec'd, so that $!
# is the racer itself and a kill of it ends the race.
racer() { exec setpriv --reuid=65534 --regid=65534 --clear-groups /tmp/swap_link "$@"; }
RACE_RUNS=${RACE_RUNS:-25}
export RACE_RUNS

# outside_state: owners and modes of the scratch directory that stands for
# what lies outside the installation.
# raced_upgrade PPD: an upgrade while nobody swaps PPD/sub for a link to
# /srv/outside and back; the status of setup.  The user's tree is put back
# as it was afterwards (the racer may stop mid-swap).
raced_upgrade() {
    local ppd=$1 racer rc
    racer "$ppd" sub /srv/outside 60 >/dev/null 2>&1 </dev/null &
    racer=$!
    sleep 0.05
    (cd / && /media/setup </dev/null >/tmp/run.out 2>&1); rc=$?
    kill "$racer" 2>/dev/null
    wait "$racer" 2>/dev/null
    [ -L "$ppd/sub" ] && as_nobody mv -T "$ppd/sub.swap" "$ppd/sub.dir" 2>/dev/null &&
        as_nobody rm -f "$ppd/sub" && as_nobody mv "$ppd/sub.dir" "$ppd/sub"
    as_nobody rm -f "$ppd/sub.swap"
    return $rc
}

outside_state() { find /srv/outside -printf '%u %g %m %p\n' | sort; }

make_outside() {
    mkdir -p /srv/outside/dir
    echo secret >/srv/outside/secret
    echo other >/srv/outside/dir/file
    chmod 600 /srv/outside/secret
    chmod 700 /srv/outside/dir
    chmod 711 /srv/outside
}

w_race() {
    make_outside
    outside_state >/tmp/outside.before
    cc -O2 -o /tmp/swap_link "$E2E_DIR/racers/swap_link.c" || { E2E_CASE_FAIL=1; return; }
    chmod 755 /tmp/swap_link
    pkg_media /media $'c tvqadmin mode 755\ndir ppd owner nobody group nogroup mode 755\nm ppd mode 775\n' ppd-readme
    mkdir -p /tmp/ppdsrc
    # The package's ppd directory.
    local tree
    tree=$(mktemp -d /tmp/.t.XXXXXX)
    mkdir -p "$tree/pkg/ppd"
    cp -p "$SAMPLE_PKG"/pkg/{tvqadmin,tvrtvzztty,qsf,driver,tvadmin} "$tree/pkg/"
    echo ppd >"$tree/pkg/ppd/README"
    printf 'c tvqadmin mode 755\ndir ppd owner nobody group nogroup mode 755\nm ppd mode 775\n' >"$tree/pkg/pkg.list"
    rm -rf /media
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" /media >/dev/null
    (cd / && /media/setup install /opt </dev/null >/tmp/first.out 2>&1)
    expect_eq "the first installation: status 0" "$?" 0
    local ppd=/opt/Kavel/tvzz/ppd run rc bad=0 ok=0 listed=0
    expect_eq "ppd is nobody's" "$(stat -c %U "$ppd")" nobody
    # The user fills its directory, so that the walk spends time inside.
    as_nobody bash -c "mkdir -p $ppd/sub/deep && for i in \$(seq 400); do echo \$i >$ppd/sub/f\$i; echo \$i >$ppd/sub/deep/g\$i; done"
    for ((run = 0; run < RACE_RUNS; run++)); do
        raced_upgrade "$ppd"; rc=$?
        if [ "$(outside_state)" != "$(cat /tmp/outside.before)" ]; then
            bad=$((bad + 1))
            echo "      run $run (status $rc) changed the outside:"
            diff /tmp/outside.before <(outside_state) | sed 's/^/        /'
            cat /tmp/outside.before >/dev/null
            make_outside
            chown -R root:root /srv/outside
        fi
        [ "$rc" = 0 ] || [ "$rc" = 1 ] && ok=$((ok + 1))
        # The manifest (root's, readable by all) names what stands in the
        # installation, never what lies behind the user's link.
        if grep -q "$ppd/sub/secret" /opt/Kavel/tvzz/.install/manifest 2>/dev/null; then
            listed=$((listed + 1))
            echo "      run $run (status $rc): the manifest lists the outside's files"
        fi
    done
    expect_eq "$RACE_RUNS upgrades against the racer: nothing outside changed owner or mode" "$bad" 0
    expect_eq "  the manifest never listed what lies behind the link" "$listed" 0
    expect_eq "  every run ended with 0 or with a failure naming the entry (1)" "$ok" "$RACE_RUNS"
    check "  the user's own tree became nobody's" bash -c "[ -z \"\$(find $ppd ! -user nobody)\" ]"
}

w_links() {
    make_outside
    local tree rc out
    tree=$(mktemp -d /tmp/.t.XXXXXX)
    mkdir -p "$tree/pkg/lib" "$tree/pkg/sibling"
    cp -p "$SAMPLE_PKG"/pkg/{tvqadmin,tvrtvzztty,qsf,driver,tvadmin} "$tree/pkg/"
    echo lib >"$tree/pkg/lib/libtvzz.so"
    echo sib >"$tree/pkg/sibling/file"
    # Links of the package itself: to an outside file, to a sibling directory.
    ln -s /srv/outside/secret "$tree/pkg/lib/secret"
    ln -s ../sibling "$tree/pkg/lib/sib"
    printf 'c tvqadmin mode 755\ndir sibling mode 755\ndir lib owner lp group lp mode 755\n' >"$tree/pkg/pkg.list"
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" /media >/dev/null
    (cd / && /media/setup install /opt </dev/null >/tmp/out 2>&1); rc=$?
    expect_eq "a fresh installation: status 0" "$rc" 0
    # The user's own links, to an outside directory and to the installation.
    as_nobody ln -s /srv/outside/dir /opt/Kavel/tvzz/lib/outdir 2>/dev/null ||
        setpriv --reuid=lp --regid=lp --clear-groups ln -s /srv/outside/dir /opt/Kavel/tvzz/lib/outdir
    setpriv --reuid=lp --regid=lp --clear-groups ln -s /opt/Kavel/tvzz/tvqadmin /opt/Kavel/tvzz/lib/tool
    outside_state >/tmp/outside.before
    (cd / && /media/setup </dev/null >/tmp/out 2>&1); rc=$?
    expect_eq "an upgrade over the user's links: status 0" "$rc" 0
    expect_eq "the outside keeps owners and modes" "$(outside_state)" "$(cat /tmp/outside.before)"
    expect_eq "the sibling directory stays root's" "$(stat -c '%U %a' /opt/Kavel/tvzz/sibling)" "root 755"
    expect_eq "  ... and its file" "$(stat -c %U /opt/Kavel/tvzz/sibling/file)" root
    expect_eq "the program a link leads to stays root's" "$(stat -c %U /opt/Kavel/tvzz/tvqadmin)" root
    expect_eq "the links themselves are lp's" "$(stat -c %U /opt/Kavel/tvzz/lib/sib /opt/Kavel/tvzz/lib/tool | sort -u)" lp
    # A row whose path crosses a link inside the tree is refused.
    setpriv --reuid=lp --regid=lp --clear-groups mkdir /opt/Kavel/tvzz/lib/sub
    printf 'c tvqadmin mode 755\ndir lib owner lp\nm lib/sib/file mode 777\n' >"$tree/pkg/pkg.list"
    rm -rf /media
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" /media >/dev/null
    out=$(cd / && /media/setup </dev/null 2>&1); rc=$?
    expect_eq "a mode row through the in-tree link lib/sib: status 3" "$rc" 3
    expect_in "  the refusal names the link" "crosses the symbolic link" "$out"
    expect_eq "  the sibling's file keeps its mode" "$(stat -c %a /opt/Kavel/tvzz/sibling/file)" 644
}

# The package's files are copied into nobody's ppd/sub, and a directory
# renamed onto ppd/sub/doc (merged into it on an upgrade), while nobody
# swaps sub for a link to an outside directory of root's whose entries have
# the same names: no run writes, replaces or adds a file there.
w_copy_race() {
    mkdir -p /srv/outside
    local i
    for i in $(seq 300); do echo secret >/srv/outside/f$i; done
    mkdir /srv/outside/doc && echo secret >/srv/outside/doc/r1
    chmod 600 /srv/outside/f* /srv/outside/doc/r1
    chmod 755 /srv/outside
    local state='find /srv/outside -printf "%u %g %m %i %s %p\n" | sort; cat /srv/outside/f* /srv/outside/doc/*'
    bash -c "$state" >/tmp/outside.before
    cc -O2 -o /tmp/swap_link "$E2E_DIR/racers/swap_link.c" || { E2E_CASE_FAIL=1; return; }
    chmod 755 /tmp/swap_link
    local tree
    tree=$(mktemp -d /tmp/.t.XXXXXX)
    mkdir -p "$tree/pkg/ppd/sub" "$tree/pkg/doc"
    echo readme >"$tree/pkg/doc/r1"
    cp -p "$SAMPLE_PKG"/pkg/{tvqadmin,tvrtvzztty,qsf,driver,tvadmin} "$tree/pkg/"
    for i in $(seq 300); do echo "ppd $i" >"$tree/pkg/ppd/sub/f$i"; done
    printf 'c tvqadmin mode 755\ndir ppd owner nobody\ndir doc name ppd/sub/doc\n' >"$tree/pkg/pkg.list"
    rm -rf /media
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" /media >/dev/null
    (cd / && /media/setup install /opt </dev/null >/tmp/first.out 2>&1)
    expect_eq "the first installation: status 0" "$?" 0
    local ppd=/opt/Kavel/tvzz/ppd run rc bad=0 ok=0
    expect_eq "ppd/sub is nobody's" "$(stat -c %U "$ppd/sub")" nobody
    for ((run = 0; run < RACE_RUNS; run++)); do
        raced_upgrade "$ppd"; rc=$?
        if [ "$(bash -c "$state")" != "$(cat /tmp/outside.before)" ]; then
            bad=$((bad + 1))
            echo "      run $run (status $rc) wrote outside:"
            diff /tmp/outside.before <(bash -c "$state") | head -5 | sed 's/^/        /'
            rm -rf /srv/outside/*
            for i in $(seq 300); do echo secret >/srv/outside/f$i; done
            mkdir /srv/outside/doc && echo secret >/srv/outside/doc/r1
            chmod 600 /srv/outside/f* /srv/outside/doc/r1
            bash -c "$state" >/tmp/outside.before
        fi
        # 3: the list's check before any change saw the link
        case $rc in 0 | 1 | 3) ok=$((ok + 1)) ;; *) echo "      run $run: status $rc"; tail -3 /tmp/run.out ;; esac
    done
    expect_eq "$RACE_RUNS upgrades copying against the racer: nothing outside was written" "$bad" 0
    expect_eq "  every run ended with 0, a failure naming the entry (1) or the link refused (3)" "$ok" "$RACE_RUNS"
    (cd / && /media/setup </dev/null >/tmp/run.out 2>&1)
    expect_eq "an upgrade without the racer: status 0" "$?" 0
    expect_eq "  the user's directory holds the package's files" "$(cat "$ppd/sub/f300")" "ppd 300"
    expect_eq "  ... and the renamed directory's" "$(cat "$ppd/sub/doc/r1")" readme
}

# A sed edit of a file in the user's directory, while the user swaps that
# file for a link to a file of root's and back: sed never reads through the
# link, so the secret's text never lands in the user's directory; each run
# ends with 0 or with a failure naming the entry (1, or 3 when the check of
# the whole list before its first line finds the link).
w_sed_race() {
    make_outside
    echo 'the secret text' >/srv/outside/secret
    cc -O2 -o /tmp/swap_link "$E2E_DIR/racers/swap_link.c" || { E2E_CASE_FAIL=1; return; }
    chmod 755 /tmp/swap_link
    local tree ppd=/opt/Kavel/tvzz/ppd run rc racer bad=0 ok=0
    tree=$(mktemp -d /tmp/.t.XXXXXX)
    mkdir -p "$tree/pkg/ppd"
    cp -p "$SAMPLE_PKG"/pkg/{tvqadmin,tvrtvzztty,qsf,driver,tvadmin} "$tree/pkg/"
    echo 'a setting' >"$tree/pkg/ppd/x.conf"
    printf 'c tvqadmin mode 755\ndir ppd owner nobody group nogroup mode 755\nm ppd/x.conf sed s/a/b/\n' >"$tree/pkg/pkg.list"
    rm -rf /media
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" /media >/dev/null
    (cd / && /media/setup install /opt </dev/null >/tmp/first.out 2>&1)
    expect_eq "the first installation: status 0" "$?" 0
    expect_eq "  the file edited" "$(cat "$ppd/x.conf")" "b setting"
    local runs=$((RACE_RUNS * 2))  # one open by sed per run: more runs to meet it
    for ((run = 0; run < runs; run++)); do
        racer "$ppd" x.conf /srv/outside/secret 60 >/dev/null 2>&1 </dev/null &
        racer=$!
        sleep 0.05
        (cd / && /media/setup </dev/null >/tmp/run.out 2>&1); rc=$?
        kill "$racer" 2>/dev/null
        wait "$racer" 2>/dev/null
        if grep -rqs 'the secret text' "$ppd"; then
            bad=$((bad + 1))
            echo "      run $run (status $rc) put the secret into $ppd"
        fi
        if [ "$rc" = 0 ] || { [ "$rc" = 1 -o "$rc" = 3 ] && grep -q "x\.conf" /tmp/run.out; }; then
            ok=$((ok + 1))
        else
            echo "      run $run: status $rc:"; tail -n 3 /tmp/run.out | sed 's/^/        /'
        fi
        # The user's directory as the package makes it, for the next run.
        rm -f "$ppd/x.conf" "$ppd/x.conf.swap"
        echo 'a setting' >"$ppd/x.conf"
    done
    expect_eq "$runs upgrades against the racer: sed never read the file of root's" "$bad" 0
    expect_eq "  every run ended with 0 or with a failure naming the entry (1, or 3 before a change)" "$ok" "$runs"
    expect_eq "  the secret as it was" "$(stat -c '%U %a' /srv/outside/secret; cat /srv/outside/secret)" \
        "$(printf 'root 600\nthe secret text')"
    (cd / && /media/setup </dev/null >/tmp/run.out 2>&1)
    expect_eq "  unraced, the edit is made: status 0" "$?" 0
    expect_eq "  ... through a copy of sed's own, removed after" \
        "$(cat "$ppd/x.conf"; ls /tmp | grep -c '^setup\.in\.')" "$(printf 'b setting\n0')"
}

run_case "an owner walk raced by the directory's user never leaves the installation" -- w_race
run_case "copies into a user's directory raced by that user never leave the installation" -- w_copy_race
run_case "a sed edit in a user's directory raced by that user never reads through a link" -- w_sed_race
run_case "links in a user's directory: their targets keep their owners" -- w_links
finish
