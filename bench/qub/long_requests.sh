#!/bin/bash
# The longest requests, on one or more old qub_servers and a new one (-nocomp
# -quiet, RLIMIT_NOFILE 20000), a fresh server for each case and side:
#  - a writer keeps 4 WRITE_PROPERTYs of 65,535 bytes outstanding beside 8
#    clients keeping 256 NOOPs outstanding each, all from one process; over
#    3 s after 0.5 s: NOOP replies a second of the median client, writes a
#    second, the server's brk(), mmap() and munmap() calls a second (perf
#    stat on the syscall tracepoints) and its minor page faults a second.
#    RUNS runs (3 unless given), the sides taking turns, then the median of
#    each figure.
#  - 5000 idle connections: the server's anonymous and resident memory per
#    connection.
#  - 1000 idle connections that never sent a request, then 1000 more that
#    each send one WRITE_PROPERTY of 65,535 bytes (65,550 on the wire) and
#    stay idle: the server's anonymous memory grown by each set (0.5 s after
#    the last idle one connected; 5 s after the last reply).
# A side whose server or client failed has a row "run failed". Runs as root
# (the descriptor limits; perf stat). Ends with a table of all sides.
# ONLY=name,name runs just those cases (mixed1.., idle5000, long1000).
# Usage: bench/qub/long_requests.sh OLD_BUILD_DIR... NEW_BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/side_cases.sh"
syscall_sides "$@"

cc -O2 -Wall -Wextra -pthread -o "$work/long_requests" "$here/long_requests.c"
case_client=$work/long_requests
client_cap=${CLIENT_CAP:-120}
runs=${RUNS:-3}
server_flags=(-nocomp -quiet)

mixed_names=()
for run in $(seq "$runs"); do
  mixed_names+=("mixed$run")
  run_case_on "${sides[*]}" "mixed$run" \
    "writer of 4 x 65,535-byte WRITE_PROPERTYs beside 8 NOOP clients, run $run" \
    20000 root mixed 8 500 3000
done
run_case_on "${sides[*]}" idle5000 "5000 idle connections" 20000 root idle 5000
run_case_on "${sides[*]}" long1000 \
  "1000 idle connections that never sent, then 1000 that each sent one longest request" \
  20000 root long 1000

print_table "== the longest requests" 40 22

# The median of each figure of the mixed runs, side by side.
echo
echo "median of the $runs runs above"
for side in "${sides[@]}"; do
  files=()
  for name in "${mixed_names[@]}"; do
    [ -f "$work/$side-$name/cells" ] && files+=("$work/$side-$name/cells")
  done
  [ ${#files[@]} -gt 0 ] || continue
  awk -F' [|] ' -v side="$side" '
    $1 != "| run failed" && $2 ~ /^[0-9.]+$/ { l = substr($1, 3); v[l, ++n[l]] = $2
      if (!(l in seen)) { seen[l] = 1; order[++k] = l } }
    END { for (i = 1; i <= k; i++) { l = order[i]; m = n[l]
            for (a = 1; a <= m; a++) x[a] = v[l, a]
            for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++)
              if (x[b] + 0 < x[a] + 0) { t = x[a]; x[a] = x[b]; x[b] = t }
            med = m % 2 ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2
            printf "  %-10s %-34s %s  (of %d)\n", side, l, med, m } }' "${files[@]}"
done
