# Helpers of the end-to-end scripts (tests/e2e/*_test.sh); see README.
# Source it, run cases with run_case, end with finish.
set -uo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${KAVEL_SOURCE_DIR:=$(cd "$E2E_DIR/../.." && pwd)}"
: "${KAVEL_BINARY_DIR:=$KAVEL_SOURCE_DIR/build}"
: "${KAVEL_SETUP:=$KAVEL_BINARY_DIR/setup}"
export E2E_DIR KAVEL_SOURCE_DIR KAVEL_BINARY_DIR KAVEL_SETUP
SANDBOX=$E2E_DIR/sandbox
E2E_CASES=0
E2E_FAILED=0
E2E_FAILED_NAMES=()

# --- checks (inside a case) --------------------------------------------------

check() {        # text command...: passes when the command succeeds
    local what=$1
    shift
    if "$@"; then
        echo "    ok    $what"
    else
        echo "    FAIL  $what   (command: $*)"
        E2E_CASE_FAIL=$((E2E_CASE_FAIL + 1))
    fi
}

expect_eq() {    # text got want
    if [ "$2" == "$3" ]; then
        echo "    ok    $1"
    else
        echo "    FAIL  $1"
        printf '          got:  %q\n          want: %q\n' "$2" "$3"
        E2E_CASE_FAIL=$((E2E_CASE_FAIL + 1))
    fi
}

expect_in() {    # text needle haystack
    case $3 in
        *"$2"*) echo "    ok    $1" ;;
        *)  echo "    FAIL  $1"
            printf '          wanted: %q\n          in:     %q\n' "$2" "$3"
            E2E_CASE_FAIL=$((E2E_CASE_FAIL + 1)) ;;
    esac
}

expect_not_in() {  # text needle haystack
    case $3 in
        *"$2"*) echo "    FAIL  $1"
                printf '          unwanted: %q\n          in:       %q\n' "$2" "$3"
                E2E_CASE_FAIL=$((E2E_CASE_FAIL + 1)) ;;
        *) echo "    ok    $1" ;;
    esac
}

# --- fixtures (inside a case) ------------------------------------------------

# make_media DIR [isize [tsize [pkg.list text]]]: a setup directory holding a
# copy of setup, the size files ("-" leaves one out; default 10 each), a
# media list "disks" and the archive as one piece pkg_tar.aa: a compressed
# tar of pkg/ with the package list (default: copy the stand-in tvqadmin
# into the application directory with mode 755) and the stand-in tvqadmin.
make_media() {
    local dir=$1 isize=${2:-10} tsize=${3:-10}
    local list=${4:-$'c tvqadmin mode 755\n'}
    mkdir -p "$dir"
    cp "$KAVEL_SETUP" "$dir/setup"
    [ "$isize" = - ] || echo "$isize" > "$dir/isize"
    [ "$tsize" = - ] || echo "$tsize" > "$dir/tsize"
    local tree
    tree=$(mktemp -d /tmp/.media.XXXXXX)
    mkdir "$tree/pkg"
    printf '%s' "$list" > "$tree/pkg/pkg.list"
    cp "$E2E_DIR/stand-ins/tvqadmin" "$tree/pkg/tvqadmin"
    (cd "$tree" && tar cf Linuxi386Tvzz.tar pkg && compress -f Linuxi386Tvzz.tar) || return 1
    mv "$tree/Linuxi386Tvzz.tar.Z" "$dir/pkg_tar.aa"
    rm -rf "$tree"
    printf 'disks isize tsize pkg_tar.aa\nend_of_list\n' > "$dir/disks"
}

# flip_byte FILE OFFSET: the byte at OFFSET changed to its complement, so
# that the file surely differs (writing a fixed byte can write what is there).
flip_byte() {
    local b
    b=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
    printf "\\$(printf '%03o' $((255 - b)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# start_named NAME SECONDS: start a real process whose command name is NAME
# (a renamed copy of sleep) in the background; prints its process id.
start_named() {
    local bin=/tmp/.named-bin/$1
    mkdir -p /tmp/.named-bin
    cp "$(command -v sleep)" "$bin"
    "$bin" "$2" >/dev/null 2>&1 </dev/null &
    echo $!
}

# fake_install DIR: an installed suite DIR/Kavel/tvzz holding the stand-in
# tvqadmin and a marker file "installed-here".
fake_install() {
    mkdir -p "$1/Kavel/tvzz"
    cp "$E2E_DIR/stand-ins/tvqadmin" "$1/Kavel/tvzz/tvqadmin"
    echo "$1" > "$1/Kavel/tvzz/installed-here"
}

# fault_lib: the fault-injection library to preload (FAULT_LIB).  The loader
# splits LD_PRELOAD at blanks and colons, so from a build tree whose path
# holds one it is a copy in the sandbox's /tmp, /tmp/.kavelfault.so.
fault_lib() {
    case $FAULT_LIB in
        *[' :']*) [ -f /tmp/.kavelfault.so ] || cp "$FAULT_LIB" /tmp/.kavelfault.so || return 1
                  echo /tmp/.kavelfault.so ;;
        *) echo "$FAULT_LIB" ;;
    esac
}

# upper_changes PATH...: what this case has written so far at or below each
# PATH, as the sandbox's upper layer holds it (SANDBOX_UPPER): one line per
# entry (name, type, mode, owner, size of a file, link target; a removed name
# shows as a character device 0:0) and the md5 of each file.  Only what the
# run itself wrote counts, never what other programs change on the host
# meanwhile.  Compare a listing taken before a run with one taken after it.
upper_changes() {
    local p u=${SANDBOX_UPPER:-}
    [ -n "$u" ] && [ -d "$u" ] || { echo "upper_changes: no upper layer (not in the sandbox)" >&2; return 1; }
    for p in "$@"; do
        [ -e "$u$p" ] || [ -L "$u$p" ] || continue
        find "$u$p" -path "$u/run/kavel-sandbox" -prune -o \
            -type f -printf '%p %y %m %u:%g size %s\n' -o -printf '%p %y %m %u:%g %l\n'
        find "$u$p" -type c -exec stat -c '%n whiteout %t:%T' {} +
        find "$u$p" -type f -exec md5sum {} +
    done | sed "s|$u||g" | sort
}

# --- cases (outside) -----------------------------------------------------------

# run_case "what it shows" [sandbox options] -- function
run_case() {
    local name=$1
    shift
    local opts=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
    [ $# -ge 2 ] || { echo "run_case: usage: run_case NAME [sandbox options] -- FUNCTION" >&2; exit 2; }
    local fn=$2
    E2E_CASES=$((E2E_CASES + 1))
    echo "== $name"
    # Every function of lib.sh and of the script is known inside.
    export -f $(declare -F | awk '{print $3}')
    "$SANDBOX" ${opts[@]+"${opts[@]}"} -C / -- \
        bash -c 'set -uo pipefail; E2E_CASE_FAIL=0; '"$fn"'; [ "$E2E_CASE_FAIL" = 0 ]'
    local rc=$?
    if [ $rc = 0 ]; then
        echo "   PASS"
    else
        [ $rc = 125 ] && echo "   (the sandbox could not be made, or the case could not start)"
        echo "   FAILED: $name"
        E2E_FAILED=$((E2E_FAILED + 1))
        E2E_FAILED_NAMES+=("$name")
    fi
}

finish() {
    echo "$E2E_CASES cases, $E2E_FAILED failed"
    local n
    for n in ${E2E_FAILED_NAMES[@]+"${E2E_FAILED_NAMES[@]}"}; do echo "  failed: $n"; done
    [ "$E2E_FAILED" = 0 ]
}

[ -x "$KAVEL_SETUP" ] || { echo "e2e: $KAVEL_SETUP is missing (build the setup target)" >&2; exit 1; }

# A place where no case can run at all (no sandbox can be made there: not
# root, no namespaces or overlayfs, a tree whose name the overlay cannot
# take, such as one holding "," or ":") skips the script, saying why; CTest
# counts status 77 as skipped (cmake/e2e.cmake).
E2E_SKIP=77
if ! E2E_PROBE=$("$SANDBOX" -C / -- true 2>&1); then
    echo "SKIPPED: no sandbox can be made here: $(printf '%s' "$E2E_PROBE" | tail -n 1)"
    exit $E2E_SKIP
fi
