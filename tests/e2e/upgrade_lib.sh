# Helpers of the upgrade_*, kill_* and pkglist_* scripts, on top of lib.sh and
# install_lib.sh (source those first).  Everything here runs inside a case.

# The package list of a real package: links into /usr/bin, bat wrappers,
# name, dir ... name, dirto (into an existing and into a new directory),
# newdir, sed with anchors and character classes, owner/group, v guards and
# a running-program check.
REAL_LIST='# Kavel tvzz 4.00.57
checkps tvadmin,tvqadmin,qsf
c tvqadmin mode 755 owner root group root
c tvrtvzztty mode 755
c qsf mode 755
c driver mode 755 link /usr/bin/kavel-driver
c tvadmin mode 755 bat tvadmin
c tvprint mode 755 link /usr/bin/tvprint bat tvprint-run
m tvadmin mode 4755
dir lib mode 755 owner lp group lp
dir doc name manual
dirto kavel-tvzz /usr/share/doc
dirto fonts /usr/share/kavel-fonts
newdir spool mode 777
newdir bin link /usr/bin/kavel-tvzz-bin
v >= 2.4 c module24.o
v < 2.4 c module22.o
f tvzz.conf.in name tvzz.conf
m tvzz.conf sed -e s/@PRODUCT@/tvzz/g -e '"'"'s/^#\(option\)$/\1/'"'"' -e s/[0-9][0-9]*/N/g
t tvzz.lock mode 666
'
export REAL_LIST
# The stand-ins record their calls outside the installation, so that the
# installed tree is the same whatever was run.
export KAVEL_CALL_LOG=/tmp/calls.log

# real_tree DIR [VERSION [BIG-KB [MANY]]]: a package tree for REAL_LIST; the
# files' contents carry VERSION, "driver" is padded by BIG-KB kilobytes (a
# copy that takes a while, or fills a small disk), and lib/many holds MANY
# small files (an installation that takes a while to move).
real_tree() {
    local t=$1 v=${2:-1} big=${3:-0} many=${4:-0} i
    mkdir -p "$t/pkg/lib/sub" "$t/pkg/doc" "$t/pkg/kavel-tvzz" "$t/pkg/fonts"
    cp -p "$SAMPLE_PKG"/pkg/{tvqadmin,tvrtvzztty,qsf,tvadmin} "$t/pkg/"
    cp -p "$SAMPLE_PKG"/pkg/driver "$t/pkg/driver"
    [ "$big" = 0 ] || head -c "${big}k" /dev/zero | tr '\0' "$v" >>"$t/pkg/driver"
    printf '#!/bin/sh\necho tvprint %s\n' "$v" >"$t/pkg/tvprint"
    chmod 755 "$t/pkg/tvprint"
    echo "lib $v" >"$t/pkg/lib/libtvzz.so"
    echo "sub $v" >"$t/pkg/lib/sub/libsub.so"
    ln -s libtvzz.so "$t/pkg/lib/libtvzz.so.1"
    echo "guide $v" >"$t/pkg/doc/guide.txt"
    echo "readme $v" >"$t/pkg/kavel-tvzz/README"
    echo "font $v" >"$t/pkg/fonts/a.pfb"
    echo "m24 $v" >"$t/pkg/module24.o"
    echo "m22 $v" >"$t/pkg/module22.o"
    printf 'product=@PRODUCT@ version=%s\n#option\n' "$v" >"$t/pkg/tvzz.conf.in"
    printf '%s' "$REAL_LIST" >"$t/pkg/pkg.list"
    if [ "$many" != 0 ]; then
        mkdir -p "$t/pkg/lib/many"
        for ((i = 0; i < many; i++)); do echo "$v $i" >"$t/pkg/lib/many/f$i"; done
    fi
}

# real_media DIR [VERSION [BIG-KB [MANY]]]: media of real_tree.
real_media() {
    local tree
    tree=$(mktemp -d /tmp/.real.XXXXXX)
    real_tree "$tree" "${2:-1}" "${3:-0}" "${4:-0}"
    "$MKDIST" -s 256k --setup "$KAVEL_SETUP" "$tree" "$1" >/dev/null
    rm -rf "$tree"
}

# The places an installation of REAL_LIST touches.
INSTALL_PLACES="/opt/Kavel /srv/Kavel /usr/Kavel /var/spool/Kavel /usr/share/doc/kavel-tvzz
/usr/share/kavel-fonts /usr/bin/tvadmin /usr/bin/tvprint-run /usr/bin/tvprint
/usr/bin/kavel-driver /usr/bin/kavel-tvzz-bin"
export INSTALL_PLACES

# wipe_install: removes every place of an installation (a machine without it).
wipe_install() {
    local p
    for p in $INSTALL_PLACES; do rm -rf "$p"; done
}

# snapshot: every entry of the installation's places with type, mode,
# owner, group, link target and content checksum (no times: the
# installation's manifest is summed without its times), sorted.
snapshot() {
    local p m
    for p in $INSTALL_PLACES; do
        [ -e "$p" ] || [ -L "$p" ] || continue
        find "$p" -printf '%p %y %m %u %g %l\n'
        find "$p" -type f ! -path '*/.install/manifest' -exec md5sum {} + | sed 's/^/sum /'
        find "$p" -type f -path '*/.install/manifest' | while read -r m; do
            echo "sum $(awk '{ $6 = "" } 1' "$m" | md5sum | cut -d' ' -f1)  $m"
        done
    done | sort
}

# run_quiet DIR ARGS...: runs DIR/setup with no input; sets RC and OUT.
run_quiet() {
    local dir=$1
    shift
    OUT=$(cd / && "$dir/setup" "$@" </dev/null 2>&1)
    RC=$?
}

# run_killed SECONDS DIR ARGS...: starts DIR/setup in a process group of its
# own and kills the whole group with SIGKILL after SECONDS (a crash: the
# program and whatever command it runs at that moment).  Sets KILLED to 1
# when the run was still going.
run_killed() {
    local after=$1 dir=$2 pid
    shift 2
    (cd / && exec setsid "$dir/setup" "$@" </dev/null >/tmp/.killed.out 2>&1) &
    pid=$!
    sleep "$after"
    KILLED=0
    if kill -0 "$pid" 2>/dev/null; then
        KILLED=1
        kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    # Commands of the killed run may still be ending.
    sleep 0.05
    return 0
}

# whole_files DIR V1 V2: every regular file below DIR holds wholly one of the
# two versions' contents (compared with the trees made by real_tree).
whole_files() {
    local dir=$1 t1=$2 t2=$3 f rel ok=0 s
    while IFS= read -r f; do
        rel=${f#"$dir"/}
        s=$(md5sum <"$f")
        if [ -f "$t1/pkg/$rel" ] || [ -f "$t2/pkg/$rel" ]; then
            if [ "$s" != "$(md5sum <"$t1/pkg/$rel" 2>/dev/null)" ] &&
               [ "$s" != "$(md5sum <"$t2/pkg/$rel" 2>/dev/null)" ]; then
                echo "      half written: $f"
                ok=1
            fi
        fi
    done < <(find "$dir" -type f)
    return $ok
}

# ms_run DIR ARGS...: runs setup uninterrupted; sets RC, and MS to its
# duration in milliseconds.
ms_run() {
    local start end
    start=$(date +%s%N)
    run_quiet "$@"
    end=$(date +%s%N)
    MS=$(((end - start) / 1000000))
}

# spread_times COUNT PARTS MS: COUNT times (seconds, as sleep takes them),
# the k-th at k/PARTS of a run of MS milliseconds (PARTS below COUNT - 1
# goes past the end of the run).
spread_times() {
    local count=$1 parts=$2 ms=$3 k t
    for ((k = 0; k < count; k++)); do
        t=$((ms * k / parts))
        printf '%d.%03d\n' $((t / 1000)) $((t % 1000))
    done
}
