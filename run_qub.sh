#!/usr/bin/env bash
# Builds the window system (Release, in build/release) and runs it with the
# GLES2 test client: remotefb_server, qub_server with its compositor, then
# qub_test_gles2 with the given arguments (default: -size 320x240 100). The
# composed frames land in out/qub_frames/; every process is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
build=build/release
# Built once, before the script runs again in a namespace of its own.
if [ -z "${WS_IN_NETNS:-}" ]; then
  . scripts/deps.sh
  . scripts/build_step.sh
  mipforge_install_deps "${mipforge_window_packages[@]}"
  mipforge_build "$build" "the window system" -DCMAKE_BUILD_TYPE=Release \
    -DMIPFORGE_TESTS=OFF -DMIPFORGE_BENCH=OFF -- remotefb_server qub_server qub_test_gles2 qub_wsegl
fi
build="$root/$build"

. scripts/ws_start.sh
ws_enter_netns "$root/$(basename "$0")" "$@"

[ $# -gt 0 ] || set -- -size 320x240 100
frames="$root/out/qub_frames"
rm -rf "$frames"
mkdir -p "$frames"
work=$(mktemp -d /tmp/run_qub.XXXXXX)
cleanup() {
  ws_stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
ws_private_home "$work"

if ! ws_start_remotefb "$build" "$frames" "$work/remotefb.log" 600; then
  cat "$work/remotefb.log" >&2
  echo "run_qub: remotefb_server did not start" >&2
  exit 1
fi
if ! ws_start_server "$build" "" 600 -quiet; then
  echo "run_qub: qub_server did not start" >&2
  exit 1
fi

echo "\$ qub_test_gles2 $*"
status=0
(cd "$build" && timeout 300 ./qub_test_gles2 "$@") || status=$?
sleep 0.5
count=$(find "$frames" -name 'frame-*.png' | wc -l)
last=$(find "$frames" -name 'frame-*.png' | sort | tail -n 1)
echo "qub_test_gles2 ended with status $status; $count composed frames in $frames${last:+, the last one $last}"
exit "$status"
