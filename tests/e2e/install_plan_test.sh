#!/usr/bin/env bash
# setup --plan against the run on the same machine: for each refusal the
# other end-to-end scripts make setup give, and for each kind of complete
# run, the plan (JSON) and then the run: the same verdict and status, the
# refusal's message the run's own, and for a run that goes ahead the plan's
# file lists equal to what the run installed (its manifest); a plan leaves
# no work area and no log line behind.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/install_lib.sh"

# What stands where a run writes: every entry with its type, mode, owner,
# size and modification time.
machine() {
    find /usr/Kavel /usr/bin /usr/share/doc /opt /srv /var/spool /mnt -printf '%p %y %m %u %s %T@ %l\n' \
        2>/dev/null | sort
}

# plan_then_run WHAT WANT [setup arguments]: in /tmp/m.  WANT: the status.
plan_then_run() {
    local what=$1 want=$2 plan_rc run_rc
    shift 2
    rm -f /tmp/log.before; [ -e /tmp/setup.log ] && cp /tmp/setup.log /tmp/log.before
    machine >/tmp/machine.before
    (cd /tmp/m && ${AS:-} ./setup --plan --json "$@" </dev/null >/tmp/plan.json 2>/tmp/plan.err); plan_rc=$?
    expect_eq "$what: the plan's status" "$plan_rc" "$want"
    machine >/tmp/machine.after
    expect_eq "$what: the plan changed nothing where a run writes" \
        "$(diff /tmp/machine.before /tmp/machine.after)" ""
    check "$what: the plan printed one JSON object and nothing else" \
        python3 -c 'import json,sys; json.load(open("/tmp/plan.json"))'
    expect_eq "$what: the plan wrote no log" "$(cat /tmp/setup.log 2>/dev/null)" "$(cat /tmp/log.before 2>/dev/null)"
    check "$what: the plan left no work area" test ! -e /var/tmp/KavelInstall -a ! -e /tmp/KavelInstall
    local before
    before=$(python3 -c 'import json; d=json.load(open("/tmp/plan.json")); print(d.get("current_app_dir") or "")')
    rm -f /tmp/manifest.before
    [ -n "$before" ] && cp "$before/.install/manifest" /tmp/manifest.before 2>/dev/null
    (cd /tmp/m && ${AS:-} ./setup "$@" </dev/null >/tmp/run.out 2>&1); run_rc=$?
    expect_eq "$what: the run's status is the plan's" "$run_rc" "$want"
    local verdict msg
    verdict=$(python3 -c 'import json; print(json.load(open("/tmp/plan.json"))["verdict"])')
    if [ "$want" = 0 ]; then
        expect_eq "$what: the plan says install" "$verdict" install
        # The plan's lists against the manifest the run wrote (the stand-in
        # tvqadmin's own record of its calls is the suite's, not setup's: a
        # move carries it along, the run's tool writes it again);
        # what the plan did not list must be what stood there before,
        # untouched (recorded the same way before and after).
        local app
        app=$(python3 -c 'import json; print(json.load(open("/tmp/plan.json"))["app_dir"])')
        python3 - "$app/.install/manifest" >/tmp/cmp <<'PY'
import json, sys
plan = json.load(open("/tmp/plan.json"))
calls = {plan["app_dir"] + "/calls.log"}
planned = (set(plan["add"]) | set(plan["replace"]) | set(plan["outside"])) - calls
lines = open(sys.argv[1]).read().splitlines()[1:]
done = {l.split(" ")[8] for l in lines} - calls
try:
    old = open("/tmp/manifest.before").read().splitlines()[1:]
except OSError:
    old = []
cur = plan.get("current_app_dir") or ""
same = set()
for l in set(lines) & set(old):
    same.add(l.split(" ")[8])
print("planned, not done:", sorted(planned - done))
print("done, not planned:", sorted(done - planned - same))
# What the installation held before (at its new place, for a move) and
# holds no more is what the plan said it would remove.
app = plan["app_dir"]
had = set()
for l in old:
    p = l.split(" ")[8]
    if cur and (p == cur or p.startswith(cur + "/")):
        p = app + p[len(cur):]
    if p == app or p.startswith(app + "/"):
        had.add(p)
print("removed:", sorted(had - done - calls) == sorted(plan["remove"]), sorted(plan["remove"]))
PY
        expect_eq "$what: the plan's files are what the run did" "$(head -2 /tmp/cmp)" \
            "$(printf 'planned, not done: []\ndone, not planned: []')"
        expect_in "$what: the plan's removals are what the run removed" "removed: True" "$(cat /tmp/cmp)"
    elif [ "$want" = 2 ]; then
        expect_eq "$what: the plan says usage" "$verdict" usage
    else
        expect_eq "$what: the plan's verdict" "$verdict" "$([ "$want" = 1 ] && echo failed || echo refused)"
        msg=$(python3 -c 'import json; print(json.load(open("/tmp/plan.json"))["message"])')
        check "$what: the plan's message is not empty" test -n "$msg"
        while IFS= read -r line; do
            expect_in "$what: the run says it too: $line" "$line" "$(cat /tmp/run.out)"
        done <<<"$msg"
    fi
}

c_complete() {
    sample_media /tmp/m 2k
    plan_then_run "fresh install in /usr" 0
    plan_then_run "upgrade in place" 0
    expect_eq "the upgrade's plan replaces" "$(python3 -c 'import json; d=json.load(open("/tmp/plan.json")); print(d["kind"], len(d["add"]))')" "upgrade 0"
    plan_then_run "move to /srv" 0 /var/tmp install /srv
    expect_eq "the plan said relocation" "$(python3 -c 'import json; print(json.load(open("/tmp/plan.json"))["kind"])')" relocation
    plan_then_run "fresh install in /opt, work area /var/tmp" 0 /var/tmp install /opt
    # Onto another file system the installation is copied, put in place and
    # the old one removed once the new one is complete.
    mount -t tmpfs -o size=64m tmpfs /mnt
    plan_then_run "move to another file system" 0 /var/tmp install /mnt
    expect_eq "... a relocation that removes nothing of the installation" \
        "$(python3 -c 'import json; d=json.load(open("/tmp/plan.json")); print(d["kind"], d["remove"])')" "relocation []"
    check "... and the run removed the old one" test ! -e /opt/Kavel/tvzz
}

c_refusals() {
    sample_media /tmp/m 2k
    chmod 755 /tmp/m
    AS="setpriv --reuid=65534 --regid=65534 --clear-groups" plan_then_run "not root" 3 /var/tmp install /opt
    plan_then_run "an unknown option" 2 --bogus
    mkdir -p /srv/open && chmod 777 /srv/open
    plan_then_run "a directory other users can change" 3 /var/tmp install /srv/open
    mount -t tmpfs -o size=64k tmpfs /mnt
    plan_then_run "too little space" 3 /var/tmp install /mnt
    cp -a /tmp/m /tmp/m.good
    flip_byte /tmp/m/pkg_tar.ab 100
    plan_then_run "a damaged piece" 3 /var/tmp install /opt
    rm -rf /tmp/m && cp -a /tmp/m.good /tmp/m && rm /tmp/m/isize
    plan_then_run "a size file missing" 3 /var/tmp install /opt
    rm -rf /tmp/m && cp -a /tmp/m.good /tmp/m
    mkdir -p /etc/kavel/trusted-keys && "$MKDIST" --gen-key /tmp/k >/dev/null && cp /tmp/k.pub /etc/kavel/trusted-keys/
    plan_then_run "unsigned media, a host with trusted keys" 3 /var/tmp install /opt
    rm -rf /etc/kavel
    pkg_media /tmp/m $'c tvqadmin mode 755\nc ../x\n' x
    plan_then_run "a hostile package list" 3 /var/tmp install /opt
    rm -rf /tmp/m && cp -a /tmp/m.good /tmp/m
    python3 -c 'import fcntl, os, time; f = open("/run/kavel-setup.lock", "a"); fcntl.lockf(f, fcntl.LOCK_EX); open("/tmp/locked", "w"); time.sleep(60)' &
    local holder=$!
    for _ in $(seq 100); do [ -e /tmp/locked ] && break; sleep 0.05; done
    plan_then_run "another run holds the lock" 3 /var/tmp install /opt
    kill $holder
    rm -f /usr/bin/tar.kvsave; mv /usr/bin/tar /usr/bin/tar.kvsave
    plan_then_run "a program of the run missing" 3 /var/tmp install /opt
    mv /usr/bin/tar.kvsave /usr/bin/tar
}

c_running() {
    sample_media /tmp/m 2k
    (cd /tmp/m && ./setup /var/tmp install /opt </dev/null >/dev/null 2>&1)
    local pid
    pid=$(start_named tvadmin 60)
    plan_then_run "a suite program running at an upgrade" 3 /var/tmp install /opt
    expect_in "the plan names the program" "tvadmin" "$(cat /tmp/plan.json)"
    kill "$pid"
}

# A fresh installation whose list checks for a program that runs now: the
# plan names it among the programs to stop.
c_checkps() {
    sample_media /tmp/m 2k
    local pid
    pid=$(start_named tvadmin 60)
    (cd /tmp/m && ./setup --plan --json /var/tmp install /opt </dev/null >/tmp/plan.json)
    expect_eq "the plan goes ahead" "$?" 0
    expect_in "... naming the running program the list checks for" "tvadmin" \
        "$(python3 -c 'import json; print(json.load(open("/tmp/plan.json"))["stop"])')"
    kill "$pid"
}

# Signed media against the installation's record: the same release is
# "nothing to do" (status 0, nothing changed), an older one is refused.
c_releases() {
    "$MKDIST" --gen-key /tmp/k >/dev/null || { check "mkdist --gen-key" false; return; }
    mkdir -p /etc/kavel/trusted-keys && cp /tmp/k.pub /etc/kavel/trusted-keys/
    "$MKDIST" -s 2k --serial 5 --sign /tmp/k.key --setup "$KAVEL_SETUP" "$SAMPLE_PKG" /tmp/m >/dev/null
    "$MKDIST" -s 2k --serial 4 --sign /tmp/k.key --setup "$KAVEL_SETUP" "$SAMPLE_PKG" /tmp/old >/dev/null
    plan_then_run "signed media, serial 5" 0 /var/tmp install /opt
    expect_eq "the plan names the media's release" \
        "$(python3 -c 'import json; r=json.load(open("/tmp/plan.json"))["release"]; print(r["after"], r["serial_after"])')" "4.00.57 5"
    local before plan_rc
    before=$(stat -c %Y /opt/Kavel/tvzz/.install/manifest)
    (cd /tmp/m && ./setup --plan --json /var/tmp install /opt </dev/null >/tmp/plan.json); plan_rc=$?
    expect_eq "the same release: the plan's status 0" "$plan_rc" 0
    expect_eq "... nothing to do" "$(python3 -c 'import json; print(json.load(open("/tmp/plan.json"))["verdict"])')" "nothing to do"
    (cd /tmp/m && ./setup /var/tmp install /opt </dev/null >/tmp/run.out 2>&1)
    expect_eq "... and the run: status 0" "$?" 0
    expect_in "... already installed" "already installed" "$(cat /tmp/run.out)"
    expect_eq "... nothing changed" "$(stat -c %Y /opt/Kavel/tvzz/.install/manifest)" "$before"
    rm -rf /tmp/m && mv /tmp/old /tmp/m
    plan_then_run "an older release of the same signer" 3 /var/tmp install /opt
}

# A list whose later lines depend on what earlier ones made: a "name" after
# a "dir", "m" and "s" lines on files a rename made or took away (each with
# a wrapper that shows whether it was followed), a "newdir" that an earlier
# line made (only its link is made) and one that is new (made, on the
# upgrade found), a "dirto" into the copy an earlier "dirto" made, a link
# into a directory an earlier line made.  Fresh, then the upgrade over it:
# the plan's lists are what the run did each time.
c_dependent() {
    local tree plan
    tree=$(mktemp -d /tmp/.tree.XXXXXX)
    mkdir -p "$tree/pkg/share/doc" "$tree/pkg/extra" "$tree/pkg/tools"
    cp -p "$SAMPLE_PKG"/pkg/{tvqadmin,tvrtvzztty,qsf,driver,tvadmin} "$tree/pkg/"
    echo readme >"$tree/pkg/share/readme"
    echo guide >"$tree/pkg/share/doc/guide"
    echo one >"$tree/pkg/extra/one"
    echo tool >"$tree/pkg/tools/tool"
    echo conf >"$tree/pkg/conf.in"
    printf '%s\n' \
        'c tvqadmin mode 755' 'c tvrtvzztty mode 755' 'c qsf mode 755' 'c driver mode 755' \
        'c tvadmin mode 755' \
        'dir share name data' \
        'm data/readme mode 600 bat kavel-readme' \
        's share/readme bat kavel-gone' \
        'm data/doc/guide bat kavel-guide' \
        'newdir data link /srv/data-link' \
        'newdir fresh mode 770 bat kavel-fresh' \
        'c conf.in name conf' \
        'm conf sed -e s/conf/edited/' \
        's conf.in bat kavel-stale' \
        'dirto extra /srv/extra' \
        'dirto extra /srv/extra' \
        'dirto tools /srv/tools' \
        'c tvadmin link /srv/tools' \
        't data/stamp' >"$tree/pkg/pkg.list"
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" /tmp/m >/dev/null
    rm -rf "$tree"
    plan_then_run "a list of dependent lines, fresh" 0 /var/tmp install /opt
    plan=$(cat /tmp/plan.json)
    expect_in "the plan follows the m line on the renamed file" /usr/bin/kavel-readme "$plan"
    expect_in "... and the m line below the renamed directory" /usr/bin/kavel-guide "$plan"
    expect_not_in "... not the s line on the name moved away" /usr/bin/kavel-gone "$plan"
    expect_not_in "... nor the one on the renamed file" /usr/bin/kavel-stale "$plan"
    expect_in "the new directory's wrapper" /usr/bin/kavel-fresh "$plan"
    expect_in "the link of the directory an earlier line made" /srv/data-link "$plan"
    expect_in "the link into the directory an earlier line made" /srv/tools/tvadmin "$plan"
    expect_not_in "the second dirto goes into the first one's copy" /srv/extra/extra "$plan"
    check "the run did the same" test -e /usr/bin/kavel-readme -a ! -e /usr/bin/kavel-gone \
        -a -L /srv/tools/tvadmin -a ! -e /srv/extra/extra -a -f /opt/Kavel/tvzz/data/stamp
    rm /usr/bin/kavel-fresh
    plan_then_run "the same list, an upgrade" 0 /var/tmp install /opt
    expect_not_in "the existing new directory: its wrapper is not written" /usr/bin/kavel-fresh \
        "$(cat /tmp/plan.json)"
    check "... nor by the run" test ! -e /usr/bin/kavel-fresh
}

run_case "plan then run: complete runs (fresh, upgrade, move)" -- c_complete
run_case "plan then run: a list whose lines depend on earlier ones" -- c_dependent
# A failure the run meets after its changes began, where nothing of the
# machine's result is needed to see it: an owner that names nobody, on a
# line of its own and on a new directory.  The plan ends as the run does
# (1 and the run's message), the machine as it was.
c_failure() {
    pkg_media /tmp/m $'c tvqadmin mode 755
c tvadmin owner nobody-at-all
'
    plan_then_run "an owner that names nobody" 1 /var/tmp install /opt
    expect_in "... named in the plan's message" "invalid user: 'nobody-at-all'" \
        "$(python3 -c 'import json; print(json.load(open("/tmp/plan.json"))["message"])')"
    rm -rf /opt/Kavel /usr/Kavel
    pkg_media /tmp/m $'c tvqadmin mode 755
newdir spool group no-such-group
'
    plan_then_run "a new directory's group that names nobody" 1 /var/tmp install /opt
}

# An upgrade whose list renames a file the installation holds: the old
# name is what the plan removes.
c_rename_existing() {
    pkg_media /tmp/m $'c tvqadmin mode 755\nc a.txt\nc b.txt\n' a.txt b.txt
    plan_then_run "an installation with a.txt and b.txt" 0 /var/tmp install /opt
    pkg_media /tmp/m $'c tvqadmin mode 755\nm a.txt name c.txt\ns b.txt name a.txt\n' a.txt b.txt
    plan_then_run "an upgrade that renames them" 0 /var/tmp install /opt
    expect_eq "... the plan removes b.txt" \
        "$(python3 -c 'import json; print(json.load(open("/tmp/plan.json"))["remove"])')" \
        "['/opt/Kavel/tvzz/b.txt']"
    check "... and the run did" test ! -e /opt/Kavel/tvzz/b.txt -a -e /opt/Kavel/tvzz/c.txt \
        -a -e /opt/Kavel/tvzz/a.txt
}

run_case "plan then run: the release against the installation's record" -- c_releases
run_case "plan then run: an upgrade that renames installed files" -- c_rename_existing
run_case "plan then run: a failure after the changes began" -- c_failure
run_case "plan: the list's running-program check" -- c_checkps
run_case "plan then run: refusals" -- c_refusals
run_case "plan then run: a running suite program" -- c_running
finish
