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
#  - idle connections: 1000 and 5000 clients connect and ANNOUNCE one after
#    another (server at RLIMIT_NOFILE 20000): the time to open them all; then,
#    with them open, the median of 30 CREATE_WINDOWs by one more client and
#    of 30 newcomers' connect + ANNOUNCE (each closed after). These also run
#    on BASE when it is given, in a third column.
#  - held in flight: the server as nobody at RLIMIT_NOFILE 1024, and a holder,
#    also as nobody at 4096, that passes 1100 descriptors over a socketpair of
#    its own and reads none, so that the kernel refuses nobody's further
#    passes. It holds them for 7 s from the first read (then the client asks
#    it to let go). A client pipelines 33, or 64, reads of its buffer0 and
#    reads: buffers with a descriptor, BAD_ALLOC, when the first and last
#    answer came, and whether a NOOP is answered after (kept) or the
#    connection ends (dropped). Then one read at 0 s and one at 4 s: what each
#    gets and when, after its own asking.
#  - a window manager behind others' events: it reads nothing while a plain
#    client pipelines changes of distinct properties, for 0.5 s and until its
#    socket is full (the bytes waiting there stay the same while the changes
#    go on; their events queue in the server). Then it pipelines 64 reads of
#    its buffer0 and reads nothing until the server's log shows 33 of them
#    handled, then everything: the bytes that were waiting, whether the
#    changer was held up, buffers, BAD_ALLOC, kept or dropped.
#  - connections waiting for their readers: 200 clients with a window each,
#    idle, then each pipelining 33 reads it never reads (32 answers in
#    flight, one waiting); after 1 s to settle, the server's CPU time over
#    5 s (utime + stime) as a share of one core, idle and waiting, and the
#    difference. Both on one server, with the same connections.
# Every answer is awaited at most 8 s, the pipelining clients' reads after
# the case take at most 10 s, opening the idle connections at most 60 s, the
# held and window manager cases at most 28 s of reading (the window manager
# also waits at most 5 s past its 0.5 s for its socket to fill and 8 s for
# its reads to be handled), and a client run is ended after 90 s in any
# case. Runs as root (descriptor limits, the user
# switch); about 100 s. Ends with a table of all sides. ONLY=name,name runs
# just those cases (the names given to run_case).
# Usage: bench/qub/fd_answers.sh OLD_BUILD_DIR NEW_BUILD_DIR [BASE_BUILD_DIR]
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
base=${3:-}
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
chmod 711 "$work" # the unprivileged server and holder reach what they need inside
nobody=65534
as_nobody=(setpriv "--reuid=$nobody" "--regid=$nobody" --clear-groups --)
# The holder of descriptors in flight: as nobody, at a limit of its own above
# what it holds (the kernel compares the user's count with the sender's
# limit); it lets go when the client asks, at the latest after 30 s.
holder=(prlimit --nofile=4096:4096 -- "${as_nobody[@]}" "$work/fd_answers" holder 1100 30000)

sides=(old new)
[ -z "$base" ] || sides+=(base)

# run_case_on SIDES NAME TITLE LIMIT USER CASE ARGS...: each side of SIDES
# ("old new", ...) on a fresh server at descriptor limit LIMIT, as root or
# (USER nobody) as nobody; the client runs CASE SOCKET LOG [SERVER_PID]
# ARGS. The table cells go to $work/SIDE-NAME/cells.
names=()
titles=()
run_case_on() {
  local case_sides=$1 name=$2 title=$3 limit=$4 user=$5 kind=$6
  shift 6
  case ",${ONLY:-$name}," in *",$name,"*) ;; *) return 0 ;; esac
  names+=("$name")
  titles+=("$title")
  local side
  for side in $case_sides; do
    local server home as_user=()
    server=$(server_of "${!side}")
    home="$work/$side-$name"
    mkdir -p "$home"
    if [ "$user" = nobody ]; then
      chown "$nobody:$nobody" "$home"
      as_user=("${as_nobody[@]}")
    fi
    start_logged_server prlimit "$home" "--nofile=$limit:$limit" -- "${as_user[@]}" \
      "$server" -nocomp
    echo "== $side, $title: $server -nocomp (RLIMIT_NOFILE $limit, user $user)"
    local client=(timeout -k 5 90 "$work/fd_answers" "$kind" "$home/sock" "$home/server.log")
    [ "$kind" = reader ] || client+=("$server_pid")
    local failed=
    "${client[@]}" "$@" > "$home/out" || failed=1
    grep -v '^| ' "$home/out" || true
    grep '^| ' "$home/out" > "$home/cells" || true
    [ -z "$failed" ] || echo "  (the client failed or ran out of time)"
    stop_server
  done
}

run_case() {
  run_case_on "old new" "$@"
}

run_case hoard1 "1 client x 1250 reads, limit 1024" 1024 root hoard 1 1250
run_case hoard17 "17 clients x 1250 reads, limit 20000" 20000 root hoard 17 1250
run_case crowd5 "as nobody, 5 clients x 400 reads, limit 1024" 1024 nobody crowd 5 400
run_case crowd20 "as nobody, 20 clients x 400 reads, limit 1024" 1024 nobody crowd 20 400
run_case reader "window manager reads buffer0 1000 times amid events" 1024 root reader 1000
for n in 1000 5000; do
  run_case_on "${sides[*]}" "idle$n" "$n idle connections, limit 20000" 20000 root idle "$n"
done
run_case held33 "as nobody, 1100 held in flight 7 s; 33 reads pipelined" 1024 nobody \
  refused 7000 33@0 -- "${holder[@]}"
run_case held64 "as nobody, 1100 held in flight 7 s; 64 reads pipelined" 1024 nobody \
  refused 7000 64@0 -- "${holder[@]}"
run_case heldlate "as nobody, 1100 held in flight 0-7 s; reads at 0 s and 4 s" 1024 nobody \
  refused 7000 1@0,1@4000 -- "${holder[@]}"
run_case wmbehind "window manager's socket full of others' events, 64 reads" 1024 root \
  wm_behind 64 500
run_case cpu200 "200 clients x 33 reads unread vs idle, limit 20000" 20000 root cpu 200 33

echo
header=$(printf '%-30s' "== descriptor answers")
for side in "${sides[@]}"; do header+=$(printf '  %-30s' "$side"); done
echo "${header%"${header##*[! ]}"}"
for i in "${!names[@]}"; do
  echo "${titles[$i]}"
  files=()
  for side in "${sides[@]}"; do
    mkdir -p "$work/$side-${names[$i]}"
    touch "$work/$side-${names[$i]}/cells"
    files+=("$work/$side-${names[$i]}/cells")
  done
  # Row by row: the label of the first side that has the row, each side's
  # value or "-".
  awk -F' [|] ' '
    BEGIN { for (i = 1; i < ARGC; i++) column[ARGV[i]] = i; sides = ARGC - 1 }
    { k = column[FILENAME]; if (!(FNR in label)) label[FNR] = substr($1, 3)
      value[FNR, k] = $2; if (FNR > n) n = FNR }
    END { for (r = 1; r <= n; r++) {
            line = sprintf("  %-28s", label[r])
            for (k = 1; k <= sides; k++)
              line = line sprintf("  %-30s", (r, k) in value ? value[r, k] : "-")
            sub(/ +$/, "", line)
            print line } }' "${files[@]}"
done
