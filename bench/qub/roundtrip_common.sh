# Sourced by the round-trip scripts: a work folder and background processes
# that go away at exit, a bounded wait, starting and stopping qub_server, and
# the X11 comparison.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to five seconds for a path to appear.
wait_for_path() {
  for _ in $(seq 100); do [ -e "$1" ] && break; sleep 0.05; done
}

# The qub_server of a build folder (at its top or in qub/server).
server_of() {
  if [ -x "$1/qub_server" ]; then echo "$1/qub_server"; else echo "$1/qub/server/qub_server"; fi
}

# Starts server $1 -nocomp -quiet with HOME $2 and the socket $2/sock, through
# the launcher words after them (taskset, prlimit, ...), and waits for the
# socket; its process id is in server_pid.
start_server() {
  local server=$1 home=$2
  shift 2
  rm -f "$home/sock"
  HOME="$home" QUB_TRANS_SOCKET="$home/sock" "$@" "$server" -nocomp -quiet &
  server_pid=$!
  pids+=("$server_pid")
  wait_for_path "$home/sock"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

# X11 GetProperty round trips against Xvfb (x11perf -prop) on CPU $1.
x11_property_roundtrip() {
  local cpu=$1 display
  if ! command -v Xvfb >/dev/null || ! command -v x11perf >/dev/null; then
    echo "X11 comparison skipped: install xvfb and x11-apps"
    return 0
  fi
  display=:$((90 + RANDOM % 100))
  taskset -c "$cpu" Xvfb "$display" -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  wait_for_path "/tmp/.X11-unix/X${display#:}"
  # x11perf times batches of GetProperty round trips; its "trep" line is the
  # mean over all repeats.
  taskset -c "$cpu" x11perf -display "$display" -repeat 3 -time 2 -prop 2>&1 |
    awk '$2 == "trep" { for (i = 1; i <= NF; i++) if ($i == "msec")
           printf "X11 GetProperty round trip (x11perf -prop, %s reps): mean %.2f us\n", $1, $(i-1) * 1000 }'
}
