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
        echo '<p>A <a href="missing.html">Broken link</a>.</p>'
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
        "cd $1 && env LANG=C.UTF-8 PRINTER_SETUP_HELP=$1/long.html TERM=xterm $(printf '%q' "$PRINTER_SETUP"); sleep 60"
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
    check "the link further down shows" wait_pane " 4) Other again"
    local left
    left=$(text_rows)
    keys 4 Enter
    check "the other file opens" wait_pane "Other file text."
    keys b Enter
    check "back returns to the long page" wait_pane "<Other again>"
    sleep 0.3
    expect_eq "at the screen the link was chosen on" "$(text_rows)" "$left"

    keys t Enter
    check "t shows the top" wait_pane "Line 01 of the first part."
    keys 1 Enter
    check "the anchor is shown" wait_pane "Part two starts here"
    expect_eq "below the page's title, which every screen keeps" \
        "$(pane | sed -n '5p;7p' | sed 's/^ *//')" "$(printf 'Long help\nPart two starts here')"
    keys b Enter
    check "back to the top" wait_pane "Line 01 of the first part."
    keys e Enter
    check "e leaves the help" wait_pane "for help"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# the keys of a reader: the position, a search, a broken link, q
case_reader() {
    local dir
    dir=$(mktemp -d /tmp/help.XXXXXX)
    start_help "$dir" 80 24
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the long page" wait_pane "Line 01 of the first part."
    expect_in "the position above the choices" "lines 1-" "$(pane | sed -n '22p')"
    expect_in "in lines and percent" "of 100, " "$(pane | sed -n '22p')"
    expect_in "the prompt names the search and q" "/text search, q quit" "$(pane)"
    keys "/line 45 of" Enter
    check "a search shows the line that holds the text" wait_pane "Line 45 of the first part."
    expect_eq "on the first row below the page's title" "$(pane | sed -n '7p')" "Line 45 of the first part."
    expect_in "n names the next match" "n next match" "$(pane)"
    expect_in "the match stands out (reverse video of the terminal's standout)" \
        "$(printf '\033[7m')Line 45 of$(printf '\033[')" "$(tmux -S "$SOCK" capture-pane -p -e)"
    keys "/no such text" Enter
    check "a search that finds nothing says so" wait_pane "Pattern not found: no such text"
    expect_eq "and the screen stays" "$(pane | sed -n '7p')" "Line 45 of the first part."
    keys t Enter
    check "the top" wait_pane "Line 01 of the first part."
    check "the broken link is a choice" wait_pane " 3) Broken link"
    keys 3 Enter
    check "its error is on the screen" wait_pane "Error in reading file missing.html"
    sleep 0.5
    expect_in "and still after the redraw" "Error in reading file missing.html" "$(pane)"
    expect_in "the page is shown" "Line 01 of the first part." "$(pane)"
    keys Enter
    check "the next key takes the message away" wait_gone "Error in reading file missing.html"
    keys q Enter
    check "q leaves the help" wait_pane "for help"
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
    expect_in "the prompt (over two rows) is on the last rows" "Enter a number or letter" \
        "$(pane | sed -n '14,15p' | tr -d '\n')"
    local widest
    widest=$(pane | sed -n '1,13p' | awk '{ if (length($0) > w) w = length($0) } END { print w }')
    check "no row of the page is wider than the pane" test "$widest" -le 60
    keys Enter
    check "Return shows the next screen" wait_pane "Line 01 of the first part."
    keys Enter
    check "and the one after" wait_gone "Line 01 of the first part."
    expect_in "which goes on" "Line 0" "$(pane)"
    expect_eq "the prompt (over two rows) ends the pane" \
        "$(pane | sed -n '14,15p' | tr -d '\n' | grep -c 'Enter a number.*q quit: *$')" 1
    keys e Enter
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# a terminal of 132 x 50 that changes its size, and a stop with Ctrl-Z and
# fg in a shell with job control: the screen is drawn anew each time
case_redraw() {
    local dir
    dir=$(mktemp -d /tmp/help.XXXXXX)
    help_pages "$dir"
    export SOCK=$dir/sock
    tmux -f /dev/null -S "$SOCK" new-session -d -x 132 -y 50 "env -i PATH=$PATH HOME=$dir TERM=xterm PS1='$ ' bash --norc --noprofile -i"
    sleep 0.3
    keys "cd $dir && LANG=C.UTF-8 PRINTER_SETUP_HELP=$dir/long.html $(printf '%q' "$PRINTER_SETUP")" Enter
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the long page" wait_pane "Line 01 of the first part."
    local row
    row=$(pane | grep -m1 'Kavel Help')
    expect_eq "the help title is centred on 132 columns" "${row%%K*}" "$(printf '%*s' 61 '')"
    expect_in "the prompt is on the last row" "Enter a number or letter" "$(pane | sed -n '50p')"
    expect_in "the position counts the screen's lines" "lines 1-" "$(pane | sed -n '48p')"

    tmux -S "$SOCK" resize-window -x 100 -y 30
    # shrunk, the pane keeps its last rows: only a new screen centres the
    # title on the new width
    check "after a resize the screen is drawn anew, its title centred on 100 columns" \
        wait_pane "$(printf '\n%*s' 45 '')Kavel Help"
    expect_in "the prompt on its last row" "Enter a number or letter" "$(pane | sed -n '30p')"

    keys C-z
    check "Ctrl-Z stops it" wait_pane "Stopped"
    keys fg Enter
    check "fg draws the screen anew" wait_gone "Stopped"
    check "with the page" wait_pane "Line 01 of the first part."
    expect_in "and the prompt on the last row" "Enter a number or letter" "$(pane | sed -n '30p')"
    keys e Enter
    check "e leaves the help" wait_pane "for help"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# wide.html in DIR: paragraphs of running text, each word in it once, and
# a link in the middle of one
wide_page() {
    local dir=$1 i j
    {
        echo '<html><head><title>Wide help</title></head><body>'
        for i in $(seq -w 1 24); do
            printf '<p>'
            for j in $(seq -w 1 20); do printf 'w%sx%s ' "$i" "$j"; done
            [ "$i" = 12 ] && printf 'then (<a href="other.html">Other file</a>) and more '
            echo '</p>'
        done
        echo '</body></html>'
    } > "$dir/wide.html"
}
# the widest row of the page text, rows the terminal wrapped joined again
widest_row() {
    tmux -S "$SOCK" capture-pane -p -J | grep 'w[0-9][0-9]x[0-9]' | sed 's/ *$//' |
        awk '{ if (length($0) > w) w = length($0) } END { print w + 0 }'
}
# the first word of the page text below the page's own title
top_word() { pane | sed -n '7,$p' | grep -o 'w[0-9]*x[0-9]*' | head -1; }

# a page opened at 80 x 24 is laid out again when the pane narrows to 50 x 20
# and widens back: the same text stays at the top, and links are followed
case_resize_layout() {
    local dir
    dir=$(mktemp -d /tmp/help.XXXXXX)
    help_pages "$dir"
    wide_page "$dir"
    export SOCK=$dir/sock
    tmux -f /dev/null -S "$SOCK" new-session -d -x 80 -y 24 \
        "cd $dir && env LANG=C.UTF-8 PRINTER_SETUP_HELP=$dir/wide.html TERM=xterm $(printf '%q' "$PRINTER_SETUP"); sleep 60"
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the wide page" wait_pane "w01x01"
    keys Enter
    check "the next screen" wait_pane "p previous screen"
    local word widest
    word=$(top_word)
    check "a word of the text at the top" test -n "$word"
    widest=$(widest_row)
    check "the text fills 80 columns ($widest)" test "$widest" -gt 60 -a "$widest" -le 80

    tmux -S "$SOCK" resize-window -x 50 -y 20
    check "narrowed, the screen is drawn anew, its title centred on 50 columns" \
        wait_pane "$(printf '\n%*s' 20 '')Kavel Help"
    sleep 0.3
    widest=$(widest_row)
    check "no row is wider than 50 columns ($widest)" test "$widest" -le 50
    expect_eq "the text that was at the top is at the top" "$(top_word)" "$word"
    expect_in "below the page's title" "Wide help" "$(pane | sed -n '5p')"
    expect_in "the position above the fixed choices" "lines " "$(pane | grep -B1 ' e) Exit' | head -1)"
    expect_in "the prompt on the last rows" "Enter a number or letter" "$(pane | tail -3 | tr -d '\n')"
    keys "/(<Other" Enter
    check "a search finds the link" wait_pane "<Other file>"
    local choice
    choice=$(pane | grep -o '^ *[0-9]*) Other file' | grep -o '[0-9][0-9]*')
    check "the link is a choice" test -n "$choice"
    keys "$choice" Enter
    check "the link is followed" wait_pane "Other file text."
    keys b Enter
    check "back returns to the page" wait_pane "<Other file>"
    widest=$(widest_row)
    check "still laid out for 50 columns ($widest)" test "$widest" -le 50

    tmux -S "$SOCK" resize-window -x 80 -y 24
    check "widened, the screen is drawn anew, its title centred on 80 columns" \
        wait_pane "$(printf '\n%*s' 35 '')Kavel Help"
    sleep 0.3
    widest=$(widest_row)
    check "the text fills 80 columns again ($widest)" test "$widest" -gt 60 -a "$widest" -le 80
    expect_in "the link is still a choice on the screen" ") Other file" "$(pane)"
    # narrowed while another page is shown: back returns to the screen left,
    # the page laid out for the new width
    choice=$(pane | grep -o '^ *[0-9]*) Other file' | grep -o '[0-9][0-9]*')
    keys "$choice" Enter
    check "the link is followed again" wait_pane "Other file text."
    tmux -S "$SOCK" resize-window -x 50 -y 20
    check "narrowed on the other page" wait_pane "$(printf '\n%*s' 20 '')Kavel Help"
    keys b Enter
    check "back returns to the screen of the link" wait_pane "<Other"
    widest=$(widest_row)
    check "laid out for 50 columns ($widest)" test "$widest" -le 50
    tmux -S "$SOCK" resize-window -x 80 -y 24
    check "widened again" wait_pane "$(printf '\n%*s' 35 '')Kavel Help"
    keys t Enter
    check "the top" wait_pane "w01x01"
    keys e Enter
    check "e leaves the help" wait_pane "for help"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

if ! command -v tmux >/dev/null 2>&1; then
    echo "tmux is not installed: skipped"
    exit 0
fi
[ -x "$PRINTER_SETUP" ] || { echo "e2e: $PRINTER_SETUP is missing (build the examples)" >&2; exit 1; }
run_case "a long help page in an 80x24 pane: screens, anchors, back across files" -- case_pager
run_case "the keys of a reader in an 80x24 pane: position, search, a broken link, q" -- case_reader
run_case "the same page in a 60x15 pane" -- case_small
run_case "a 132x50 pane resized to 100x30, then Ctrl-Z and fg" -- case_redraw
run_case "a page opened at 80x24, the pane narrowed to 50x20 and widened back" -- case_resize_layout
finish
