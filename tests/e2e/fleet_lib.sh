# Helpers of the fleet tests (fleet_*test.sh), on top of lib.sh and
# install_lib.sh: throw-away "hosts" inside the sandbox, reached with
# Ansible's chroot connection, and the fleet example's playbook run on them.
# Everything here runs inside a case.
FLEET=$KAVEL_SOURCE_DIR/examples/fleet
export FLEET

# mkhost NAME [SIZE]: the root /fleet/NAME/root; SIZE puts a tmpfs of that
# size on its /opt.
mkhost() {
    local r=/fleet/$1
    mkdir -p $r/upper $r/work $r/root &&
        mount -t overlay overlay -o "lowerdir=/,upperdir=$r/upper,workdir=$r/work" $r/root &&
        mount -t proc proc $r/root/proc &&
        mount --rbind /dev $r/root/dev &&
        mount -t tmpfs -o mode=1777 tmpfs $r/root/tmp &&
        { [ -z "${2:-}" ] || mount -t tmpfs -o "size=$2,mode=755" tmpfs $r/root/opt; }
}

# play OUT [ansible-playbook arguments]: runs the playbook with the fleet's
# inventory; its output in OUT, its report in OUT.report; prints the status.
# The hosts take turns (one fork): the chroot "hosts" share one process
# table, so the tvqadmin that setup starts on one host would be a running
# program to the process guard ("checkps") of another, which real hosts
# never see of each other.
play() {
    local out=$1
    shift
    HOME=/tmp/ansible-home ANSIBLE_CONFIG=$FLEET/ansible.cfg ANSIBLE_LOCAL_TEMP=/tmp/ansible-local \
        ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
        ansible-playbook --forks 1 -i /tmp/inventory "$FLEET/kavel-install.yml" \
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
on() { local h=$1; shift; chroot "/fleet/$h/root" "$@"; }
# installed HOST: the release of the installation that /usr/Kavel/tvzz leads to.
installed() { on "$1" sed -n 's/^version=//p' /usr/Kavel/tvzz/tvzz.conf 2>/dev/null; }
# calls HOST: how many calls the stand-in tvqadmin of HOST has recorded.
calls() { on "$1" cat /usr/Kavel/tvzz/calls.log 2>/dev/null | wc -l; }

command -v ansible-playbook >/dev/null ||
    { echo "fleet: ansible-playbook is needed (Debian package ansible; scripts/deps.sh)" >&2; exit 1; }
