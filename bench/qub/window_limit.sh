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
  local label=$1 server
  server=$(server_of "$2")
  start_server "$server" "$work" prlimit --nofile="$limits"
  echo "$label ($server, descriptor limit $limits):"
  "$work/window_limit" "$work/sock"
  stop_server
}

run old "$old"
run new "$new"
