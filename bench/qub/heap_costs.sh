#!/bin/bash
# What the longest requests, the largest values and a fragmented heap cost the
# server, on one or more old qub_servers and a new one (-nocomp, RLIMIT_NOFILE
# 20000), in one run, a fresh server for each run and side, the sides taking
# turns:
#  - writers W, for each W in WRITERS (1 2 4 8 64 512): W clients each keep
#    2 WRITE_PROPERTYs of 65,535 bytes outstanding, each to a global property
#    of its own, beside 8 clients keeping 256 NOOPs outstanding each and a
#    bystander making NOOP round trips (-quiet). Over 3 s after 0.5 s: NOOP
#    replies a second of the median client, writes a second of all writers,
#    the bystander's round trip (median, p99) and slowest answer, the
#    server's brk(), mmap(), munmap() and madvise() calls a second (perf stat
#    on the syscall tracepoints), its madvise() calls a second by thread (the
#    serving thread, whose id is the server's, and the others: perf stat
#    --per-thread) and its minor page faults a second. RUNS runs (3) for each
#    W; a table for each W with every run and the median of each figure.
#  - duty cycles W:ON:OFF[:SPAN_MS], for each in DUTY (64:50:1000
#    64:100:700 512:200:300 512:300:1000 512:300:2000 512:300:5000): as
#    writers W, but the writers send only ON ms of every ON + OFF (all in
#    phase; 2 outstanding while on, nothing new while off, their replies
#    still read) while the 8 NOOP clients keep theirs outstanding all the
#    time. The same figures over whole cycles from a cycle's start: 3 of them
#    or more, SPAN_MS or more; without SPAN_MS, 3 s after 0.5 s for a cycle
#    under a second (4 x 800 and 6 x 500 ms), 30 s after 1 s for a cycle of
#    a second or more (29 x 1050, 24 x 1300, 14 x 2300 and 6 x 5300 ms), so
#    that a decay of 20 s settles inside it. RUNS runs each; a table for each
#    with every run and the medians.
#  - large W x S MiB, for each W:S[:PACE_MS] in LARGE (1:9 1:16 3:16 1:9:1500
#    1:16:1500 1:9:3000 1:16:3000; 16 MiB is the largest value the server
#    takes) (-quiet): W clients each grow a global property of its own to
#    S MiB (by appends of 65,535 bytes), then each makes 20 overwrites of
#    65,535 bytes inside it, a round trip each, the W writers at once; with
#    PACE_MS, 30000 / PACE_MS of them (10 or more), each PACE_MS after the
#    one before started. Beside them a bystander sends a NOOP every 20 ms
#    (the next once the answer has come) from 0.5 s before the overwrites to
#    0.5 s after; then the values are bound empty. The server's VmRSS before
#    and with the values; the write round trip (median, mean, slowest) and
#    the server's minor page faults a write; its madvise() calls by thread
#    from 0.5 s before the overwrites to their end; the bystander's slowest
#    answer during the overwrites, after them and over both, and its answers
#    over 250 ms; VmRSS right after the empty binds, 1 s and 5 s after; the
#    peak (VmHWM), the growing included. RUNS runs each; a table for each
#    with every run and the medians.
#  - burst: 512 clients each make a window and write 65,535 bytes to a
#    property of it (65,550 on the wire), all the writes at once when all
#    clients are there; then, on a fresh server, each write as soon as its
#    client has its window, the next client connecting after. The server's
#    VmRSS before, its peak (VmHWM), VmRSS right after the replies, after
#    1 s with all still connected, and 25 s after the last has gone (the
#    server's log says when).
#  - trickle: 20 clients each send all but the last byte of a 65,550-byte
#    WRITE_PROPERTY, a byte for each read of the server, in turn (at most
#    TRICKLE_CAP s, 120): the server's VmRSS grown for each, beside 20 that
#    sent nothing; then the last bytes and their replies, and VmRSS 25 s after
#    all have gone.
#  - idle: 1,000 connections that announce and send nothing: VmRSS grown for
#    each, 25 s after the last; then 1,000 more that each write 65,535 bytes
#    to a global property of its own, read the reply and stay: VmRSS 25 s
#    after the last reply, and what they cost beyond the 1,000 idle ones,
#    with and without the values they left (64 KiB each).
#  - fragmented (-quiet): a client binds 60,000 values of 9,000 bytes, 300 on
#    each of 200 windows, then binds all but every eighth again empty (t0:
#    the last reply read), leaving freed values between live ones; from
#    before those a bystander sends a NOOP every 25 ms (the next once the
#    answer has come) until t0 + 8 s, then round trips back to back until
#    t0 + 20 s. The server's VmRSS before, its peak, VmRSS at t0, t0 + 5 s,
#    t0 + 8 s, t0 + 15 s, t0 + 20 s and t0 + 25 s (at 15 and 25 s also as a
#    percentage of the peak; at 25 s after the read-back, still connected);
#    the bystander's slowest answer during the empty binds, after t0 and over
#    both, its answers over 250 ms, median and p99, its round trips back to
#    back; the server's madvise() calls (all threads, and by thread) and CPU
#    time (utime + stime) from t0 + 8 s to t0 + 20 s; whether the 7,500 kept
#    values read back right.
#  - atonce (-quiet): a client binds 1,000 values of 1 MiB on a window of its
#    own (each grown by appends of 65,535 bytes: 1,000 MiB), then destroys
#    the window, all of them freed by one request; a bystander sends a NOOP
#    every 25 ms from 0.5 s before the destroy until 25 s after. The server's
#    VmRSS before and with the values, the peak (VmHWM), the destroy's round
#    trip, VmRSS right after its reply, 1, 2, 5, 10, 20 and 25 s after; the
#    bystander's slowest answer until the destroy's reply, after it and over
#    both, and its answers over 250 ms.
#  - nproc: the server as user nobody under RLIMIT_NPROC 1 (set before the
#    user changes): it can start no thread, nor can its allocator. A
#    bystander connects first and sends a NOOP every 25 ms throughout; a
#    client binds 200 values of 1 MiB on a window and destroys it; then 8
#    writers keep 2 WRITE_PROPERTYs of 65,535 bytes outstanding each for
#    3 s, and close. The server's log lines about the allocator (shown, and
#    counted) and its threads at the end; VmRSS at the start (the bystander
#    connected), and less the start 2 s after the 200 MiB were freed and
#    2 s after the log says the 8 writers have gone; the peak; the
#    bystander's slowest answer until the writers start, from then on and
#    over both, and its answers over 250 ms; VmRSS 25 s after the 200 MiB
#    were freed.
#  - refused: as nproc, with MALLOC_CONF=background_thread:true in the
#    server's environment: the allocator is asked for a thread it cannot
#    start. The same figures, the log's lines about the allocator among them.
#  - tail (-quiet): 512 writers as above for 3 s; then 511 of them stop and
#    close, and one writes on: the server's VmRSS with all writing, as the
#    others stop, and 1, 2, 5, 10, 20 and 25 s after; that one's writes a
#    second.
#  - interleaved, for each VALUES:LENGTH in INTERLEAVED (65536:16384, 1 GiB;
#    4096:16384 and 8192:16384 are 64 and 128 MiB), in two modes: clients K
#    and F each make 4 windows, and VALUES values of LENGTH bytes are bound,
#    K's and F's in turn, half on K's windows and half on F's, so that each
#    of F's lies between two of K's in the server's heap (K binds them all,
#    in one stream, where the server lets it bind on F's windows; else K and
#    F bind in turn, each after the other's reply). Then F closes, and its
#    values go with its windows: 3 s after the last bind's reply (quiet), or
#    right after it (busy). The server logs here: its line says when F is
#    gone. A bystander sends a NOOP every 25 ms from 0.5 s before F closes
#    until 25 s after F is gone. The server's VmRSS before the binds, with
#    all values, the peak, when F is gone and 2, 5, 10, 20 and 25 s after,
#    beside the live data (K's values); how long after F's close the log
#    said it was gone; the bystander's slowest answer in the first 5 s after
#    F's close and after that, its answers over 250 ms, median and p99; the
#    server's madvise() calls by thread from 0.5 s before F's close to the
#    end, and its CPU time from F's close to the end.
#  - limit, for each DELAY in LIMIT_DELAYS (2000): the server in a memory
#    cgroup of its own (v1, or v2 without swap) of LIMIT_MIB MiB (1024), moved
#    there as it starts. K's 300 MiB of values of 16,384 bytes between F's
#    300 MiB, as interleaved (F closes 3 s after the last bind); DELAY ms
#    after F is gone, client B binds 400 MiB of values of 65,535 bytes on a
#    window of its own; then K's values are read back. Whether the server is
#    alive at the end and the cgroup's OOM kills; VmRSS with all values,
#    2 s after F is gone (and just before B), 25 s after B's last reply; the
#    cgroup's peak (v1 memory.max_usage_in_bytes, v2 memory.peak, else
#    VmHWM); how many of B's values were bound; whether K's read back
#    right. "limit: no memory cgroup here" where none can be made.
#  - neighbour, for each DELAY in NEIGHBOUR_DELAYS (2000 5000 10000): as
#    limit up to F being gone (the server in a fresh memory cgroup of
#    LIMIT_MIB MiB, K's 300 MiB of values of 16,384 bytes between F's, F
#    closes 3 s after the last bind); DELAY ms after F is gone, NEIGHBOURS
#    processes (4; the client's children, moved into the cgroup before
#    they allocate) start at once and take NEIGHBOUR_MIB MiB (563, split
#    evenly) as fast as they can: each maps its share (anonymous; with
#    MADV_HUGEPAGE unless NEIGHBOUR_THP=0) and touches every page, then
#    holds it until K's values have been read back, and exits (they go with
#    the client however it ends). They run in the server's cgroup; with
#    NEIGHBOUR_POD=1 the limit is on a cgroup above the server's and the
#    neighbours' own, which have none. Whether the server is alive at the
#    end, the cgroup's OOM kills and failcnt (v2: its "max" events); the
#    server's VmRSS and LazyFree (smaps_rollup) just before the neighbours
#    and 2 s after they all have their memory; the cgroup's peak; the
#    slowest neighbour's time to take its memory and how many were killed;
#    whether K's values read back right. "neighbour: no memory cgroup here"
#    where none can be made.
#  - arrive, for each HOW in ARRIVE_HOW (written moved) and each DELAY in
#    ARRIVE_DELAYS (500 1000): as neighbour, but the server's fresh memory
#    cgroup has no limit; 2 s after F is gone the limit of LIMIT_MIB MiB
#    arrives, written to that cgroup's limit file (written), or as the
#    server moves into a sibling cgroup that has had it from the start
#    (moved; what the server had charged stays where it was, and the
#    transcript says how much); DELAY ms after the limit arrived, the
#    neighbours, waiting in the cgroup that holds it, take their memory as
#    there (NEIGHBOURS, NEIGHBOUR_MIB, NEIGHBOUR_THP). The neighbour's
#    figures, of the limited cgroup, and the server's VmRSS and LazyFree as
#    the limit arrives, and how long after it the log said that freed
#    memory goes to the kernel lazily ("no": not by the end). "arrive: no
#    memory cgroup here" where none can be made.
#  - leave, for each HOW in LEAVE_HOW (written moved): as limit up to F
#    being gone (the server in a fresh memory cgroup of LIMIT_MIB MiB, K's
#    300 MiB of values of 16,384 bytes between F's, F closes 3 s after the
#    last bind); once the server's LazyFree has grown no more for 1 s (all
#    of F's pages handed over; at most 20 s after F is gone), the limit goes
#    with no request from anyone: taken away (written: v1 "-1" into
#    memory.limit_in_bytes, v2 "max" into memory.max), or as the server
#    moves into a sibling cgroup without one (moved). How long after that
#    the log said that freed memory goes back to the system as before
#    ("no": not by the end); the server's VmRSS and LazyFree just before,
#    and 1, 2, 5, 10, 20 and 30 s after; then whether K's values read back
#    right. "leave: no memory cgroup here" where none can be made.
#  - short: the server in a mount namespace of its own whose /proc/meminfo
#    is a file of the work folder, made anew for each server as a copy of
#    the machine's (as for FAKE_MEMAVAILABLE_MIB); K's 300 MiB of values of
#    16,384 bytes between F's, as limit binds them but without a cgroup,
#    F closes 3 s after the last bind; 2 s after F is gone, the client
#    rewrites that file in place (the same inode) with MemAvailable a
#    twentieth of MemTotal (short), 5 s later with a half (room again).
#    The server's LazyFree as it runs short, how long after that the log
#    said that freed memory goes to the kernel lazily (within 5 s, else
#    "no"), LazyFree 1 and 2 s after; how long after room came again the
#    log said that it goes back to the system as before (within 5 s),
#    LazyFree 2 s after; whether K's values read back right.
#  - drip (-quiet): a writer W grows a global property of its own to 16 MiB,
#    then writes one byte into it, at a point that moves, 6 times in a row
#    (a round trip each) every 1.3 s until the end. After 3 such bursts,
#    client B binds 8,192 values of 65,535 bytes (512 MiB) on a window of its
#    own, then binds them all again empty (t0: the last reply). The server's
#    VmRSS before anything, with W's value alone (the live data of an idle
#    server), with B's values, the peak, at t0 and 2, 5, 10, 20, 25, 40 and
#    60 s after, those at 25 and 60 s less the VmRSS before and W's value
#    (beyond the live data and the idle server's own); W's write round trip (median,
#    slowest) over the whole case; the server's madvise() calls by thread
#    from 0.3 s before the empty binds to t0 + 60 s. Then drip-none: the same
#    without W, to t0 + 25 s.
# The fragmented, atonce, nproc, refused, interleaved (both modes), limit,
# neighbour, arrive, leave and drip-none cases end with the serving thread's
# wake-ups a second (its voluntary and involuntary context switches; its id
# is the server's) from 25 to 30 s and from 35 to 40 s after the case's last
# request (the bystander's last NOOP, the read-back, or drip-none's t0), the
# clients still connected: a server that has given its memory back sleeps by
# then.
# The burst, trickle, idle, fragmented, atonce, tail, nproc, refused,
# interleaved, limit, neighbour, arrive, leave, short and drip cases share
# one table. A side whose server or client failed has a row "run failed"
# (the limit's, the neighbour's and the arrive's, when the cgroup killed the
# server).
# CGROUP_MIB=N puts the server of each run of the writers, duty, large,
# interleaved and interleaved-nproc cases into a fresh memory cgroup of its
# own of N MiB (v1, or v2 without swap; made as the limit's, by the client
# first thing). With CACHE_MIB=M (and CGROUP_MIB) a child of the client,
# moved into that cgroup, then reads a file of M MiB with read() and exits,
# before the case begins, so that the cgroup's page cache holds the file:
# the file is made once, in the work folder, which must be on a disk (the
# script stops where it is on tmpfs: TMPDIR names another), and its pages
# are dropped from the cache before each read, which comes from the disk.
# Their tables add the cgroup's usage and page cache before the case and at
# its end, its failcnt (v2: "max" events) at the end and over the case
# alone, and its OOM kills; their headings say the cgroup and the cache.
# FAKE_MEMAVAILABLE_MIB=N starts the server of the interleaved,
# interleaved-nproc and nproc cases in a mount namespace of its own
# (unshare -m --propagation private, as root, before the user changes)
# where /proc/meminfo is a copy of the machine's whose MemAvailable line
# says N MiB (the rest as it was at the start); each run shows the bind
# mount from the server's mountinfo and the line the server reads.
# NPROC=K (1) is the RLIMIT_NPROC of the interleaved-nproc and nproc cases
# (the refused case's stays 1): at 2 the allocator's own thread starts, a
# second thread of the server's own does not.
# LOAD busy-looping processes (0; nice 0) run beside every case, from before
# the first to the end; so do LOAD_UNITS copies (0) of the allocator's unit
# tests (NEW_BUILD_DIR/test_qubserver_units --gtest_filter='*QubAllocator*',
# nice 10, each started again as it ends; the script stops where that
# program is missing, and says at the end how often they ran and failed),
# and with LOAD_DIRTY=M, a process that writes M MiB of zeros to a file of
# the work folder again and again (buffered, never synced: the page cache
# stays dirty; the folder must be on a disk, as for CACHE_MIB). Runs as root
# (the descriptor limits; perf stat; the user nobody; the cgroups; the mount
# namespace). About 46 minutes a build (138 with three, 92 with two): the
# writers about 2, the duty cycles 12 (four of them over 30 s), the large
# 8.5 (four paced over 30 s; growing a value to 16 MiB takes 1 to 2 s, three
# of them 2 to 5 s), the burst and the trickle a minute or more each (more
# on an old build that reads slowly), the idle two thirds, the fragmented
# and the atonce a minute and more each, the nproc and the refused 50 s
# each, the tail half a minute, the interleaved 3 (both modes at 1 GiB;
# binding it takes 10 s), the limit a minute for each delay (15 s when the
# server is killed), the neighbour a minute for each delay (15 to 25 s when
# the server is killed), the arrive a minute for each way and delay, the
# leave a minute and a half for each way, the short half a minute, the drip
# and drip-none 2.
# CACHE_MIB adds the read to each run of the cases it is for (1 GiB: 1 to
# 2 s here; some 60 runs a build) and making the file once.
# ONLY=writers,duty,large,burst,trickle,idle,fragmented,atonce,tail,nproc,
# refused,interleaved,interleaved-nproc,limit,neighbour,arrive,leave,short,
# drip runs just those cases (drip with drip-none; drip-none alone runs that
# one); RUNS=3; WRITERS="1 2 4 8 64 512"; DUTY="64:50:1000 64:100:700
# 512:200:300 512:300:1000 512:300:2000 512:300:5000" (writers:on ms:off
# ms[:span ms]); LARGE="1:9 1:16 3:16 1:9:1500 1:16:1500 1:9:3000 1:16:3000"
# (writers:MiB[:pace ms]); INTERLEAVED="65536:16384" (values:bytes);
# LIMIT_MIB=1024; LIMIT_DELAYS="2000" (ms, e.g. "2000 5000");
# NEIGHBOUR_DELAYS="2000 5000 10000" (ms, e.g. "300 450"); NEIGHBOURS=4;
# NEIGHBOUR_MIB=563; NEIGHBOUR_THP=1; NEIGHBOUR_POD=0; ARRIVE_DELAYS="500
# 1000" (ms); ARRIVE_HOW="written moved"; LEAVE_HOW="written moved";
# CGROUP_MIB and CACHE_MIB (MiB; none); FAKE_MEMAVAILABLE_MIB (MiB; none);
# NPROC=1; LOAD=0; LOAD_UNITS=0; LOAD_DIRTY (MiB; none).
# Usage: bench/qub/heap_costs.sh OLD_BUILD_DIR... NEW_BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/side_cases.sh"
syscall_sides "$@"
cc -O2 -Wall -Wextra -pthread -o "$work/heap_costs" "$here/heap_costs.c"
case_client=$work/heap_costs
chmod 711 "$work" # the nproc case's server, as nobody, reaches its folder inside
runs=${RUNS:-3}
writer_counts=${WRITERS:-1 2 4 8 64 512}
duty_cycles=${DUTY:-64:50:1000 64:100:700 512:200:300 512:300:1000 512:300:2000 512:300:5000}
large_values=${LARGE:-1:9 1:16 3:16 1:9:1500 1:16:1500 1:9:3000 1:16:3000}
interleaved_runs=${INTERLEAVED:-65536:16384}
limit_mib=${LIMIT_MIB:-1024}
limit_delays=${LIMIT_DELAYS:-2000}
neighbour_delays=${NEIGHBOUR_DELAYS:-2000 5000 10000}
neighbours=${NEIGHBOURS:-4}
neighbour_mib=${NEIGHBOUR_MIB:-563}
neighbour_thp=${NEIGHBOUR_THP:-1}
neighbour_pod=${NEIGHBOUR_POD:-0}
arrive_delays=${ARRIVE_DELAYS:-500 1000}
arrive_how=${ARRIVE_HOW:-written moved}
leave_how=${LEAVE_HOW:-written moved}
cgroup_mib=${CGROUP_MIB:-}
cache_mib=${CACHE_MIB:-}
fake_mib=${FAKE_MEMAVAILABLE_MIB:-}
nproc_limit=${NPROC:-1}
trickle_cap=${TRICKLE_CAP:-120}
load=${LOAD:-0}
load_units=${LOAD_UNITS:-0}
load_dirty=${LOAD_DIRTY:-}
[[ $load =~ ^[0-9]+$ ]] || { echo "$0: LOAD is a number of processes" >&2; exit 2; }
[[ $load_units =~ ^[0-9]{1,3}$ ]] || { echo "$0: LOAD_UNITS is a number of processes" >&2; exit 2; }
[ -z "$load_dirty" ] || [[ $load_dirty =~ ^[1-9][0-9]{0,6}$ ]] ||
  { echo "$0: LOAD_DIRTY is a number of MiB" >&2; exit 2; }
units=$new/test_qubserver_units
[ "$load_units" = 0 ] || [ -x "$units" ] ||
  { echo "$0: LOAD_UNITS: $units is missing (build the target test_qubserver_units)" >&2; exit 1; }
[[ $limit_mib =~ ^[0-9]+$ ]] || { echo "$0: LIMIT_MIB is a number of MiB" >&2; exit 2; }
[[ $neighbours =~ ^[0-9]+$ ]] && [ "$neighbours" -ge 1 ] && [ "$neighbours" -le 64 ] ||
  { echo "$0: NEIGHBOURS is 1 to 64 processes" >&2; exit 2; }
[[ $neighbour_mib =~ ^[1-9][0-9]{0,6}$ ]] || { echo "$0: NEIGHBOUR_MIB is a number of MiB" >&2; exit 2; }
[[ $neighbour_thp =~ ^[01]$ ]] || { echo "$0: NEIGHBOUR_THP is 0 or 1" >&2; exit 2; }
[[ $neighbour_pod =~ ^[01]$ ]] || { echo "$0: NEIGHBOUR_POD is 0 or 1" >&2; exit 2; }
for delay in $limit_delays $neighbour_delays $arrive_delays; do
  [[ $delay =~ ^[0-9]{1,6}$ ]] ||
    { echo "$0: LIMIT_DELAYS, NEIGHBOUR_DELAYS and ARRIVE_DELAYS are ms" >&2; exit 2; }
done
for how in $arrive_how $leave_how; do
  [[ $how =~ ^(written|moved)$ ]] ||
    { echo "$0: ARRIVE_HOW and LEAVE_HOW are written, moved or both" >&2; exit 2; }
done
[ -z "$cgroup_mib" ] || { [[ $cgroup_mib =~ ^[1-9][0-9]{1,6}$ ]] && [ "$cgroup_mib" -ge 16 ]; } ||
  { echo "$0: CGROUP_MIB is a number of MiB, 16 or more" >&2; exit 2; }
[ -z "$cache_mib" ] || [[ $cache_mib =~ ^[1-9][0-9]{0,6}$ ]] ||
  { echo "$0: CACHE_MIB is a number of MiB" >&2; exit 2; }
[ -z "$cache_mib" ] || [ -n "$cgroup_mib" ] || { echo "$0: CACHE_MIB needs CGROUP_MIB" >&2; exit 2; }
[ -z "$fake_mib" ] || [[ $fake_mib =~ ^[0-9]{1,8}$ ]] ||
  { echo "$0: FAKE_MEMAVAILABLE_MIB is a number of MiB" >&2; exit 2; }
[[ $nproc_limit =~ ^[1-9][0-9]{0,3}$ ]] || { echo "$0: NPROC is a number of processes, 1 or more" >&2; exit 2; }
if [ -n "$fake_mib" ]; then
  for tool in unshare mount; do
    command -v "$tool" > /dev/null || { echo "$0: $tool is missing (util-linux)" >&2; exit 1; }
  done
fi
# The cases are chosen here: run_case_on sees each name.
chosen=${ONLY:-writers,duty,large,burst,trickle,idle,fragmented,atonce,tail,nproc,refused,interleaved,interleaved-nproc,limit,neighbour,arrive,leave,short,drip}
ONLY=
wanted() {
  case ",$chosen," in *",$1,"*) return 0 ;; *) return 1 ;; esac
}
started=$SECONDS

# on_disk NAME MIB: ends the script unless the work folder is on a disk (not
# tmpfs or ramfs) with MIB MiB and a GiB more free, for NAME; fs is its file
# system.
on_disk() {
  local room
  fs=$(stat -f -c %T "$work")
  case $fs in
    tmpfs | ramfs)
      echo "$0: $1: the work folder $work is on $fs, not on a disk (TMPDIR names a folder on one)" >&2
      exit 1
      ;;
  esac
  room=$(df --output=avail -k "$work" | tail -n 1)
  [ $((room >> 10)) -ge $(($2 + 1024)) ] ||
    { echo "$0: $1: $((room >> 10)) MiB free in $work" >&2; exit 1; }
}

# again LOG COMMAND...: the command again and again, each run in a session
# of its own that goes whole with this loop when the loop is stopped
# (SIGTERM; the run is found among its jobs, and stopped alone where it has
# no session yet, also when the signal comes right after the start); the
# exit status of each run that ended goes to LOG.
again() {
  local log=$1 run
  shift
  trap 'for run in $(jobs -p); do kill -- -"$run" 2> /dev/null || kill "$run" 2> /dev/null || true; done; exit 0' TERM
  while :; do
    setsid "$@" &
    run=$!
    wait "$run" && echo 0 >> "$log" || echo $? >> "$log"
  done
}

# The load beside every case, from before the first to the end, gone at the
# exit (the traps make the exit trap run on Ctrl-C and SIGTERM too): LOAD
# busy loops at nice 0, LOAD_UNITS copies of the allocator's unit tests,
# LOAD_DIRTY MiB of zeros written to a file of the work folder again and
# again (buffered, never synced: the page cache stays dirty).
trap 'exit 130' INT
trap 'exit 143' TERM
spinners=()
if [ "$load" -gt 0 ]; then
  for _ in $(seq "$load"); do
    nice -n $((0 - $(nice))) bash -c 'while :; do :; done' &
    spinners+=($!)
    pids+=($!)
  done
fi
load_note="$load busy-looping processes (nice 0)"
if [ "$load_units" -gt 0 ]; then
  : > "$work/units.runs"
  for i in $(seq "$load_units"); do
    mkdir "$work/units$i"
    (cd "$work/units$i" && again "$work/units.runs" nice -n 10 "$units" --gtest_filter='*QubAllocator*') \
      > "$work/units$i/out" 2>&1 &
    spinners+=($!)
    pids+=($!)
  done
  copies=copies
  [ "$load_units" != 1 ] || copies=copy
  load_note+=", $load_units $copies of $units --gtest_filter='*QubAllocator*' (nice 10)"
fi
if [ -n "$load_dirty" ]; then
  on_disk LOAD_DIRTY $((load_dirty + ${cache_mib:-0}))
  again /dev/null dd if=/dev/zero of="$work/dirty" bs=1M count="$load_dirty" conv=notrunc status=none &
  spinners+=($!)
  pids+=($!)
  load_note+=", $load_dirty MiB of zeros written again and again to $work/dirty on $fs"
fi
echo "load = $load_note"

# The limit case's memory cgroup, in memcg_parent (nothing when none can be
# made). Each run's client makes its server's own cgroup inside and moves the
# server there. clear_memcg_parent removes those after each case's runs, once
# their servers have stopped, so that no page cache stays charged to them.
. "$here/memcg.sh"

# The limit, neighbour, arrive, leave and CGROUP_MIB cases' parent cgroup,
# removed at the exit.
if wanted limit || wanted neighbour || wanted arrive || wanted leave || [ -n "$cgroup_mib" ]; then
  make_memcg_parent qub_heap_costs
  if [ -n "$memcg_parent" ]; then
    trap 'cleanup; remove_memcg_parent' EXIT
  elif [ -n "$cgroup_mib" ]; then
    echo "$0: CGROUP_MIB: no memory cgroup here" >&2
    exit 1
  fi
fi

# With CGROUP_MIB the client puts the server of each run of the writers,
# duty, large and interleaved cases into a memory cgroup of its own first;
# with CACHE_MIB a child of the client, in that cgroup, reads the cache file
# (made once here, on a disk: its pages come from there) into its page cache.
memcg_args=()
memcg_note=
if [ -n "$cgroup_mib" ]; then
  memcg_args=(--cgroup "$memcg_parent" "$cgroup_mib")
  memcg_note=", in a memory cgroup of $cgroup_mib MiB"
fi
memcg_cap=0
if [ -n "$cache_mib" ]; then
  on_disk CACHE_MIB "$cache_mib"
  # Written past the page cache where the filesystem lets it.
  if ! dd if=/dev/zero of="$work/cache" bs=1M count="$cache_mib" oflag=direct status=none 2> /dev/null; then
    dd if=/dev/zero of="$work/cache" bs=1M count="$cache_mib" conv=fsync status=none
  fi
  echo "cache file = $work/cache, $cache_mib MiB on $fs"
  memcg_args+=(--cache "$work/cache")
  memcg_note+=", $cache_mib MiB of page cache read into it first"
  memcg_cap=120
fi

# With FAKE_MEMAVAILABLE_MIB, fake_meminfo names a copy of /proc/meminfo
# whose MemAvailable line says that much (the rest as it was here).
fake_meminfo=
fake_note=
if [ -n "$fake_mib" ]; then
  fake_meminfo=$work/meminfo
  awk -v kib=$((fake_mib * 1024)) '
    $1 == "MemAvailable:" { printf "MemAvailable:   %8d kB\n", kib; n++; next }
    { print }
    END { exit n != 1 }' /proc/meminfo > "$fake_meminfo" ||
    { echo "$0: /proc/meminfo has no MemAvailable line" >&2; exit 1; }
  chmod 644 "$fake_meminfo"
  fake_note=", MemAvailable shown as $fake_mib MiB"
fi

# With server_meminfo set, the server starts in a mount namespace of its own
# whose /proc/meminfo is that file: unshare and the bind mount come first,
# as root, before prlimit and the change of user; each execs the next, so
# server_pid is the server's. The bind mount is shown from its mountinfo.
# With meminfo_fresh set too, the file is first made anew for each server, a
# copy of the machine's /proc/meminfo as it is then.
server_meminfo=
meminfo_fresh=
eval "plain_$(declare -f start_logged_server)"
start_logged_server() {
  if [ -z "$server_meminfo" ]; then
    plain_start_logged_server "$@"
    return
  fi
  local launcher=$1 home=$2 line
  shift 2
  [ -z "$meminfo_fresh" ] || cat /proc/meminfo > "$server_meminfo"
  plain_start_logged_server unshare "$home" -m --propagation private -- \
    sh -c 'mount --bind "$0" /proc/meminfo && exec "$@"' "$server_meminfo" "$launcher" "$@" ||
    return 1
  line=$(awk '$5 == "/proc/meminfo"' "/proc/$server_pid/mountinfo" 2> /dev/null || true)
  if [ -n "$line" ]; then
    echo "  the server's /proc/meminfo is bound to $(echo "$line" | cut -d' ' -f4) ($(grep -m1 '^MemAvailable:' "/proc/$server_pid/root/proc/meminfo" 2> /dev/null | tr -s ' '))"
  else
    echo "  the server's mountinfo shows no mount on /proc/meminfo"
  fi
}

# runs_table NAME HEADING CASE ARGS...: RUNS runs of the case on each side in
# turn (NAME-1, NAME-2, ...), then a table of each run and the median of each
# figure, under HEADING.
runs_table() {
  local name=$1 heading=$2 run run_names=() side
  shift 2
  for run in $(seq "$runs"); do
    run_case_on "${sides[*]}" "$name-$run" "run $run" 20000 root "$@"
    clear_memcg_parent
    run_names+=("$name-$run")
  done
  for side in "${sides[@]}"; do median_cells "$side" "$name" "${run_names[@]}"; done
  names+=("$name")
  titles+=("median of the $runs runs")
  print_table "$heading" 34 12
  echo
  names=()
  titles=()
}

# seconds_of MS: the milliseconds in seconds, as short as they go (2, 0.3,
# 0.45).
seconds_of() {
  awk -v ms="$1" 'BEGIN { printf "%g\n", ms / 1000 }'
}

server_flags=(-nocomp -quiet)
if wanted writers; then
  client_cap=$((60 + memcg_cap))
  echo "== writers: each keeps 2 WRITE_PROPERTYs of 65,535 bytes outstanding, beside 8"
  echo "   clients keeping 256 NOOPs outstanding each and a bystander; over 3 s after 0.5 s"
  for w in $writer_counts; do
    runs_table "writers$w" "== $w writers$memcg_note" writers "$w" 8 500 3000 "${memcg_args[@]}"
  done
fi
if wanted duty; then
  client_cap=60
  echo "== duty cycles: writers as above, sending only ON ms of every ON + OFF, beside 8"
  echo "   clients keeping 256 NOOPs outstanding all the time; over whole cycles, 3 s or more"
  echo "   (a cycle of a second or more: over 30 s or more after 1 s)"
  for cycle in $duty_cycles; do
    span=
    IFS=: read -r w on off span <<< "$cycle"
    warm=500
    [ $((on + off)) -lt 1000 ] || warm=1000
    [ -n "$span" ] || span=$([ $((on + off)) -lt 1000 ] && echo 3000 || echo 30000)
    client_cap=$((span / 1000 + 60 + memcg_cap))
    runs_table "duty$w-$on-$off" "== $w writers, $on ms on, $off ms off, over $((span / 1000)) s or more$memcg_note" \
      writers "$w" 8 "$warm" "$span" "$on" "$off" "${memcg_args[@]}"
  done
fi
if wanted large; then
  client_cap=120
  echo "== large: values grown to S MiB, then 20 overwrites of 65,535 bytes each, a round"
  echo "   trip each, beside a bystander sending a NOOP every 20 ms; then the values freed"
  echo "   (W:MiB:PACE_MS: each overwrite PACE_MS after the one before started, for 30 s)"
  for value in $large_values; do
    pace=
    IFS=: read -r w size pace <<< "$value"
    if [ -z "$pace" ]; then
      client_cap=$((120 + memcg_cap))
      runs_table "large$w-$size" "== $w x $size MiB$memcg_note" large "$w" $((size << 20)) 20 20 \
        "${memcg_args[@]}"
    else
      count=$((30000 / pace))
      [ "$count" -ge 10 ] || count=10
      client_cap=$((120 + count * pace / 1000 + memcg_cap))
      runs_table "large$w-$size-$pace" "== $w x $size MiB, $count overwrites, one every $pace ms$memcg_note" \
        large "$w" $((size << 20)) "$count" 20 "$pace" "${memcg_args[@]}"
    fi
  done
fi

# The server logs here: it says when the last client has gone.
server_flags=(-nocomp)
if wanted burst; then
  client_cap=90
  run_case_on "${sides[*]}" burst \
    "burst: 512 clients, 65,535 bytes each to its window's property, all at once" \
    20000 root burst 512 1000 25000 together
  run_case_on "${sides[*]}" arriving \
    "burst: 512 clients, each writing as soon as it has its window" \
    20000 root burst 512 1000 25000 arriving
fi
if wanted trickle; then
  client_cap=$((trickle_cap + 90))
  run_case_on "${sides[*]}" trickle \
    "trickle: 20 clients, 65,549 of 65,550 bytes each, a byte a server read" \
    20000 root trickle 20 "$trickle_cap" 25000
fi
if wanted idle; then
  client_cap=120
  run_case_on "${sides[*]}" idle \
    "idle: 1,000 announced that send nothing, then 1,000 that each wrote 65,550 bytes once" \
    20000 root idle 1000 25000
fi
if wanted fragmented; then
  server_flags=(-nocomp -quiet)
  client_cap=240
  run_case_on "${sides[*]}" fragmented \
    "fragmented: 60,000 values of 9,000 bytes on 200 windows, 52,500 bound again empty" \
    20000 root fragmented 200 300 9000 8 25
fi
if wanted atonce; then
  server_flags=(-nocomp -quiet)
  client_cap=180
  run_case_on "${sides[*]}" atonce \
    "atonce: 1,000 values of 1 MiB on a window, freed by its DESTROY_WINDOW" \
    20000 root atonce 1000 $((1 << 20)) 25
fi
if wanted tail; then
  server_flags=(-nocomp -quiet)
  client_cap=90
  run_case_on "${sides[*]}" tail \
    "tail: 512 writers for 3 s, then one of them writes on" 20000 root tail 512 1 3000
fi
if wanted nproc || wanted refused; then
  server_flags=(-nocomp)
  client_cap=180
  if wanted nproc; then
    server_limits=("--nproc=$nproc_limit:$nproc_limit")
    server_meminfo=$fake_meminfo
    run_case_on "${sides[*]}" nproc \
      "nproc: as nobody under RLIMIT_NPROC $nproc_limit$fake_note, 200 MiB freed, then 8 writers for 3 s" \
      20000 nobody nproc 200 $((1 << 20)) 8 3000 25
    server_meminfo=
  fi
  server_limits=(--nproc=1:1)
  if wanted refused; then
    # The allocator is asked for a thread of its own, which it cannot start.
    refused_as="as nproc"
    [ "$nproc_limit" = 1 ] || refused_as="as nproc under RLIMIT_NPROC 1"
    MALLOC_CONF=background_thread:true run_case_on "${sides[*]}" refused \
      "refused: $refused_as, the server's environment MALLOC_CONF=background_thread:true" \
      20000 nobody nproc 200 $((1 << 20)) 8 3000 25
  fi
  server_limits=()
fi
if wanted interleaved || wanted interleaved-nproc; then
  # The server logs here: it says when F has gone.
  server_flags=(-nocomp)
  server_meminfo=$fake_meminfo
  client_cap=$((240 + memcg_cap))
  for user in root nobody; do
    suffix= as=
    if [ "$user" = nobody ]; then
      wanted interleaved-nproc || continue
      server_limits=("--nproc=$nproc_limit:$nproc_limit")
      suffix=-nproc as=", as nobody under RLIMIT_NPROC $nproc_limit"
    else
      wanted interleaved || continue
    fi
    for pair in $interleaved_runs; do
      IFS=: read -r values length <<< "$pair"
      for mode in quiet busy; do
        delay=3000 when="3 s after"
        [ "$mode" = quiet ] || delay=0 when="right after"
        run_case_on "${sides[*]}" "interleaved$values-$mode$suffix" \
          "interleaved$suffix: $values values of $length bytes ($((values * length >> 20)) MiB), K's and F's in turn; F closes $when the last bind$as$memcg_note$fake_note" \
          20000 "$user" interleaved "$values" "$length" "$delay" 25 "${memcg_args[@]}"
        clear_memcg_parent
      done
    done
    server_limits=()
  done
  server_meminfo=
fi
# memcg_here CASE: whether the memory cgroups' parent is there; if not, says
# so for the case.
memcg_here() {
  [ -z "$memcg_parent" ] || return 0
  echo "$1: no memory cgroup here"
  return 1
}
if wanted limit && memcg_here limit; then
  # The server logs here: it says when F has gone.
  server_flags=(-nocomp)
  client_cap=180
  for delay in $limit_delays; do
    run_case_on "${sides[*]}" "limit-$delay" \
      "limit: in a memory cgroup of $limit_mib MiB, K's 300 MiB between F's, F closes; B's 400 MiB $(seconds_of "$delay") s after F is gone" \
      20000 root limit "$memcg_parent" "$limit_mib" 38400 16384 6400 65535 "$delay"
    clear_memcg_parent
  done
fi
if wanted neighbour && memcg_here neighbour; then
  # The server logs here: it says when F has gone.
  server_flags=(-nocomp)
  pod_note= thp_note=
  [ "$neighbour_pod" = 0 ] ||
    pod_note=" above the server's own and the neighbours' (a pod)"
  [ "$neighbour_thp" = 1 ] || thp_note=", without MADV_HUGEPAGE"
  for delay in $neighbour_delays; do
    client_cap=$((180 + delay / 1000))
    run_case_on "${sides[*]}" "neighbour-$delay" \
      "neighbour: in a memory cgroup of $limit_mib MiB$pod_note, K's 300 MiB between F's, F closes; $neighbours neighbours take $neighbour_mib MiB$thp_note $(seconds_of "$delay") s after F is gone" \
      20000 root neighbour "$memcg_parent" "$limit_mib" 38400 16384 "$delay" "$neighbours" \
      "$neighbour_mib" "$neighbour_thp" "$neighbour_pod"
    clear_memcg_parent
  done
fi
if wanted arrive && memcg_here arrive; then
  # The server logs here: it says when F has gone, and how it keeps freed
  # memory.
  server_flags=(-nocomp)
  thp_note=
  [ "$neighbour_thp" = 1 ] || thp_note=", without MADV_HUGEPAGE"
  for how in $arrive_how; do
    how_note="written to the server's cgroup"
    [ "$how" = written ] || how_note="as the server moves into a limited cgroup"
    for delay in $arrive_delays; do
      client_cap=$((180 + delay / 1000))
      run_case_on "${sides[*]}" "arrive-$how-$delay" \
        "arrive: in a memory cgroup without a limit, K's 300 MiB between F's, F closes; 2 s after F is gone a limit of $limit_mib MiB arrives, $how_note; $neighbours neighbours there take $neighbour_mib MiB$thp_note $(seconds_of "$delay") s after" \
        20000 root arrive "$memcg_parent" "$limit_mib" 38400 16384 "$delay" "$how" "$neighbours" \
        "$neighbour_mib" "$neighbour_thp"
      clear_memcg_parent
    done
  done
fi
if wanted leave && memcg_here leave; then
  # The server logs here: it says when F has gone, and how it keeps freed
  # memory.
  server_flags=(-nocomp)
  client_cap=240
  for how in $leave_how; do
    how_note="taken away"
    [ "$how" = written ] || how_note="left as the server moves into a cgroup without one"
    run_case_on "${sides[*]}" "leave-$how" \
      "leave: in a memory cgroup of $limit_mib MiB, K's 300 MiB between F's, F closes; once F's pages are handed over, the limit is $how_note" \
      20000 root leave "$memcg_parent" "$limit_mib" 38400 16384 "$how"
    clear_memcg_parent
  done
fi
if wanted short; then
  # The server logs here: it says when F has gone, and how it keeps freed
  # memory. Its /proc/meminfo is a file that the client rewrites.
  server_flags=(-nocomp)
  server_meminfo=$work/meminfo-short meminfo_fresh=1
  client_cap=120
  run_case_on "${sides[*]}" short \
    "short: K's 300 MiB between F's, F closes; 2 s after F is gone the server's /proc/meminfo shows a twentieth of MemTotal available, 5 s later a half" \
    20000 root short "$server_meminfo" 38400 16384
  server_meminfo= meminfo_fresh=
fi
if wanted drip || wanted drip-none; then
  server_flags=(-nocomp -quiet)
  if wanted drip; then
    client_cap=150
    run_case_on "${sides[*]}" drip \
      "drip: W writes a byte 6 times every 1.3 s into 16 MiB; B's 512 MiB bound, then bound empty" \
      20000 root drip $((16 << 20)) 8192 65535 60000
  fi
  client_cap=120
  run_case_on "${sides[*]}" drip-none "drip-none: as drip without W, to t0 + 25 s" \
    20000 root drip 0 8192 65535 25000
fi
[ ${#names[@]} -eq 0 ] || print_table "== the server's memory" 40 26
remove_memcg_parent
trap cleanup EXIT
for p in "${spinners[@]}"; do
  kill "$p" 2> /dev/null || true
  wait "$p" 2> /dev/null || true
  forget_pid "$p"
done
if [ "$load_units" -gt 0 ]; then
  echo
  echo "load: the allocator's unit tests ran $(wc -l < "$work/units.runs") times to their end, $(grep -cv '^0$' "$work/units.runs" || true) of them failed"
fi
echo
echo "took $((SECONDS - started)) s"
