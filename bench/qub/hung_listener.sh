#!/bin/bash
# A hung window manager, on an old and a new qub_server (-nocomp) one after
# the other: a window manager that never reads while a plain client changes
# 40 windows x 3000 atoms once each (batches of 500). Prints the flooder's
# longest wait for a reply and its total time (or that it is stuck: no reply
# for 15 s), then a newcomer's CREATE_WINDOW and NOOP times (each capped at
# 30 s), whether and when the server closed the window manager's connection,
# a bystander's NOOP round trip (one a millisecond) all along, and the
# server log's hold-up and disconnection lines.
# Usage: bench/qub/hung_listener.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/logged_server.sh"

cc -O2 -Wall -Wextra -pthread -o "$work/hung_listener" "$here/hung_listener.c"

for side in old new; do
  server=$(server_of "${!side}")
  start_logged_server "$server" "$work/$side" -nocomp
  echo "== $side: $server -nocomp"
  "$work/hung_listener" "$work/$side/sock" "$work/$side/server.log"
  stop_server
done
