#!/bin/bash
# Windows one client can create before the server refuses, and whether a new
# client is served then, for an old and a new qub_server under the same
# descriptor limits (default: soft 1024, hard 1024, as prlimit --nofile).
# Usage: bench/qub/window_limit.sh OLD_BUILD_DIR NEW_BUILD_DIR [SOFT:HARD]
set -euo pipefail
old=${1:?build directory of the old qub_server}
new=${2:?build directory of the new qub_server}
limits=${3:-1024:1024}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/roundtrip_common.sh"

cc -O2 -o "$work/window_limit" "$here/window_limit.c"

run() {
  local label=$1 build=$2 server pid
  server="$build/qub_server"
  [ -x "$server" ] || server="$build/qub/server/qub_server"
  rm -f "$work/sock"
  HOME="$work" QUB_TRANS_SOCKET="$work/sock" prlimit --nofile="$limits" "$server" -nocomp -quiet &
  pid=$!
  pids+=("$pid")
  wait_for_path "$work/sock"
  echo "$label ($server, descriptor limit $limits):"
  "$work/window_limit" "$work/sock"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

run old "$old"
run new "$new"
