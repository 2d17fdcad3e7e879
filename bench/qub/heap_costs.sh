#!/bin/bash
# What the longest requests and a fragmented heap cost the server, on one or
# more old qub_servers and a new one (-nocomp, RLIMIT_NOFILE 20000), in one
# run, a fresh server for each run and side, the sides taking turns:
#  - writers W, for each W in WRITERS (1 2 4 8 64 512): W clients each keep
#    2 WRITE_PROPERTYs of 65,535 bytes outstanding, each to a global property
#    of its own, beside 8 clients keeping 256 NOOPs outstanding each and a
#    bystander making NOOP round trips (-quiet). Over 3 s after 0.5 s: NOOP
#    replies a second of the median client, writes a second of all writers,
#    the bystander's round trip (median, p99) and slowest answer, the
#    server's brk(), mmap(), munmap() and madvise() calls a second (perf stat
#    on the syscall tracepoints) and its minor page faults a second. RUNS
#    runs (3) for each W; a table for each W with every run and the median of
#    each figure.
#  - burst: 512 clients each make a window and write 65,535 bytes to a
#    property of it (65,550 on the wire), all the writes at once when all
#    clients are there; then, on a fresh server, each write as soon as its
#    client has its window, the next client connecting after. The server's
#    VmRSS before, its peak (VmHWM), VmRSS right after the replies, after
#    1 s with all still connected, and 5 s after the last has gone (the
#    server's log says when).
#  - trickle: 20 clients each send all but the last byte of a 65,550-byte
#    WRITE_PROPERTY, a byte for each read of the server, in turn (at most
#    TRICKLE_CAP s, 120): the server's VmRSS grown for each, beside 20 that
#    sent nothing; then the last bytes and their replies, and VmRSS 5 s after
#    all have gone.
#  - idle: 1,000 connections that announce and send nothing: VmRSS grown for
#    each, 5 s after the last; then 1,000 more that each write 65,535 bytes
#    to a global property of its own, read the reply and stay: VmRSS 5 s
#    after the last reply, and what they cost beyond the 1,000 idle ones,
#    with and without the values they left (64 KiB each).
#  - fragmented (-quiet): a client binds 60,000 values of 9,000 bytes, 300 on
#    each of 200 windows, then binds all but every eighth again empty (t0:
#    the last reply read), leaving freed values between live ones; from
#    before those a bystander sends a NOOP every 300 ms until t0 + 8 s, then
#    round trips back to back until t0 + 20 s. The server's VmRSS before,
#    its peak, VmRSS at t0, t0 + 5 s, t0 + 8 s and t0 + 20 s; the bystander's
#    slowest answer, median and p99, its round trips back to back; the
#    server's madvise() calls and CPU time (utime + stime) from t0 + 8 s to
#    t0 + 20 s; whether the 7,500 kept values read back right.
# The burst, trickle, idle and fragmented cases share one table. A side whose
# server or client failed has a row "run failed". Runs as root (the
# descriptor limits; perf stat). With three builds about 11 minutes: the
# writers about 6, the burst and the trickle 1 to 2 (more on an old build
# that reads slowly), the idle 1, the fragmented 2 (its 60,000 values take
# 10 s or more to bind).
# ONLY=writers,burst,trickle,idle,fragmented runs just those cases; RUNS=3;
# WRITERS="1 2 4 8 64 512".
# Usage: bench/qub/heap_costs.sh OLD_BUILD_DIR... NEW_BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/side_cases.sh"
syscall_sides "$@"
cc -O2 -Wall -Wextra -pthread -o "$work/heap_costs" "$here/heap_costs.c"
case_client=$work/heap_costs
runs=${RUNS:-3}
writer_counts=${WRITERS:-1 2 4 8 64 512}
trickle_cap=${TRICKLE_CAP:-120}
# The cases are chosen here: run_case_on sees each name.
chosen=${ONLY:-writers,burst,trickle,idle,fragmented}
ONLY=
wanted() {
  case ",$chosen," in *",$1,"*) return 0 ;; *) return 1 ;; esac
}
started=$SECONDS

if wanted writers; then
  server_flags=(-nocomp -quiet)
  client_cap=60
  echo "== writers: each keeps 2 WRITE_PROPERTYs of 65,535 bytes outstanding, beside 8"
  echo "   clients keeping 256 NOOPs outstanding each and a bystander; over 3 s after 0.5 s"
  for w in $writer_counts; do
    run_names=()
    for run in $(seq "$runs"); do
      run_case_on "${sides[*]}" "writers$w-$run" "run $run" 20000 root writers "$w" 8 500 3000
      run_names+=("writers$w-$run")
    done
    for side in "${sides[@]}"; do median_cells "$side" "writers$w" "${run_names[@]}"; done
    names+=("writers$w")
    titles+=("median of the $runs runs")
    print_table "== $w writers" 34 12
    echo
    names=()
    titles=()
  done
fi

# The server logs here: it says when the last client has gone.
server_flags=(-nocomp)
if wanted burst; then
  client_cap=90
  run_case_on "${sides[*]}" burst \
    "burst: 512 clients, 65,535 bytes each to its window's property, all at once" \
    20000 root burst 512 1000 5000 together
  run_case_on "${sides[*]}" arriving \
    "burst: 512 clients, each writing as soon as it has its window" \
    20000 root burst 512 1000 5000 arriving
fi
if wanted trickle; then
  client_cap=$((trickle_cap + 90))
  run_case_on "${sides[*]}" trickle \
    "trickle: 20 clients, 65,549 of 65,550 bytes each, a byte a server read" \
    20000 root trickle 20 "$trickle_cap" 5000
fi
if wanted idle; then
  client_cap=120
  run_case_on "${sides[*]}" idle \
    "idle: 1,000 announced that send nothing, then 1,000 that each wrote 65,550 bytes once" \
    20000 root idle 1000 5000
fi
if wanted fragmented; then
  server_flags=(-nocomp -quiet)
  client_cap=240
  run_case_on "${sides[*]}" fragmented \
    "fragmented: 60,000 values of 9,000 bytes on 200 windows, 52,500 bound again empty" \
    20000 root fragmented 200 300 9000 8
fi
[ ${#names[@]} -eq 0 ] || print_table "== the server's memory" 40 26
echo
echo "took $((SECONDS - started)) s"
