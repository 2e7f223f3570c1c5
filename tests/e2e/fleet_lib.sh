# Helpers of the fleet tests (fleet_*test.sh), on top of lib.sh and
# install_lib.sh: throw-away "hosts" inside the sandbox, each an overlay
# root with its own mount and pid namespace, reached through the connection
# plugin fleet_plugins/kavelhost.py, and the fleet example's playbook run on
# them.  Everything here runs inside a case.
FLEET=$KAVEL_SOURCE_DIR/examples/fleet
FLEET_PLUGINS=$E2E_DIR/fleet_plugins
export FLEET FLEET_PLUGINS

# mkhost NAME [SIZE]: the root /fleet/NAME/root; SIZE puts a tmpfs of that
# size on its /opt.  The host's init (a sleep, pid 1 of the host's own pid
# namespace, in a mount namespace of its own, chrooted to the root) stands
# in /fleet/NAME/init.pid: the plugin enters its namespaces.
mkhost() {
    local r=/fleet/$1 upid pid i
    mkdir -p $r/upper $r/work $r/root &&
        mount -t overlay overlay -o "lowerdir=/,upperdir=$r/upper,workdir=$r/work" $r/root &&
        mount -t proc proc $r/root/proc &&
        mount --rbind /dev $r/root/dev &&
        mount -t tmpfs -o mode=1777 tmpfs $r/root/tmp &&
        { [ -z "${2:-}" ] || mount -t tmpfs -o "size=$2,mode=755" tmpfs $r/root/opt; } || return 1
    unshare --pid --mount --fork --mount-proc=$r/root/proc chroot $r/root /bin/sleep infinity \
        </dev/null >/dev/null 2>&1 &
    upid=$!
    for i in $(seq 100); do
        pid=$(ps -o pid= --ppid $upid 2>/dev/null | awk "NR == 1 {print \$1}")
        [ -n "$pid" ] && [ "$(cat /proc/$pid/comm 2>/dev/null)" = sleep ] && break
        pid=
        sleep 0.02
    done
    [ -n "$pid" ] || return 1
    echo "$pid" >$r/init.pid
}

# play OUT [ansible-playbook arguments]: runs the playbook (PLAYBOOK: one of
# the example's, default kavel-install.yml, or a path of the case's own) with the fleet's inventory and FORKS forks (default 4;
# each host has its own process table, so hosts may run side by side); its
# output in OUT, its report in OUT.report; prints the status.
play() {
    local out=$1 pb=${PLAYBOOK:-kavel-install.yml}
    shift
    [[ $pb == /* ]] || pb=$FLEET/$pb
    HOME=/tmp/ansible-home ANSIBLE_CONFIG=$FLEET/ansible.cfg ANSIBLE_LOCAL_TEMP=/tmp/ansible-local \
        ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
        ANSIBLE_CONNECTION_PLUGINS=$FLEET_PLUGINS \
        ANSIBLE_ROLES_PATH=$FLEET/roles \
        ansible-playbook --forks "${FORKS:-4}" -i /tmp/inventory "$pb" \
        -e kavel_report="$out.report" "$@" >"$out" 2>&1
    echo $?
}

# outcome OUT HOST: the outcome column of HOST in the report of OUT.
outcome() { awk -v h="$2" '$1 == h { print $2 }' "$1.report"; }
# recap OUT HOST FIELD: a number of the PLAY RECAP line of HOST (changed, failed ...).
recap() { sed -n "s/^$2 *:.* $3=\([0-9]*\).*/\1/p" "$1"; }
# task_status OUT TASK HOST: what ansible-playbook said of HOST at the task
# named TASK of the role (ok, changed, skipping, failed, fatal).
task_status() {
    awk -v t="TASK [kavel_install : $2]" -v h="[$3]" '
        index($0, "TASK [") == 1 { on = index($0, t) == 1; next }
        on && index($0, h) { sub(/:.*/, ""); print; exit }' "$1"
}
# on HOST COMMAND...: runs the command inside the root of HOST.
on() { local h=$1; shift; nsenter -t "$(cat /fleet/$h/init.pid)" -p -m -r -w "$@"; }
# installed HOST: the release of the installation that /usr/Kavel/tvzz leads to.
installed() { on "$1" sed -n 's/^version=//p' /usr/Kavel/tvzz/tvzz.conf 2>/dev/null; }
# calls HOST: how many calls the stand-in tvqadmin of HOST has recorded.
calls() { on "$1" cat /usr/Kavel/tvzz/calls.log 2>/dev/null | wc -l; }

command -v ansible-playbook >/dev/null ||
    { echo "fleet: ansible-playbook is needed (Debian package ansible; scripts/deps.sh)" >&2; exit 1; }
