#!/bin/bash
# What the longest requests and events cost, old beside new, in one run:
# bench/qub/long_requests.sh (the longest requests beside NOOP clients; the
# memory of idle connections, and of those that once sent a longest request)
# on every old build and the new one, then bench/qub/event_fanout.sh
# (property changes beside idle clients; CREATE_WINDOW beside 5,000) on the
# last old build and the new one. Runs as root; about 6 minutes.
# Usage: bench/qub/request_costs.sh OLD_BUILD_DIR... NEW_BUILD_DIR
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_BUILD_DIR... NEW_BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
echo "=== the longest requests"
"$here/long_requests.sh" "$@"
echo "=== events beside idle clients"
"$here/event_fanout.sh" "${@:$#-1:1}" "${!#}"
