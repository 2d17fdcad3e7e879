# Sourced by the hold-up benchmarks: a work folder, one qub_server at a time
# with its log kept (debug lines on: the log says who was held up and who
# was disconnected), stopped at exit.
work=$(mktemp -d /tmp/qubbench.XXXXXX)
server_pid=
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# The qub_server of a build folder (at its top or in qub/server).
server_of() {
  if [ -x "$1/qub_server" ]; then echo "$1/qub_server"; else echo "$1/qub/server/qub_server"; fi
}

# start_logged_server SERVER HOME [ARGS...]: HOME is its home and holds its
# socket (HOME/sock) and log (HOME/server.log); waits up to 10 s for the
# socket. server_pid is the server's own process id.
start_logged_server() {
  local server=$1 home=$2
  shift 2
  mkdir -p "$home"
  rm -f "$home/sock"
  HOME="$home" QUB_TRANS_SOCKET="$home/sock" "$server" "$@" > "$home/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    [ -S "$home/sock" ] && return 0
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.05
  done
  echo "$server did not start:" >&2
  cat "$home/server.log" >&2
  return 1
}

# TERM, then KILL after 5 s.
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2> /dev/null || true
  for _ in $(seq 50); do
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2> /dev/null || true
  wait "$server_pid" 2> /dev/null || true
  server_pid=
}
