#!/usr/bin/env bash
# The help viewer as a person sees it: the example program printer-setup in
# a tmux pane of 80 x 24, its help opened with "h" on a page much longer than
# the screen.  The page is shown a screenful at a time, an anchor shows the
# page from its line, and "back" after a link into another file returns to
# the screen the link was chosen on.
. "$(dirname "$0")/lib.sh"

PRINTER_SETUP=$KAVEL_BINARY_DIR/examples/printer-setup
export PRINTER_SETUP

# help_pages DIR: long.html (two parts, links to its second part and to
# other.html) and other.html
help_pages() {
    local dir=$1 i
    {
        echo '<html><head><title>Long help</title></head><body>'
        echo '<p>See <a href="#part2">Part two</a> or the <a href="other.html">Other file</a>.</p>'
        echo '<p>'
        for i in $(seq -w 1 60); do
            echo "Line $i of the first part.<br>"
            [ "$i" = 30 ] && echo 'Now <a href="other.html">Other again</a> here.<br>'
        done
        echo '</p><h2><a name="part2">Part two starts here</a></h2><p>'
        for i in $(seq -w 1 30); do echo "Second part line $i<br>"; done
        echo '</p></body></html>'
    } > "$dir/long.html"
    echo '<html><head><title>Other</title></head><body><p>Other file text.</p></body></html>' \
        > "$dir/other.html"
}

pane() { tmux -S "$SOCK" capture-pane -p; }
# wait_pane TEXT: until the pane shows TEXT (10 s at most)
wait_pane() {
    local i
    for i in $(seq 1 100); do
        case $(pane) in *"$1"*) return 0 ;; esac
        sleep 0.1
    done
    echo "    (pane never showed: $1)"
    pane | sed 's/^/    | /'
    return 1
}
# wait_gone TEXT: until the pane no longer shows TEXT (10 s at most)
wait_gone() {
    local i
    for i in $(seq 1 100); do
        case $(pane) in *"$1"*) ;; *) return 0 ;; esac
        sleep 0.1
    done
    return 1
}
keys() { tmux -S "$SOCK" send-keys "$@"; }
# the rows of the page text: below the title, above the choices
text_rows() { pane | sed -n '5,20p'; }

# the example program on the help pages in DIR, in a tmux of COLS x ROWS
start_help() {   # dir cols rows
    help_pages "$1"
    export SOCK=$1/sock
    tmux -f /dev/null -S "$SOCK" new-session -d -x "$2" -y "$3" \
        "cd $1 && env LANG=C.UTF-8 PRINTER_SETUP_HELP=$1/long.html TERM=xterm $PRINTER_SETUP; sleep 60"
}

case_pager() {
    local dir
    dir=$(mktemp -d /tmp/help.XXXXXX)
    start_help "$dir" 80 24
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the long page" wait_pane "Line 01 of the first part."
    local first
    first=$(pane)
    expect_in "the page's title" "Long help" "$first"
    expect_in "its links are choices" " 1) Part two" "$first"
    expect_in "the prompt names the next screen" "<Return> next screen" "$first"
    expect_not_in "one screenful only" "Line 30 of the first part." "$first"
    expect_eq "the pane is 24 rows" "$(pane | wc -l)" 24
    local prompt
    prompt=$(pane | sed -n '24p')
    expect_in "the prompt is on the last row" "Enter a number or letter" "$prompt"

    keys Enter
    check "Return shows the next screen" wait_pane "p previous screen, t top"
    local second
    second=$(pane)
    expect_not_in "the first lines are gone" "Line 01 of the first part." "$second"
    local last_first next_second
    last_first=$(printf '%s\n' "$first" | grep -o 'Line [0-9]* of' | tail -1 | grep -o '[0-9][0-9]*')
    next_second=$(printf '%s\n' "$second" | grep -o 'Line [0-9]* of' | head -1 | grep -o '[0-9][0-9]*')
    expect_eq "it goes on where the first one ended" "$((10#$next_second))" "$((10#$last_first + 1))"

    # on to the screen with the second link into the other file
    local i
    for i in 1 2 3; do
        case $(pane) in *"<Other again>"*) break ;; esac
        keys Enter
        sleep 0.3
    done
    check "the link further down shows" wait_pane " 3) Other again"
    local left
    left=$(text_rows)
    keys 3 Enter
    check "the other file opens" wait_pane "Other file text."
    keys b Enter
    check "back returns to the long page" wait_pane "<Other again>"
    sleep 0.3
    expect_eq "at the screen the link was chosen on" "$(text_rows)" "$left"

    keys t Enter
    check "t shows the top" wait_pane "Line 01 of the first part."
    keys 1 Enter
    check "the anchor is shown" wait_pane "Part two starts here"
    expect_eq "from its line" "$(pane | sed -n '5p')" "Part two starts here"
    keys b Enter
    check "back to the top" wait_pane "Line 01 of the first part."
    keys e Enter
    check "e leaves the help" wait_pane "for help"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# a smaller terminal: the page is laid out for it and paged by its rows
case_small() {
    local dir
    dir=$(mktemp -d /tmp/help.XXXXXX)
    start_help "$dir" 60 15
    check "the program's menu shows" wait_pane "help"
    keys h Enter
    check "help opens on the long page" wait_pane "Long help"
    expect_eq "the pane is 15 rows" "$(pane | wc -l)" 15
    expect_in "the prompt is on the last row" "Enter a number or letter" "$(pane | sed -n '15p')"
    local widest
    widest=$(pane | sed -n '1,13p' | awk '{ if (length($0) > w) w = length($0) } END { print w }')
    check "no row of the page is wider than the pane" test "$widest" -le 60
    keys Enter
    check "Return shows the next screen" wait_pane "Line 01 of the first part."
    keys Enter
    check "and the one after" wait_gone "Line 01 of the first part."
    expect_in "which goes on" "Line 0" "$(pane)"
    expect_eq "the prompt (over two rows) ends the pane" \
        "$(pane | sed -n '14,15p' | tr -d '\n' | grep -c 'Enter a number.*t top: *$')" 1
    keys e Enter
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

if ! command -v tmux >/dev/null 2>&1; then
    echo "tmux is not installed: skipped"
    exit 0
fi
[ -x "$PRINTER_SETUP" ] || { echo "e2e: $PRINTER_SETUP is missing (build the examples)" >&2; exit 1; }
run_case "a long help page in an 80x24 pane: screens, anchors, back across files" -- case_pager
run_case "the same page in a 60x15 pane" -- case_small
finish
