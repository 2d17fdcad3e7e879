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
  server=$(server_of "${!side}")
  mkdir -p "$work/$side"
  start_server "$server" "$work/$side"
  echo "== $side: $server"
  "$work/event_flood" "$work/$side/sock" "$events"
  stop_server
done
