#!/bin/bash
# A slow listener, on an old and a new qub_server (-nocomp) one after the
# other: a window manager reads nothing until a plain client X, changing
# 40 windows x 3000 atoms once each (batches of 500), is held up for it, then
# one 10-byte message a second. Prints X's wait for its next reply after the
# hold-up began (capped at 120 s), whether and when the window manager was
# disconnected, a bystander's waits for the replies to its DESTROY_WINDOW
# sent after the hold-up began and to a NOOP after it (capped at 60 s), and
# the server log's hold-up and disconnection lines. At most about 2.5
# minutes a server.
# Usage: bench/qub/slow_listener.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/logged_server.sh"

cc -O2 -Wall -Wextra -pthread -o "$work/slow_listener" "$here/slow_listener.c"

for side in old new; do
  server=$(server_of "${!side}")
  start_logged_server "$server" "$work/$side" -nocomp
  echo "== $side: $server -nocomp"
  "$work/slow_listener" "$work/$side/sock" "$work/$side/server.log"
  stop_server
done
