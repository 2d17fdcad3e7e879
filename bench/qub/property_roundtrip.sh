#!/bin/bash
# READ_PROPERTY round trip of qub_server beside X11 GetProperty against Xvfb
# (x11perf -prop), server and client pinned to the same CPU for both.
# Usage: bench/qub/property_roundtrip.sh BUILD_DIR [CPU]
set -euo pipefail
build=${1:?build directory with qub_server}
cpu=${2:-0}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/roundtrip_common.sh"

cc -O2 -o "$work/roundtrip" "$here/property_roundtrip.c"

start_server "$(server_of "$build")" "$work" taskset -c "$cpu"
taskset -c "$cpu" "$work/roundtrip" "$work/sock" 100000

x11_property_roundtrip "$cpu"
