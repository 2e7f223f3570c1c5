#!/usr/bin/env bash
# Settings files of printer-setup, inside the sandbox: "-s FILE -n" with bad
# files and values applies nothing, names the item and the value and ends
# with a status that is not 0; a good file and an old file still apply with
# status 0; a session stores every kind of value (pick-many sets and texts
# with "]" too) and the stored file applies to the same configuration.
. "$(dirname "$0")/lib.sh"

PRINTER_SETUP=$KAVEL_BINARY_DIR/examples/printer-setup
export PRINTER_SETUP

# one bad case: name|file text (printf format)|what stderr must name
BAD_CASES=$(cat <<'TABLE'
queue named root|0[root] 11 0\n|item 0 (Queue name): the value "root" is refused: Invalid entry "root"
5000 copies|3[5000] 13 0\n|item 3 (Copies): the value "5000" is refused: This number must be between 1 to 99.
empty paper size|2[7] 9 0\n|item 2 (Paper size): the value "7" is refused: there is no choice 7
negative paper size|2[-1] 9 0\n|item 2 (Paper size): the value "-1" is refused
copies not a number|3[two] 13 0\n|item 3 (Copies): the value "two" is refused: not a whole number
queue name with a blank|0[lp 1] 11 0\n|item 0 (Queue name): the value "lp 1" is refused: Invalid character ' '
empty queue name|0[] 11 0\n|item 0 (Queue name): the value "" is refused: the item is a name and must be set
queue name given as a string|0[] 12 0\n|item 0 (Queue name): the line gives type 12 (string), but the item is of type 11 (name)
queue name hidden|0[lp1] 11 2\n|item 0 (Queue name): the state 2 (hidden) is not one the menu gives this item
queue name inactive|0[lp1] 11 1\n|item 0 (Queue name): the state 1 (inactive) is not one the menu gives this item
copies given as a choice|3[1] 9 0\n|item 3 (Copies): the line gives type 9 (pick-one), but the item is of type 13 (integer)
paper given as a set|2[1] 10 0\n|item 2 (Paper size): the line gives type 10 (pick-many)
a text line for the apply item|10[x] 12 0\n|item 10 (Apply): the line gives type 12
an emptied host|5{\n0[] 12 0\n}\n|item 0 (Host name): the value "" is refused
a host name given as a name|5{\n0[printer2] 11 0\n}\n|item 0 (Host name): the line gives type 11 (name), but the item is of type 12 (string)
a hidden port|5{\n1[631] 13 2\n}\n|item 1 (Port): the state 2 (hidden)
no finishing at all|8[0] 10 0\n|item 8 (Finishing): the value "0" is refused: the menu does not allow these choices together
None together with Duplex|8[3] 10 0\n|item 8 (Finishing): the value "3" is refused: the menu does not allow these choices together
a block the values do not open|5{\n0[printer2] 12 0\n}\n4[2] 9 0\n|the block of item 5 (Connection settings) holds settings of the Network printer menu, which the values of this menu do not open; they open Parallel port printer
an escape in a text|1[a\x1b[2Jb] 12 0\n|item 1 (Description): the value "a\x1B[2Jb" is refused
a 1500-character text|1[%01500d] 12 0\n|... (1500 characters)" is refused
finishing beyond its choices|8[64] 10 0\n|item 8 (Finishing): the value "64" is refused
a state that does not exist|3[2] 13 7\n|item 3 (Copies): the state 7 is none of 0, 1 and 2
a text given to a number|3[abc] 12 0\n|item 3 (Copies): the line gives type 12 (string), but the item is of type 13 (integer)
an item that does not exist|40[1] 13 0\n|there is no item 40 in this menu
a relative serial device|4[1] 9 0\n5{\n0[dev/ttyS0] 11 0\n}\n|item 0 (Device): the value "dev/ttyS0" is refused
a port out of range|5{\n1[70000] 13 0\n}\n|item 1 (Port): the value "70000" is refused: This number must be between 1 to 65535.
a block without its end|5{\n1[631] 13 0\n|the block of item 5 (Connection settings) does not end
a lone closing brace|}\n0[lp1] 11 0\n|"}" without an open block
junk text|hello world\n|"hello world": not a settings line
binary junk|\x01\x02\xff\xfe\n|"\x01\x02\xFF\xFE": not a settings line
a value without its end|0[lp1 11 0\n|the value has no closing "]"
an empty file||it holds no settings
an empty banner text|6[1] 9 0\n7[] 12 0\n|item 7 (Banner text): the value "" is refused: the text may not be empty
an empty hidden banner text|7[] 12 2\n|item 7 (Banner text): the value "" is refused
TABLE
)
export BAD_CASES

c_bad_files_apply_nothing() {
    mkdir -p /tmp/s
    local name text want n=0
    while IFS='|' read -r name text want; do
        n=$((n + 1))
        local f=/tmp/s/bad$n out=/tmp/s/config$n
        printf "$text" > "$f"
        local so se rc
        so=$("$PRINTER_SETUP" -s "$f" -n -o "$out" 2>/tmp/s/err); rc=$?
        se=$(cat /tmp/s/err)
        check "$name: the status is not 0" test "$rc" -ne 0
        expect_in "$name: the fault is named with the file" "ERROR: settings file $f" "$se"
        expect_in "$name: the item and the value are named" "$want" "$se"
        expect_in "$name: nothing was applied" "nothing was applied" "$se"
        check "$name: no raw escape on standard error" bash -c '! grep -q $'"'"'\x1b'"'"' /tmp/s/err'
        check "$name: each fault on one short line" bash -c '! grep -qE "^.{400}" /tmp/s/err'
        expect_eq "$name: nothing on standard output" "$so" ""
        check "$name: no configuration was written" test ! -e "$out"
    done <<< "$BAD_CASES"

    # files that are no settings files at all
    local path
    mkdir -p /tmp/s/dir
    for path in /tmp/s/dir /dev/null /tmp/s/missing; do
        local se rc
        "$PRINTER_SETUP" -s "$path" -n -o /tmp/s/cfg 2>/tmp/s/err >/dev/null; rc=$?
        se=$(cat /tmp/s/err)
        check "$path: the status is not 0" test "$rc" -ne 0
        expect_in "$path: the file is named" "settings file $path" "$se"
        check "$path: no configuration was written" test ! -e /tmp/s/cfg
    done
    expect_in "a directory is said to be one" "it is a directory" \
        "$("$PRINTER_SETUP" -s /tmp/s/dir -n 2>&1)"
    expect_in "a missing file with the system's reason" "No such file or directory" \
        "$("$PRINTER_SETUP" -s /tmp/s/missing -n 2>&1)"
    # several faults: every one is reported, then nothing is applied
    printf '0[root] 11 0\n3[5000] 13 0\n' > /tmp/s/two
    local se
    se=$("$PRINTER_SETUP" -s /tmp/s/two -n 2>&1 >/dev/null)
    expect_in "both faults: the queue" "line 1: item 0 (Queue name)" "$se"
    expect_in "both faults: the copies" "line 2: item 3 (Copies)" "$se"
}

OFFICE_CONFIG=$'\nPrinter configuration\n  queue        office\n  description  Accounts department, 2nd floor\n  paper        Letter\n  copies       2\n  connection   ipp://prn-office-2:631/printers/office\n  banner       ACCOUNTS\n  finishing    None'
export OFFICE_CONFIG

c_good_and_old_files_apply() {
    local out rc
    out=$("$PRINTER_SETUP" -s "$KAVEL_SOURCE_DIR/examples/printer-setup/office.settings" -n); rc=$?
    expect_eq "the example's settings file (written before pick-many sets were stored) applies" "$rc" 0
    expect_eq "to the same configuration as before" "$out" "$OFFICE_CONFIG"
    # an old file with a backslash and blanks in its texts loads as it did
    mkdir -p /tmp/s
    printf '0[office] 11 0\n1[C:\\spool\\ 2nd floor] 12 0\n3[3] 13 0\n' > /tmp/s/old
    out=$("$PRINTER_SETUP" -s /tmp/s/old -n); rc=$?
    expect_eq "an old file with backslashes applies" "$rc" 0
    expect_in "its backslashes are kept as they are" '  description  C:\spool\ 2nd floor' "$out"
    # a file with the new pick-many line and an escaped text
    printf '0[office] 11 0\n1\\[Room [4\\]\\\\] 12 0\n8[12] 10 0\n' > /tmp/s/new
    out=$("$PRINTER_SETUP" -s /tmp/s/new -n); rc=$?
    expect_eq "a file with a pick-many set and an escaped text applies" "$rc" 0
    expect_in "the escaped text" '  description  Room [4]\' "$out"
    expect_in "the pick-many set" '  finishing    Staple, Hole punch' "$out"
}

c_round_trip_of_a_session() {
    mkdir -p /tmp/s && cd /tmp/s || return
    # every kind of value: name, string with "]" and "[", pick-one, integer,
    # pick-one that picks a submenu, its name, integer, pick-one and real,
    # the banner (pick-one that shows a string), the finishing pick-many set
    local input='1 sales-2
2 Room [3] ] east
3 4
4 12
5
6
1 /dev/ttyUSB1
2 38400
3 3
4 1.5

y
7
8 A]B
10
2,4
s
s
round.settings
q
y
'
    local out rc
    out=$("$PRINTER_SETUP" <<< "$input" 2>&1); rc=$?
    expect_eq "the session, left by q without applying, ends with 3" "$rc" 3
    expect_in "the store names the file" "Settings stored in /tmp/s/round.settings" "$out"
    local file
    file=$(cat /tmp/s/round.settings)
    expect_in "a text with \"]\" is stored in the escaped form" '1\[Room [3\] \] east] 12 0' "$file"
    expect_in "the pick-many set is stored" '8[10] 10 0' "$file"
    expect_in "plain texts keep the old form" '0[sales-2] 11 0' "$file"
    expect_in "the submenu block" $'5{\n0[/dev/ttyUSB1] 11 0\n1[38400] 13 0\n2[2] 9 0\n3[1.500] 14 0\n}' "$file"
    out=$("$PRINTER_SETUP" -s /tmp/s/round.settings -n); rc=$?
    expect_eq "the stored file applies with 0" "$rc" 0
    expect_eq "to the configuration of the session" "$out" $'\nPrinter configuration\n  queue        sales-2\n  description  Room [3] ] east\n  paper        A3\n  copies       12\n  connection   serial:/dev/ttyUSB1?baud=38400&parity=Odd&delay=1.500\n  banner       A]B\n  finishing    Duplex, Hole punch'
    # loading and storing again gives the same file
    out=$("$PRINTER_SETUP" -s /tmp/s/round.settings <<< $'s\nagain.settings\nq\n' 2>&1); rc=$?
    expect_eq "a session started from the file, left by q, ends with 3" "$rc" 3
    expect_eq "storing it again writes the same file" "$(cat /tmp/s/again.settings)" "$(cat /tmp/s/round.settings)"
}

run_case "bad settings files and values apply nothing" -- c_bad_files_apply_nothing
run_case "good and old settings files still apply" -- c_good_and_old_files_apply
run_case "a session's settings load back unchanged" -- c_round_trip_of_a_session
finish
