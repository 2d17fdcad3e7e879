#!/bin/bash
# READ_PROPERTY round trip of qub_server beside X11 GetProperty against Xvfb
# (x11perf -prop), server and client pinned to the same CPU for both.
# Usage: bench/qub/property_roundtrip.sh BUILD_DIR [CPU]
set -euo pipefail
build=${1:?build directory with qub_server}
cpu=${2:-0}
here=$(cd "$(dirname "$0")" && pwd)
server="$build/qub_server"
[ -x "$server" ] || server="$build/qub/server/qub_server"
. "$here/roundtrip_common.sh"

cc -O2 -o "$work/roundtrip" "$here/property_roundtrip.c"

HOME="$work" QUB_TRANS_SOCKET="$work/sock" taskset -c "$cpu" "$server" -nocomp -quiet &
pids+=($!)
wait_for_path "$work/sock"
taskset -c "$cpu" "$work/roundtrip" "$work/sock" 100000

x11_property_roundtrip "$cpu"
