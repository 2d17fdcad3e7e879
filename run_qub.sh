#!/usr/bin/env bash
# Builds the window system (Release, in build/release) and runs it with the
# GLES2 test client: remotefb_server, qub_server with its compositor, then
# qub_test_gles2 with the given arguments (default: -size 320x240 100). The
# composed frames land in out/qub_frames/; every process is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
. scripts/deps.sh
mipforge_install_deps libegl-mesa0 libgl1-mesa-dri

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DMIPFORGE_TESTS=OFF -DMIPFORGE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target remotefb_server qub_server \
      qub_test_gles2 qub_wsegl >/dev/null
build="$root/$build"

# The remote framebuffer's socket name is machine-wide: use a network
# namespace of our own when the system allows it.
if [ -z "${QUB_RUN_IN_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare -rn true 2>/dev/null; then
  QUB_RUN_IN_NETNS=1 exec unshare -rn "$0" "$@"
fi

[ $# -gt 0 ] || set -- -size 320x240 100
frames="$root/out/qub_frames"
rm -rf "$frames"
mkdir -p "$frames"
work=$(mktemp -d /tmp/run_qub.XXXXXX)
export HOME="$work"
export QUB_TRANS_SOCKET="$work/socket"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

timeout 600 "$build/remotefb_server" -size 640x480 -dump "$frames" >"$work/remotefb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/remotefb.log" && break; sleep 0.1; done
timeout 600 "$build/qub_server" -quiet &
pids+=($!)
for _ in $(seq 100); do [ -S "$QUB_TRANS_SOCKET" ] && break; sleep 0.1; done

echo "\$ qub_test_gles2 $*"
status=0
(cd "$build" && timeout 300 ./qub_test_gles2 "$@") || status=$?
sleep 0.5
count=$(find "$frames" -name 'frame-*.png' | wc -l)
last=$(find "$frames" -name 'frame-*.png' | sort | tail -n 1)
echo "qub_test_gles2 ended with status $status; $count composed frames in $frames${last:+, the last one $last}"
exit "$status"
