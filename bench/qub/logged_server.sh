# Sourced by the hold-up benchmarks: what the round-trip scripts share (the
# work folder, server_of, stop_server), and qub_server started with its log
# kept (debug lines on: the log says who was held up and who was
# disconnected).
. "$(dirname "${BASH_SOURCE[0]}")/roundtrip_common.sh"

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
  pids+=("$server_pid")
  for _ in $(seq 200); do
    [ -S "$home/sock" ] && return 0
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.05
  done
  echo "$server did not start:" >&2
  cat "$home/server.log" >&2
  return 1
}
