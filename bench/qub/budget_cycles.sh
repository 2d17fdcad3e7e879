#!/bin/bash
# 100 destroy/create cycles near the memory budget, on an old and a new
# qub_server composing to a remote framebuffer, QUB_BUFFER_MEMORY_MIB=64:
# one client makes four 2048x2048 ARGB8888 one-buffer windows (16 MiB each,
# the whole budget) and has each composed; then each cycle destroys the
# oldest, makes a new one (a BAD_ALLOC is counted and tried again 1 ms
# later) and has it composed. Prints the refusals, the cycles' time and a
# bystander's NOOP round trip (one a millisecond) during the cycles. Each
# build folder needs qub_server, remotefb_server, libplatform_egl.so and
# libqub_wsegl.so.
# Usage: bench/qub/budget_cycles.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=$(cd "${1:?build directory of the old qub_server}" && pwd)
new=$(cd "${2:?build directory of the new qub_server}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/ws_start.sh"
ws_enter_netns "$0" "$old" "$new"

ws_composing_builds "$old" "$new" || exit 1

ws_bench_client budget_cycles "$here/budget_cycles.c"

run() {
  local label=$1 build=$2
  local home="$work/$label"
  QUB_BUFFER_MEMORY_MIB=64 ws_start_composing "$label" "$build" "$home" 300 -quiet || return 1
  echo "== $label ($build/qub_server, QUB_BUFFER_MEMORY_MIB=64, composing):"
  "$work/budget_cycles" "$QUB_TRANS_SOCKET" "$home/frames"
  ws_stop_servers
}

run old "$old"
run new "$new"
