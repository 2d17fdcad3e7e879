#!/bin/bash
# A plain client's property changes flood a window manager that does not
# read (until the flood is done or held up for half a second, or for
# PAUSE_MS), on two builds of qub_server one after the other, in three
# shapes: one property changed 150 000 times, 2 000 properties 75
# times each, and 120 000 (window, atom) pairs changed once each. Says
# whether the window manager kept its connection, what it received, the
# flooder's time and a bystander's round trip.
# Usage: bench/qub/notify_flood.sh OLD_BUILD_DIR NEW_BUILD_DIR [PAUSE_MS]
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
pause=${3:--1}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/roundtrip_common.sh"

cc -O2 -Wall -Wextra -o "$work/notify_flood" "$here/notify_flood.c"

for shape in "1 1 150000" "1 2000 75" "40 3000 1"; do
  for side in old new; do
    server=$(server_of "${!side}")
    mkdir -p "$work/$side"
    start_server "$server" "$work/$side"
    echo "== $side: $server"
    # shellcheck disable=SC2086
    "$work/notify_flood" "$work/$side/sock" $shape "$pause"
    stop_server
  done
done
