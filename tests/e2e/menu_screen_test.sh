#!/usr/bin/env bash
# The menus of printer-setup as a person sees them, in a real terminal (a
# tmux pane of 80x24 and of 40x10), inside the sandbox: one screenful after
# every selection, a long menu paged with the keys the prompt names, a
# refusal still on the screen after the menu is drawn again, a resize and a
# stop/continue while the menu waits.
. "$(dirname "$0")/lib.sh"
TMUX_SOCK=/tmp/menu.sock
. "$(dirname "$0")/tmux_lib.sh"

PRINTER_SETUP=$KAVEL_BINARY_DIR/examples/printer-setup
export PRINTER_SETUP

# --- a tmux pane (inside a case) --------------------------------------------


# start_menu COLS ROWS [args...]: printer-setup in a new pane of that size,
# started in /tmp/work; the exit status is shown behind it.
start_menu() {
    local cols=$1 rows=$2
    shift 2
    mkdir -p /tmp/work
    printf '%q ' "$PRINTER_SETUP" "$@" > /tmp/work/cmd
    tm new-session -d -x "$cols" -y "$rows" \
        "cd /tmp/work && TERM=xterm-256color LANG=C bash -c \"\$(cat cmd)\"; echo EXIT=\$?; sleep 600"
    wait_pane "to exit:" || { echo "    (the menu did not start)"; pane; return 1; }
}





count_in_pane() { pane | grep -cF -- "$1"; }

first_line() { pane | head -1; }


menu_pid() { pgrep -f -n "^$PRINTER_SETUP" ; }

# --- cases ---------------------------------------------------------------------

c_one_screenful() {
    start_menu 80 24 || return
    expect_eq "the title is the first line of the screen" "$(first_line)" "Printer setup:"
    expect_in "the last item is on the screen" " q) Quit" "$(pane)"
    expect_in "the prompt wraps at a blank" $'help or\n<Return> to exit:' "$(pane)"
    # selections that change the menu: each leaves one screenful
    local sel
    for sel in 7 3 5 7; do
        keys "$sel" Enter
        expect_eq "after $sel: one title" "$(count_in_pane 'Printer setup:')" 1
        expect_eq "after $sel: the title is still the first line" "$(first_line)" "Printer setup:"
        expect_in "after $sel: the prompt is on the screen" "<Return> to exit:" "$(last_text_line)"
    done
    expect_in "the values changed" " 3) Paper size ......... [2. Letter]" "$(pane)"
    expect_in "the connection's menu follows its value" " 6) Serial port printer" "$(pane)"
    # a submenu and back: again one screenful each
    keys 6 Enter
    expect_eq "the submenu alone on the screen" "$(first_line)" "Serial port printer:"
    expect_eq "no main title above it" "$(count_in_pane 'Printer setup:')" 0
    keys Enter
    wait_pane "return to Printer setup menu? [y/n]"
    keys y Enter
    expect_eq "back in the main menu: one title" "$(count_in_pane 'Printer setup:')" 1
    expect_eq "its title first" "$(first_line)" "Printer setup:"
    tm kill-server
}

c_paging_small_terminal() {
    start_menu 40 10 || return
    expect_eq "the title is the first line" "$(first_line)" "Printer setup:"
    expect_in "the page line" "Page 1 of " "$(pane)"
    expect_in "the prompt names the page keys" "> and < for" "$(pane)"
    expect_in "the prompt is on the screen" "to exit:" "$(last_text_line)"
    local pages
    pages=$(pane | sed -n 's/^Page 1 of \([0-9]*\)$/\1/p')
    check "more than one page" test "${pages:-0}" -gt 1
    local seen="" p
    for ((p = 1; p <= ${pages:-0}; p++)); do
        expect_in "page $p of $pages shown" "Page $p of $pages" "$(pane)"
        expect_eq "page $p: the title first" "$(first_line)" "Printer setup:"
        expect_in "page $p: the prompt last" "to exit:" "$(last_text_line)"
        seen+=$(pane)$'\n'
        keys '>' Enter
    done
    expect_in "after the last page the first one comes again" "Page 1 of $pages" "$(pane)"
    local item
    for item in " 1) Queue name" " 4) Copies" " 7) Banner page" "11) Apply" " q) Quit"; do
        expect_in "the pages together show$item" "$item" "$seen"
    done
    keys '<' Enter
    expect_in "< goes back to the last page" "Page $pages of $pages" "$(pane)"
    # an item on another page is still selected by its number, and the
    # page stays
    keys '4 7' Enter
    expect_in "a selection keeps its page" "Page $pages of $pages" "$(pane)"
    keys '>' Enter
    keys '>' Enter
    expect_in "the value changed" "Copies ............. [7]" "$(pane)"
    tm kill-server
}

c_refusal_stays_visible() {
    start_menu 80 24 || return
    keys '4 5000' Enter
    expect_in "the refusal waits for Return" "Press <Return> to continue" "$(pane)"
    keys Enter
    expect_in "after the redraw the refusal is above the prompt" \
        $'Copies: "5000" was not accepted: This number must be between 1 to 99.\nEnter a number' "$(pane)"
    expect_eq "one screenful" "$(count_in_pane 'Printer setup:')" 1
    expect_in "the value stayed" " 4) Copies ............. [1]" "$(pane)"
    # a pick-one argument that names no choice
    keys '3 9' Enter
    expect_in "a choice that does not exist is refused, with the reason" \
        "Paper size: there is no choice 9; the choices are 1 to 5." "$(pane)"
    expect_in "the paper size stayed" "[1. A4]" "$(pane)"
    # the store prompt: a refusal and a success, both named
    keys s Enter
    keys Enter
    expect_in "an empty file name is explained" "No file name was given; nothing was stored." "$(pane)"
    keys s Enter
    keys 'my.settings' Enter
    expect_in "a relative name with a dot is stored beside the working directory" \
        "Settings stored in /tmp/work/my.settings" "$(pane)"
    check "the file was written" test -s /tmp/work/my.settings
    # the next selection draws the menu without the old notice
    keys 3 Enter
    expect_not_in "a notice is shown once" "Settings stored in" "$(pane)"
    tm kill-server
}

c_resize_while_waiting() {
    start_menu 80 24 || return
    expect_not_in "80x24: no pages" "Page 1 of" "$(pane)"
    tm resize-window -x 40 -y 10
    wait_pane "Page 1 of" 50
    settle
    expect_in "40x10 after a resize: the menu is drawn again in pages" "Page 1 of" "$(pane)"
    expect_eq "the title first" "$(first_line)" "Printer setup:"
    expect_in "the prompt last" "to exit:" "$(last_text_line)"
    tm resize-window -x 80 -y 24
    wait_pane " q) Quit" 50
    settle
    expect_in "back at 80x24: everything on one screen" " q) Quit" "$(pane)"
    expect_not_in "and no page line" "Page 1 of" "$(pane)"
    expect_eq "one title" "$(count_in_pane 'Printer setup:')" 1
    # stopped, the screen scribbled over, continued: drawn again
    local pid tty
    pid=$(menu_pid)
    tty=$(tm display-message -p '#{pane_tty}')
    check "the menu process is found" test -n "$pid"
    kill -STOP "$pid"
    printf '\033[2J\033[HSCRIBBLED OVER\n' > "$tty"
    sleep 0.3
    kill -CONT "$pid"
    wait_pane "Printer setup:" 50
    settle
    expect_not_in "after SIGCONT the menu is drawn again" "SCRIBBLED OVER" "$(pane)"
    expect_eq "with its title first" "$(first_line)" "Printer setup:"
    # the menu still takes a selection
    keys '4 3' Enter
    expect_in "input still works after the signals" " 4) Copies ............. [3]" "$(pane)"
    tm kill-server
}

c_leaving_asks_first() {
    start_menu 80 24 || return
    keys '4 3' Enter
    keys q Enter
    expect_in "q after a change asks first" "The changes have not been applied or stored. Leave anyway? [y/n]" "$(pane)"
    keys n Enter
    expect_eq "n stays in the menu" "$(first_line)" "Printer setup:"
    keys q Enter
    keys y Enter
    wait_pane "EXIT=3" 50
    expect_in "y leaves without applying: 3" "EXIT=3" "$(pane)"
    tm kill-server
}

c_finishing_screen() {
    start_menu 80 24 || return
    keys 10 Enter
    expect_in "the pick screen" "Current selection: None" "$(pane)"
    keys 2 Enter
    expect_in "Duplex chosen, None let go" "Current selection: Duplex" "$(pane)"
    keys 1 Enter
    expect_in "one press of None selects it" "Current selection: None" "$(pane)"
    keys 9 Enter
    expect_in "a choice that does not exist is named" "There is no choice 9; the choices are 1 to 5." "$(pane)"
    expect_in "and the screen stays open" "Current selection: None" "$(pane)"
    # a resize while the pick screen waits draws it again in the new size
    tm resize-window -x 60 -y 12
    wait_pane "Current selection: None" 50
    settle
    expect_eq "the label is on the first line of the resized screen" "$(pane | head -1 | sed 's/^ *//')" "Finishing"
    expect_in "the prompt on its last line" "Enter choice numbers" "$(pane | tail -1)"
    tm resize-window -x 80 -y 24
    settle
    keys 3 Enter
    keys s Enter
    expect_in "saved: back in the menu, the choice by its name" " 9) Finishing .......... [Staple]" "$(pane)"
    tm kill-server
}

run_case "one screenful after every selection at 80x24" -- c_one_screenful
run_case "a long menu in pages at 40x10" -- c_paging_small_terminal
run_case "refusals stay on the screen after the redraw" -- c_refusal_stays_visible
run_case "a resize and a stop while the menu waits" -- c_resize_while_waiting
run_case "leaving with changes asks first" -- c_leaving_asks_first
run_case "the finishing pick screen" -- c_finishing_screen
finish
