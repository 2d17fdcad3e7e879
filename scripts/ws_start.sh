# Start-up shared by the scripts that run the window system (sourced by bash):
# a private network namespace, a private HOME and socket path, and
# remotefb_server and qub_server started and waited for. A start function
# returns 1 when its process does not come up in time; the caller reports it.

# ws_enter_netns SCRIPT [ARGS...]
# The remote framebuffer listens on a fixed abstract socket name, which is
# machine-wide: runs SCRIPT again in a network namespace of its own when the
# system allows it, and returns when it does not (WS_IN_NETNS stays unset).
# Inside, the user is root: Mesa would look for root's home for its shader
# cache, so it is told the user's own.
ws_enter_netns() {
    if [ -z "${WS_IN_NETNS:-}" ] && command -v unshare > /dev/null &&
        unshare -rn true 2> /dev/null; then
        [ -n "${XDG_CACHE_HOME:-}" ] || [ -z "${HOME:-}" ] || export XDG_CACHE_HOME=$HOME/.cache
        WS_IN_NETNS=1 exec unshare -rn "$@"
    fi
    return 0
}

# ws_composing_builds DIR...: true when each build folder holds what a
# composing server needs (qub_server, remotefb_server and the EGL libraries);
# otherwise names what is missing.
ws_composing_builds() {
    local build file
    for build in "$@"; do
        for file in qub_server remotefb_server libplatform_egl.so libqub_wsegl.so; do
            [ -e "$build/$file" ] || { echo "$build/$file is missing" >&2; return 1; }
        done
    done
}

# ws_bench_client NAME C_SOURCE: a fresh folder /tmp/NAME.XXXXXX in $work,
# removed and the servers stopped at exit, and the benchmark client built
# from C_SOURCE as $work/NAME.
ws_bench_client() {
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    trap 'ws_stop_servers; rm -rf "$work"' EXIT
    cc -O2 -Wall -Wextra -pthread -o "$work/$1" "$2"
}

# ws_start_composing LABEL BUILD_DIR HOME SECONDS [ARGS...]
# A private HOME with a frames folder, then remotefb_server (dumping into
# HOME/frames) and a composing qub_server with ARGS and no input devices,
# each for at most SECONDS, their logs in HOME; says which did not start.
ws_start_composing() {
    local label=$1 build=$2 home=$3 seconds=$4
    shift 4
    mkdir -p "$home/frames"
    ws_private_home "$home" || return 1
    if ! ws_start_remotefb "$build" "$home/frames" "$home/remotefb.log" "$seconds"; then
        cat "$home/remotefb.log" >&2
        echo "$label: remotefb_server did not start" >&2
        return 1
    fi
    if ! QUB_INPUT_DEVICES= ws_start_server "$build" "$home/server.log" "$seconds" "$@"; then
        echo "$label: qub_server did not start" >&2
        return 1
    fi
}

# ws_private_home DIR: HOME (where the cookie lives) and the server's socket
# inside DIR.
ws_private_home() {
    mkdir -p "$1" || return 1
    export HOME=$1
    export QUB_TRANS_SOCKET=$1/sock
}

# ws_wait_for SECONDS COMMAND...: true as soon as COMMAND succeeds, false
# when it has not after SECONDS.
ws_wait_for() {
    local seconds=$1
    shift
    local tries=$((seconds * 10))
    while [ "$tries" -gt 0 ]; do
        "$@" && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

# ws_stop_process PID: TERM, then KILL after 5 seconds; reaps it.
ws_stop_process() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2> /dev/null || return 0
    local _
    for _ in $(seq 50); do
        kill -0 "$pid" 2> /dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
}

WS_FB_PID=
WS_SERVER_PID=

# ws_start_remotefb BUILD_DIR FRAMES_DIR LOG SECONDS
# remotefb_server (640x480, each frame dumped into FRAMES_DIR) for at most
# SECONDS, its output in LOG; waits up to 120 s for it to listen (a net for a
# hang: a sanitizer build on a busy machine starts slowly).
ws_start_remotefb() {
    timeout -k 5 "$4" "$1/remotefb_server" -size 640x480 -dump "$2" > "$3" 2>&1 &
    WS_FB_PID=$!
    ws_wait_for 120 grep -q listening "$3"
}

# ws_start_server BUILD_DIR LOG SECONDS [ARGS...]
# qub_server with ARGS for at most SECONDS, its output in LOG (on the
# terminal when LOG is empty); waits up to 120 s for its socket.
ws_start_server() {
    local build=$1 log=$2 seconds=$3
    shift 3
    if [ -n "$log" ]; then
        timeout -k 5 "$seconds" "$build/qub_server" "$@" > "$log" 2>&1 &
    else
        timeout -k 5 "$seconds" "$build/qub_server" "$@" &
    fi
    WS_SERVER_PID=$!
    ws_wait_for 120 test -S "$QUB_TRANS_SOCKET"
}

# ws_stop_servers: qub_server first, then remotefb_server.
ws_stop_servers() {
    ws_stop_process "$WS_SERVER_PID"
    WS_SERVER_PID=
    ws_stop_process "$WS_FB_PID"
    WS_FB_PID=
}
