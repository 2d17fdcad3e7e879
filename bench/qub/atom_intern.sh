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
  local label=$1 server
  server=$(server_of "$2")
  start_server "$server" "$work" taskset -c "$cpu"
  echo "$label ($server):"
  taskset -c "$cpu" "$work/atom_intern" "$work/sock" "$fill"
  stop_server
}

run old "$old"
run new "$new"
