#!/bin/bash
# Composition of an older qub_server beside this build's, in one run: the
# frame time with one 4096 x 4096 window and the frame rate while the
# pointer's pipe is kept full (FloodedInput/0) or is /dev/zero
# (FloodedInput/1). Both are measured by this build's bench_compositor.
# Usage: bench/compositor/before_after.sh OLD_BUILD_DIR NEW_BUILD_DIR [FILTER] [ROUNDS]
set -euo pipefail
old=${1:?build directory of the older qub_server}
new=${2:?build directory with bench_compositor}
filter=${3:-OneWindow|FloodedInput}
rounds=${4:-1}
bench="$new/bench_compositor"
[ -x "$bench" ] || { echo "$bench is missing" >&2; exit 1; }
for build in "$old" "$new"; do
    [ -x "$build/qub_server" ] || { echo "$build/qub_server is missing" >&2; exit 1; }
done

# Old and new take turns, so that a change in the machine's load falls on both.
for round in $(seq "$rounds"); do
    for side in old new; do
        if [ "$side" = old ]; then build=$old; else build=$new; fi
        echo "== $side: $build/qub_server (round $round)"
        "$bench" --server="$build/qub_server" --benchmark_filter="$filter" 2>&1 |
            grep -E '^[A-Za-z]+/' || true
    done
done
