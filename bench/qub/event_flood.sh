#!/bin/bash
# A bystander's NOOP round trip while another client floods SEND_EVENT at a
# window whose owner never reads, on two builds of qub_server one after the
# other; also says whether the owner is still served after the flood.
# Usage: bench/qub/event_flood.sh OLD_BUILD_DIR NEW_BUILD_DIR [EVENTS]
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
events=${3:-200000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/roundtrip_common.sh"

cc -O2 -Wall -Wextra -o "$work/event_flood" "$here/event_flood.c"

for side in old new; do
  build=${!side}
  server="$build/qub_server"
  [ -x "$server" ] || server="$build/qub/server/qub_server"
  mkdir -p "$work/$side"
  HOME="$work/$side" QUB_TRANS_SOCKET="$work/$side/sock" "$server" -nocomp -quiet &
  pid=$!
  pids+=($pid)
  wait_for_path "$work/$side/sock"
  echo "== $side: $server"
  "$work/event_flood" "$work/$side/sock" "$events"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
