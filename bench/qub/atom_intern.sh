#!/bin/bash
# INTERN_ATOM of a new name at the start and after 100 000 atoms, on an old
# and a new qub_server one after the other (each -nocomp -quiet).
# Usage: bench/qub/atom_intern.sh OLD_BUILD_DIR NEW_BUILD_DIR [FILL] [CPU]
set -euo pipefail
old=${1:?build directory of the old qub_server}
new=${2:?build directory of the new qub_server}
fill=${3:-100000}
cpu=${4:-0}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/roundtrip_common.sh"

cc -O2 -o "$work/atom_intern" "$here/atom_intern.c"

run() {
  local label=$1 build=$2 server pid
  server="$build/qub_server"
  [ -x "$server" ] || server="$build/qub/server/qub_server"
  rm -f "$work/sock"
  HOME="$work" QUB_TRANS_SOCKET="$work/sock" taskset -c "$cpu" "$server" -nocomp -quiet &
  pid=$!
  pids+=("$pid")
  wait_for_path "$work/sock"
  echo "$label ($server):"
  taskset -c "$cpu" "$work/atom_intern" "$work/sock" "$fill"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

run old "$old"
run new "$new"
