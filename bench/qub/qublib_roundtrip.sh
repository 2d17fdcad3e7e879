#!/bin/bash
# Property round trips through libqub beside the raw wire round trip and X11
# GetProperty against Xvfb (x11perf -prop); server and clients pinned to the
# same CPU for all of them.
# Usage: bench/qub/qublib_roundtrip.sh BUILD_DIR [CPU] [COUNT]
set -euo pipefail
build=$(cd "${1:?build directory with qub_server and libqub.so}" && pwd)
cpu=${2:-0}
count=${3:-100000}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
server="$build/qub_server"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/roundtrip" "$here/property_roundtrip.c"
zelsrv_dir=$(dirname "$(find "$build" -name libzelsrv.so -print -quit)")
cc -O2 -std=gnu11 -o "$work/qublib_roundtrip" "$here/qublib_roundtrip.c" \
  -I"$src/qub/qublib/include" -I"$src/qub/common" -I"$src/platform/gpuservices/include" \
  -L"$build" -L"$zelsrv_dir" -lqub -lzelsrv -Wl,-rpath,"$build:$zelsrv_dir"

export HOME="$work" QUB_TRANS_SOCKET="$work/sock"
taskset -c "$cpu" "$server" -nocomp -quiet &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/sock" ] && break; sleep 0.05; done
taskset -c "$cpu" "$work/roundtrip" "$work/sock" "$count"
taskset -c "$cpu" "$work/qublib_roundtrip" "$count"

if ! command -v Xvfb >/dev/null || ! command -v x11perf >/dev/null; then
  echo "X11 comparison skipped: install xvfb and x11-apps"
  exit 0
fi
display=:$((90 + RANDOM % 100))
taskset -c "$cpu" Xvfb "$display" -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
taskset -c "$cpu" x11perf -display "$display" -repeat 3 -time 2 -prop 2>&1 |
  awk '$2 == "trep" { for (i = 1; i <= NF; i++) if ($i == "msec")
         printf "X11 GetProperty round trip (x11perf -prop, %s reps): mean %.2f us\n", $1, $(i-1) * 1000 }'
