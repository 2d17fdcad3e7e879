#!/bin/bash
# The buffer budget of one or more old qub_servers and a new one composing
# in a memory cgroup of LIMIT_MIB MiB (768; v1, or v2 without swap): the
# compositor keeps a copy of each buffer it shows in the server's heap, and
# the shared-memory pages of the buffers are charged to the cgroup of the
# process that touches them first. For each mode, RUNS runs (3), the sides
# taking turns, each with a fresh remote framebuffer (640x480, each frame
# dumped) and a fresh composing server started inside a cgroup of its own
# (its environment has QUB_BUFFER_MEMORY_MIB=BUDGET_MIB when BUDGET_MIB is
# set; else the budget is a quarter of the machine's memory). A bystander
# makes a 16x16 window; then one client asks for WINDOWS windows (12) of
# 4096x4096 ABGR8888 with 2 buffers each (128 MiB a window), one after the
# other, and for each window it gets:
#  - draw: maps both buffers and writes every page (charged to the client,
#    outside the cgroup), then BLITs the window and waits for the answer and
#    the frame;
#  - blit: only BLITs and waits (the pages the compositor reads are charged
#    to the server's cgroup);
#  - inside: as draw, the client moved into the server's cgroup first.
# A BAD_ALLOC does not stop the client, a lost connection does. The
# bystander, outside the cgroup, makes a NOOP round trip after each window
# and at the end: when the client has asked for all windows, still connected
# with its buffers mapped. A table for each mode, every run and the median of
# each figure (a tally of the others): the windows made, the first
# BAD_ALLOC, the windows composed, whether the client's connection lasted,
# whether the server is alive at the end and how it ended, the cgroup's OOM
# kills and peak, the server's VmRSS, RssAnon and RssShmem and the cgroup's
# use and its shared memory at the end (or as last sampled, every 100 ms,
# before the server died), whether the bystander was served throughout and
# at the end, its slowest NOOP, and whether the client was killed. A side
# whose server did not start or whose client failed has a row "run failed";
# a server the cgroup killed does not count as that. First each side
# composes one window in blit mode in a cgroup of 4 GiB, untimed: the files
# its server maps
# (Mesa's and LLVM's libraries among them, 130 MiB or more) are read before
# each of its runs, so that their page cache, where the kernel has dropped
# it, is not charged to the run's cgroup. The buffers are memfd files: they
# go with the last process that holds them, so a killed server leaves none.
# Each run takes LIMIT_MIB MiB at most in the cgroup, and up to WINDOWS x
# 128 MiB of buffers outside it in draw mode: one run at a time.
# RUNS=3, LIMIT_MIB=768, WINDOWS=12, BUDGET_MIB (unset), MODES="draw blit
# inside". Runs as root (the memory cgroups; "fb": each build folder needs
# qub_server, remotefb_server, libplatform_egl.so and libqub_wsegl.so).
# About 5 s a run: 2 minutes for two builds with the defaults.
# Usage: bench/qub/buffer_limit.sh OLD_BUILD_DIR... NEW_BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 OLD_BUILD_DIR... NEW_BUILD_DIR" >&2; exit 2; }
if [ "$(id -u)" != 0 ]; then
  echo "$0: runs as root (it makes memory cgroups)" >&2
  exit 1
fi
. "$here/../../scripts/ws_start.sh"
# The remote framebuffer's socket name is machine-wide: a namespace of its own.
ws_enter_netns "$0" "$@"

runs=${RUNS:-3}
limit_mib=${LIMIT_MIB:-768}
windows=${WINDOWS:-12}
budget=${BUDGET_MIB:-}
modes=${MODES:-draw blit inside}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$0: RUNS is a number of runs" >&2; exit 2; }
[[ $limit_mib =~ ^[1-9][0-9]{0,6}$ ]] || { echo "$0: LIMIT_MIB is a number of MiB" >&2; exit 2; }
[[ $windows =~ ^[1-9][0-9]{0,2}$ ]] || { echo "$0: WINDOWS is a number from 1 to 999" >&2; exit 2; }
[ -z "$budget" ] || [[ $budget =~ ^[1-9][0-9]{0,6}$ ]] ||
  { echo "$0: BUDGET_MIB is a number of MiB" >&2; exit 2; }
for mode in $modes; do
  case $mode in draw | blit | inside) ;; *) echo "$0: unknown mode $mode" >&2; exit 2 ;; esac
done

. "$here/side_cases.sh"
sides_of "$@"
for side in "${sides[@]}"; do ws_composing_builds "${!side}" || exit 1; done
cc -O2 -Wall -Wextra -pthread -o "$work/buffer_limit" "$here/buffer_limit.c"
client_cap=$((120 + windows * 60))
started=$SECONDS

# The parent of the servers' memory cgroups, in memcg_parent. Each server's
# launcher makes its own cgroup inside, named for its pid.
. "$here/memcg.sh"
make_memcg_parent qub_buffer_limit
if [ -z "$memcg_parent" ]; then
  echo "$0: no memory cgroup can be made here" >&2
  exit 1
fi
trap 'cleanup; remove_memcg_parent loud' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server's environment: the budget only when given.
server_env=(-u QUB_BUFFER_MEMORY_MIB QUB_INPUT_DEVICES=)
[ -z "$budget" ] || server_env+=("QUB_BUFFER_MEMORY_MIB=$budget")

# limit_side SIDE NAME MODE: a fresh remote framebuffer and a composing
# server of SIDE (the name of the variable that holds its build directory)
# in a memory cgroup of its own, and the client in MODE. The table cells go
# to $work/SIDE-NAME/cells; a server that did not start, and a client that
# failed or ran out of time, add a row "run failed".
limit_side() {
  local side=$1 name=$2 mode=$3
  local build=${!side} home="$work/$side-$name" server failed=
  server=$(server_of "$build")
  mkdir -p "$home/frames"
  : > "$home/cells"
  : > "$home/remotefb.log" # looked at before remotefb_server opens it
  echo "== $side, $name: $server composing, in a memory cgroup of $limit_mib MiB" \
    "(QUB_BUFFER_MEMORY_MIB ${budget:-unset})"
  if ! ws_start_remotefb "$build" "$home/frames" "$home/remotefb.log" $((client_cap + 60)); then
    sed 's/^/  remotefb: /' "$home/remotefb.log"
    echo "| run failed | remotefb_server did not start" > "$home/cells"
    ws_stop_process "$WS_FB_PID"
    return 0
  fi
  pids+=("$WS_FB_PID")
  read_files "$side"
  if ! start_logged_server "$work/buffer_limit" "$home" enter "$memcg_parent" "$limit_mib" \
    env "${server_env[@]}" "$server"; then
    failed="the server did not start"
  else
    # The shell's own word on a server the cgroup killed is left out: the
    # cells tell it.
    run_client "$home" "$work/buffer_limit" "$mode" "$home/sock" "$server_pid" "$home/frames" \
      "$memcg_parent" "$windows" 2> /dev/null
    failed=$client_failed
    note_files "$side" "$server_pid"
  fi
  finish_server
  forget_pid "$server_pid"
  if [ -n "$server_end" ]; then
    echo "  the server: $server_end; its log ends:"
    tail -n 3 "$home/server.log" | sed 's/^/    | /'
  fi
  # How it ended goes below the client's row on whether it was alive.
  awk -v row="| server ended by | ${server_end:--}" '
    { print } /^[|] server alive at the end [|]/ { print row; done = 1 }
    END { if (!done) print row }' "$home/cells" > "$home/cells.new"
  mv "$home/cells.new" "$home/cells"
  ws_stop_process "$WS_FB_PID"
  forget_pid "$WS_FB_PID"
  WS_FB_PID=
  remove_memcg "$memcg_parent/$server_pid" loud
  if [ -n "$failed" ]; then
    echo "  ($failed)"
    echo "| run failed | $failed" >> "$home/cells"
  fi
}

# The files a side's server maps (its libraries, Mesa's and LLVM's among
# them) are read before each of its runs, so that their page cache, where the
# kernel has dropped it, is charged to this script's cgroup and not to the
# run's. note_files SIDE PID adds those of the running server PID to the
# side's list; read_files SIDE reads them.
note_files() {
  [ -r "/proc/$2/maps" ] || return 0
  awk '$6 ~ /^\// { print $6 }' "/proc/$2/maps" 2> /dev/null >> "$work/$1.files" || true
  sort -u -o "$work/$1.files" "$work/$1.files"
}

read_files() {
  local file
  [ -f "$work/$1.files" ] || return 0
  while IFS= read -r file; do
    [ -f "$file" ] && cat "$file" > /dev/null 2>&1 || true
  done < "$work/$1.files"
}

# summary_cells SIDE NAME RUN...: the cells of case NAME on SIDE, in the
# order the runs give them: median_cells's median where every run that did
# not fail gave a number, else a tally of the values ("yes (2), no (1)").
summary_cells() {
  local side=$1 name=$2 run files=()
  shift 2
  median_cells "$side" "$name" "$@"
  for run in "$@"; do
    if [ -s "$work/$side-$run/cells" ] && ! grep -q '^| run failed |' "$work/$side-$run/cells"; then
      files+=("$work/$side-$run/cells")
    fi
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk -F' [|] ' -v medians="$work/$side-$name/cells" '
    BEGIN { while ((getline line < medians) > 0) {
              split(line, f, / [|] /); l = substr(f[1], 3); median[l] = f[2]
              if (l == "runs that failed") failed = line } }
    { l = substr($1, 3)
      if (!(l in seen)) { seen[l] = 1; order[++k] = l }
      if ($2 !~ /^-?[0-9.]+$/) mixed[l] = 1
      if (!((l, $2) in count)) values[l] = values[l] SUBSEP $2
      count[l, $2]++ }
    END { for (i = 1; i <= k; i++) {
            l = order[i]
            if (!(l in mixed) && (l in median)) { printf "| %s | %s\n", l, median[l]; continue }
            n = split(substr(values[l], 2), v, SUBSEP); text = ""
            for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++)
              if (count[l, v[b]] > count[l, v[a]]) { t = v[a]; v[a] = v[b]; v[b] = t }
            for (a = 1; a <= n; a++) text = text (a > 1 ? ", " : "") v[a] " (" count[l, v[a]] ")"
            printf "| %s | %s\n", l, text }
          if (failed != "") print failed }' "${files[@]}" > "$work/$side-$name/cells.new"
  mv "$work/$side-$name/cells.new" "$work/$side-$name/cells"
}

if [ -n "$budget" ]; then
  echo "limit = $limit_mib MiB, budget = $budget MiB (QUB_BUFFER_MEMORY_MIB)"
else
  echo "limit = $limit_mib MiB, budget unset (a quarter of the machine's memory)"
fi
echo "$windows windows of 4096x4096 ABGR8888 with 2 buffers, $runs runs"
echo "memory cgroups under $memcg_parent"
# A first run of each side, one window in blit mode in a cgroup of 4 GiB,
# finds the files its server maps; its transcript is shown when it fails.
for side in "${sides[@]}"; do
  windows=1 limit_mib=4096 limit_side "$side" warm-up blit > "$work/$side-warm-up.out"
  if grep -q '^| run failed |' "$work/$side-warm-up/cells" || [ ! -s "$work/$side.files" ]; then
    cat "$work/$side-warm-up.out"
    echo "$side: the warm-up failed" >&2
    exit 1
  fi
  echo "$side: warm-up done; the $(wc -l < "$work/$side.files") files its server maps" \
    "are read before each run"
done
for mode in $modes; do
  case $mode in
    draw) what="the client writes every page of both buffers, then BLITs" ;;
    blit) what="the client only BLITs" ;;
    inside) what="as draw, the client in the server's cgroup" ;;
  esac
  names=()
  titles=()
  run_names=()
  for run in $(seq "$runs"); do
    for side in "${sides[@]}"; do limit_side "$side" "$mode-$run" "$mode"; done
    names+=("$mode-$run")
    titles+=("run $run")
    run_names+=("$mode-$run")
  done
  for side in "${sides[@]}"; do summary_cells "$side" "$mode" "${run_names[@]}"; done
  names+=("$mode")
  titles+=("median of the $runs runs")
  print_table "== $mode: $what" 30 28
  echo
done
echo "took $((SECONDS - started)) s"
