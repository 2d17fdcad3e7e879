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
#  - clients that read all their answers, not at once but as an ordinary
#    application does (0.2 ms of work on each answer, 20 us on each event,
#    before reading on), each kept or dropped and after how many answers
#    (the log's reason when dropped): one that has read everything (32
#    rounds of a NOOP and a read in one write, both read once the read's
#    answer has come; then a NOOP and 33 reads in one write, none read
#    until the server's log shows the 33 handled, then all: what came of
#    them); a steady reader that keeps D reads outstanding and sends one
#    more for each answer it reads, 0.2 ms of work after its first write
#    too, D 34, 48 and 64, 500 answers each (dropped: its descriptors in
#    flight then); a window manager that pipelines 64 reads a round for 20
#    rounds and reads everything as it comes while a plain client's
#    property changes stream in, 3 runs of at most 20 s.
#  - a client that pipelines 100 reads and reads nothing: when the log tells
#    of its end and when its connection ends (ms after the write), the
#    answers it was sent, and that log line.
#  - 100 reads and a NOOP in one write while passes are refused (the server
#    as nobody at 1024, the holder holding 1100 until the client is done):
#    when the first and last answer and the NOOP's reply came, the
#    BAD_ALLOCs, and the least and most wait the log gives for them
#    ("answered BAD_ALLOC after MS ms").
#  - the cost of answers that wait: 1000 clients each pipeline 34 reads and
#    read none (32 in flight, one waiting on its own placeholder, the 34th
#    needs the share, which the first 32 clients take: the others' 34th
#    waits for room until its 5 s are over), at limit 20000; and, as nobody
#    at 4096 with a holder of 4200 in flight, 1000 clients with one read
#    each whose pass the kernel refuses. First, with the clients idle, the
#    server's CPU over 2 s of a bystander's NOOPs at the same pace; then
#    from the writes to 4.9 s after the first: when the log shows all reads
#    handled, the server's CPU before and after that, and a bystander's 1000
#    NOOPs spread over the time (median, p99, max, all and after the
#    handling). Then the log's "answered BAD_ALLOC after" lines with the
#    reason the case expects, and the clients dropped.
# A side whose server did not start, ended or would not stop, or whose client
# failed or ran out of time, has a row "run failed" saying so.
# Every answer is awaited at most 8 s, the pipelining clients' reads after
# the case take at most 10 s, opening the idle connections at most 60 s, the
# held and window manager cases at most 28 s of reading (the window manager
# also waits at most 5 s past its 0.5 s for its socket to fill and 8 s for
# its reads to be handled), the answers of the 100 reads at most 30 s, the
# end of the client that reads nothing 10 s, and a client run is ended after
# 90 s (CLIENT_CAP) in any case. Runs as root (descriptor limits, the user
# switch); about 4 minutes. Ends with a table of all sides. ONLY=name,name
# runs just those cases (the names given to run_case).
# Usage: bench/qub/fd_answers.sh OLD_BUILD_DIR NEW_BUILD_DIR [BASE_BUILD_DIR]
set -euo pipefail
old=${1:?build directory with the old qub_server}
new=${2:?build directory with the new qub_server}
base=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/side_cases.sh"
need_root_tools

cc -O2 -Wall -Wextra -pthread -o "$work/fd_answers" "$here/fd_answers.c"
case_client=$work/fd_answers
chmod 711 "$work" # the unprivileged server and holder reach what they need inside
# The holder of descriptors in flight: as nobody, at a limit of its own above
# what it holds (the kernel compares the user's count with the sender's
# limit); it lets go when the client asks, at the latest after 30 s.
holder=(prlimit --nofile=4096:4096 -- "${as_nobody[@]}" "$work/fd_answers" holder 1100 30000)
# More than a server at 4096 allows, for 1000 clients' connections.
holder_big=(prlimit --nofile=8192:8192 -- "${as_nobody[@]}" "$work/fd_answers" holder 4200 30000
  4096)
# A client run ends after this many seconds in any case.
client_cap=${CLIENT_CAP:-90}

sides=(old new)
[ -z "$base" ] || sides+=(base)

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
run_case readall "reads all: 32 x (NOOP + read), then NOOP + 33 reads read late" 1024 root \
  readall 32 33
run_case steady "steady reader (0.2 ms an answer), D outstanding, 500 answers" 1024 root \
  steady 34,48,64 500
run_case wmreads "window manager amid events reads all, slower, 20 x 64 reads" 1024 root \
  wm_reads 3 20 64
run_case unread100 "100 reads pipelined, none read" 1024 root unread 100
run_case burst100 "as nobody, 1100 held in flight; 100 reads + NOOP at once" 1024 nobody \
  burst 100 -- "${holder[@]}"
run_case retryshare "1000 clients x 34 reads unread (share in use), limit 20000" 20000 root \
  retry 1000 34 "are in use"
run_case retryrefused "as nobody, 4200 held in flight; 1000 clients x 1 read, limit 4096" 4096 \
  nobody retry 1000 1 "could not be passed" -- "${holder_big[@]}"

print_table "== descriptor answers"
