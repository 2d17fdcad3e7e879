#!/bin/bash
# The cost of the server's main loop, on an old and a new qub_server
# (-nocomp, RLIMIT_NOFILE 20000), a fresh server for each case and side:
#  - flooders beside idle connections (-quiet: no log line for each NOOP):
#    N idle connections (connected and announced, then doing nothing), N =
#    0, 100, 1000 and 3500, opened on the same server one step after the
#    other; beside them 1, then 8, flooders (each on a thread of its own
#    keeping 256 NOOPs outstanding: one more for each reply read) and a
#    bystander's NOOP round trips one after another, 1 ms apart. Over 3 s
#    after 0.5 s: the flooders' replies a second (8: the total and each),
#    the bystander's median and p99, and each against N = 0 on that side.
#  - idle cost by watch state: 1000 idle connections; the server's CPU
#    (utime + stime of /proc/PID/stat, a share of one core) over 4 s with
#    them alone, then with one more client in each state, one at a time,
#    0.5 s after it is reached: waiting for its reader (33 reads of its
#    buffer0 unread), socket full (16 KiB of NOOPs, replies unread), a
#    partial request (the first byte of a CREATE_WINDOW), a 20-byte request
#    one byte every 10 ms, two holders of the share of queued descriptors,
#    postponed (33 reads unread and a 34th that waits for the share; the 4 s
#    are 0.5 s to 4.5 s after it), half-closed (as postponed, then
#    shutdown(SHUT_WR)); and all of them at once.
#  - waiters for the share, 10 runs for each accept order on one server (the
#    old and new sides at the same time): holders H1 (64 reads unread) and
#    H2 (34) take the whole share; W and J leave 33 reads unread each; W's
#    34th read and a NOOP, then, once the log shows that read, J's, and H2
#    hangs up at once (one placeholder of the share comes free). From the
#    log within 6 s of J's write: who was served first, who got BAD_ALLOC
#    (the loser should at its 5 s); W and J then read all they were sent,
#    which should agree.
#  - four waiters and a newcomer, 5 runs (sides at the same time): W1..W4
#    wait for the share in this order; H1 reads its answers one at a time,
#    which lets placeholders go one at a time (or, in the second case, five
#    small holders of one placeholder each hang up one after another); a
#    newcomer, accepted before W1, asks just before the placeholder that
#    follows the first waiter's turn. The order in which they were served.
# A side whose server did not start, ended or would not stop, or whose client
# failed or ran out of time, has a row "run failed" saying so. Every answer
# and log line is awaited at most 8 s, opening the idle connections at most
# 60 s, and a client run is ended after 150 s (CLIENT_CAP) in any case.
# Runs as root (the descriptor limits); about 4.5 minutes. Ends with a table of
# both sides. ONLY=name,name runs just those cases (flood, watch, sharew,
# sharej, queue, queueh). The figures with 5,000 idle connections come from
# `ONLY=idle1000,idle5000 bench/qub/fd_answers.sh OLD NEW`.
# Usage: bench/qub/loop_cost.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/side_cases.sh"
need_root_tools

cc -O2 -Wall -Wextra -pthread -o "$work/loop_cost" "$here/loop_cost.c"
case_client=$work/loop_cost
client_cap=${CLIENT_CAP:-150}
sides=(old new)

server_flags=(-nocomp -quiet)
run_case flood "flooders beside N idle connections (ratio: against N = 0)" 20000 root \
  flood 0,100,1000,3500 1,8 500 3000
server_flags=(-nocomp)
run_case watch "server CPU beside 1000 idle connections, a client in each state" 20000 root \
  watch 1000 4000
at_once=1
run_case sharew "waiters for the share, W accepted first, 10 runs" 20000 root share wfirst 10
run_case sharej "waiters for the share, J accepted first, 10 runs" 20000 root share jfirst 10
run_case queue "W1..W4 wait for the share, newcomer N; H1 reads its answers one by one" \
  20000 root queue reads 5
run_case queueh "W1..W4 wait for the share, newcomer N; holders hang up one by one" \
  20000 root queue hangups 5

print_table "== main loop cost" 38 32
