#!/bin/bash
# Descriptor answers (a READ_PROPERTY of a window's restricted buffer0
# carries the buffer's descriptor), on an old and a new qub_server
# (-nocomp), a fresh server for each case and side:
#  - pipelining: K clients each pipeline 1250 reads of their own buffer0 and
#    read none; 1 client with the server at RLIMIT_NOFILE 1024, 17 at 20000.
#    The server's descriptors at their peak (counted every 5 ms for 3 s),
#    then a bystander's CREATE_WINDOW and buffer0 read, then whether the K
#    clients were dropped (their reads end early; the log's "Client
#    disconnected" lines).
#  - unprivileged: the server as user nobody at RLIMIT_NOFILE 1024 (the
#    kernel then refuses that user's descriptors in flight past 1024); 5 and
#    20 clients pipeline 400 reads of their buffer0 and read none. Then, at
#    once, a client connected before (it read its buffer0 once) reads it
#    again, and a newcomer connects, makes a window and reads its buffer0.
#  - events: a window manager reads its buffer0 1000 times, each answer
#    awaited, keeping the events that come before it, while a plain client's
#    property changes make a PROPERTY_NOTIFY for it each; the total and the
#    slowest answer.
# Every answer is awaited at most 8 s, and the pipelining clients' reads
# after the case take at most 10 s. Runs as root (descriptor limits, the
# user switch); about 25 s, at most about 3 minutes. Ends with a table of
# both sides.
# Usage: bench/qub/fd_answers.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "$0: runs as root (it sets the server's descriptor limit and user)" >&2
  exit 1
fi
for tool in prlimit setpriv; do
  command -v "$tool" > /dev/null || { echo "$0: $tool is missing (util-linux)" >&2; exit 1; }
done
. "$here/logged_server.sh"

cc -O2 -Wall -Wextra -pthread -o "$work/fd_answers" "$here/fd_answers.c"
chmod 711 "$work" # the unprivileged server reaches its home inside
nobody=65534

# run_case NAME TITLE LIMIT USER CASE ARGS...: each side on a fresh server
# at descriptor limit LIMIT, as root or (USER nobody) as nobody; the client
# runs CASE SOCKET LOG [SERVER_PID] ARGS. The table cells go to
# $work/SIDE-NAME/cells.
names=()
titles=()
run_case() {
  local name=$1 title=$2 limit=$3 user=$4 kind=$5
  shift 5
  names+=("$name")
  titles+=("$title")
  local side
  for side in old new; do
    local server home as_user=()
    server=$(server_of "${!side}")
    home="$work/$side-$name"
    mkdir -p "$home"
    if [ "$user" = nobody ]; then
      chown "$nobody:$nobody" "$home"
      as_user=(setpriv "--reuid=$nobody" "--regid=$nobody" --clear-groups --)
    fi
    start_logged_server prlimit "$home" "--nofile=$limit:$limit" -- "${as_user[@]}" \
      "$server" -nocomp
    echo "== $side, $title: $server -nocomp (RLIMIT_NOFILE $limit, user $user)"
    local client=("$work/fd_answers" "$kind" "$home/sock" "$home/server.log")
    [ "$kind" = reader ] || client+=("$server_pid")
    if "${client[@]}" "$@" > "$home/out"; then
      grep -v '^| ' "$home/out" || true
      grep '^| ' "$home/out" > "$home/cells" || true
    else
      cat "$home/out"
      echo "  (the client failed)"
    fi
    stop_server
  done
}

run_case hoard1 "1 client x 1250 reads, limit 1024" 1024 root hoard 1 1250
run_case hoard17 "17 clients x 1250 reads, limit 20000" 20000 root hoard 17 1250
run_case crowd5 "as nobody, 5 clients x 400 reads, limit 1024" 1024 nobody crowd 5 400
run_case crowd20 "as nobody, 20 clients x 400 reads, limit 1024" 1024 nobody crowd 20 400
run_case reader "window manager reads buffer0 1000 times amid events" 1024 root reader 1000

echo
printf '%-30s  %-30s  %s\n' "== descriptor answers" old new
for i in "${!names[@]}"; do
  echo "${titles[$i]}"
  touch "$work/old-${names[$i]}/cells" "$work/new-${names[$i]}/cells"
  awk -F' [|] ' '
    FILENAME == ARGV[1] { label[FNR] = substr($1, 3); old[FNR] = $2; n = FNR; next }
    { if (FNR > n) { label[FNR] = substr($1, 3); n = FNR } new[FNR] = $2 }
    END { for (i = 1; i <= n; i++)
            printf "  %-28s  %-30s  %s\n", label[i], i in old ? old[i] : "-",
                   i in new ? new[i] : "-" }' \
    "$work/old-${names[$i]}/cells" "$work/new-${names[$i]}/cells"
done
