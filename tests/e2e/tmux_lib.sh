# Helpers of the end-to-end scripts that drive a program in a tmux pane, on
# top of lib.sh (source lib.sh first).  Everything here runs inside a case,
# that is inside the sandbox.  TMUX_SOCK names the server's socket.

: "${TMUX_SOCK:=/tmp/e2e-tmux.sock}"
export TMUX_SOCK

tm() { tmux -f /dev/null -S "$TMUX_SOCK" "$@"; }

pane() { tm capture-pane -p; }

# wait_pane TEXT [tenths]: until the visible pane shows TEXT
wait_pane() {
    local i
    for ((i = 0; i < ${2:-100}; i++)); do
        pane | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}

# settle: until the pane stays the same for a moment
settle() {
    local a b i
    a=$(pane)
    for ((i = 0; i < 50; i++)); do
        sleep 0.15
        b=$(pane)
        [ "$a" == "$b" ] && return 0
        a=$b
    done
}

keys() { tm send-keys "$@"; settle; }

# the last line of the pane that is not blank
last_text_line() { pane | grep -v '^ *$' | tail -1; }
