#!/bin/bash
# qub_test_gles2 -size 320x240 100 on an old and a new qub_server composing
# on demand (the default) to a remote framebuffer (640x480, each frame
# dumped), one after the other: the client's time, the frames composed and
# a bystander's NOOP round trip (one a millisecond) while it runs. Each
# build folder needs qub_server, qub_test_gles2 and its four shaders,
# remotefb_server, libplatform_egl.so and libqub_wsegl.so.
# Usage: bench/qub/gles2_frames.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=$(cd "${1:?build directory of the old qub_server}" && pwd)
new=$(cd "${2:?build directory of the new qub_server}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/ws_start.sh"
ws_enter_netns "$0" "$old" "$new"

shaders=(qub_test_gles2_main.vert qub_test_gles2_main.frag qub_test_gles2_pp.vert
  qub_test_gles2_pp.frag)
ws_composing_builds "$old" "$new" || exit 1
for build in "$old" "$new"; do
  for file in qub_test_gles2 "${shaders[@]}"; do
    [ -e "$build/$file" ] || { echo "$build/$file is missing" >&2; exit 1; }
  done
done

ws_bench_client gles2_frames "$here/gles2_frames.c"

run() {
  local label=$1 build=$2
  local home="$work/$label"
  ws_start_composing "$label" "$build" "$home" 300 -quiet || return 1
  mkdir -p "$home/client"
  for file in "${shaders[@]}"; do
    cp "$build/$file" "$home/client/"
  done
  echo "== $label ($build/qub_test_gles2 -size 320x240 100, composing on demand):"
  "$work/gles2_frames" "$QUB_TRANS_SOCKET" "$home/frames" "$home/client" \
    "$build/qub_test_gles2" -size 320x240 100
  ws_stop_servers
}

run old "$old"
run new "$new"
