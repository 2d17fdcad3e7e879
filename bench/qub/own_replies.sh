#!/bin/bash
# Own replies, on an old and a new qub_server (-nocomp) one after the
# other: a plain client P leaves its own READ_PROPERTY replies unread, then
# a window manager sets a property of P's window and sends a NOOP. Two
# fills of P: 17 replies of 61000 bytes (just under 1 MiB in all, part of
# it in P's socket), and more replies until the server's queue for P alone
# is 4 bytes under 1 MiB. Prints where P's unread bytes lie, the window
# manager's SET_PROPERTY and NOOP reply times (capped at 30 s), whether P
# was dropped, and the server log's hold-up and disconnection lines.
# Usage: bench/qub/own_replies.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/logged_server.sh"

cc -O2 -Wall -Wextra -pthread -o "$work/own_replies" "$here/own_replies.c"

for mode in plain edge; do
  for side in old new; do
    server=$(server_of "${!side}")
    start_logged_server "$server" "$work/$side-$mode" -nocomp
    echo "== $side, $mode fill: $server -nocomp"
    "$work/own_replies" "$work/$side-$mode/sock" "$work/$side-$mode/server.log" "$mode"
    stop_server
  done
done
