#!/usr/bin/env bash
# Package-list lines in complete installations: the example lines of the
# interpreter, the edit pair really changing the file (and never following
# a link planted at its temporary name), the lines that end the run, the
# tab rule and "#abc def".
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"
export APP=/opt/Kavel/tvzz

run_setup() {   # setup arguments...: sets OUT and RC
    OUT=$(cd / && /dist/setup "$@" </dev/null 2>&1)
    RC=$?
}

c_examples() {
    local rel
    rel=$(uname -r)
    pkg_media /dist "c tvadmin mode 755 owner root
m tvqadmin mode 4755
newdir spool mode 777
v >= 2.4 c module24.o
v = $rel c x
v = 0.0.1 c never
v < 99 v >= 2.4 c y
#abc def
# c skipped
c data mode 755 sed s/a/b/
c	tab ab
" module24.o x never y def skipped data tab ab
    run_setup install /opt
    expect_eq "exit status 0" "$RC" 0
    expect_eq "c tvadmin mode 755 owner root" "$(stat -c '%a %U' $APP/tvadmin)" "755 root"
    check "m tvqadmin on a fresh installation without it: nothing" test ! -e $APP/tvqadmin
    expect_eq "newdir spool mode 777 made the directory" "$(mode_of $APP/spool)" 777
    expect_eq "v >= 2.4 on release $rel" "$(test -e $APP/module24.o && echo copied)" \
        "$([[ $rel > 2.4 || $rel == 2.4 ]] && echo copied)"
    check "v = the running release copies" test -e $APP/x
    check "v = another release does not" test ! -e $APP/never
    expect_eq "v < 99 v >= 2.4 chained" "$(test -e $APP/y && echo copied)" \
        "$([[ $rel < 99 ]] && [[ $rel > 2.4 || $rel == 2.4 ]] && echo copied)"
    check "#abc def copies def" test -e $APP/def
    check "# is a comment" test ! -e $APP/skipped
    expect_eq "c data mode 755 sed s/a/b/: edited" "$(cat $APP/data)" "dbta"
    expect_eq "c data mode 755 sed s/a/b/: the mode set before stays" "$(mode_of $APP/data)" 755
    check "c<TAB>tab is an unknown command word: copies ab" test -e $APP/ab -a ! -e $APP/tab

    # Upgrade: newdir on the existing directory does nothing; m now applies.
    chmod 700 $APP/spool
    cp $APP/tvadmin $APP/tvqadmin
    run_setup
    expect_eq "upgrade: exit status 0" "$RC" 0
    expect_eq "newdir spool mode 777 on an upgrade: not even the mode" "$(mode_of $APP/spool)" 700
    expect_eq "m tvqadmin mode 4755 when it exists" "$(mode_of $APP/tvqadmin)" 4755
}

# A tab joins two words into one; where that word reaches a command (an
# argument), the shell would split it at the tab: the list is refused whole.
c_tab_in_argument() {
    pkg_media /dist "c first
c tabbed	mode 700
" first tabbed
    run_setup install /opt
    expect_eq "refused before anything is changed: status 3" "$RC" 3
    expect_in "the refusal names the line" "package list line 2" "$OUT"
    check "nothing installed, not even the first line" test ! -e /opt/Kavel
}

c_sed_rest_of_line() {
    pkg_media /dist 'c file sed s/a/b/ mode 755
c after
' file after
    run_setup install /opt
    # sed would read the files "mode" and "755": the value is refused.
    expect_eq "sed would get \"s/a/b/ mode 755\": refused before any change, status 3" "$RC" 3
    expect_in "the refusal names the line and the file word" \
        'package list line 1: the sed value "s/a/b/ mode 755" names a file for sed to read ("mode")' "$OUT"
    check "nothing is installed" test ! -e $APP
}

c_sed_planted_link() {
    pkg_media /dist 'c conf sed -e s/c/C/g
' conf
    echo precious >/root/victim
    ln -s /root/victim /tmp/setup.tmp
    run_setup install /opt
    expect_eq "exit status 0" "$RC" 0
    expect_eq "the edit reached the file" "$(cat $APP/conf)" "Conf"
    expect_eq "the link's target is untouched" "$(cat /root/victim)" precious
    expect_eq "the planted link is not in the way and stays as it was" "$(readlink /tmp/setup.tmp)" /root/victim
    expect_eq "no temporary file of the edit is left" "$(ls -d /tmp/setup.tmp.* 2>/dev/null)" ""
}

c_rename_then_mode() {
    pkg_media /dist 'c file name file.new mode 755
c after
' file after
    run_setup install /opt
    expect_eq "c file name file.new mode 755 ends the run with status 1" "$RC" 1
    check "renamed first" test -e $APP/file.new -a ! -e $APP/file
    expect_in "chmod on the old name failed" "chmod  755 $APP/file" "$(cat /tmp/setup.log)"
    check "the run stopped there" test ! -e $APP/after
}

c_checkps_quit() {
    pkg_media /dist 'c first
checkps tvadmin,qsf
c second
' first second
    start_named qsf 600 >/dev/null
    OUT=$(cd / && printf '2\n' | /dist/setup install /opt 2>&1)
    RC=$?
    expect_eq "a quit at checkps: status 0" "$RC" 0
    expect_in "the running program is shown" "qsf (" "$OUT"
    check "lines before it were carried out" test -e $APP/first
    check "lines after it were not" test ! -e $APP/second
    check "Install returns without the permission steps" test ! -u $APP/qsf
    check "the clean-up ran" test ! -e /tmp/KavelInstall
}

# The chmod, chown, chgrp, ln, mv and touch rows of the list: each does what
# its program does and the log holds the row's command line as the command
# layer writes it (the shell, the program's path, its flags, the words).
c_rows_logged() {
    pkg_media /dist 'c f1 mode 750
c f2 owner daemon
c f3 group daemon
c f4 link /usr/bin/kvrow4
c f5 name f5.new
t f6
c f7 mode u+x,go-rwx
c f8 owner daemon:daemon
newdir d9 mode 750 owner daemon group daemon
' f1 f2 f3 f4 f5 f7 f8
    rm -f /usr/bin/kvrow4
    run_setup install /opt
    expect_eq "exit status 0" "$RC" 0
    local log row want got
    log=$(cat /tmp/setup.log)
    # row words (a pattern) | what it left | the command that shows it
    while IFS='|' read -r row want got; do
        check "the log row: $row" grep -qxE "/[^ ]*/sh -c \"/[^ ]*/$row" <<<"$log"
        expect_eq "$row: done" "$(eval "$got")" "$want"
    done <<EOF
chmod  750 $APP/f1|750|stat -c %a $APP/f1
chown  -R daemon $APP/f2|daemon|stat -c %U $APP/f2
chgrp  -R daemon $APP/f3|daemon|stat -c %G $APP/f3
ln  -s $APP/f4 /usr/bin/kvrow4|$APP/f4|readlink /usr/bin/kvrow4
mv -f $APP/f5 $APP/f5.new|f5|test ! -e $APP/f5 && cat $APP/f5.new
touch  $APP/f6|0|stat -c %s $APP/f6
chmod  u\+x,go-rwx $APP/f7|700|stat -c %a $APP/f7
chown  -R daemon:daemon $APP/f8|daemon:daemon|stat -c %U:%G $APP/f8
chmod  775 $APP/d9|750 daemon:daemon|stat -c '%a %U:%G' $APP/d9
chmod  750 $APP/d9|750 daemon:daemon|stat -c '%a %U:%G' $APP/d9
chown  -R daemon $APP/d9|750 daemon:daemon|stat -c '%a %U:%G' $APP/d9
chgrp  -R daemon $APP/d9|750 daemon:daemon|stat -c '%a %U:%G' $APP/d9
EOF
}

# A row that fails ends the run with status 1 and the command layer's
# message: the status, the command line, the reason; in the log too.
c_rows_failing() {
    local line cmd files
    # list line | the failing command line (a pattern) | files of the package
    while IFS='|' read -r line cmd files; do
        rm -rf /opt/Kavel /usr/Kavel /tmp/setup.log
        # shellcheck disable=SC2086
        pkg_media /dist "c first
$line
c after
" first $files
        run_setup install /opt
        expect_eq "$line: status 1" "$RC" 1
        expect_in "$line: the failure" "ERROR: command failed with exit status 1
ERROR: /" "$OUT"
        check "$line: the command line shown" grep -qxE "ERROR: /[^ ]*/$cmd" <<<"$OUT"
        check "$line: a reason after it" test -n "$(grep -A1 -E "ERROR: /[^ ]*/$cmd" <<<"$OUT" | sed -n '2s/^ERROR:   .//p')"
        expect_in "$line: the log has the failure" "ERROR: command failed with exit status 1" \
            "$(cat /tmp/setup.log)"
        check "$line: the run stopped there" test ! -e $APP/after
    done <<EOF
t dir-a/x|touch  $APP/dir-a/x|
c f link /nonexistent/dir/l|ln  -s $APP/f /nonexistent/dir/l|f
c f owner nosuchuser|chown  -R nosuchuser $APP/f|f
c f group nosuchgroup|chgrp  -R nosuchgroup $APP/f|f
c f name sub/f|mv -f $APP/f $APP/sub/f|f
EOF
}

run_case "the example lines, fresh and upgrade" -- c_examples
run_case "a tab inside an argument: the list is refused" -- c_tab_in_argument
run_case "sed takes the rest of the line as first pair" -- c_sed_rest_of_line
run_case "the edit never follows a link planted at /tmp/setup.tmp" -- c_sed_planted_link
run_case "rename, then mode on the old name" -- c_rename_then_mode
run_case "checkps quit" -- c_checkps_quit
run_case "chmod, chown, chgrp, ln, mv and touch rows: done and logged" -- c_rows_logged
run_case "a row that fails ends the run with its message" -- c_rows_failing
finish
