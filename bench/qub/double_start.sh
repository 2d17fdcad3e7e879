#!/bin/bash
# Two qub_server -nocomp -quiet started at the same instant on one socket path
# and HOME (a fresh folder per round), 200 rounds for an old and a new build.
# Once the socket file is there, the two get 200 ms to settle (one ends, or not);
# then counts the rounds with both servers still running, the rounds whose
# cookie file the server answering on the socket refuses (BAD_AUTH), the
# rounds where no server answers, and the rounds where the server that ended
# did not say that a server already listens.
# Usage: bench/qub/double_start.sh OLD_BUILD_DIR NEW_BUILD_DIR [ROUNDS]
set -euo pipefail
old=$(cd "${1:?build directory of the old qub_server}" && pwd)
new=$(cd "${2:?build directory of the new qub_server}" && pwd)
rounds=${3:-200}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/ws_start.sh"

for build in "$old" "$new"; do
  [ -x "$build/qub_server" ] || { echo "$build/qub_server is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/double_start.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    stop "$pid"
  done
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -o "$work/double_start" "$here/double_start.c"

# running PID: the process exists and has not ended (a zombie has).
running() {
  local stat
  read -r stat 2> /dev/null < "/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ $stat != Z* ]]
}

# stop PID: TERM, then KILL when it still runs after five seconds.
stop() {
  local tries=500
  kill -TERM "$1" 2> /dev/null || return 0
  while running "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { kill -KILL "$1" 2> /dev/null || true; return 0; }
    sleep 0.01
  done
}

# wait_socket: true once a socket is on the path, within five seconds.
wait_socket() {
  local tries=500
  until [ -S "$QUB_TRANS_SOCKET" ]; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.01
  done
}

# one_round BUILD DIR: starts the two servers on one gate and lets them
# settle; sets ALIVE (servers still running), VERDICT (what double_start
# printed) and MESSAGE (whether the server that ended said that a server
# already listens: yes, no, or - when none ended).
one_round() {
  local build=$1 dir=$2 i
  ws_private_home "$dir"
  mkfifo "$dir/gate"
  # Held open here, so that neither opening the gate nor reading it waits
  # for the other side; each server starts on its line.
  exec 3<> "$dir/gate"
  pids=()
  for i in a b; do
    (exec 3>&-
     read -r _ < "$dir/gate" || true
     exec timeout -k 5 60 "$build/qub_server" -nocomp -quiet) > "$dir/log_$i" 2>&1 &
    pids+=($!)
    disown # its end is seen here, not reported
  done
  sleep 0.05 # both wait on the gate
  printf '\n\n' >&3
  exec 3>&-
  wait_socket || true
  local tries=20
  while [ "$tries" -gt 0 ] && running "${pids[0]}" && running "${pids[1]}"; do
    sleep 0.01
    tries=$((tries - 1))
  done
  ALIVE=0
  MESSAGE=-
  for i in 0 1; do
    if running "${pids[$i]}"; then
      ALIVE=$((ALIVE + 1))
    elif grep -q "a server is already listening on" "$dir/log_$([ "$i" = 0 ] && echo a || echo b)"; then
      MESSAGE=yes
    else
      MESSAGE=no
    fi
  done
  VERDICT=$("$work/double_start" "$QUB_TRANS_SOCKET" "$HOME/.QUBauth")
  for i in 0 1; do
    stop "${pids[$i]}"
  done
  pids=()
}

run() {
  local label=$1 build=$2 round both=0 mismatch=0 none=0 other=0
  for round in $(seq "$rounds"); do
    local dir="$work/$label.$round"
    mkdir "$dir"
    one_round "$build" "$dir"
    [ "$ALIVE" = 2 ] && both=$((both + 1))
    [ "$VERDICT" = mismatch ] && mismatch=$((mismatch + 1))
    [ "$VERDICT" = match ] || [ "$VERDICT" = mismatch ] || none=$((none + 1))
    [ "$MESSAGE" = no ] && other=$((other + 1))
    rm -rf "$dir"
  done
  echo "$label ($build/qub_server), $rounds rounds:"
  echo "  both servers still running:        $both"
  echo "  cookie file refused (BAD_AUTH):    $mismatch"
  echo "  no server answering:               $none"
  echo "  ended without \"already listening\": $other"
}

run old "$old"
run new "$new"
