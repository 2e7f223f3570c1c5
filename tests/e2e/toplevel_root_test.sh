#!/usr/bin/env bash
# ./run-tests and ./run-sample need root (their sandbox is a private mount
# namespace): as another user each says so in one line and stops before
# anything else (no package check, no build).  They run as the user nobody
# from a copy of the scripts in the sandbox's /tmp.
. "$(dirname "$0")/lib.sh"

c_not_root() {
    local s out err rc
    mkdir -p /tmp/tree/scripts
    cp "$KAVEL_SOURCE_DIR/run-tests" "$KAVEL_SOURCE_DIR/run-sample" /tmp/tree/
    cp "$KAVEL_SOURCE_DIR/scripts/deps.sh" /tmp/tree/scripts/
    chmod -R a+rX /tmp/tree
    for s in run-tests run-sample; do
        out=$(cd /tmp && setpriv --reuid=65534 --regid=65534 --clear-groups \
            /tmp/tree/$s 2>/tmp/$s.err)
        rc=$?
        err=$(cat /tmp/$s.err)
        expect_eq "$s as nobody: status 1" "$rc" 1
        expect_eq "... one line on standard error" "$(wc -l </tmp/$s.err)" 1
        expect_in "... that says root is needed" "$s: must be run as root" "$err"
        expect_eq "... nothing on standard output" "$out" ""
        expect_eq "... and nothing done" "$(ls /tmp/tree)" "$(printf 'run-sample\nrun-tests\nscripts')"
    done
}

command -v setpriv >/dev/null || { echo "toplevel_root: setpriv is needed (util-linux)" >&2; exit 1; }
run_case "run-tests and run-sample as another user than root" -- c_not_root
finish
