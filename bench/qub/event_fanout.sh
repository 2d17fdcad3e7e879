#!/bin/bash
# What an event costs beside idle clients, on an old and a new qub_server
# (-nocomp -quiet, RLIMIT_NOFILE 20000), a fresh server for each case and
# side, the sides taking turns (old first in odd rounds, new first in even):
#  - property changes: a client changes a property of its own window
#    (SET_PROPERTY; each sends a PROPERTY_NOTIFY to the window's owner, the
#    client itself), keeping 64 changes outstanding, beside N idle clients
#    (connected and announced, then doing nothing), N = 0, 1000 and 3500
#    opened on the same server one step after the other: changes answered a
#    second over 2 s after 0.5 s, each against N = 0 on that side, and the
#    PROPERTY_NOTIFY the client got for each change. ROUNDS rounds (3).
#  - CREATE_WINDOW: beside N = 0 and 5000 idle connections, one client makes
#    CREATES windows (2000 unless given) one after another (after 20 not
#    counted; each destroyed once made): the median and 90th percentile of a CREATE_WINDOW's time from
#    write to reply, each against N = 0 on that side. ROUNDS rounds.
# A side whose server did not start, ended or would not stop, or whose client
# failed or ran out of time, has a row "run failed" saying so. Runs as root
# (the descriptor limit); about 2 minutes. ONLY=name,name runs just those
# cases (props1.., create1..).
# Usage: bench/qub/event_fanout.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
rounds=${ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/side_cases.sh"
need_root_tools

cc -O2 -Wall -Wextra -pthread -o "$work/event_fanout" "$here/event_fanout.c"
case_client=$work/event_fanout
client_cap=${CLIENT_CAP:-150}
sides=(old new)
server_flags=(-nocomp -quiet)

for round in $(seq "$rounds"); do
  order="old new"
  [ $((round % 2)) = 1 ] || order="new old"
  run_case_on "$order" "props$round" \
    "property changes of the owner's window beside N idle clients, round $round" \
    20000 root props 0,1000,3500 500 2000
done
for round in $(seq "$rounds"); do
  order="old new"
  [ $((round % 2)) = 1 ] || order="new old"
  run_case_on "$order" "create$round" "CREATE_WINDOW beside N idle connections, round $round" \
    20000 root create 0,5000 "${CREATES:-2000}"
done

print_table "== events beside idle clients" 40 30
