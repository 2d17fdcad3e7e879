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
. "$here/roundtrip_common.sh"

cc -O2 -o "$work/roundtrip" "$here/property_roundtrip.c"
zelsrv_dir=$(dirname "$(find "$build" -name libzelsrv.so -print -quit)")
cc -O2 -std=gnu11 -o "$work/qublib_roundtrip" "$here/qublib_roundtrip.c" \
  -I"$src/qub/qublib/include" -I"$src/qub/common" -I"$src/platform/gpuservices/include" \
  -L"$build" -L"$zelsrv_dir" -lqub -lzelsrv -Wl,-rpath,"$build:$zelsrv_dir"

start_server "$(server_of "$build")" "$work" taskset -c "$cpu"
export HOME="$work" QUB_TRANS_SOCKET="$work/sock"
taskset -c "$cpu" "$work/roundtrip" "$work/sock" "$count"
taskset -c "$cpu" "$work/qublib_roundtrip" "$count"

x11_property_roundtrip "$cpu"
