#!/usr/bin/env bash
# The files printer-setup writes and reads, inside the sandbox: "s" and -o
# write only a regular file (kept mode and owner) or a new name, never a
# device, a FIFO, a socket or a directory (or a link to one), each refused
# by what it is; a settings file that is a FIFO is refused at once; a
# configuration that cannot be written is never a success (the menu stays
# with its values, -n ends with 4); --help, --version and usage errors; the
# exit statuses.  Scratch files live under $TMPDIR (nodes made there with
# mknod, never in /dev).
. "$(dirname "$0")/lib.sh"
TMUX_SOCK=/tmp/files.sock
. "$(dirname "$0")/tmux_lib.sh"

PRINTER_SETUP=$KAVEL_BINARY_DIR/examples/printer-setup
OFFICE=$KAVEL_SOURCE_DIR/examples/printer-setup/office.settings
export PRINTER_SETUP OFFICE

scratch() { mktemp -d "${TMPDIR:-/tmp}/menu-files.XXXXXX"; }

# make_node KIND PATH: a node of that kind
make_node() {
    case $1 in
        chardev) mknod "$2" c 1 3 ;;                    # like /dev/null
        blockdev) mknod "$2" b 7 200 ;;
        fifo) mkfifo "$2" ;;
        socket) python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$2" ;;
        dir) mkdir "$2" ;;
        link-chardev) mknod "$2.target" c 1 3 && ln -s "$2.target" "$2" ;;
        link-dir) mkdir "$2.target" && ln -s "$2.target" "$2" ;;
    esac
}

# kind|what the refusal calls it
NODE_CASES=$(cat <<'TABLE'
chardev|a character device
blockdev|a block device
fifo|a FIFO
socket|a socket
dir|a directory
link-chardev|a symbolic link to a character device
link-dir|a symbolic link to a directory
TABLE
)
export NODE_CASES

c_store_over_nodes() {
    local d kind name before
    d=$(scratch)
    while IFS='|' read -r kind name; do
        make_node "$kind" "$d/$kind" || { echo "    FAIL  $kind could not be made"; E2E_CASE_FAIL=$((E2E_CASE_FAIL + 1)); continue; }
        before=$(stat -c '%F %t:%T' "$d/$kind")
        local out rc
        out=$(printf '4 3\ns\n%s\ny\nq\ny\n' "$d/$kind" | timeout 10 "$PRINTER_SETUP" 2>&1); rc=$?
        expect_in "s over $kind: refused naming it" "$d/$kind is $name, not a regular file; nothing was stored." "$out"
        expect_not_in "s over $kind: no replace question" "already exists. Replace it" "$out"
        expect_eq "s over $kind: the node is as it was" "$(stat -c '%F %t:%T' "$d/$kind")" "$before"
        expect_eq "s over $kind: left with q, not applied (3)" "$rc" 3
        # -o is refused the same way, with status 4
        out=$(timeout 10 "$PRINTER_SETUP" -n -s "$OFFICE" -o "$d/$kind" 2>&1); rc=$?
        expect_in "-o $kind: refused naming it" "$d/$kind is $name, not a regular file" "$out"
        expect_eq "-o $kind: status 4" "$rc" 4
        expect_eq "-o $kind: the node is as it was" "$(stat -c '%F %t:%T' "$d/$kind")" "$before"
    done <<< "$NODE_CASES"
}

c_store_keeps_mode_and_owner() {
    local d out
    d=$(scratch)
    echo old > "$d/kept.settings"
    chmod 640 "$d/kept.settings"
    chown 1234:2345 "$d/kept.settings"
    out=$(printf '4 3\ns\n%s\ny\nq\n' "$d/kept.settings" | "$PRINTER_SETUP" 2>&1)
    expect_in "stored after the question" "Settings stored in $d/kept.settings" "$out"
    expect_in "the new settings are in it" "3[3] 13 0" "$(cat "$d/kept.settings")"
    expect_eq "mode and owner kept" "$(stat -c '%a %u:%g' "$d/kept.settings")" "640 1234:2345"
    # a link to a regular file: the link is replaced by the file, never written through
    echo target > "$d/target"
    ln -s "$d/target" "$d/link.settings"
    printf '4 3\ns\n%s\ny\nq\n' "$d/link.settings" | "$PRINTER_SETUP" >/dev/null 2>&1
    expect_eq "the link's target is untouched" "$(cat "$d/target")" "target"
    check "the name is a regular file now" test -f "$d/link.settings" -a ! -L "$d/link.settings"
    # -o keeps them too
    echo old > "$d/config"
    chmod 604 "$d/config"
    chown 1234:2345 "$d/config"
    "$PRINTER_SETUP" -n -s "$OFFICE" -o "$d/config" >/dev/null; local rc=$?
    expect_eq "-o over a regular file: applied (0)" "$rc" 0
    expect_in "-o wrote the configuration" "queue        office" "$(cat "$d/config")"
    expect_eq "-o kept mode and owner" "$(stat -c '%a %u:%g' "$d/config")" "604 1234:2345"
}

c_fifo_settings_refused_at_once() {
    local d out rc start
    d=$(scratch)
    mkfifo "$d/fifo"
    start=$SECONDS
    out=$(timeout 10 "$PRINTER_SETUP" -s "$d/fifo" -n 2>&1); rc=$?
    expect_eq "-s FIFO -n: refused (2), not a hang (124)" "$rc" 2
    expect_in "-s FIFO -n: says what it is" "it is a FIFO, not a settings file" "$out"
    out=$(timeout 10 "$PRINTER_SETUP" -s "$d/fifo" </dev/null 2>&1); rc=$?
    expect_eq "-s FIFO interactive: refused (2)" "$rc" 2
    check "both within seconds" test $((SECONDS - start)) -lt 8
    # a catalog that is a FIFO is refused at once too
    mkdir -p "$d/tool/db/en_US"
    cp -r "$KAVEL_BINARY_DIR/db/en_US/." "$d/tool/db/en_US/"
    rm "$d/tool/db/en_US/PrinterSetup.qdb"
    mkfifo "$d/tool/db/en_US/PrinterSetup.qdb"
    out=$(PRINTER_SETUP_TOOL_PATH=$d/tool timeout 10 "$PRINTER_SETUP" -n -s "$OFFICE" 2>&1); rc=$?
    expect_eq "a FIFO catalog: refused (2)" "$rc" 2
    expect_in "a FIFO catalog: named" "PrinterSetup.qdb: not a regular file" "$out"
}

c_output_cannot_be_written() {
    local out rc
    out=$("$PRINTER_SETUP" -n -s "$OFFICE" -o /nonexistent/x 2>&1); rc=$?
    expect_eq "-n into a missing directory: 4" "$rc" 4
    expect_in "-n: the reason" "can't write /nonexistent/x: No such file or directory" "$out"
    # through the menu: the reason, the menu again, the values kept
    out=$(printf '4 3\n\ny\n\n' | "$PRINTER_SETUP" -o /nonexistent/x 2>&1); rc=$?
    expect_in "the apply question's failure is named" "can't write /nonexistent/x: No such file or directory" "$out"
    expect_in "the menu again with the value kept" " 4) Copies ............. [3]" "${out#*Save the printer configuration? [y/n] }"
    expect_eq "the input ended after it: 1" "$rc" 1
    out=$(printf '4 3\n11\nq\ny\n' | "$PRINTER_SETUP" -o /nonexistent/x 2>&1); rc=$?
    expect_in "the apply item's failure is named" "can't write /nonexistent/x" "$out"
    expect_eq "left with q after the failure: 3" "$rc" 3
}

c_statuses_and_options() {
    local out err rc d
    d=$(scratch)
    out=$("$PRINTER_SETUP" --help 2>"$d/err"); rc=$?
    expect_eq "--help: 0" "$rc" 0
    expect_in "--help on standard output" "usage: printer-setup" "$out"
    expect_in "--help names the statuses" "3 left without applying" "$out"
    expect_eq "--help: nothing on standard error" "$(cat "$d/err")" ""
    out=$("$PRINTER_SETUP" --version); rc=$?
    expect_eq "--version: 0" "$rc" 0
    expect_in "--version" "printer-setup " "$out"
    local opt
    for opt in --bogus -x; do
        out=$("$PRINTER_SETUP" $opt 2>"$d/err"); rc=$?
        err=$(cat "$d/err")
        expect_eq "$opt: 2" "$rc" 2
        expect_eq "$opt: one line and where the help is" "$err" \
            "printer-setup: unknown option $opt"$'\n'"Try 'printer-setup --help' for more information."
        expect_eq "$opt: nothing on standard output" "$out" ""
    done
    # statuses: applied 0, left 3, end of input 1
    printf '11\n' | "$PRINTER_SETUP" >/dev/null 2>&1; expect_eq "Apply: 0" "$?" 0
    printf 'q\n' | "$PRINTER_SETUP" >/dev/null 2>&1; expect_eq "Quit without changes: 3" "$?" 3
    printf '\ny\n' | "$PRINTER_SETUP" >/dev/null 2>&1; expect_eq "Return and y without changes: 3" "$?" 3
    printf '4 3\n\ny\n' | "$PRINTER_SETUP" >/dev/null 2>&1; expect_eq "the apply question answered y: 0" "$?" 0
    printf '4 3\n' | "$PRINTER_SETUP" >/dev/null 2>&1; expect_eq "end of input: 1" "$?" 1
}

# the refusal of s over a FIFO in a real terminal at 40x8: wrapped at words
c_store_refusal_in_a_terminal() {
    local d
    d=$(scratch)
    mkfifo "$d/f"
    tm new-session -d -x 40 -y 8 "cd $d && TERM=xterm-256color LANG=C $(printf '%q' "$PRINTER_SETUP"); echo EXIT=\$?; sleep 600"
    wait_pane "to exit:" || { pane; return 1; }
    keys s Enter
    keys "$d/f" Enter
    local screen
    screen=$(pane)
    # lines joined with a blank give the sentence back only when no word
    # was broken across two lines
    expect_in "40x8: the refusal names the FIFO, wrapped at words" \
        "$d/f is a FIFO, not a regular file; nothing was stored." "$(tr '\n' ' ' <<< "$screen")"
    tm kill-server
}

run_case "s and -o over devices, a FIFO, a socket and directories" -- c_store_over_nodes
run_case "s and -o keep mode and owner, never write through a link" -- c_store_keeps_mode_and_owner
run_case "a FIFO as settings file or catalog is refused at once" -- c_fifo_settings_refused_at_once
run_case "a configuration that cannot be written is no success" -- c_output_cannot_be_written
run_case "--help, --version, usage errors and the exit statuses" -- c_statuses_and_options
run_case "the refusal of s in a 40x8 terminal" -- c_store_refusal_in_a_terminal
finish
