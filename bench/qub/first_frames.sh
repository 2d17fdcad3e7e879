#!/bin/bash
# The compositor test QubPmFrames.OneFrameAtStartAndOnePerBlit many at once,
# as a busy machine runs a sanitizer build's tests: COPIES (16) as root and
# COPIES as an ordinary user (USER_NAME, default the first user with a uid
# of 1000 or more), each user copy with a fresh HOME and no Mesa shader
# cache, ROUNDS (3) rounds. For each build and each user: the runs that
# passed, and the first frame's time from the server's start (the test's
# first_frame_ms; min, median and max). Each build folder needs test_qubpm
# (an AddressSanitizer build for the figures the tests must allow for).
# Runs as root.
# Usage: bench/qub/first_frames.sh BUILD_DIR...
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0: runs as root (it runs copies as another user too)" >&2; exit 2; }
copies=${COPIES:-16}
rounds=${ROUNDS:-3}
user=${USER_NAME:-$(getent passwd | awk -F: '$3 >= 1000 && $3 < 65534 {print $1; exit}')}
[ -n "$user" ] || { echo "$0: no ordinary user; give USER_NAME" >&2; exit 2; }
filter=QubPmFrames.OneFrameAtStartAndOnePerBlit
work=$(mktemp -d)
chmod 1777 "$work"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1

summary=()
for build in "$@"; do
  bin=$(cd "$build" && pwd)/test_qubpm
  [ -x "$bin" ] || { echo "$bin is missing" >&2; exit 1; }
  out=$work/$(basename "$build")-$RANDOM
  mkdir -p "$out"
  chmod 1777 "$out"
  echo "== $bin: $copies as root and $copies as $user at once, $rounds rounds"
  for round in $(seq "$rounds"); do
    pids=()
    for i in $(seq "$copies"); do
      ( "$bin" --gtest_filter=$filter --gtest_output=xml:"$out/r$round-root-$i.xml" \
          > "$out/r$round-root-$i.log" 2>&1; echo $? > "$out/r$round-root-$i.rc" ) &
      pids+=($!)
      ( runuser -u "$user" -- bash -c 'h=$(mktemp -d); cd "$h"
          HOME=$h XDG_CACHE_HOME=$h/.cache MESA_SHADER_CACHE_DISABLE=true "$@"; rc=$?
          rm -rf "$h"; exit $rc' _ "$bin" --gtest_filter=$filter \
          --gtest_output=xml:"$out/r$round-user-$i.xml" > "$out/r$round-user-$i.log" 2>&1
        echo $? > "$out/r$round-user-$i.rc" ) &
      pids+=($!)
    done
    wait "${pids[@]}"
    echo "  round $round done, load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  for who in root user; do
    pass=0 all=0
    for f in "$out"/*-"$who"-*.rc; do
      all=$((all + 1))
      [ "$(cat "$f")" = 0 ] && pass=$((pass + 1))
    done
    ms=$(cat "$out"/*-"$who"-*.xml 2>/dev/null | grep -o 'first_frame_ms" value="[0-9]*' |
         grep -o '[0-9]*$' | sort -n || true)
    n=$(echo "$ms" | grep -c . || true)
    frames="no first frame recorded"
    [ "$n" -gt 0 ] && frames="first frame min $(echo "$ms" | head -n 1) ms, median $(echo "$ms" |
      awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}') ms, max $(echo "$ms" | tail -n 1) ms (of $n)"
    who_name=root
    [ "$who" = user ] && who_name=$user
    summary+=("$build, $who_name: passed $pass of $all; $frames")
  done
done
echo
echo "== first frames, $copies copies as root and $copies as $user at once"
printf '%s\n' "${summary[@]}"
