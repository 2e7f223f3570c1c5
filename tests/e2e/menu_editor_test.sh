#!/usr/bin/env bash
# The line editor and the pick screens of printer-setup as a person meets
# them in real terminals (tmux panes of 80x24, 40x8 and 132x50), inside the
# sandbox: every editing key on plain and on double-width text with the
# screen checked before Return, an entry that starts with its value (kept
# with Return, edited, cleared), Up/Down through the lines of the run,
# Ctrl-D with and without changes, NUL and other control characters, keys
# typed in the help viewer, pick screens laid out from 40 columns with the
# whole selection and their page, and a terminal made too small and large
# again.
. "$(dirname "$0")/lib.sh"
TMUX_SOCK=/tmp/editor.sock
. "$(dirname "$0")/tmux_lib.sh"

PRINTER_SETUP=$KAVEL_BINARY_DIR/examples/printer-setup
export PRINTER_SETUP

SIZES="80x24 40x8 132x50"
export SIZES

# start_menu COLS ROWS: printer-setup in a new pane (UTF-8), in /tmp/work
start_menu() {
    mkdir -p /tmp/work
    tm new-session -d -x "$1" -y "$2" \
        "cd /tmp/work && TERM=xterm-256color LANG=C.UTF-8 $(printf '%q' "$PRINTER_SETUP"); echo EXIT=\$?; sleep 600"
    wait_pane "to exit:" || { echo "    (the menu did not start)"; pane; return 1; }
    settle
}

# the pane with wrapped lines joined, as the text was written
joined() { tm capture-pane -pJ | sed 's/ *$//'; }
cursor() { tm display-message -p '#{cursor_x},#{cursor_y}'; }

# stored_value FILE: the description as "s" stored it in FILE
stored_value() { sed -n 's/^1\[\(.*\)\] 12 0$/\1/p' "$1"; }

# name|keys typed after "2" Enter (tmux key names, ';' between sends)|text shown before Return|value stored
EDIT_CASES=$(cat <<'TABLE'
Return keeps the value||Office printer|Office printer
Backspace|BSpace;BSpace|Office print|Office print
Ctrl-U clears|C-u;-l abc|abc|abc
Home|Home;-l X|XOffice printer|XOffice printer
Ctrl-A|C-a;-l X|XOffice printer|XOffice printer
Left|Left;Left;Left;-l Y|Office prinYter|Office prinYter
Right and Delete|Home;Right;Delete|Ofice printer|Ofice printer
End and Ctrl-E|Home;End;-l !;C-a;C-e;-l ?|Office printer!?|Office printer!?
Ctrl-K|Home;Right;Right;C-k|Of|Of
Ctrl-W|C-w|Office|Office 
Ctrl-B and Ctrl-F|C-b;C-b;C-f;-l Z|Office printeZr|Office printeZr
wide: Backspace|C-u;-l Büro 東X;BSpace|Büro 東|Büro 東
wide: Left over it|C-u;-l 東京;Left;-l x|東x京|東x京
wide: Ctrl-W|C-u;-l Büro 東京;C-w;-l X|Büro X|Büro X
wide: Home and Delete|C-u;-l 東京x;Home;Delete|京x|京x
wide: Right over it|C-u;-l 東京;Home;Right;-l ü|東ü京|東ü京
TABLE
)
export EDIT_CASES

c_editing_keys() {
    local size cols rows name seq shown want n=0
    for size in $SIZES; do
        cols=${size%x*} rows=${size#*x}
        start_menu "$cols" "$rows" || return
        while IFS='|' read -r name seq shown want; do
            n=$((n + 1))
            keys 2 Enter
            wait_pane "Description of the printer:" 30
            local k
            IFS=';' read -ra parts <<< "$seq"
            for k in "${parts[@]}"; do
                case $k in
                    "") ;;
                    "-l "*) keys -l "${k#-l }" ;;
                    *) keys "$k" ;;
                esac
            done
            local line
            line=$(joined | grep -F 'Description of the printer:' | tail -1 | sed 's/ *$//')
            expect_eq "$size $name: the screen shows the text" "${line#Description of the printer: }" "$shown"
            keys Enter
            keys s Enter
            keys "/tmp/work/e$n" Enter
            expect_eq "$size $name: the value stored" "$(stored_value /tmp/work/e$n)" "$want"
            # back to the value the next case starts from
            keys "2 Office printer" Enter
        done <<< "$EDIT_CASES"
        tm kill-server
    done
}

# the cursor after double-width text: in the column after it
c_wide_cursor() {
    start_menu 80 24 || return
    keys 2 Enter
    keys C-u
        keys -l "Büro 東X"
    keys BSpace
    local prompt="Description of the printer: "
    expect_eq "after Backspace over X the cursor follows the wide character" "$(cursor | cut -d, -f1)" \
        $(( ${#prompt} + 5 + 2 ))
    keys Left
    expect_eq "Left moves over the whole wide character" "$(cursor | cut -d, -f1)" $(( ${#prompt} + 5 ))
    keys Enter
    tm kill-server
}

c_history() {
    local size
    for size in $SIZES; do
        start_menu "${size%x*}" "${size#*x}" || return
        keys "4 5" Enter
        keys 4 Enter
        wait_pane "Number of copies:" 30
        expect_in "$size: the entry starts with the value" "Number of copies: 5" "$(joined)"
        keys C-u Up
        expect_in "$size: Up: the line before" "Number of copies: 4" "$(joined | grep 'Number of copies:' | tail -1)"
        keys Up
        expect_in "$size: Up again: the one before that" "Number of copies: 4 5" "$(joined | grep 'Number of copies:' | tail -1)"
        keys Down
        expect_in "$size: Down: back" "Number of copies: 4" "$(joined | grep 'Number of copies:' | tail -1)"
        keys Down
        expect_eq "$size: Down again: the line being typed (cleared)" "$(joined | grep 'Number of copies:' | tail -1)" "Number of copies:"
        keys -l 7
        keys Enter
        keys s Enter
        keys "/tmp/work/h-$size" Enter
        expect_in "$size: the value typed after the history" "3[7] 13 0" "$(cat "/tmp/work/h-$size")"
        tm kill-server
    done
}

c_ctrl_d() {
    local size
    for size in $SIZES; do
        start_menu "${size%x*}" "${size#*x}" || return
        keys C-d
        wait_pane "EXIT=1" 30
        expect_in "$size: Ctrl-D without changes ends at once (1)" "EXIT=1" "$(pane)"
        tm kill-server
        start_menu "${size%x*}" "${size#*x}" || return
        keys "4 3" Enter
        keys C-d
        expect_in "$size: Ctrl-D with a change asks first" "Leave anyway? [y/n]" "$(joined)"
        keys n Enter
        expect_not_in "$size: n stays" "EXIT=" "$(pane)"
        expect_in "$size: the menu again" "to exit:" "$(joined | grep -v "^$" | tail -2)"
        # at a y/n question too
        keys Enter
        wait_pane "Save the printer configuration? [y/n]" 30
        keys C-d
        expect_in "$size: Ctrl-D at a question asks too" "Leave anyway? [y/n]" "$(joined | grep -v "^$" | tail -3)"
        keys y Enter
        wait_pane "EXIT=1" 30
        expect_in "$size: y ends as the end of input (1)" "EXIT=1" "$(pane)"
        tm kill-server
    done
    # through a pipe nothing is asked
    local out rc
    out=$(printf '4 3\n' | "$PRINTER_SETUP" 2>&1); rc=$?
    expect_eq "pipe: end of input ends with 1" "$rc" 1
    expect_not_in "pipe: no question" "Leave anyway" "$out"
}

c_control_characters() {
    local size
    for size in $SIZES; do
        start_menu "${size%x*}" "${size#*x}" || return
        keys 2 Enter
        keys C-u
        keys -l ab
        keys C-Space
        keys -l cd
        expect_in "$size: a NUL is shown as ^@" "Description of the printer: ab^@cd" "$(joined)"
        keys Enter
        expect_in "$size: a NUL is refused by name" \
            'Description: "ab\x00cd" was not accepted: it holds the control character \x00; control characters are not allowed.' \
            "$(joined | tr '\n' ' ' | tr -s ' ')"
        keys 2 Enter
        keys C-u
        keys -l x
        keys C-t Enter
        expect_in "$size: another control character, the same message" \
            'it holds the control character \x14; control characters are not allowed.' "$(joined | tr '\n' ' ' | tr -s ' ')"
        keys 2 Enter
        keys C-u
        keys -l "a"$'\u009b'"2Jb"
        expect_in "$size: a C1 control is shown escaped while typed" 'a\u009B2Jb' "$(joined)"
        keys Enter
        expect_in "$size: and refused escaped" 'it holds the control character \u009B' "$(joined | tr '\n' ' ' | tr -s ' ')"
        keys s Enter
        keys /tmp/work/c Enter
        expect_eq "$size: the value was kept" "$(stored_value /tmp/work/c)" "Office printer"
        tm kill-server
    done
}

c_help_keys_stay_in_help() {
    local size
    for size in $SIZES; do
        start_menu "${size%x*}" "${size#*x}" || return
        keys h Enter
        wait_pane "Exit Help" 30
        # the viewer answers single keys itself: letters it has no use for,
        # a refused choice number, then its own q, typed ahead in one go
        keys -l "zz"
        keys 9 9 Enter
        settle
        expect_in "$size: the viewer is still shown" "Kavel Help" "$(joined)"
        keys -l "zzq"
        wait_pane "to exit:" 30
        settle
        expect_not_in "$size: no key of the help viewer reached the menu" "is not a choice" "$(joined)"
        expect_eq "$size: the main menu" "$(pane | head -1)" "Printer setup:"
        tm kill-server
    done
}

c_pick_screens() {
    local size cols rows
    for size in $SIZES; do
        cols=${size%x*} rows=${size#*x}
        start_menu "$cols" "$rows" || return
        keys 10 Enter
        wait_pane "Current selection: None" 30
        local screen
        screen=$(pane)
        expect_in "$size: the save text whole" "s = Save and return" "$screen"
        expect_in "$size: the cancel text whole" "c = Cancel and return" "$screen"
        expect_in "$size: the label" "Finishing" "$(pane | head -1)"
        local c
        c=$(cursor)
        check "$size: the cursor inside the screen" test "${c%,*}" -lt "$cols" -a "${c#*,}" -lt "$rows"
        keys -l 3
        expect_in "$size: a digit typed stays on the prompt line, the label stays" "Finishing" "$(pane | head -1)"
        keys BSpace
        if [ "$size" = 40x8 ]; then
            expect_in "40x8: the page and the pages" "page 1 of 2" "$screen"
            expect_in "40x8: the prompt wraps at a blank" $'Enter choice numbers, or press <Return>\nfor more:' "$screen"
            keys 9 Enter
            expect_in "40x8: a refusal wrapped at words" "There is no choice 9; the choices are 1 to 5." \
                "$(pane | tr '\n' ' ' | tr -s ' ')"
            keys Enter
            expect_in "40x8: Return shows page 2" "page 2 of 2" "$(pane)"
            keys 4 Enter
            expect_in "40x8: a choice on page 2" "Current selection: Hole punch" "$(pane)"
            keys Enter
            expect_in "40x8: page 1 again" "page 1 of 2" "$(pane)"
            expect_in "40x8: the selection of page 2 shown on page 1" "Current selection: Hole punch" "$(pane)"
            keys 2 Enter
            expect_in "40x8: choices of both pages" "Current selection: Duplex Hole punch" "$(pane)"
        else
            expect_not_in "$size: one page, no page line" "page 1 of" "$screen"
            keys 2,4 Enter
            expect_in "$size: the selection" "Current selection: Duplex Hole punch" "$(pane)"
        fi
        keys s Enter
        wait_pane "to exit:" 30
        keys s Enter
        keys "/tmp/work/p-$size" Enter
        expect_in "$size: saved: Duplex and Hole punch" "8[10] 10 0" "$(cat "/tmp/work/p-$size")"
        tm kill-server
    done
}

c_too_small_and_back() {
    start_menu 80 24 || return
    keys 10 Enter
    keys 2 Enter
    wait_pane "Current selection: Duplex" 30
    tm resize-window -x 30 -y 6
    wait_pane "too small" 30
    settle
    expect_in "30x6: the terminal is too small, wrapped at words" \
        "The terminal has 30 columns and 6 lines." "$(pane | tr '\n' ' ' | tr -s ' ')"
    check "30x6: no line wider than the terminal" bash -c '! tm capture-pane -p | grep -qE "^.{31}"'
    tm resize-window -x 80 -y 24
    wait_pane "Current selection: Duplex" 30
    settle
    expect_in "80x24 again: the same pick screen, the choice kept" "Current selection: Duplex" "$(pane)"
    keys 3 Enter
    expect_in "it takes numbers again" "Current selection: Duplex Staple" "$(pane)"
    # Return while too small leaves the pick screen, the changes kept
    tm resize-window -x 30 -y 6
    wait_pane "too small" 30
    keys Enter
    tm resize-window -x 80 -y 24
    wait_pane " q) Quit" 30
    settle
    expect_in "Return while too small: back in the menu, the choices kept" "[Duplex, Staple]" "$(pane)"
    tm kill-server
}

run_case "every editing key at 80x24, 40x8 and 132x50" -- c_editing_keys
run_case "the cursor after double-width text" -- c_wide_cursor
run_case "Up and Down through the lines of the run" -- c_history
run_case "Ctrl-D with and without changes" -- c_ctrl_d
run_case "NUL, control and C1 characters typed" -- c_control_characters
run_case "keys typed in the help viewer stay there" -- c_help_keys_stay_in_help
run_case "pick screens from 40 columns" -- c_pick_screens
run_case "a terminal too small and large again" -- c_too_small_and_back
finish
