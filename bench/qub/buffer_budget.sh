#!/bin/bash
# Window-buffer memory of an old and a new qub_server, composing, with
# QUB_BUFFER_MEMORY_MIB=1024: one client makes 8192 x 8192 ARGB8888
# one-buffer windows and has each composed, at most 8 tries, stopping at the
# first refusal. Prints the windows made, the first refusal, whether that
# client's connection still answers, the server's resident memory before and
# its peak, and whether a new client then makes and composes a window after
# the first has left. Each build folder needs qub_server, remotefb_server,
# libplatform_egl.so and libqub_wsegl.so.
# Usage: bench/qub/buffer_budget.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=$(cd "${1:?build directory of the old qub_server}" && pwd)
new=$(cd "${2:?build directory of the new qub_server}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/ws_start.sh"
ws_enter_netns "$0" "$old" "$new"

ws_composing_builds "$old" "$new" || exit 1

ws_bench_client buffer_budget "$here/buffer_budget.c"

run() {
  local label=$1 build=$2
  local home="$work/$label"
  QUB_BUFFER_MEMORY_MIB=1024 ws_start_composing "$label" "$build" "$home" 600 -quiet || return 1
  echo "$label ($build/qub_server, QUB_BUFFER_MEMORY_MIB=1024):"
  # The server is the child of the timeout that started it.
  local server
  server=$(pgrep -P "$WS_SERVER_PID" -x qub_server || echo "$WS_SERVER_PID")
  "$work/buffer_budget" "$QUB_TRANS_SOCKET" "$server" "$home/frames"
  ws_stop_servers
}

run old "$old"
run new "$new"
