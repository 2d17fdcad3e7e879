#!/bin/bash
# READ_PROPERTY round trip of qub_server beside X11 GetProperty against Xvfb
# (x11perf -prop), server and client pinned to the same CPU for both.
# Usage: bench/qub/property_roundtrip.sh BUILD_DIR [CPU]
set -euo pipefail
build=${1:?build directory with qub/server/qub_server}
cpu=${2:-0}
here=$(cd "$(dirname "$0")" && pwd)
server="$build/qub/server/qub_server"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/roundtrip" "$here/property_roundtrip.c"

HOME="$work" QUB_TRANS_SOCKET="$work/sock" taskset -c "$cpu" "$server" -nocomp -quiet &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/sock" ] && break; sleep 0.05; done
taskset -c "$cpu" "$work/roundtrip" "$work/sock" 100000

if ! command -v Xvfb >/dev/null || ! command -v x11perf >/dev/null; then
  echo "X11 comparison skipped: install xvfb and x11-apps"
  exit 0
fi
display=:$((90 + RANDOM % 100))
taskset -c "$cpu" Xvfb "$display" -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
# x11perf times batches of GetProperty round trips; its "trep" line is the
# mean over all repeats.
taskset -c "$cpu" x11perf -display "$display" -repeat 3 -time 2 -prop 2>&1 |
  awk '$2 == "trep" { for (i = 1; i <= NF; i++) if ($i == "msec")
         printf "X11 GetProperty round trip (x11perf -prop, %s reps): mean %.2f us\n", $1, $(i-1) * 1000 }'
