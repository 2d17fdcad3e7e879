#!/bin/bash
# Property notices of both namespaces for two window managers whose queues
# are past the mark, on an old and a new qub_server (-nocomp) one after the
# other: a privileged window manager W and a plain one P each leave nearly
# 1 MiB of their own replies unread; then, on the window w of a plain client
# A, A sets the restricted x, a plain client B sets the ordinary x, and A
# appends to the restricted x (WRITE_PROPERTY); also the sequence without
# the write. Prints, for each window manager, the PROPERTY_NOTIFYs for
# (w, x) it then reads, in order, with their sender, and the server log's
# hold-up and disconnection lines.
# Usage: bench/qub/namespace_notices.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/logged_server.sh"

cc -O2 -Wall -Wextra -pthread -o "$work/namespace_notices" "$here/namespace_notices.c"

for mode in write nowrite; do
  for side in old new; do
    server=$(server_of "${!side}")
    home="$work/$side-$mode"
    start_logged_server "$server" "$home" -nocomp
    echo "== $side, $([ "$mode" = write ] && echo "with" || echo "without") A's write: $server -nocomp"
    "$work/namespace_notices" "$home/sock" "$home/server.log" "$home/.QUBauth" "$mode"
    stop_server
  done
done
