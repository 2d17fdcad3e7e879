#!/bin/bash
# Killed held-up clients, on an old and a new qub_server (-nocomp,
# QUB_BUFFER_MEMORY_MIB=64) one after the other: a window manager that never
# reads; eight client processes each make one 1024x2048 ARGB8888 one-buffer
# window (8 MiB each: the budget is full); client 1 floods until its
# replies stop for 300 ms (destroy/create cycles of its window, then changes
# of distinct properties of it, so that it keeps a window), clients 2-8 each
# set one property of their window, then all eight are SIGKILLed. 1 s and
# 10 s after the kill: the windows the server lists, its descriptor count
# (and the one before any client), whether the window manager is still
# connected, and whether a fresh client's 64x64 window is made or refused.
# Usage: bench/qub/killed_holdups.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/logged_server.sh"

cc -O2 -Wall -Wextra -pthread -o "$work/killed_holdups" "$here/killed_holdups.c"

for side in old new; do
  server=$(server_of "${!side}")
  QUB_BUFFER_MEMORY_MIB=64 start_logged_server "$server" "$work/$side" -nocomp
  echo "== $side: QUB_BUFFER_MEMORY_MIB=64 $server -nocomp"
  "$work/killed_holdups" "$work/$side/sock" "$work/$side/server.log" "$server_pid"
  stop_server
done
