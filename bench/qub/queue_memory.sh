#!/bin/bash
# The server's resident memory while clients leave its queues full, on an
# old and a new qub_server (-nocomp), a fresh server for each case: VmRSS
# before any client and VmHWM after the case (/proc/PID/status). Cases: one
# and eight clients pipelining NOOPs without reading until the server drops
# them (-quiet); 20 window managers that never read while a client changes
# distinct properties until it is held up or done; one window manager that
# never reads while a client changes 100 000 distinct (window, atom) pairs
# (it may be held up on the way). Each case stops after at most 120 s, or
# once the server has served its clients nothing for 10 s.
# Usage: bench/qub/queue_memory.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/logged_server.sh"

cc -O2 -Wall -Wextra -pthread -o "$work/queue_memory" "$here/queue_memory.c"

# status_mib PID FIELD: a memory line of /proc/PID/status in MiB.
status_mib() {
  awk -v f="$2:" '$1 == f { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

cases=("noop 1" "noop 8" "listeners 20" "notices 100000")
names=("1 NOOP flooder" "8 NOOP flooders" "20 listeners, property changes" \
  "100000 notices, 1 listener")
declare -A baseline peak
for i in "${!cases[@]}"; do
  for side in old new; do
    server=$(server_of "${!side}")
    home="$work/$side-$i"
    args=(-nocomp)
    [[ ${cases[$i]} == noop* ]] && args+=(-quiet)
    start_logged_server "$server" "$home" "${args[@]}"
    sleep 0.2
    baseline[$side,$i]=$(status_mib "$server_pid" VmRSS)
    echo "== $side, ${names[$i]}: $server ${args[*]}"
    # shellcheck disable=SC2086
    "$work/queue_memory" "$home/sock" "$home/server.log" ${cases[$i]}
    peak[$side,$i]=$(status_mib "$server_pid" VmHWM)
    echo "  server memory: VmRSS ${baseline[$side,$i]} MiB before, VmHWM ${peak[$side,$i]} MiB after"
    stop_server
  done
done

echo "== server memory (MiB): VmRSS before the clients, VmHWM after the case"
printf '%-32s %12s %10s %12s %10s\n' case "old before" "old peak" "new before" "new peak"
for i in "${!cases[@]}"; do
  printf '%-32s %12s %10s %12s %10s\n' "${names[$i]}" "${baseline[old,$i]}" "${peak[old,$i]}" \
    "${baseline[new,$i]}" "${peak[new,$i]}"
done
