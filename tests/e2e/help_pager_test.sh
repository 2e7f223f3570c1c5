#!/usr/bin/env bash
# The help viewer as a person sees it: the example program printer-setup in
# a tmux pane of 80 x 24 (and 50 x 20), its help opened with "h" on a page
# much longer than the screen.  On a terminal the pager answers single keys
# at once, as a reader of pages expects: the page a screenful at a time,
# a line, the ends, searches for regular expressions both ways; an anchor
# shows the page from its line, and "back" after a link into another file
# returns to the screen the link was chosen on.  With TERM=dumb it reads
# lines as it always did.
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
text_rows() { pane | sed -n '2,17p'; }
# the status line: above the fixed choices
status_line() { pane | grep -B1 ' e) Exit Help' | head -1; }
# the first line number of the page's text on the screen
first_line() { pane | grep -o 'Line [0-9]* of the first part' | head -1 | grep -o '[0-9][0-9]*'; }
scratch() { mktemp -d "${TMPDIR:-/tmp}/help.XXXXXX"; }
# the rows of page text: from the second row to the first row of choices
# (or the status line)
page_rows() {
    pane | awk 'NR > 1 && (/^ [0-9]+\) / || / e\) Exit Help/) { print NR - 2; exit }'
}
# wait_title N: until the first row is the help's title after N blanks (a
# screen drawn anew, centred on the pane's width)
wait_title() {
    local i want
    want="$(printf '%*s' "$1" '')Kavel Help"
    for i in $(seq 1 100); do
        [ "$(pane | head -1 | sed 's/ *$//')" = "$want" ] && return 0
        sleep 0.1
    done
    echo "    (the first row never was: $want)"
    pane | head -3 | sed 's/^/    | /'
    return 1
}

# the example program on the help pages in DIR, in a tmux of COLS x ROWS
start_help() {   # dir cols rows
    help_pages "$1"
    export SOCK=$1/sock
    tmux -f /dev/null -S "$SOCK" new-session -d -x "$2" -y "$3" \
        "cd $1 && env LANG=C.UTF-8 PRINTER_SETUP_HELP=$1/long.html TERM=xterm $(printf '%q' "$PRINTER_SETUP"); sleep 60"
}

case_pager() {
    local dir
    dir=$(scratch)
    start_help "$dir" 80 24
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the long page" wait_pane "Line 01 of the first part."
    local first
    first=$(pane)
    expect_in "the page's title" "Long help" "$first"
    expect_in "its links are choices, several to a row" " 1) Part two  2) Other file  3) Broken link" "$first"
    expect_in "the prompt names the next screen" "space next" "$first"
    expect_not_in "one screenful only" "Line 30 of the first part." "$first"
    expect_eq "the pane is 24 rows" "$(pane | wc -l)" 24
    expect_in "the prompt is on the last row" "Enter a number or letter" "$(pane | sed -n '24p')"
    local textrows
    textrows=$(page_rows)
    check "at least 16 rows of page text ($textrows)" test "$textrows" -ge 16

    keys Space
    check "space shows the next screen" wait_pane "p previous, g/G ends"
    local second
    second=$(pane)
    expect_not_in "the first lines are gone" "Line 01 of the first part." "$second"
    local last_first next_second
    last_first=$(printf '%s\n' "$first" | grep -o 'Line [0-9]* of' | tail -1 | grep -o '[0-9][0-9]*')
    next_second=$(printf '%s\n' "$second" | grep -o 'Line [0-9]* of' | head -1 | grep -o '[0-9][0-9]*')
    expect_eq "it goes on where the first one ended" "$((10#$next_second))" "$((10#$last_first + 1))"
    expect_in "the page's title stays above" "Long help" "$(pane | sed -n '2p')"

    # on to the screen with the second link into the other file
    local i
    for i in 1 2 3; do
        case $(pane) in *"<Other again>"*) break ;; esac
        keys Space
        sleep 0.3
    done
    check "the link further down shows" wait_pane " 4) Other again"
    local left
    left=$(text_rows)
    keys 4
    check "a digit starts the choice's number at the prompt" wait_pane "q quit: 4"
    keys Enter
    check "the other file opens" wait_pane "Other file text."
    keys b
    check "back (b, the fixed choice) returns to the long page" wait_pane "<Other again>"
    sleep 0.3
    expect_eq "at the screen the link was chosen on" "$(text_rows)" "$left"

    keys t
    check "t shows the top" wait_pane "Line 01 of the first part."
    keys 1 Enter
    check "the anchor is shown" wait_pane "Part two starts here"
    expect_eq "below the page's title, which every screen keeps" \
        "$(pane | sed -n '2,3p' | sed 's/^ *//')" "$(printf 'Long help\nPart two starts here')"
    keys b
    check "back to the top" wait_pane "Line 01 of the first part."
    keys e
    check "e leaves the help" wait_pane "for help"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# every single key of a reader of pages, at once without Return
case_keys() {
    local dir
    dir=$(scratch)
    start_help "$dir" 80 24
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the long page" wait_pane "Line 01 of the first part."
    local top
    top=$(status_line)
    expect_in "the position of the first screen" "lines 1-" "$top"
    local k before
    for k in Space f NPage; do
        keys t; wait_pane "Line 01 of the first part." >/dev/null
        before=$(status_line)
        keys "$k"
        check "$k: a screen forward" wait_gone "Line 01 of the first part."
        expect_eq "$k: the next screen starts below the last line shown" \
            "$(status_line | sed 's/lines \([0-9]*\)-.*/\1/')" \
            "$(( $(printf '%s' "$before" | sed 's/lines [0-9]*-\([0-9]*\) .*/\1/') + 1 ))"
    done
    for k in PPage p w; do
        keys Space
        sleep 0.3
        before=$(status_line)
        keys "$k"
        sleep 0.3
        check "$k: a screen back" test "$(status_line)" != "$before"
        keys Space
        sleep 0.3
        expect_eq "$k: and forward again to the same screen" "$(status_line)" "$before"
    done
    keys t
    wait_pane "Line 01 of the first part." >/dev/null
    for k in Enter Down j; do
        before=$(status_line | sed 's/lines \([0-9]*\)-.*/\1/')
        keys "$k"
        sleep 0.3
        expect_eq "$k: a line forward" "$(status_line | sed 's/lines \([0-9]*\)-.*/\1/')" "$((before + 1))"
    done
    for k in Up k; do
        before=$(status_line | sed 's/lines \([0-9]*\)-.*/\1/')
        keys "$k"
        sleep 0.3
        expect_eq "$k: a line back" "$(status_line | sed 's/lines \([0-9]*\)-.*/\1/')" "$((before - 1))"
    done
    for k in G End '>'; do
        keys t; wait_pane "Line 01 of the first part." >/dev/null
        keys "$k"
        check "$k: the end" wait_pane "Second part line 30"
        expect_in "$k: the last line at the bottom" "of 100, 100%" "$(status_line)"
        expect_in "$k: a screen full" "lines 8" "$(status_line)"
    done
    for k in g Home '<'; do
        keys G; wait_pane "Second part line 30" >/dev/null
        keys "$k"
        check "$k: the start" wait_pane "Line 01 of the first part."
        expect_in "$k: from the first line" "lines 1-" "$(status_line)"
    done
    keys G
    check "G then" wait_pane "of 100, 100%"
    keys g
    check "g: from the end straight to the start" wait_pane "Line 01 of the first part."

    # a search forward for a regular expression, ignoring case
    keys /
    check "/ asks for the pattern on the last row" wait_pane "$(printf '\n/')"
    keys 'LINE (3[5-7]|4[0-1]) OF'
    keys Enter
    check "the first match from the screen's top" wait_pane "Line 35 of the first part."
    expect_eq "on the first row below the page's title" "$(pane | sed -n '3p')" "Line 35 of the first part."
    expect_in "the prompt names n/N" "n/N match" "$(pane)"
    expect_in "the match stands out" "$(printf '\033[7m')Line 35 of" "$(tmux -S "$SOCK" capture-pane -p -e)"
    keys n
    check "n: the next match" wait_pane "$(printf 'Long help\nLine 36 of')"
    keys N
    check "N: the match before" wait_pane "$(printf 'Long help\nLine 35 of')"
    keys / Enter
    check "an empty pattern repeats the last search" wait_pane "$(printf 'Long help\nLine 36 of')"
    # a backward search that wraps past the start to the end
    keys '?'
    keys 'second part line 2[89]' Enter
    check "? searches backward, wrapping at the start" wait_pane "Search hit the top, went on from the end"
    expect_eq "to the last match before the start, from the end" "$(pane | sed -n '3p')" "Second part line 29"
    keys n
    check "n goes on backward" wait_pane "$(printf 'Long help\nSecond part line 28')"
    keys N
    check "N forward again" wait_pane "$(printf 'Long help\nSecond part line 29')"
    keys n n
    check "and n wraps once more" wait_pane "Search hit the top, went on from the end"
    keys '/(unclosed' Enter
    check "a pattern that is no regular expression says so" wait_pane "Not a pattern: (unclosed"
    keys x
    check "a key without a meaning says so" wait_pane "The key x does nothing here (q quits)"
    keys q
    check "q leaves the help" wait_pane "for help"
    # the keys typed in the help do not reach the menu
    expect_not_in "no notice of the help's keys in the menu" "not a choice" "$(pane)"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# many_links DIR: a page of a link on every line, every third line with
# another one named "std" (the same label, other targets)
many_links() {
    local dir=$1 i
    {
        echo '<html><head><title>Index</title></head><body><p>'
        for i in $(seq 1 60); do
            printf 'Entry %s: <a href="e%s.html">e%s</a>' "$i" "$i" "$i"
            [ $((i % 3)) = 0 ] && printf ' see <a href="t%s.html#std">std</a>' "$i"
            echo '<br>'
        done
        echo '</p></body></html>'
    } > "$dir/index.html"
}

# a page of many links: 16 rows of text still show, with every choice of
# the screen; choices of the same label are told apart by their targets
case_rows16() {
    local dir
    dir=$(scratch)
    help_pages "$dir"
    many_links "$dir"
    export SOCK=$dir/sock
    tmux -f /dev/null -S "$SOCK" new-session -d -x 80 -y 24 \
        "cd $dir && env LANG=C.UTF-8 PRINTER_SETUP_HELP=$dir/index.html TERM=xterm $(printf '%q' "$PRINTER_SETUP"); sleep 60"
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the index" wait_pane "Entry 1:"
    local textrows
    textrows=$(page_rows)
    check "16 rows of page text at 80x24 ($textrows)" test "$textrows" -ge 16
    expect_in "the choices of the screen, several to a row" " 1) e1  2) e2  3) e3  4) std" "$(pane)"
    expect_in "same labels told apart by their targets" "4) std (t3.html)" "$(pane)"
    expect_in "and the next one" "8) std (t6.html)" "$(pane)"
    local last number
    last=$(pane | grep -o 'Entry [0-9]*:' | tail -1 | grep -o '[0-9][0-9]*')
    number=$((last + last / 3))
    expect_in "the last link of the screen is listed" "$number) " "$(pane | grep -v Entry)"
    keys "$number" Enter
    check "its choice is followed" wait_pane "Error in reading file "
    keys e
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# a man page as HTML: its preformatted lines hold links and keep their
# columns (the links underlined, without brackets), so its header line of
# 79 columns is one row of an 80-column pane
case_manpage() {
    local dir
    dir=$(scratch)
    help_pages "$dir"
    {
        echo '<html><head><title>ls(1)</title></head><body><pre>'
        printf '<a href="ls.html">LS</a>(1)%29sUser Commands%27s<a href="ls.html">LS</a>(1)\n' '' ''
        printf '\n<b>SEE ALSO</b>\n       <a href="dir.html">dir</a>(1), <a href="vdir.html">vdir</a>(1)\n'
        echo '</pre></body></html>'
    } > "$dir/ls.html"
    export SOCK=$dir/sock
    tmux -f /dev/null -S "$SOCK" new-session -d -x 80 -y 24 \
        "cd $dir && env LANG=C.UTF-8 PRINTER_SETUP_HELP=$dir/ls.html TERM=xterm $(printf '%q' "$PRINTER_SETUP"); sleep 60"
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the man page" wait_pane "User Commands"
    local header
    header=$(pane | grep 'User Commands')
    expect_eq "the header line as it stands, on one row" "$header" \
        "LS(1)$(printf '%29s' '')User Commands$(printf '%27s' '')LS(1)"
    expect_in "the links are choices" " 1) LS  2) LS  3) dir  4) vdir" "$(pane)"
    expect_in "shown underlined" "$(printf '\033[4m')dir$(printf '\033[0m')" \
        "$(tmux -S "$SOCK" capture-pane -p -e)"
    keys 3 Enter
    check "a link of the page is followed" wait_pane "Error in reading file dir.html"
    keys q
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# the keys of a reader: the position, a search, a broken link, q
case_reader() {
    local dir
    dir=$(scratch)
    start_help "$dir" 80 24
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the long page" wait_pane "Line 01 of the first part."
    expect_in "the position above the choices" "lines 1-" "$(pane | sed -n '22p')"
    expect_in "in lines and percent" "of 100, " "$(pane | sed -n '22p')"
    expect_in "the prompt names the search and q" "/ search, q quit" "$(pane)"
    keys "/line 45 of" Enter
    check "a search shows the line that holds the text" wait_pane "Line 45 of the first part."
    expect_eq "on the first row below the page's title" "$(pane | sed -n '3p')" "Line 45 of the first part."
    keys "/no such text" Enter
    check "a search that finds nothing says so" wait_pane "Pattern not found: no such text"
    expect_eq "and the screen stays" "$(pane | sed -n '3p')" "Line 45 of the first part."
    keys t
    check "the top" wait_pane "Line 01 of the first part."
    check "the broken link is a choice" wait_pane " 3) Broken link"
    keys 3 Enter
    check "its error is on the screen, with why" wait_pane "Error in reading file missing.html: no such file"
    sleep 0.5
    expect_in "and still after the redraw" "Error in reading file missing.html" "$(pane)"
    expect_in "the page is shown" "Line 01 of the first part." "$(pane)"
    keys Space
    check "the next key takes the message away" wait_gone "Error in reading file missing.html"
    keys q
    check "q leaves the help" wait_pane "for help"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# with TERM=dumb the pager reads lines, as through a pipe
case_dumb() {
    local dir
    dir=$(scratch)
    help_pages "$dir"
    export SOCK=$dir/sock
    tmux -f /dev/null -S "$SOCK" new-session -d -x 80 -y 24 \
        "cd $dir && env LANG=C.UTF-8 PRINTER_SETUP_HELP=$dir/long.html TERM=dumb $(printf '%q' "$PRINTER_SETUP"); sleep 60"
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the long page" wait_pane "Line 01 of the first part."
    expect_in "the prompt names the line commands" "<Return> next screen" "$(pane)"
    keys Enter
    check "Return: the next screen" wait_gone "Line 01 of the first part."
    keys G Enter
    check "G: the end" wait_pane "Second part line 30"
    keys '?line 0[12] of' Enter
    check "?text searches backward" wait_pane "Line 02 of the first part."
    keys t Enter
    check "t: the top" wait_pane "Line 01 of the first part."
    keys q Enter
    check "q leaves the help" wait_pane "for help"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# a smaller terminal: the page is laid out for it and paged by its rows,
# the keys as on a larger one
case_small() {
    local dir
    dir=$(scratch)
    start_help "$dir" 50 20
    check "the program's menu shows" wait_pane "help"
    keys h Enter
    check "help opens on the long page" wait_pane "Long help"
    expect_eq "the pane is 20 rows" "$(pane | wc -l)" 20
    expect_in "the prompt is on the last rows" "Enter a number or letter" \
        "$(pane | sed -n '19,20p' | tr -d '\n')"
    local widest
    widest=$(pane | awk '{ if (length($0) > w) w = length($0) } END { print w }')
    check "no row is wider than the pane ($widest)" test "$widest" -le 50
    local textrows
    textrows=$(page_rows)
    check "most rows show page text ($textrows)" test "$textrows" -ge 12
    keys Space
    check "space: the next screen" wait_gone "Line 01 of the first part."
    keys G
    check "G: the end" wait_pane "Second part line 30"
    keys '?PART LINE 0[12]$' Enter
    check "a backward search" wait_pane "Second part line 02"
    keys g
    check "g: the start" wait_pane "Line 01 of the first part."
    keys '?line 01 of' Enter
    check "a backward search from the start wraps" wait_pane "Search hit the top"
    keys g
    check "g: the start again" wait_pane "Line 01 of the first part."
    keys 2
    sleep 0.3
    expect_eq "a digit typed behind the prompt of two rows scrolls nothing" \
        "$(pane | head -1 | sed 's/^ *//')" "Kavel Help"
    keys Enter
    check "the choice is followed" wait_pane "Other file text."
    keys e
    check "e leaves the help" wait_pane "help"
    tmux -S "$SOCK" kill-server 2>/dev/null
    rm -rf "$dir"
}

# a terminal of 132 x 50 that changes its size, and a stop with Ctrl-Z and
# fg in a shell with job control: the screen is drawn anew each time
case_redraw() {
    local dir
    dir=$(scratch)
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
        wait_title 45
    expect_in "the prompt on its last row" "Enter a number or letter" "$(pane | sed -n '30p')"

    keys C-z
    check "Ctrl-Z stops it" wait_pane "Stopped"
    keys fg Enter
    check "fg draws the screen anew" wait_gone "Stopped"
    check "with the page" wait_pane "Line 01 of the first part."
    expect_in "and the prompt on the last row" "Enter a number or letter" "$(pane | sed -n '30p')"
    keys e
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
top_word() { pane | sed -n '3,$p' | grep -o 'w[0-9]*x[0-9]*' | head -1; }

# a page opened at 80 x 24 is laid out again when the pane narrows to 50 x 20
# and widens back: the same text stays at the top, and links are followed
case_resize_layout() {
    local dir
    dir=$(scratch)
    help_pages "$dir"
    wide_page "$dir"
    export SOCK=$dir/sock
    tmux -f /dev/null -S "$SOCK" new-session -d -x 80 -y 24 \
        "cd $dir && env LANG=C.UTF-8 PRINTER_SETUP_HELP=$dir/wide.html TERM=xterm $(printf '%q' "$PRINTER_SETUP"); sleep 60"
    check "the program's menu shows" wait_pane "for help"
    keys h Enter
    check "help opens on the wide page" wait_pane "w01x01"
    keys Space
    check "the next screen" wait_pane "p previous"
    local word widest
    word=$(top_word)
    check "a word of the text at the top" test -n "$word"
    widest=$(widest_row)
    check "the text fills 80 columns ($widest)" test "$widest" -gt 60 -a "$widest" -le 80

    tmux -S "$SOCK" resize-window -x 50 -y 20
    check "narrowed, the screen is drawn anew, its title centred on 50 columns" \
        wait_title 20
    sleep 0.3
    widest=$(widest_row)
    check "no row is wider than 50 columns ($widest)" test "$widest" -le 50
    expect_eq "the text that was at the top is at the top" "$(top_word)" "$word"
    expect_in "below the page's title" "Wide help" "$(pane | sed -n '2p')"
    expect_in "the position above the fixed choices" "lines " "$(pane | grep -B1 ' e) Exit' | head -1)"
    expect_in "the prompt on the last rows" "Enter a number or letter" "$(pane | tail -3 | tr -d '\n')"
    keys "/[(]<Other" Enter
    check "a search finds the link" wait_pane "<Other file>"
    local choice
    choice=$(pane | grep -o '^ *[0-9]*) Other file' | grep -o '[0-9][0-9]*')
    check "the link is a choice" test -n "$choice"
    keys "$choice" Enter
    check "the link is followed" wait_pane "Other file text."
    keys b
    check "back returns to the page" wait_pane "<Other file>"
    widest=$(widest_row)
    check "still laid out for 50 columns ($widest)" test "$widest" -le 50

    tmux -S "$SOCK" resize-window -x 80 -y 24
    check "widened, the screen is drawn anew, its title centred on 80 columns" \
        wait_title 35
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
    check "narrowed on the other page" wait_title 20
    keys b
    check "back returns to the screen of the link" wait_pane "<Other"
    widest=$(widest_row)
    check "laid out for 50 columns ($widest)" test "$widest" -le 50
    tmux -S "$SOCK" resize-window -x 80 -y 24
    check "widened again" wait_title 35
    keys t
    check "the top" wait_pane "w01x01"
    keys e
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
run_case "every single key in an 80x24 pane: screens, lines, the ends, searches both ways" -- case_keys
run_case "a page of many links in an 80x24 pane: 16 rows of text and its choices" -- case_rows16
run_case "a man page whose preformatted lines hold links, in an 80x24 pane" -- case_manpage
run_case "the keys of a reader in an 80x24 pane: position, search, a broken link, q" -- case_reader
run_case "the same page in a 50x20 pane" -- case_small
run_case "TERM=dumb: the line commands" -- case_dumb
run_case "a 132x50 pane resized to 100x30, then Ctrl-Z and fg" -- case_redraw
run_case "a page opened at 80x24, the pane narrowed to 50x20 and widened back" -- case_resize_layout
finish
