# Sourced by the scripts that run each case on an old and a new qub_server
# (and maybe a base one) and end with a table of both: a fresh logged server
# for each case and side, at a descriptor limit and as a user, a client run
# that says its cells as lines "| LABEL | VALUE", a row "run failed" for a
# side whose server or client failed, and the table.
# The sourcing script sets case_client (the client program), client_cap
# (seconds a client run may take) and the sides (an array of variable names
# that hold build directories), and may set server_flags (default -nocomp) and
# server_limits (more prlimit options for the server, e.g. --nproc=1:1; none
# by default).
. "$(dirname "${BASH_SOURCE[0]}")/logged_server.sh"

nobody=65534
as_nobody=(setpriv "--reuid=$nobody" "--regid=$nobody" --clear-groups --)
server_flags=(-nocomp)
server_limits=()

# Ends the script unless it runs as root with prlimit and setpriv.
need_root_tools() {
  if [ "$(id -u)" != 0 ]; then
    echo "$0: runs as root (it sets the server's descriptor limit and user)" >&2
    exit 1
  fi
  local tool
  for tool in prlimit setpriv; do
    command -v "$tool" > /dev/null || { echo "$0: $tool is missing (util-linux)" >&2; exit 1; }
  done
}

# syscall_sides OLD_BUILD_DIR... NEW_BUILD_DIR: for a script that counts the
# server's system calls: ends it unless it has two builds or more and runs as
# root, says when perf is missing, and sets the sides (sides_of).
syscall_sides() {
  [ $# -ge 2 ] || { echo "usage: $0 OLD_BUILD_DIR... NEW_BUILD_DIR" >&2; exit 2; }
  need_root_tools
  command -v perf > /dev/null || echo "perf is missing: the system-call counts show as -" >&2
  sides_of "$@"
}

# sides_of OLD_BUILD_DIR... NEW_BUILD_DIR: the sides old1, old2, ... and new
# (variables that hold the build directories), in the array sides.
sides_of() {
  local dir i=0
  sides=()
  for dir in "${@:1:$#-1}"; do
    i=$((i + 1))
    printf -v "old$i" '%s' "$dir"
    sides+=("old$i")
    echo "old$i = $dir"
  done
  new=${!#}
  sides+=(new)
  echo "new = $new"
}

# Drops process $1, which has ended, from those stopped at the exit.
forget_pid() {
  local kept=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}

# The state letter of process $1 (Z once it has ended), or nothing.
process_state() {
  sed 's/.*) //' "/proc/$1/stat" 2> /dev/null | cut -d' ' -f1 || true
}

# Stops the server of server_pid (SIGTERM, after 5 s SIGKILL); server_end
# tells how it had ended before that: nothing when it still ran, else "exit
# N" or "signal NAME", or that it did not stop.
finish_server() {
  local state status=0
  server_end=
  state=$(process_state "$server_pid")
  if [ -n "$state" ] && [ "$state" != Z ]; then
    kill "$server_pid" 2> /dev/null || true
    for _ in $(seq 100); do
      state=$(process_state "$server_pid")
      [ -n "$state" ] && [ "$state" != Z ] || break
      sleep 0.05
    done
    if [ -n "$state" ] && [ "$state" != Z ]; then
      kill -KILL "$server_pid" 2> /dev/null || true
      server_end="did not stop in 5 s; killed"
    fi
    wait "$server_pid" 2> /dev/null || true
    return 0
  fi
  wait "$server_pid" 2> /dev/null || status=$?
  if [ "$status" -gt 128 ]; then
    server_end="signal $(kill -l "$((status - 128))" 2> /dev/null || echo "$((status - 128))")"
  else
    server_end="exit $status"
  fi
}

# run_client HOME COMMAND ARGS...: runs the client for client_cap seconds at
# most (killed 5 s after that), in the background, so that a signal to this
# shell is handled at once; its output goes to HOME/out and HOME/err. Then
# the lines it said other than cells are shown, its cells go to HOME/cells
# and its errors are shown as "client:" lines; client_failed says why the
# client failed or ran out of time (nothing when it exited 0).
run_client() {
  local home=$1 status=0 client_pid
  shift
  timeout -k 5 "$client_cap" "$@" > "$home/out" 2> "$home/err" &
  client_pid=$!
  pids+=("$client_pid")
  wait "$client_pid" || status=$?
  forget_pid "$client_pid"
  grep -v '^| ' "$home/out" || true
  grep '^| ' "$home/out" > "$home/cells" || true
  sed 's/^/  client: /' "$home/err"
  case $status in
    0) client_failed= ;;
    124 | 137) client_failed="the client ran out of time (${client_cap} s)" ;;
    *) client_failed="the client failed (exit $status): $(head -c 80 "$home/err" | head -n 1)" ;;
  esac
}

# run_side SIDE NAME TITLE LIMIT USER CASE ARGS...: side SIDE (the name of
# the variable that holds its build directory) on a fresh server at
# descriptor limit LIMIT (and server_limits), as root or (USER nobody) as
# nobody, the limits set before the user changes; the client runs
# CASE SOCKET LOG SERVER_PID ARGS. The table cells go to $work/SIDE-NAME/cells;
# a server that did not start or ended, and a client that failed or ran out of
# time, add a row "run failed".
run_side() {
  local side=$1 name=$2 title=$3 limit=$4 user=$5 kind=$6
  shift 6
  local server home as_user=()
  server=$(server_of "${!side}")
  home="$work/$side-$name"
  mkdir -p "$home"
  : > "$home/cells"
  if [ "$user" = nobody ]; then
    chown "$nobody:$nobody" "$home"
    as_user=("${as_nobody[@]}")
  fi
  local limits="RLIMIT_NOFILE $limit"
  [ ${#server_limits[@]} -eq 0 ] || limits+=", ${server_limits[*]}"
  echo "== $side, $title: $server ${server_flags[*]} ($limits, user $user)"
  if ! start_logged_server prlimit "$home" "--nofile=$limit:$limit" "${server_limits[@]}" -- \
    "${as_user[@]}" "$server" "${server_flags[@]}"; then
    echo "| run failed | the server did not start" > "$home/cells"
    return 0
  fi
  local failed
  run_client "$home" "$case_client" "$kind" "$home/sock" "$home/server.log" "$server_pid" "$@"
  failed=$client_failed
  finish_server
  forget_pid "$server_pid"
  if [ -n "$server_end" ]; then
    failed="${failed:+$failed; }the server: $server_end"
    echo "  server log ends:"
    tail -n 3 "$home/server.log" | sed 's/^/    | /'
  fi
  if [ -n "$failed" ]; then
    echo "  ($failed)"
    echo "| run failed | $failed" >> "$home/cells"
  fi
}

# run_case_on SIDES NAME TITLE LIMIT USER CASE ARGS...: run_side for each of
# SIDES ("old new", ...) one after another, or all at once when at_once is 1
# (each side's transcript is shown when all are done). Only the cases named
# in ONLY (name,name) run when it is set.
names=()
titles=()
at_once=0
run_case_on() {
  local case_sides=$1 name=$2
  case ",${ONLY:-$name}," in *",$name,"*) ;; *) return 0 ;; esac
  names+=("$name")
  titles+=("$3")
  shift
  local side
  if [ "$at_once" != 1 ]; then
    for side in $case_sides; do run_side "$side" "$@"; done
    return 0
  fi
  local runs=()
  for side in $case_sides; do
    mkdir -p "$work/$side-$name"
    # The side's own server and client go with it when the run is cut short.
    (
      pids=()
      trap 'for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done' EXIT
      trap 'exit 143' TERM INT
      run_side "$side" "$@"
    ) > "$work/$side-$name/transcript" 2>&1 &
    runs+=($!)
    pids+=($!)
  done
  wait "${runs[@]}" || true
  for p in "${runs[@]}"; do forget_pid "$p"; done
  for side in $case_sides; do cat "$work/$side-$name/transcript"; done
}

run_case() {
  run_case_on "old new" "$@"
}

# The table of all cases run, a column for each side, under the heading $1;
# the labels $2 wide and the values $3 (28 and 30 unless given).
print_table() {
  echo
  local label_width=${2:-28} value_width=${3:-30} header side i files
  header=$(printf '%-*s' "$((label_width + 2))" "$1")
  for side in "${sides[@]}"; do header+=$(printf '  %-*s' "$value_width" "$side"); done
  echo "${header%"${header##*[! ]}"}"
  for i in "${!names[@]}"; do
    echo "${titles[$i]}"
    files=()
    for side in "${sides[@]}"; do
      mkdir -p "$work/$side-${names[$i]}"
      touch "$work/$side-${names[$i]}/cells"
      files+=("$work/$side-${names[$i]}/cells")
    done
    # Row by row in the order the sides give them (a row only some have comes
    # after the row before it on that side), each side's value or "-".
    awk -F' [|] ' -v lw="$label_width" -v vw="$value_width" '
      BEGIN { for (i = 1; i < ARGC; i++) column[ARGV[i]] = i; sides = ARGC - 1 }
      FNR == 1 { prev = 0 }
      { k = column[FILENAME]; l = substr($1, 3)
        if (!(l in pos)) {
          n++
          for (j = n; j > prev + 1; j--) { order[j] = order[j - 1]; pos[order[j]] = j }
          order[prev + 1] = l; pos[l] = prev + 1
        }
        prev = pos[l]; value[l, k] = $2 }
      END { for (r = 1; r <= n; r++) {
              line = sprintf("  %-*s", lw, order[r])
              for (k = 1; k <= sides; k++)
                line = line sprintf("  %-*s", vw, (order[r], k) in value ? value[order[r], k] : "-")
              sub(/ +$/, "", line)
              print line } }' "${files[@]}"
  done
}

# median_cells SIDE NAME RUN...: the cells of case NAME on SIDE are the
# median of each figure (a number) of the cases RUN... on SIDE; a run that
# failed counts for none, and a row says how many did.
median_cells() {
  local side=$1 name=$2 run cells files=() failed=0
  shift 2
  mkdir -p "$work/$side-$name"
  for run in "$@"; do
    cells=$work/$side-$run/cells
    if [ -s "$cells" ] && ! grep -q '^| run failed |' "$cells"; then
      files+=("$cells")
    else
      failed=$((failed + 1))
    fi
  done
  : > "$work/$side-$name/cells"
  [ ${#files[@]} -eq 0 ] || awk -F' [|] ' '
    $2 ~ /^-?[0-9.]+$/ { l = substr($1, 3); v[l, ++n[l]] = $2
      if (!(l in seen)) { seen[l] = 1; order[++k] = l } }
    END { for (i = 1; i <= k; i++) { l = order[i]; m = n[l]
            for (a = 1; a <= m; a++) x[a] = v[l, a]
            for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++)
              if (x[b] + 0 < x[a] + 0) { t = x[a]; x[a] = x[b]; x[b] = t }
            med = m % 2 ? x[(m + 1) / 2] : sprintf("%.1f", (x[m / 2] + x[m / 2 + 1]) / 2)
            printf "| %s | %s\n", l, med } }' "${files[@]}" > "$work/$side-$name/cells"
  [ "$failed" -eq 0 ] || echo "| runs that failed | $failed of $#" >> "$work/$side-$name/cells"
}
