#!/usr/bin/env bash
# The prompts of printer-setup as a person meets them, in real terminals
# (tmux panes of 80x24 and 30x6) and from scripts, inside the sandbox:
# Ctrl-Z and fg at every kind of prompt, a resize with typed-ahead text,
# a very long entry, an escape typed into an entry, keys that do nothing,
# the end of the input (Ctrl-D, a closed standard input), a damaged
# catalog, and pick screens through a pipe and on a dumb terminal.
. "$(dirname "$0")/lib.sh"
TMUX_SOCK=/tmp/prompts.sock
. "$(dirname "$0")/tmux_lib.sh"

PRINTER_SETUP=$KAVEL_BINARY_DIR/examples/printer-setup
export PRINTER_SETUP

# --- a tmux pane (inside a case) --------------------------------------------


# start_shell COLS ROWS: an interactive shell in a new pane of that size,
# in /tmp/work, where printer-setup can be stopped and brought back
start_shell() {
    mkdir -p /tmp/work
    tm new-session -d -x "$1" -y "$2" \
        "cd /tmp/work && TERM=xterm-256color LANG=C PS1='sh\$ ' bash --norc --noprofile -i"
    wait_pane 'sh$' || { echo "    (the shell did not start)"; return 1; }
}

# run_menu: printer-setup in the pane's shell; its status is shown behind it
run_menu() {
    tm send-keys "$(printf '%q' "$PRINTER_SETUP"); echo EXIT=\$?" Enter
    wait_pane "to exit:" || wait_pane "too small" || { echo "    (the menu did not start)"; pane; return 1; }
    settle
}






# stop_and_continue: Ctrl-Z, then fg at the shell
stop_and_continue() {
    keys C-z
    wait_pane "Stopped" 50
    keys fg Enter
}

# --- cases ---------------------------------------------------------------------

# prompt kind|keys that reach it|text of the prompt
PROMPT_CASES=$(cat <<'TABLE'
entry|1|Queue name (letters, digits, '-' and '_'):
y/n question|q|Leave anyway? [y/n]
Return prompt|4 5000|Press <Return> to continue
settings file name|s|Enter the settings file name:
pick screen|10|Enter choice numbers:
TABLE
)
export PROMPT_CASES

c_stop_and_continue_at_every_prompt() {
    local kind reach shown
    while IFS='|' read -r kind reach shown; do
        start_shell 80 24 || return
        run_menu || return
        [ "$kind" = "y/n question" ] && keys '4 3' Enter
        keys "$reach" Enter
        wait_pane "$shown" 30
        keys "ab"
        stop_and_continue
        case $(last_text_line) in
            *"$shown"*ab*) echo "    ok    $kind: after fg the prompt is drawn again with what was typed" ;;
            *) echo "    FAIL  $kind: after fg the prompt and the typed text are not on the last line: $(last_text_line)"; E2E_CASE_FAIL=$((E2E_CASE_FAIL + 1)) ;;
        esac
        # the typed text is not lost: it is the start of the answer
        case $kind in
            entry)
                # the answer started as the value lp0; Ctrl-U clears it
                keys C-u "lp9" Enter
                expect_in "$kind: the answer was taken" " 1) Queue name ......... [lp9]" "$(pane)" ;;
            "y/n question")
                keys BSpace BSpace "n" Enter
                expect_in "$kind: n stays in the menu" "Printer setup:" "$(pane)" ;;
            "pick screen")
                keys BSpace BSpace "2" Enter
                expect_in "$kind: the answer was taken" "Current selection: Duplex" "$(pane)" ;;
            *) keys C-u Enter ;;
        esac
        tm kill-server
    done <<< "$PROMPT_CASES"
}

c_stop_and_continue_small() {
    start_shell 30 6 || return
    run_menu || return
    expect_in "30x6: the menu says the terminal is too small" "too small" "$(pane)"
    keys 1 Enter
    keys C-u "ab"
    stop_and_continue
    expect_in "30x6: the entry prompt is drawn again with the typed text" "ab" "$(last_text_line)"
    keys "c" Enter
    tm resize-window -x 80 -y 24
    wait_pane " q) Quit" 50
    settle
    expect_in "80x24 again: the value typed across the stop" " 1) Queue name ......... [abc]" "$(pane)"
    tm kill-server
}

c_resize_with_typed_ahead_text() {
    start_shell 80 24 || return
    run_menu || return
    keys "4"
    tm resize-window -x 60 -y 15
    wait_pane "Page 1 of" 50
    settle
    expect_in "after the resize the typed text is shown after the prompt" "to exit: 4" "$(last_text_line)"
    keys " 7" Enter
    tm resize-window -x 80 -y 24
    wait_pane " q) Quit" 50
    settle
    expect_in "Enter sent what was typed before and after the resize" " 4) Copies ............. [7]" "$(pane)"
    expect_not_in "no 33-like doubling" "is not a choice" "$(pane)"
    # at an entry prompt too
    keys 1 Enter
    keys C-u "ab"
    tm resize-window -x 60 -y 15
    settle
    expect_in "an entry prompt after a resize shows the typed text" "'_'): ab" "$(last_text_line)"
    keys "c" Enter
    settle
    tm resize-window -x 80 -y 24
    wait_pane " q) Quit" 50
    settle
    expect_in "the whole entry was taken" " 1) Queue name ......... [abc]" "$(pane)"
    tm kill-server
}

c_long_entry_and_escape() {
    start_shell 80 24 || return
    run_menu || return
    keys 2 Enter
    keys C-u "$(printf '%01500d' 0)" Enter
    wait_pane "Press <Return> to continue" 50
    keys Enter
    expect_in "the refusal names the value's first characters and its length" \
        'Description: "0000000000000000000000000000000000000000... (1500 characters)"' "$(pane)"
    expect_eq "the title is still the first line" "$(pane | head -1)" "Printer setup:"
    expect_not_in "no pages" "Page 1 of" "$(pane)"
    expect_in "the last item is on the screen" " q) Quit" "$(pane)"
    # an escape sequence typed into an entry is a key, not text: one the
    # editor does not know does nothing (and never reaches the screen)
    keys 2 Enter
    keys C-u Escape "[2Jx" Enter
    expect_in "an unknown key sequence is not text" " 2) Description ........ [x]" "$(pane)"
    expect_eq "the screen was not cleared by it: the title first" "$(pane | head -1)" "Printer setup:"
    tm kill-server
}

# key|notice
KEY_CASES=$(cat <<'TABLE'
33|33 is not a choice.
8|8 is not shown now.
9|9 is a heading: Finishing is changed through another item.
z|z is not a choice.
>|> is not a choice.
TABLE
)
export KEY_CASES

c_keys_that_do_nothing() {
    start_shell 80 24 || return
    run_menu || return
    local key notice
    while IFS='|' read -r key notice; do
        keys "$key" Enter
        expect_in "$key: says why" "$notice" "$(pane)"
        expect_eq "$key: the menu is drawn again" "$(pane | head -1)" "Printer setup:"
    done <<< "$KEY_CASES"
    keys q Enter
    wait_pane "EXIT=3" 50
    tm kill-server
    # Y at a y/n question
    local out
    out=$(printf '4 3\nq\nY\nn\nq\ny\n' | "$PRINTER_SETUP" 2>&1)
    expect_in "Y at a y/n question says what it needs" "answer y or n: " "$out"
}

c_end_of_input() {
    start_shell 80 24 || return
    run_menu || return
    keys C-d
    wait_pane "EXIT=" 50
    expect_in "Ctrl-D ends the menu with end of input" "printer-setup: end of input" "$(pane)"
    expect_in "and status 1" "EXIT=1" "$(pane)"
    expect_not_in "no system text" "Success" "$(pane)"
    tm kill-server
    # at a question, at an entry prompt and on a pick screen
    local input err rc
    for input in '4 3\nq\n' '1\n' '10\n' ''; do
        err=$(printf "$input" | timeout 10 "$PRINTER_SETUP" 2>&1 >/dev/null); rc=$?
        expect_eq "end of input after '$input': status 1" "$rc" 1
        expect_in "end of input after '$input': said so" "printer-setup: end of input" "$err"
        expect_not_in "end of input after '$input': no system text" "Success" "$err"
    done
    # a closed standard input, and one that fails
    err=$(timeout 10 "$PRINTER_SETUP" 2>&1 >/dev/null <&-); rc=$?
    expect_eq "a closed standard input: status 1 within the time limit" "$rc" 1
    expect_in "a closed standard input: end of input" "printer-setup: end of input" "$err"
    err=$(timeout 10 "$PRINTER_SETUP" 2>&1 >/dev/null </tmp); rc=$?
    expect_eq "a standard input that fails to read: status 1 within the time limit" "$rc" 1
    expect_in "a failing standard input: end of input" "printer-setup: end of input" "$err"
}

c_damaged_catalog() {
    mkdir -p /tmp/tool
    local qdb=/tmp/tool/db/en_US/PrinterSetup.qdb
    # fault|how the copy of the catalog is made|what the message names
    local cases
    cases=$(cat <<'TABLE'
cut short|head -c 1000 "$src" > "$qdb"|is damaged
junk|printf 'PK\003\004 not a catalog' > "$qdb"|PrinterSetup.qdb
empty|: > "$qdb"|can't read the message catalog
missing|rm -f "$qdb"|can't open the message catalog
TABLE
)
    local fault make want
    while IFS='|' read -r fault make want; do
        rm -rf /tmp/tool/db
        cp -r "$KAVEL_BINARY_DIR/db" /tmp/tool/db
        local src=$KAVEL_BINARY_DIR/db/en_US/PrinterSetup.qdb
        eval "$make"
        local out err rc
        out=$(PRINTER_SETUP_TOOL_PATH=/tmp/tool timeout 10 "$PRINTER_SETUP" 2>/tmp/tool/err </dev/null); rc=$?
        err=$(cat /tmp/tool/err)
        expect_eq "$fault: status 2 at start" "$rc" 2
        expect_in "$fault: the file is named" "$qdb" "$err"
        expect_in "$fault: the fault is named" "$want" "$err"
        expect_eq "$fault: no menu with message ids" "$out" ""
    done <<< "$cases"
    # a catalog without one of the program's texts
    rm -rf /tmp/tool/db
    cp -r "$KAVEL_BINARY_DIR/db" /tmp/tool/db
    grep -v '^9_21	' "$KAVEL_SOURCE_DIR/examples/printer-setup/printer-setup.txt" > /tmp/tool/texts.txt
    "$KAVEL_BINARY_DIR/tools/qdbtool" build "$qdb" /tmp/tool/texts.txt >/dev/null 2>&1 ||
        "$KAVEL_BINARY_DIR/tools/qdbtool" "$qdb" /tmp/tool/texts.txt >/dev/null 2>&1
    local err rc
    err=$(PRINTER_SETUP_TOOL_PATH=/tmp/tool timeout 10 "$PRINTER_SETUP" 2>&1 >/dev/null </dev/null); rc=$?
    expect_eq "a catalog without a text: status 2" "$rc" 2
    expect_in "a catalog without a text: the text is named" "lacks the text 9_21" "$err"
}

c_pick_screens_plain() {
    local input='10\n2\ns\nq\ny\n' out
    out=$(printf "$input" | "$PRINTER_SETUP" | cat)
    expect_in "through a pipe: the pick screen is there" "Current selection: Duplex" "$out"
    check "through a pipe: no escape bytes" bash -c '! printf "%s" "$1" | grep -q $'"'"'\x1b'"'"'' _ "$out"
    check "through a pipe: no padded rows" bash -c '! printf "%s" "$1" | grep -qE "^.{200}|  +$"' _ "$out"
    mkdir -p /tmp/work
    printf "$input" | TERM=dumb script -qfec "$(printf '%q' "$PRINTER_SETUP")" /tmp/work/dumb.log >/dev/null 2>&1
    out=$(cat /tmp/work/dumb.log)
    expect_in "TERM=dumb: the pick screen is there" "Current selection: Duplex" "$out"
    check "TERM=dumb: no escape bytes" bash -c '! grep -q $'"'"'\x1b'"'"' /tmp/work/dumb.log'
    check "TERM=dumb: no padded rows" bash -c '! tr -d "\r" < /tmp/work/dumb.log | grep -qE "^.{200}|  +$"'
}

c_letters_of_any_language() {
    local out
    out=$(printf '2 Caf\xc3\xa9, 2nd floor\n11\n' | LANG=C.UTF-8 "$PRINTER_SETUP" 2>&1)
    expect_in "UTF-8 locale: Café is a description" "  description  Café, 2nd floor" "$out"
    out=$(printf '2 Caf\xc3\xa9\n\n11\n' | LANG=C "$PRINTER_SETUP" 2>&1)
    expect_in "C locale: the hint says what is accepted" "This text may contain letters, digits, blanks and punctuation" "$out"
    expect_in "C locale: the description stays" "  description  Office printer" "$out"
    mkdir -p /tmp/work
    printf '1[Caf\xc3\xa9 \xc3\x9cml\xc3\xa4ut] 12 0\n' > /tmp/work/utf8.settings
    out=$(LANG=C.UTF-8 "$PRINTER_SETUP" -s /tmp/work/utf8.settings -n 2>&1)
    expect_in "UTF-8 locale: a settings file with such letters applies" "  description  Café Ümläut" "$out"
}

run_case "Ctrl-Z and fg at every kind of prompt at 80x24" -- c_stop_and_continue_at_every_prompt
run_case "Ctrl-Z and fg at 30x6" -- c_stop_and_continue_small
run_case "a resize keeps what was typed" -- c_resize_with_typed_ahead_text
run_case "a 1500-character entry and an escape in an entry" -- c_long_entry_and_escape
run_case "keys that do nothing say why" -- c_keys_that_do_nothing
run_case "the end of the input ends the menu" -- c_end_of_input
run_case "a damaged catalog is an error at start" -- c_damaged_catalog
run_case "pick screens through a pipe and on a dumb terminal" -- c_pick_screens_plain
run_case "letters of any language in a UTF-8 locale" -- c_letters_of_any_language
finish
