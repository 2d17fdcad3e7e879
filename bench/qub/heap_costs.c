/* What the longest requests and the largest values cost the server's heap.
 * One case a run (the script starts the server for each):
 *   writers SOCKET SERVER_LOG SERVER_PID WRITERS NOOPERS WARM_MS SPAN_MS
 *           [ON_MS OFF_MS]
 *       WRITERS clients each keep 2 WRITE_PROPERTYs of 65,535 bytes
 *       outstanding, each to a global property of its own (made beforehand;
 *       each write overwrites it from position 0; one more is sent for each
 *       reply read), beside NOOPERS clients keeping 256 NOOPs outstanding
 *       each and a bystander making NOOP round trips, every client on a
 *       thread of its own. Over SPAN_MS after WARM_MS: the NOOP replies a
 *       second of the median client, the writes a second of all writers, the
 *       bystander's round trips (median, p99, slowest), the server's brk(),
 *       mmap(), munmap() and madvise() calls a second (perf stat), its
 *       madvise() calls a second by thread (the serving thread, whose id is
 *       the server's, and the others) and its minor page faults a second.
 *       With ON_MS and OFF_MS (0 0, or left out:
 *       the above), the writers send only while (now - start) mod (ON_MS +
 *       OFF_MS) < ON_MS, all in phase from the start: up to 2 outstanding
 *       while on, nothing new while off (their replies still read); the NOOP
 *       clients keep theirs outstanding all the time. The span then starts
 *       as a cycle does, the first after WARM_MS, and holds the fewest whole
 *       cycles that last SPAN_MS and 3 cycles or more.
 *   large SOCKET SERVER_LOG SERVER_PID WRITERS SIZE COUNT PACE_MS [EVERY_MS]
 *       WRITERS clients each grow a global property of its own to SIZE bytes
 *       (at most 16 MiB, the largest value the server takes: bound empty,
 *       then appends of 65,535 bytes, 16 sent before their replies are read;
 *       each makes a new value of the whole length so far). A bystander
 *       sends a NOOP every PACE_MS (the next once the answer has come) from
 *       0.5 s before the overwrites to 0.5 s after them. Each writer, on a
 *       thread of its own, all starting at once, makes COUNT overwrites of
 *       65,535 bytes of its value, one round trip each, at one of 16 points
 *       spread from the value's start to its end: each makes a new value of
 *       SIZE bytes; with EVERY_MS (0 or left out: back to back) each starts
 *       EVERY_MS after the one before started. Then each binds its value
 *       empty, all at once. The server's VmRSS before and with the values;
 *       the write round trip (median, mean, slowest) and the server's minor
 *       page faults a write over the overwrites; its madvise() calls by
 *       thread from 0.5 s before the overwrites to their end; the
 *       bystander's slowest answer during the overwrites and after them, and
 *       over both, and its answers over 250 ms; VmRSS right after the empty
 *       binds' replies, 1 s and 5 s after; the peak (VmHWM), the growing
 *       included.
 *   burst SOCKET SERVER_LOG SERVER_PID N IDLE_MS GONE_MS together|arriving
 *       the server's VmRSS; then N clients each make a window and a property
 *       of it, and write 65,535 bytes to it (65,550 on the wire): together,
 *       all the writes go at once when all clients are there; arriving, each
 *       goes as soon as its client has its property, and the next client
 *       connects after it. All replies are read after all writes went: the
 *       peak (VmHWM) and VmRSS right after; VmRSS after IDLE_MS with all
 *       still connected; all close, and VmRSS GONE_MS after the server's log
 *       says the last has gone.
 *   trickle SOCKET SERVER_LOG SERVER_PID N CAP_S GONE_MS
 *       the server's VmRSS; N connections that send nothing; then N more
 *       that each send all but the last byte of a 65,550-byte WRITE_PROPERTY
 *       to a global property of its own, one byte per read of the server
 *       (the next goes once the server has read the one before: SIOCOUTQ is
 *       0), all N in turn, for at most CAP_S seconds: VmRSS grown by each
 *       set. Then each sends its last byte and reads its reply; all close,
 *       and VmRSS GONE_MS after the log says the last has gone.
 *   idle SOCKET SERVER_LOG SERVER_PID N SETTLE_MS
 *       N global properties of a byte, made beforehand; the server's VmRSS;
 *       N connections that announce and send nothing: VmRSS grown by each
 *       SETTLE_MS after the last; then N more, one after another, that each
 *       write 65,535 bytes to a property of its own (65,550 on the wire),
 *       read the reply and stay: VmRSS SETTLE_MS after the last reply, and
 *       what these N cost beyond the N idle ones, with and without the
 *       values they left.
 *   fragmented SOCKET SERVER_LOG SERVER_PID WINDOWS PER_WINDOW LENGTH KEEP
 *              PACE_MS
 *       one client makes WINDOWS windows and binds PER_WINDOW properties of
 *       LENGTH bytes on each (SET_PROPERTY, a window's values one after
 *       another, each with a pattern of its own), then binds all but every
 *       KEEP-th of them again empty: freed values lie between live ones. t0
 *       is when the last of those replies is read. A bystander sends a NOOP
 *       every PACE_MS (the next once the answer has come) from before the
 *       empty binds until t0 + 8 s, then makes round trips back to back
 *       until t0 + 20 s. The server's VmRSS before, its peak (VmHWM), VmRSS
 *       at t0, t0 + 5 s, t0 + 8 s, t0 + 15 s, t0 + 20 s and t0 + 25 s (at 15
 *       and 25 s also as a percentage of the peak; at 25 s after the kept
 *       values were read back and compared, the client still connected);
 *       the bystander's slowest answer during the empty binds, after t0 and
 *       over the case, its answers over 250 ms, median and p99 over the
 *       case, its round trips back to back; the server's madvise() calls
 *       (perf stat; all threads, and by thread) and CPU time from t0 + 8 s
 *       to t0 + 20 s; the wake-ups (below) after the read-back, still
 *       connected.
 *   atonce SOCKET SERVER_LOG SERVER_PID VALUES LENGTH PACE_MS
 *       one client binds VALUES properties of LENGTH bytes on a window of
 *       its own (each grown as in the large case), then destroys the window:
 *       all its values freed by one request. A bystander sends a NOOP every
 *       PACE_MS from 0.5 s before the destroy until 25 s after its reply. The
 *       server's VmRSS before and with the values; the destroy's round trip;
 *       VmRSS right after its reply, 1, 2, 5, 10, 20 and 25 s after; the peak
 *       (VmHWM); the bystander's slowest answer until the destroy's reply,
 *       after it and over both, and its answers over 250 ms; the wake-ups
 *       after the bystander's last NOOP.
 *   nproc SOCKET SERVER_LOG SERVER_PID VALUES LENGTH WRITERS SPAN_MS PACE_MS
 *       for a server that may start no thread (RLIMIT_NPROC 1; it logs, not
 *       -quiet): a bystander connects first and sends a NOOP every PACE_MS
 *       until the end; 0.5 s later the server's VmRSS (the start). A client
 *       binds VALUES properties of LENGTH bytes on a window (as atonce) and
 *       destroys it; 2 s later VmRSS. Then WRITERS clients keep 2
 *       WRITE_PROPERTYs of 65,535 bytes outstanding each (as writers, all
 *       the time) for SPAN_MS, and close; 2 s after the log has said that
 *       all of them have gone, VmRSS. The log's lines about the allocator
 *       (printed, and counted), those VmRSS figures less the start, the peak
 *       (VmHWM), the server's threads at the end, the bystander's slowest
 *       answer until the writers start, from then on and over both, and its
 *       answers over 250 ms; VmRSS 25 s after the values were freed, and the
 *       wake-ups after the bystander's last NOOP.
 *   tail SOCKET SERVER_LOG SERVER_PID WRITERS KEEP SPAN_MS
 *       WRITERS clients keep 2 WRITE_PROPERTYs of 65,535 bytes outstanding
 *       each (as writers, all the time) for SPAN_MS; then all but KEEP of
 *       them stop and close, and KEEP write on. The server's VmRSS with all
 *       writing, as the others stop, and 1, 2, 5, 10, 20 and 25 s after;
 *       the writes a second of those left.
 *   interleaved SOCKET SERVER_LOG SERVER_PID VALUES LENGTH DELAY_MS PACE_MS
 *       clients K and F each make 4 windows; VALUES properties of LENGTH
 *       bytes are bound, K's and F's in turn (half on K's windows, half on
 *       F's, each window's alike), so that in the server's heap each of F's
 *       lies between two of K's: K binds them all, in one stream, when the
 *       server lets it bind on F's windows (F reads its events on a thread
 *       of its own), else K and F each bind their own, each once the
 *       other's reply has come. DELAY_MS after the last reply F closes: its
 *       windows go, and all its values with them. A bystander sends a NOOP
 *       every PACE_MS (the next once the answer has come) from 0.5 s before
 *       F closes (in the binds when they end later than that: as their pace
 *       so far tells) until 25 s after F is gone; perf counts from then too.
 *       F is gone when the server's log says so (the line is written once
 *       its windows are destroyed). The server's VmRSS before the binds,
 *       with all values, the peak (VmHWM), when F is gone and 2, 5, 10, 20
 *       and 25 s after, beside the live data (K's values); how long after
 *       its close the log said F was gone; the bystander's slowest answer in
 *       the first 5 s after F's close (from 0.5 s before it) and after that,
 *       its answers over 250 ms, median and p99 from 0.5 s before F's close;
 *       the server's madvise() calls by thread from 0.5 s before F's close
 *       to the end, and its CPU time from F's close to the end; the
 *       wake-ups after the bystander's last NOOP, K still connected.
 *   limit SOCKET SERVER_LOG SERVER_PID CGROUP LIMIT_MIB VALUES LENGTH
 *         B_VALUES B_LENGTH DELAY_MS
 *       first makes CGROUP/SERVER_PID, a memory cgroup (v2 when CGROUP has
 *       memory.max, else v1) of LIMIT_MIB MiB without swap, and moves the
 *       server into it. Then K's and F's values as interleaved (K's each
 *       with a pattern of its own); 3 s after the last reply F closes.
 *       DELAY_MS after the log says F is gone, client B binds B_VALUES
 *       properties of B_LENGTH bytes on a window of its own; then K's
 *       values are read back and compared. The server may be killed on the
 *       way: what went is said, not fatal. Whether the server is alive at
 *       the end, the cgroup's OOM kills, the server's VmRSS with all values,
 *       2 s after F is gone (and just before B, when DELAY_MS is not 2 s),
 *       25 s after B's last reply (with its LazyFree then, the pages the
 *       kernel may take at will); the cgroup's peak (v1
 *       memory.max_usage_in_bytes, v2 memory.peak, else VmHWM); B's values
 *       bound; whether K's read back right; the wake-ups after the read-back.
 *   neighbour SOCKET SERVER_LOG SERVER_PID CGROUP LIMIT_MIB VALUES LENGTH
 *             DELAY_MS NEIGHBOURS NEIGHBOUR_MIB THP POD
 *       as limit up to F's end: the server in CGROUP/SERVER_PID, of LIMIT_MIB
 *       MiB (with POD 1 that one holds two cgroups without a limit of their
 *       own, server/ with the server and neighbours/), K's and F's values,
 *       F closes 3 s after the last reply. NEIGHBOURS child processes,
 *       forked before the binds and each moved into the server's cgroup
 *       (POD: into neighbours/), start at once DELAY_MS after the log says F
 *       is gone: each maps its share of NEIGHBOUR_MIB MiB (anonymous; with
 *       MADV_HUGEPAGE unless THP is 0), touches every page and reports how
 *       long that took, then holds it until K's values have been read back
 *       and compared, and exits (they go with the client too). Whether the
 *       server is alive at the end, the cgroup's OOM kills and failcnt (v2:
 *       its "max" events), the server's VmRSS and LazyFree just before the
 *       neighbours and 2 s after all of them have their memory (or have
 *       ended; at most 60 s), the cgroup's peak, the slowest neighbour's
 *       time and how many were killed, whether K's values read back right;
 *       the wake-ups after the read-back.
 *   arrive SOCKET SERVER_LOG SERVER_PID CGROUP LIMIT_MIB VALUES LENGTH
 *          DELAY_MS written|moved NEIGHBOURS NEIGHBOUR_MIB THP
 *       as neighbour (without POD), but the server's cgroup
 *       CGROUP/SERVER_PID has no limit at first: 2 s after the log says F
 *       is gone, the limit of LIMIT_MIB MiB arrives, written to that
 *       cgroup's limit file (v1 memory.limit_in_bytes, v2 memory.max), or
 *       (moved) the server is moved into CGROUP/SERVER_PID-limited, which
 *       has had it from the start and holds the neighbours. They start
 *       DELAY_MS after the limit arrived. The neighbour's figures, of the
 *       limited cgroup, and the server's VmRSS and LazyFree as the limit
 *       arrives and how long after it the log said that freed memory goes
 *       to the kernel lazily ("no": not by the end).
 *   leave SOCKET SERVER_LOG SERVER_PID CGROUP LIMIT_MIB VALUES LENGTH
 *         written|moved
 *       as limit up to F's end (the server in CGROUP/SERVER_PID of
 *       LIMIT_MIB MiB, K's and F's values, F closes 3 s after the last
 *       reply); once the server's LazyFree has grown no more for 1 s (at
 *       most 20 s after the log says F is gone), the limit goes with no
 *       request from anyone: taken away (v1 memory.limit_in_bytes -1, v2
 *       memory.max max), or (moved) the server moved into
 *       CGROUP/SERVER_PID-free, which has none. How long after that the log
 *       said that freed memory goes back to the system as before ("no": not
 *       by the end); the server's VmRSS and LazyFree just before, and 1, 2,
 *       5, 10, 20 and 30 s after; then whether K's values read back right,
 *       and the wake-ups after the read-back.
 *   short SOCKET SERVER_LOG SERVER_PID MEMINFO VALUES LENGTH
 *       for a server whose /proc/meminfo is the file MEMINFO: K's and F's
 *       values as limit binds them, without a cgroup; 2 s after the log
 *       says F is gone, MEMINFO is rewritten in place (the same inode) with
 *       MemAvailable a twentieth of its MemTotal, 5 s later with a half.
 *       The server's LazyFree as the first rewrite comes, how long after it
 *       the log said that freed memory goes to the kernel lazily (within
 *       5 s, or "no"), LazyFree 1 and 2 s after; how long after the second
 *       the log said that it goes back to the system as before (within
 *       5 s), LazyFree 2 s after; whether K's values read back right.
 *   drip SOCKET SERVER_LOG SERVER_PID SIZE VALUES LENGTH UNTIL_MS
 *       a writer W (none with SIZE 0) grows a global property of its own to
 *       SIZE bytes (as large does), then overwrites one byte of it, at a
 *       point that moves, 6 times in a row (a round trip each) every 1.3 s
 *       until the end; after 3 such bursts, the server's VmRSS with W's value
 *       alone (the live data of an idle server). Then client B binds VALUES
 *       properties of LENGTH bytes on a window of its own and, 0.3 s later,
 *       binds them all again empty (t0: the last reply). The server's VmRSS
 *       before anything, with W's value alone (without W: before B), with
 *       B's values, the peak (VmHWM), at t0 and 2, 5, 10, 20, 25, 40 and
 *       60 s after (those up to UNTIL_MS), those at 25 s and the last less
 *       the server's VmRSS before and W's value (what is beyond the live
 *       data and the idle server's own);
 *       W's write round trip (median, slowest) over the whole case; the
 *       server's madvise() calls by thread from 0.3 s before the empty binds
 *       to t0 + UNTIL_MS; without W, the wake-ups after t0.
 * The wake-ups: the serving thread's (voluntary and involuntary context
 * switches of /proc/PID/task/PID, PID the server's) a second from 25 to 30 s
 * and from 35 to 40 s after the case's last request, the case waiting for
 * them.
 * writers, large and interleaved may end with --cgroup CGROUP MIB [--cache
 * FILE]: first thing, the server goes into a memory cgroup of its own of MIB
 * MiB, made under CGROUP as limit's is; with --cache, a child process moved
 * into it drops FILE's pages from the page cache (posix_fadvise), then reads
 * it all with read() and exits, so that the cgroup's page cache holds it.
 * Then the case; at the client's end (a failed case's too), the cgroup's
 * usage and page cache before the case and at the end, its failcnt (v2:
 * "max" events) at the end and over the case alone, and its OOM kills.
 * The burst, trickle, nproc, interleaved, limit, neighbour, arrive, leave
 * and short need a server that logs (not -quiet). Every answer is awaited
 * at most 8 s; a bystander's, a large value's write, a drip and a destroy
 * at most 30 s; perf at most 10 s past its span. Lines "| LABEL | VALUE"
 * are the cells of the script's table.
 * Usage: heap_costs writers|large|burst|trickle|idle|fragmented|atonce|nproc|tail|
 *        interleaved|limit|neighbour|arrive|leave|short|drip SOCKET SERVER_LOG
 *        SERVER_PID ARGS... */
#include "buffer_wire.h"
#include "long_writes.h"
#include "memcg.h"

#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#define MAX_WRITERS 512
#define MAX_NOOPERS 64
#define WRITES_OUTSTANDING 2
#define SETTLE_MS 500
#define GONE_CAP_MS 60000
#define WIRE_LENGTH (15 + LONGEST)

static int connect_or_fail(const char *socket_path)
{
    int fd = connect_as(socket_path, 0, CAP_MS);
    if (fd < 0)
        fail("cannot connect");
    return fd;
}

static char text[128];

static const char *mib(long kib)
{
    snprintf(text, sizeof(text), "%.1f", kib / 1024.0);
    return text;
}

/* Global properties prefix0, prefix1, ... of length bytes each, made by a
 * client of their own; their atoms in atoms. */
static void make_properties(const char *socket_path, const char *prefix, uint32_t *atoms,
                            unsigned n, unsigned length)
{
    int fd = connect_or_fail(socket_path);
    struct stream *s = stream_new(fd);
    for (unsigned i = 0; i < n; i++) {
        char name[64];
        snprintf(name, sizeof(name), "%s%u", prefix, i);
        atoms[i] = intern(s, name);
        if (atoms[i] == 0 || !set_global_property(s, atoms[i], length))
            fail("cannot make the properties");
    }
    free(s);
    close(fd);
}

/* The opcode of the next reply within ms milliseconds, events passed over;
 * -1 for none. Reads only messages of a fixed length (the replies to the
 * requests sent here), byte by byte, so nothing is read past the reply. */
static int reply_op(int fd, int ms, uint8_t msg[16])
{
    double end = now_us() + ms * 1e3;
    for (;;) {
        int left = (int)((end - now_us()) / 1e3);
        if (left < 0 || wire_recv_within(fd, msg, 1, left) != 0)
            return -1;
        size_t len = message_length(msg, 1);
        if (len == 0 || len > 16)
            return -1;
        left = (int)((end - now_us()) / 1e3);
        if (len > 1 && (left < 0 || wire_recv_within(fd, msg + 1, len - 1, left) != 0))
            return -1;
        if (msg[0] != OP_EVENT)
            return msg[0];
    }
}

/* Waits for the server's log line that it has no clients left, written from
 * offset on: 1 when it came within the cap. */
static int all_gone(const char *log, long offset)
{
    return log_wait_for(log, "Client disconnected (now have 0 clients)", &offset, GONE_CAP_MS);
}

/* ---- clients on threads of their own ------------------------------------------ */

/* n announced clients: the first n_writers write LONGEST bytes to their atoms
 * (in cycles of on_ms on and off_ms off when on_ms is set), the others send
 * NOOPs. */
static struct worker *workers_connect(const char *socket_path, unsigned n, unsigned n_writers,
                                      const uint32_t *atoms, int on_ms, int off_ms)
{
    struct worker *w = calloc(n, sizeof(*w));
    if (!w)
        fail("out of memory");
    for (unsigned i = 0; i < n; i++) {
        w[i].fd = connect_or_fail(socket_path);
        w[i].atom = i < n_writers ? atoms[i] : 0;
        w[i].depth = WRITES_OUTSTANDING;
        w[i].on_ms = on_ms;
        w[i].off_ms = off_ms;
    }
    return w;
}

/* Starts them, the writers' cycles all in phase from now. */
static void workers_start(struct worker *w, unsigned n, unsigned n_writers)
{
    double start = now_us();
    for (unsigned i = 0; i < n; i++) {
        w[i].cycle_t0 = start;
        if (pthread_create(&w[i].thread, NULL, i < n_writers ? writer_run : nooper_run, &w[i]) != 0)
            fail("pthread_create");
    }
}

/* Stops them and closes their connections: NULL, or what failed first. */
static const char *workers_stop(struct worker *w, unsigned n)
{
    const char *failed = NULL;
    for (unsigned i = 0; i < n; i++) {
        w[i].stop = 1;
        pthread_join(w[i].thread, NULL);
        if (!failed && w[i].failed)
            failed = (const char *)w[i].failed;
        close(w[i].fd);
    }
    return failed;
}

/* ---- a paced bystander -------------------------------------------------------- */

#define ANSWER_CAP_MS 30000
#define SLOW_MS 250
#define LEAD_MS 500

/* A bystander that sends a NOOP every pace_ms (the next once the answer to
 * the one before has come) until it is stopped; with until_ms set, it stops
 * by itself until_ms after t0 and makes its round trips back to back from
 * paced_ms after t0 on (t0 is 0 until the main thread knows it). */
struct paced {
    int fd, pace_ms, paced_ms, until_ms;
    pthread_t thread;
    volatile int stop;
    double t0; /* atomic */
    double *rt, *sent; /* each round trip, and when its NOOP went */
    size_t n, cap, n_sent, cap_sent, back_to_back;
    int stalled, lost;
    double stalled_sent; /* when the NOOP that got no answer went */
};

static void *paced_run(void *arg)
{
    struct paced *b = arg;
    struct stream *s = stream_new(b->fd);
    double next = now_us();
    while (!b->stop) {
        double t0, now = now_us();
        __atomic_load(&b->t0, &t0, __ATOMIC_ACQUIRE);
        int phased = b->until_ms > 0 && t0 > 0;
        if (phased && now >= t0 + b->until_ms * 1e3)
            break;
        int paced = !phased || now < t0 + b->paced_ms * 1e3;
        if (paced && now < next) {
            double wait = next - now;
            usleep((useconds_t)(wait < 20e3 ? wait : 20e3));
            continue;
        }
        double t1 = now_us(), us;
        int got = noop_round_trip(s, b->fd, ANSWER_CAP_MS, NULL, &us);
        if (got != GOT_MESSAGE) {
            b->lost = got == GOT_CLOSED;
            b->stalled = got == GOT_TIMEOUT;
            b->stalled_sent = t1;
            break;
        }
        keep_round_trip(&b->rt, &b->n, &b->cap, us);
        keep_round_trip(&b->sent, &b->n_sent, &b->cap_sent, t1);
        b->back_to_back += !paced;
        next = t1 + b->pace_ms * 1e3;
    }
    free(s);
    return NULL;
}

/* Starts the bystander on a connection of its own. */
static void paced_start(struct paced *b, const char *socket_path, int pace_ms, int paced_ms,
                        int until_ms)
{
    memset(b, 0, sizeof(*b));
    b->fd = connect_or_fail(socket_path);
    b->pace_ms = pace_ms;
    b->paced_ms = paced_ms;
    b->until_ms = until_ms;
    if (pthread_create(&b->thread, NULL, paced_run, b) != 0)
        fail("pthread_create");
}

/* Waits for its end (stopping it first when stop is set), and closes its
 * connection. */
static void paced_end(struct paced *b, int stop)
{
    b->stop = stop;
    pthread_join(b->thread, NULL);
    close(b->fd);
}

static void paced_free(struct paced *b)
{
    free(b->rt);
    free(b->sent);
}

/* Its slowest answer (an answer that never came as such) and how many took
 * over SLOW_MS, as cells; its round trips sorted. */
static void paced_cells(struct paced *b)
{
    size_t slow = (size_t)b->stalled;
    for (size_t i = 0; i < b->n; i++)
        slow += b->rt[i] > SLOW_MS * 1e3;
    if (b->n)
        qsort(b->rt, b->n, sizeof(double), cmp);
    if (b->stalled)
        snprintf(text, sizeof(text), "none in %d s", ANSWER_CAP_MS / 1000);
    else if (b->n == 0)
        snprintf(text, sizeof(text), "none");
    else
        snprintf(text, sizeof(text), "%.1f", b->rt[b->n - 1] / 1e3);
    cell("bystander slowest answer, ms", text);
    snprintf(text, sizeof(text), "%zu", slow);
    cell("bystander answers over 250 ms", text);
    if (b->lost)
        cell("bystander", "its connection ended");
}

/* Its slowest answer among the NOOPs sent from from_us to to_us (0: to the
 * end), as a cell; before paced_cells, which sorts the round trips. */
static void paced_slowest_cell(struct paced *b, const char *label, double from_us, double to_us)
{
    double slowest = -1;
    size_t in = 0;
    for (size_t i = 0; i < b->n; i++)
        if (b->sent[i] >= from_us && (to_us <= 0 || b->sent[i] < to_us)) {
            slowest = b->rt[i] > slowest ? b->rt[i] : slowest;
            in++;
        }
    if (b->stalled && b->stalled_sent >= from_us && (to_us <= 0 || b->stalled_sent < to_us))
        snprintf(text, sizeof(text), "none in %d s", ANSWER_CAP_MS / 1000);
    else if (in == 0)
        snprintf(text, sizeof(text), "none");
    else
        snprintf(text, sizeof(text), "%.1f", slowest / 1e3);
    cell(label, text);
}

/* Its round trips whose NOOPs went from from_us on, sorted, in *rt (freed
 * by the caller): how many. */
static size_t paced_from(const struct paced *b, double from_us, double **rt)
{
    size_t k = 0;
    *rt = calloc(b->n + 1, sizeof(double));
    if (!*rt)
        fail("out of memory");
    for (size_t i = 0; i < b->n; i++)
        if (b->sent[i] >= from_us)
            (*rt)[k++] = b->rt[i];
    qsort(*rt, k, sizeof(double), cmp);
    return k;
}

static void sleep_until(double us)
{
    double left = us - now_us();
    if (left > 0)
        usleep((useconds_t)left);
}

/* ---- values --------------------------------------------------------------------- */

#define GROW_BATCH 16

/* Reads the replies to n requests, events passed over, each awaited at most
 * cap_ms: how many were not op. */
static unsigned refused_of(struct stream *s, unsigned n, uint8_t op, int cap_ms)
{
    unsigned refused = 0;
    for (unsigned i = 0; i < n; i++) {
        const uint8_t *r;
        if (next_reply_within(s, cap_ms, &r) != GOT_MESSAGE)
            fail("a request got no reply");
        refused += r[0] != op;
    }
    return refused;
}

/* Sends the requests (n of size bytes each, from batch) and reads their
 * replies: how many were refused. */
static unsigned pipelined(struct stream *s, const uint8_t *batch, size_t size, unsigned n,
                          uint8_t op)
{
    if (!wire_send_all(s->fd, batch, size * n))
        fail("the connection ended");
    return refused_of(s, n, op, CAP_MS);
}

/* The head of SET_PROPERTY of length bytes to the property atom of the
 * window (0: the global one); the value follows (10 + length on the wire). */
static void set_head(uint8_t *out, unsigned window, uint32_t atom, unsigned length)
{
    out[0] = OP_SET_PROPERTY;
    put16(out + 1, window);
    out[3] = NS_NORMAL;
    put32(out + 4, atom);
    put16(out + 8, length);
}

/* Binds the property atom of the window (0: the global one) empty, then
 * appends LONGEST bytes at a time (the last piece shorter) until it is length
 * bytes long, GROW_BATCH writes sent before their replies are read; each
 * makes a new value of the whole length so far. An exit on a refusal. */
static void grow_value(struct stream *s, unsigned window, uint32_t atom, size_t length)
{
    static uint8_t batch[GROW_BATCH * (15 + LONGEST)];
    set_head(batch, window, atom, 0);
    if (pipelined(s, batch, 10, 1, OP_SET_PROPERTY))
        fail("an empty value was refused");
    for (size_t have = 0; have < length;) {
        size_t at = 0;
        unsigned n = 0;
        for (; n < GROW_BATCH && have < length; n++) {
            unsigned piece = length - have < LONGEST ? (unsigned)(length - have) : LONGEST;
            write_at(batch + at, window, atom, WRITE_APPEND, 0, piece);
            at += 15 + piece;
            have += piece;
        }
        if (!wire_send_all(s->fd, batch, at))
            fail("the connection ended");
        if (refused_of(s, n, OP_WRITE_PROPERTY, ANSWER_CAP_MS))
            fail("a write that grows a value was refused");
    }
}

/* A window of its own with n properties of length bytes each (grown as
 * above): its id. */
static unsigned window_of_values(struct stream *s, const char *prefix, unsigned n, size_t length)
{
    unsigned window;
    uint32_t *atoms = calloc(n, sizeof(uint32_t));
    if (!atoms)
        fail("out of memory");
    if (!create_windows(s, 1, 1, &window, 1) || !intern_atoms(s, prefix, atoms, n))
        fail("cannot make the window and atoms");
    for (unsigned i = 0; i < n; i++)
        grow_value(s, window, atoms[i], length);
    free(atoms);
    return window;
}

/* DESTROY_WINDOW and its reply: the round trip in microseconds. */
static double destroy_window(struct stream *s, unsigned window)
{
    uint8_t req[3] = {OP_DESTROY_WINDOW};
    const uint8_t *r;
    put16(req + 1, window);
    double t0 = now_us();
    if (call(s, req, sizeof(req), ANSWER_CAP_MS, &r) != GOT_MESSAGE || r[0] != OP_DESTROY_WINDOW)
        fail("DESTROY_WINDOW was refused or not answered within 30 s");
    return now_us() - t0;
}

/* The server's peak: VmHWM, or the largest VmRSS seen when that is larger
 * (the kernel's counts lag a little). */
static long peak_kib(long pid, long seen)
{
    long hwm = hwm_kib(pid);
    return hwm > seen ? hwm : seen;
}

/* The server's VmRSS at each of the n times (seconds after t0, rising), and
 * its LazyFree where lazy is set. */
static void rss_at(long pid, double t0, const double *seconds, long *kib, long *lazy, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        sleep_until(t0 + seconds[i] * 1e6);
        kib[i] = rss_kib(pid);
        if (lazy)
            lazy[i] = lazy_kib(pid);
    }
}

/* Those as cells "RSS N s after, MiB", the one at 0 labelled first. */
static void rss_cells(const double *seconds, const long *kib, unsigned n, const char *first)
{
    char label[64];
    for (unsigned i = 0; i < n; i++) {
        snprintf(label, sizeof(label), "RSS %g s after, MiB", seconds[i]);
        cell(seconds[i] > 0 ? label : first, mib(kib[i]));
    }
}

/* Milliseconds as text. */
static const char *ms_text(double us)
{
    snprintf(text, sizeof(text), "%.1f", us / 1e3);
    return text;
}

/* The server's madvise() calls that perf counted by thread as cells
 * "LABEL, serving thread" and "LABEL, other threads"; a second over seconds
 * when that is set. */
static void madvise_cells(const struct thread_calls *c, const char *label, double seconds)
{
    static const char *const whose[2] = {"serving thread", "other threads"};
    double v[2] = {c->serving[CALL_MADVISE], thread_calls_others(c, CALL_MADVISE)};
    char name[96];
    for (int i = 0; i < 2; i++) {
        snprintf(name, sizeof(name), "%s, %s", label, whose[i]);
        if (v[i] < 0)
            snprintf(text, sizeof(text), "-");
        else
            snprintf(text, sizeof(text), "%.0f", seconds > 0 ? v[i] / seconds : v[i]);
        cell(name, text);
    }
}

/* The serving thread's wake-ups so far (its id is the server's): its
 * voluntary and involuntary context switches, or -1. */
static long wakeups(long pid)
{
    char file[48];
    snprintf(file, sizeof(file), "task/%ld/status", pid);
    long v = proc_kib(pid, file, "voluntary_ctxt_switches");
    long n = proc_kib(pid, file, "nonvoluntary_ctxt_switches");
    return v < 0 || n < 0 ? -1 : v + n;
}

/* Its wake-ups a second over QUIET_SPAN_S from each of quiet_from (seconds
 * after the case's last request); -1 where the server had gone. */
static const double quiet_from[] = {25, 35};
#define QUIET_WINDOWS (sizeof(quiet_from) / sizeof(quiet_from[0]))
#define QUIET_SPAN_S 5

struct quiet {
    double per_s[QUIET_WINDOWS];
};

/* Waits through the windows after last, the case's last request. */
static void quiet_wakeups(struct quiet *q, long pid, double last)
{
    for (unsigned i = 0; i < QUIET_WINDOWS; i++) {
        sleep_until(last + quiet_from[i] * 1e6);
        long a = wakeups(pid);
        sleep_until(last + (quiet_from[i] + QUIET_SPAN_S) * 1e6);
        long b = wakeups(pid);
        q->per_s[i] = a < 0 || b < 0 ? -1 : (double)(b - a) / QUIET_SPAN_S;
    }
}

static void quiet_cells(const struct quiet *q)
{
    char label[96];
    for (unsigned i = 0; i < QUIET_WINDOWS; i++) {
        snprintf(label, sizeof(label), "wake-ups/s, %g-%g s after last request",
                 quiet_from[i], quiet_from[i] + QUIET_SPAN_S);
        if (q->per_s[i] < 0)
            snprintf(text, sizeof(text), "-");
        else
            snprintf(text, sizeof(text), "%.1f", q->per_s[i]);
        cell(label, text);
    }
}

/* ---- writers ------------------------------------------------------------------ */

#define MIN_CYCLES 3

static void writers(const char *socket_path, long pid, unsigned n_writers, unsigned noopers,
                    int warm_ms, int span_ms, int on_ms, int off_ms)
{
    raise_own_limit(n_writers + noopers + 1024);
    uint32_t atoms[MAX_WRITERS];
    make_properties(socket_path, "heap_costs", atoms, n_writers, LONGEST);
    unsigned n = n_writers + noopers;
    struct worker *w = workers_connect(socket_path, n, n_writers, atoms, on_ms, off_ms);
    int by_fd = connect_or_fail(socket_path);
    workers_start(w, n, n_writers);
    struct bystander by;
    bystander_start(&by, by_fd, -1, 0);
    usleep((useconds_t)warm_ms * 1000);
    int cycles = 0;
    if (on_ms > 0) {
        /* Whole cycles, from the next start of one on. */
        double period = (on_ms + off_ms) * 1e3;
        cycles = (int)((span_ms * 1e3 + period - 1) / period);
        cycles = cycles < MIN_CYCLES ? MIN_CYCLES : cycles;
        span_ms = cycles * (on_ms + off_ms);
        sleep_until(w[0].cycle_t0 +
                    ((long long)((now_us() - w[0].cycle_t0) / period) + 1) * period);
    }

    unsigned long *before = calloc(n, sizeof(*before));
    for (unsigned i = 0; i < n; i++)
        before[i] = done_of(&w[i]);
    size_t trips0 = __atomic_load_n(&by.n, __ATOMIC_RELAXED);
    struct thread_calls calls;
    double t0 = now_us(), faults0 = minor_faults(pid);
    thread_calls_start(&calls, pid, span_ms, HEAP_CALLS);
    sleep_until(t0 + span_ms * 1e3);
    double t1 = now_us(), faults1 = minor_faults(pid);
    size_t trips1 = __atomic_load_n(&by.n, __ATOMIC_RELAXED);
    double seconds = (t1 - t0) / 1e6;
    double writes = 0, rates[MAX_NOOPERS];
    for (unsigned i = 0; i < n_writers; i++)
        writes += (double)(done_of(&w[i]) - before[i]);
    writes /= seconds;
    for (unsigned i = 0; i < noopers; i++)
        rates[i] = (double)(done_of(&w[n_writers + i]) - before[n_writers + i]) / seconds;
    thread_calls_finish(&calls, pid);
    const double *counts = calls.all;

    bystander_stop(&by);
    const char *failed = workers_stop(w, n);
    close(by_fd);
    if (failed)
        fail(failed);
    if (by.stalled || by.lost)
        fail(by.lost ? "the bystander's connection ended" : "the bystander got no reply");
    /* The round trips of the span only. */
    size_t trips = trips1 - trips0;
    if (trips == 0)
        fail("the bystander made no round trip in the span");
    qsort(by.rt + trips0, trips, sizeof(double), cmp);
    qsort(rates, noopers, sizeof(double), cmp);

    snprintf(text, sizeof(text), "%.0f", rates[noopers / 2]);
    cell("NOOP replies/s, median client", text);
    snprintf(text, sizeof(text), "%.0f", writes);
    cell("long writes/s, all writers", text);
    snprintf(text, sizeof(text), "%.1f", by.rt[trips0 + trips / 2]);
    cell("bystander round trip, median us", text);
    snprintf(text, sizeof(text), "%.1f", by.rt[trips0 + (size_t)((double)trips * 0.99)]);
    cell("bystander round trip, p99 us", text);
    snprintf(text, sizeof(text), "%.2f", by.rt[trips0 + trips - 1] / 1e3);
    cell("bystander slowest answer, ms", text);
    for (int i = 0; i < HEAP_CALLS; i++) {
        char label[32];
        snprintf(label, sizeof(label), "server %s()/s", heap_call_name(i));
        if (counts[i] < 0)
            snprintf(text, sizeof(text), "- (perf stat failed)");
        else
            snprintf(text, sizeof(text), "%.0f", counts[i] / (span_ms / 1e3));
        cell(label, text);
    }
    madvise_cells(&calls, "  madvise()/s", span_ms / 1e3);
    snprintf(text, sizeof(text), "%.0f", (faults1 - faults0) / seconds);
    cell("server minor faults/s", text);
    printf("  %u writers: %.0f writes/s; %u NOOP clients: %.0f to %.0f replies/s; bystander: "
           "%zu round trips\n",
           n_writers, writes, noopers, rates[0], rates[noopers - 1], trips);
    if (cycles)
        printf("  over %d cycles of %d ms on and %d ms off: %.2f s\n", cycles, on_ms, off_ms,
               seconds);
    free(before);
    free(by.rt);
    free(w);
}
/* ---- burst -------------------------------------------------------------------- */

/* The write request req to the window, sent whole. */
static void send_write(int fd, uint8_t *req, unsigned window)
{
    put16(req + 1, window);
    if (!wire_send_all(fd, req, WIRE_LENGTH))
        fail("a connection ended before its write went");
}

static void burst(const char *socket_path, const char *log, long pid, unsigned n, int idle_ms,
                  int gone_ms, int arriving)
{
    raise_own_limit(n + 1024);
    int *fds = calloc(n, sizeof(int));
    uint8_t *req = malloc(WIRE_LENGTH), msg[16];
    if (!fds || !req)
        fail("out of memory");
    long before = rss_kib(pid);

    /* Each client: a window of its own and a one-byte property of it; its
     * write goes at once when the clients are arriving, else once all are
     * there. */
    uint32_t atom = 0;
    unsigned *windows = calloc(n, sizeof(unsigned));
    if (!windows)
        fail("out of memory");
    double first = 0; /* when the first write went */
    for (unsigned i = 0; i < n; i++) {
        fds[i] = connect_or_fail(socket_path);
        if (atom == 0) {
            struct stream *s = stream_new(fds[i]);
            atom = intern(s, "heap_costs");
            if (atom == 0 || s->at != s->have)
                fail("no atom");
            free(s);
            write_request(req, atom);
        }
        uint8_t create[16], set[11];
        create_window_request(create, 1, 1);
        if (!wire_send_all(fds[i], create, sizeof(create)) ||
            reply_op(fds[i], CAP_MS, msg) != OP_CREATE_WINDOW)
            fail("a client has no window");
        windows[i] = get16(msg + 1);
        set_property_request(set, windows[i], NS_NORMAL, atom, 0);
        if (!wire_send_all(fds[i], set, sizeof(set)) ||
            reply_op(fds[i], CAP_MS, msg) != OP_SET_PROPERTY)
            fail("a window's property was refused");
        if (arriving) {
            first = i == 0 ? now_us() : first;
            send_write(fds[i], req, windows[i]);
        }
    }
    first = arriving ? first : now_us();
    for (unsigned i = 0; i < n && !arriving; i++)
        send_write(fds[i], req, windows[i]);
    unsigned answered = 0, refused = 0;
    for (unsigned i = 0; i < n; i++) {
        int op = reply_op(fds[i], CAP_MS, msg);
        answered += op == OP_WRITE_PROPERTY;
        refused += op >= 0 && op != OP_WRITE_PROPERTY;
    }
    double burst_s = (now_us() - first) / 1e6;
    free(windows);
    long after = rss_kib(pid), peak = hwm_kib(pid);
    usleep((useconds_t)idle_ms * 1000);
    long idle = rss_kib(pid);

    long offset = file_length(log);
    for (unsigned i = 0; i < n; i++)
        close(fds[i]);
    int gone_seen = all_gone(log, offset);
    if (gone_seen)
        usleep((useconds_t)gone_ms * 1000);
    long gone = rss_kib(pid);

    cell("RSS before, MiB", mib(before));
    snprintf(text, sizeof(text), "%u of %u in %.3f s%s", answered, n, burst_s,
             refused ? ", some refused" : "");
    cell("writes answered", text);
    cell("peak (VmHWM), MiB", mib(peak));
    cell("RSS right after all replies, MiB", mib(after));
    char label[64];
    snprintf(label, sizeof(label), "RSS %d s idle, all connected, MiB", idle_ms / 1000);
    cell(label, mib(idle));
    if (!gone_seen) {
        cell("all gone", "NOT in the log within 60 s");
    } else {
        snprintf(label, sizeof(label), "RSS %d s after all have gone, MiB", gone_ms / 1000);
        cell(label, mib(gone));
        cell("  after minus before, MiB", mib(gone - before));
    }
}

/* ---- trickle ------------------------------------------------------------------ */

/* Bytes this end has sent that the peer has not read yet, or -1. */
static int unsent_to_peer(int fd)
{
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

static void trickle(const char *socket_path, const char *log, long pid, unsigned n, int cap_s,
                    int gone_ms)
{
    raise_own_limit(2 * n + 1024);
    uint32_t *atoms = calloc(n, sizeof(uint32_t));
    int *idle_fds = calloc(n, sizeof(int)), *fds = calloc(n, sizeof(int));
    size_t *sent = calloc(n, sizeof(size_t));
    uint8_t *reqs = malloc((size_t)n * WIRE_LENGTH), msg[16];
    if (!atoms || !idle_fds || !fds || !sent || !reqs)
        fail("out of memory");
    make_properties(socket_path, "heap_costs_t", atoms, n, 1);
    for (unsigned i = 0; i < n; i++)
        write_request(reqs + (size_t)i * WIRE_LENGTH, atoms[i]);
    usleep(SETTLE_MS * 1000);
    long rss0 = rss_kib(pid);

    for (unsigned i = 0; i < n; i++)
        idle_fds[i] = connect_or_fail(socket_path);
    usleep(SETTLE_MS * 1000);
    long rss1 = rss_kib(pid);
    for (unsigned i = 0; i < n; i++)
        fds[i] = connect_or_fail(socket_path);
    usleep(SETTLE_MS * 1000);
    long rss2 = rss_kib(pid);

    /* One byte to each whose last byte the server has read, in turn. */
    const size_t held = WIRE_LENGTH - 1;
    double t0 = now_us(), progress = t0;
    unsigned done = 0, spins = 0;
    int capped = 0, stalled = 0;
    while (done < n && !capped && !stalled) {
        unsigned moved = 0;
        for (unsigned i = 0; i < n; i++) {
            if (sent[i] == held)
                continue;
            int q = unsent_to_peer(fds[i]);
            if (q < 0)
                fail("SIOCOUTQ failed");
            if (q > 0)
                continue;
            if (!wire_send_all(fds[i], reqs + (size_t)i * WIRE_LENGTH + sent[i], 1))
                fail("a trickling connection ended");
            done += ++sent[i] == held;
            moved++;
        }
        double now = now_us();
        if (moved) {
            progress = now;
            spins = 0;
        } else if (++spins > 64) {
            usleep(50);
        } else {
            sched_yield();
        }
        capped = now - t0 > cap_s * 1e6;
        stalled = now - progress > CAP_MS * 1e3;
    }
    double trickle_s = (now_us() - t0) / 1e6;
    size_t least = held;
    for (unsigned i = 0; i < n; i++)
        least = sent[i] < least ? sent[i] : least;
    /* The last bytes read, then the figure. */
    for (double end = now_us() + CAP_MS * 1e3; now_us() < end;) {
        unsigned waiting = 0;
        for (unsigned i = 0; i < n; i++)
            waiting += unsent_to_peer(fds[i]) != 0;
        if (!waiting)
            break;
        usleep(1000);
    }
    usleep(200 * 1000);
    long rss3 = rss_kib(pid);

    /* The rest of each request, and its reply. */
    for (unsigned i = 0; i < n; i++)
        if (!wire_send_all(fds[i], reqs + (size_t)i * WIRE_LENGTH + sent[i], WIRE_LENGTH - sent[i]))
            fail("a trickling connection ended");
    unsigned answered = 0;
    for (unsigned i = 0; i < n; i++)
        answered += reply_op(fds[i], CAP_MS, msg) == OP_WRITE_PROPERTY;

    long offset = file_length(log);
    for (unsigned i = 0; i < n; i++) {
        close(fds[i]);
        close(idle_fds[i]);
    }
    int gone_seen = all_gone(log, offset);
    if (gone_seen)
        usleep((useconds_t)gone_ms * 1000);
    long gone = rss_kib(pid);

    char label[80];
    cell("RSS before, MiB", mib(rss0));
    snprintf(label, sizeof(label), "%u that sent nothing: RSS KiB each", n);
    snprintf(text, sizeof(text), "%.1f", (double)(rss1 - rss0) / n);
    cell(label, text);
    snprintf(label, sizeof(label), "%u trickling: RSS KiB each", n);
    snprintf(text, sizeof(text), "%.1f", (double)(rss3 - rss1) / n);
    cell(label, text);
    snprintf(text, sizeof(text), "%.1f", (double)(rss3 - rss2) / n);
    cell("  of it after their first byte", text);
    if (least == held)
        snprintf(text, sizeof(text), "all %zu in %.1f s", held, trickle_s);
    else
        snprintf(text, sizeof(text), "%s at %.0f s: %zu of %zu", capped ? "CAP HIT" : "STALLED",
                 trickle_s, least, held);
    cell("  trickled, a byte a read", text);
    snprintf(text, sizeof(text), "%u of %u", answered, n);
    cell("  answered", text);
    if (!gone_seen) {
        cell("all gone", "NOT in the log within 60 s");
    } else {
        snprintf(label, sizeof(label), "RSS %d s after all have gone, MiB", gone_ms / 1000);
        cell(label, mib(gone));
        cell("  after minus before, MiB", mib(gone - rss0));
    }
}

/* ---- idle --------------------------------------------------------------------- */

static void idle(const char *socket_path, long pid, unsigned n, int settle_ms)
{
    raise_own_limit(2 * n + 1024);
    uint32_t *atoms = calloc(n, sizeof(uint32_t));
    int *idle_fds = calloc(n, sizeof(int)), *fds = calloc(n, sizeof(int));
    uint8_t *req = malloc(WIRE_LENGTH), msg[16];
    if (!atoms || !idle_fds || !fds || !req)
        fail("out of memory");
    make_properties(socket_path, "heap_costs_i", atoms, n, 1);
    usleep(SETTLE_MS * 1000);
    long rss0 = rss_kib(pid);

    for (unsigned i = 0; i < n; i++)
        idle_fds[i] = connect_or_fail(socket_path);
    usleep((useconds_t)settle_ms * 1000);
    long rss1 = rss_kib(pid);

    /* Each writes once, reads its reply and stays, before the next comes. */
    unsigned answered = 0;
    for (unsigned i = 0; i < n; i++) {
        fds[i] = connect_or_fail(socket_path);
        write_request(req, atoms[i]);
        if (!wire_send_all(fds[i], req, WIRE_LENGTH))
            fail("a connection ended before its write went");
        answered += reply_op(fds[i], CAP_MS, msg) == OP_WRITE_PROPERTY;
    }
    usleep((useconds_t)settle_ms * 1000);
    long rss2 = rss_kib(pid);

    char label[80];
    cell("RSS before, MiB", mib(rss0));
    snprintf(label, sizeof(label), "%u idle: RSS KiB each", n);
    snprintf(text, sizeof(text), "%.1f", (double)(rss1 - rss0) / n);
    cell(label, text);
    snprintf(label, sizeof(label), "%u that wrote once: answered", n);
    snprintf(text, sizeof(text), "%u of %u", answered, n);
    cell(label, text);
    snprintf(label, sizeof(label), "RSS %d s after the last reply, MiB", settle_ms / 1000);
    cell(label, mib(rss2));
    snprintf(label, sizeof(label), "  the %u writers beyond %u idle, MiB", n, n);
    long beyond = (rss2 - rss1) - (rss1 - rss0);
    cell(label, mib(beyond));
    cell("  of it past their values, MiB", mib(beyond - (long)n * LONGEST / 1024));
    for (unsigned i = 0; i < n; i++) {
        close(fds[i]);
        close(idle_fds[i]);
    }
    free(req);
    free(fds);
    free(idle_fds);
    free(atoms);
}

/* ---- fragmented --------------------------------------------------------------- */

#define PACED_UNTIL_MS 8000
#define BACK_TO_BACK_UNTIL_MS 20000
#define BIND_BATCH 64
#define UNBIND_BATCH 2000
#define READ_BATCH 64

/* The value of the k-th property bound: a pattern of its own. */
static void fragment_value(uint8_t *out, unsigned k, unsigned length)
{
    uint32_t x = (k + 1) * 2654435761u | 1;
    for (unsigned i = 0; i < length; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        memcpy(out + i, &x, length - i < 4 ? length - i : 4);
    }
}

static void fragmented(const char *socket_path, long pid, unsigned n_windows, unsigned per_window,
                       unsigned length, unsigned keep_every, int pace_ms)
{
    const unsigned total = n_windows * per_window;
    unsigned *windows = calloc(n_windows, sizeof(unsigned));
    uint32_t *atoms = calloc(per_window, sizeof(uint32_t));
    const size_t bind_size = 10 + (size_t)length, read_size = 14;
    size_t room = BIND_BATCH * bind_size;
    room = room < UNBIND_BATCH * 10 ? UNBIND_BATCH * 10 : room;
    room = room < READ_BATCH * read_size ? READ_BATCH * read_size : room;
    uint8_t *batch = malloc(room), *expected = malloc(length);
    if (!windows || !atoms || !batch || !expected)
        fail("out of memory");
    long before = rss_kib(pid);

    int fd = connect_or_fail(socket_path);
    struct stream *s = stream_new(fd);
    if (!create_windows(s, 1, 1, windows, n_windows) ||
        !intern_atoms(s, "heap_costs_f", atoms, per_window))
        fail("cannot make the windows and atoms");

    /* The k-th property bound is property k % per_window of window
     * k / per_window: the values of a window lie side by side. */
    double bind_t0 = now_us();
    for (unsigned from = 0; from < total; from += BIND_BATCH) {
        unsigned n = total - from < BIND_BATCH ? total - from : BIND_BATCH;
        for (unsigned i = 0; i < n; i++) {
            unsigned k = from + i;
            uint8_t *r = batch + i * bind_size;
            set_head(r, windows[k / per_window], atoms[k % per_window], length);
            fragment_value(r + 10, k, length);
        }
        if (pipelined(s, batch, bind_size, n, OP_SET_PROPERTY))
            fail("a value was refused");
    }
    double bind_s = (now_us() - bind_t0) / 1e6;

    struct paced by;
    paced_start(&by, socket_path, pace_ms, PACED_UNTIL_MS, BACK_TO_BACK_UNTIL_MS);

    /* Every keep_every-th value stays; the others are bound again empty. */
    double unbind_t0 = now_us();
    unsigned unbound = 0;
    for (unsigned from = 0; from < total;) {
        unsigned n = 0;
        for (; from < total && n < UNBIND_BATCH; from++) {
            if (from % keep_every == 0)
                continue;
            set_head(batch + n++ * 10, windows[from / per_window], atoms[from % per_window], 0);
        }
        if (n && pipelined(s, batch, 10, n, OP_SET_PROPERTY))
            fail("an empty value was refused");
        unbound += n;
    }
    double t0 = now_us();
    __atomic_store(&by.t0, &t0, __ATOMIC_RELEASE);
    long rss_t0 = rss_kib(pid), peak = hwm_kib(pid);
    sleep_until(t0 + 5e6);
    long rss5 = rss_kib(pid);
    sleep_until(t0 + PACED_UNTIL_MS * 1e3);
    long rss8 = rss_kib(pid);
    double cpu8 = cpu_ticks(pid);
    struct thread_calls calls;
    thread_calls_start(&calls, pid, BACK_TO_BACK_UNTIL_MS - PACED_UNTIL_MS, HEAP_CALLS);
    sleep_until(t0 + 15e6);
    long rss15 = rss_kib(pid);
    sleep_until(t0 + BACK_TO_BACK_UNTIL_MS * 1e3);
    /* The peak is the larger of VmHWM at t0 and now (the kernel's counts
     * lag a little). */
    long rss20 = rss_kib(pid), peak20 = hwm_kib(pid);
    peak = peak20 > peak ? peak20 : peak;
    double cpu20 = cpu_ticks(pid);
    thread_calls_finish(&calls, pid);
    const double *counts = calls.all;
    paced_end(&by, 0);

    /* The kept values read back. */
    unsigned kept = 0, wrong = 0;
    for (unsigned from = 0; from < total;) {
        unsigned first = from, n = 0;
        for (; from < total && n < READ_BATCH; from++) {
            if (from % keep_every != 0)
                continue;
            uint8_t *r = batch + n++ * read_size;
            memset(r, 0, read_size);
            r[0] = OP_READ_PROPERTY;
            put16(r + 1, windows[from / per_window]);
            r[3] = NS_NORMAL;
            put32(r + 4, atoms[from % per_window]);
            put16(r + 12, length);
        }
        if (!n)
            continue;
        if (!wire_send_all(fd, batch, read_size * n))
            fail("the connection ended");
        for (unsigned k = first; k < from; k++) {
            if (k % keep_every != 0)
                continue;
            const uint8_t *r;
            if (next_reply_within(s, CAP_MS, &r) != GOT_MESSAGE)
                fail("a read got no reply");
            fragment_value(expected, k, length);
            kept++;
            wrong += r[0] != OP_READ_PROPERTY || get16(r + 1) != length ||
                     memcmp(r + 3, expected, length) != 0;
        }
    }
    /* Still connected: the kept values are the live data. */
    double read_end = now_us();
    sleep_until(t0 + 25e6);
    long rss25 = rss_kib(pid);
    struct quiet q;
    quiet_wakeups(&q, pid, read_end);
    free(s);
    close(fd);

    printf("  %u values of %u bytes bound in %.1f s; %u bound empty in %.1f s; bystander: %zu "
           "answers, %zu back to back\n",
           total, length, bind_s, unbound, (t0 - unbind_t0) / 1e6, by.n, by.back_to_back);
    cell("RSS before, MiB", mib(before));
    cell("peak (VmHWM), MiB", mib(peak));
    cell("RSS at t0 (empty values answered), MiB", mib(rss_t0));
    cell("RSS t0 + 5 s, MiB", mib(rss5));
    cell("RSS t0 + 8 s, MiB", mib(rss8));
    cell("RSS t0 + 15 s, MiB", mib(rss15));
    snprintf(text, sizeof(text), "%.0f", peak > 0 ? 100.0 * (double)rss15 / (double)peak : 0);
    cell("  t0 + 15 s, % of the peak", text);
    cell("RSS t0 + 20 s, MiB", mib(rss20));
    cell("RSS t0 + 25 s, MiB", mib(rss25));
    snprintf(text, sizeof(text), "%.0f", peak > 0 ? 100.0 * (double)rss25 / (double)peak : 0);
    cell("  t0 + 25 s, % of the peak", text);
    paced_slowest_cell(&by, "bystander slowest during the frees, ms", 0, t0);
    paced_slowest_cell(&by, "bystander slowest after t0, ms", t0, 0);
    paced_cells(&by);
    if (by.n > 0) {
        snprintf(text, sizeof(text), "%.1f", by.rt[by.n / 2]);
        cell("bystander answer, median us", text);
        snprintf(text, sizeof(text), "%.1f", by.rt[(size_t)((double)by.n * 0.99)]);
        cell("bystander answer, p99 us", text);
    }
    snprintf(text, sizeof(text), "%zu", by.back_to_back);
    cell("round trips back to back, t0 + 8 to 20 s", text);
    if (counts[CALL_MADVISE] < 0)
        snprintf(text, sizeof(text), "-");
    else
        snprintf(text, sizeof(text), "%.0f", counts[CALL_MADVISE]);
    cell("server madvise(), t0 + 8 to 20 s", text);
    madvise_cells(&calls, "  of them", 0);
    if (cpu8 < 0 || cpu20 < 0)
        snprintf(text, sizeof(text), "-");
    else
        snprintf(text, sizeof(text), "%.2f", (cpu20 - cpu8) / (double)sysconf(_SC_CLK_TCK));
    cell("server CPU s, t0 + 8 to 20 s", text);
    if (wrong == 0 && kept == (total + keep_every - 1) / keep_every)
        snprintf(text, sizeof(text), "yes");
    else
        snprintf(text, sizeof(text), "no: %u of %u wrong", wrong, kept);
    cell("kept values read back right", text);
    quiet_cells(&q);
    paced_free(&by);
    free(expected);
    free(batch);
    free(atoms);
    free(windows);
}

/* ---- large -------------------------------------------------------------------- */

#define MAX_LARGE_WRITERS 8
#define LARGEST_VALUE (16u << 20)
#define OVERWRITE_POINTS 16

struct large_writer {
    struct stream *s;
    pthread_t thread;
    pthread_barrier_t *start;
    uint32_t atom;
    unsigned index, count;
    int every_ms; /* 0: back to back */
    size_t size;
    double *rt; /* each overwrite's round trip, microseconds */
    const char *failed;
};

/* Its overwrites, one round trip each, once all writers are there; each
 * every_ms after the one before started, when that is set. */
static void *large_run(void *arg)
{
    struct large_writer *w = arg;
    uint8_t *req = malloc(15 + LONGEST);
    if (!req)
        fail("out of memory");
    pthread_barrier_wait(w->start);
    double start = now_us();
    for (unsigned k = 0; k < w->count && !w->failed; k++) {
        sleep_until(start + (double)k * w->every_ms * 1e3);
        unsigned point = (7 * k + 5 * w->index) % OVERWRITE_POINTS;
        uint32_t position = (uint32_t)((w->size - LONGEST) * point / (OVERWRITE_POINTS - 1));
        write_at(req, 0, w->atom, WRITE_OVERWRITE, position, LONGEST);
        const uint8_t *r;
        double t0 = now_us();
        int got = call(w->s, req, 15 + LONGEST, ANSWER_CAP_MS, &r);
        w->rt[k] = now_us() - t0;
        if (got != GOT_MESSAGE)
            w->failed = got == GOT_CLOSED ? "a writer's connection ended"
                                          : "an overwrite got no reply within 30 s";
        else if (r[0] != OP_WRITE_PROPERTY)
            w->failed = "an overwrite was refused";
    }
    free(req);
    return NULL;
}

static void large(const char *socket_path, long pid, unsigned n_writers, size_t size,
                  unsigned count, int pace_ms, int every_ms)
{
    struct large_writer w[MAX_LARGE_WRITERS];
    pthread_barrier_t start;
    memset(w, 0, sizeof(w));
    if (pthread_barrier_init(&start, NULL, n_writers + 1) != 0)
        fail("pthread_barrier_init");
    long before = rss_kib(pid);
    double grow_t0 = now_us();
    for (unsigned i = 0; i < n_writers; i++) {
        int fd = connect_or_fail(socket_path);
        char name[32];
        snprintf(name, sizeof(name), "heap_costs_l%u", i);
        memset(&w[i], 0, sizeof(w[i]));
        w[i].s = stream_new(fd);
        w[i].start = &start;
        w[i].index = i;
        w[i].count = count;
        w[i].every_ms = every_ms;
        w[i].size = size;
        w[i].rt = calloc(count, sizeof(double));
        w[i].atom = intern(w[i].s, name);
        if (w[i].atom == 0 || !w[i].rt)
            fail("no atom, or out of memory");
        grow_value(w[i].s, 0, w[i].atom, size);
    }
    double grow_s = (now_us() - grow_t0) / 1e6;

    struct paced by;
    struct thread_calls calls;
    thread_calls_start(&calls, pid, 0, HEAP_CALLS);
    paced_start(&by, socket_path, pace_ms, 0, 0);
    usleep(LEAD_MS * 1000);
    long with_values = rss_kib(pid);
    for (unsigned i = 0; i < n_writers; i++)
        if (pthread_create(&w[i].thread, NULL, large_run, &w[i]) != 0)
            fail("pthread_create");
    double faults0 = minor_faults(pid);
    pthread_barrier_wait(&start);
    double t0 = now_us();
    for (unsigned i = 0; i < n_writers; i++)
        pthread_join(w[i].thread, NULL);
    double t1 = now_us(), faults1 = minor_faults(pid), span_s = (t1 - t0) / 1e6;
    thread_calls_finish(&calls, pid);
    usleep(LEAD_MS * 1000);
    paced_end(&by, 1);
    pthread_barrier_destroy(&start);
    for (unsigned i = 0; i < n_writers; i++)
        if (w[i].failed)
            fail(w[i].failed);

    /* The values bound empty, all at once. */
    uint8_t empty[10];
    for (unsigned i = 0; i < n_writers; i++) {
        set_head(empty, 0, w[i].atom, 0);
        if (!wire_send_all(w[i].s->fd, empty, sizeof(empty)))
            fail("the connection ended");
    }
    for (unsigned i = 0; i < n_writers; i++)
        if (refused_of(w[i].s, 1, OP_SET_PROPERTY, ANSWER_CAP_MS))
            fail("an empty value was refused");
    static const double after[] = {0, 1, 5};
    long rss[3];
    rss_at(pid, now_us(), after, rss, NULL, 3);
    long peak = peak_kib(pid, with_values);

    const unsigned writes = n_writers * count;
    double *rt = calloc(writes, sizeof(double));
    if (!rt)
        fail("out of memory");
    for (unsigned i = 0; i < n_writers; i++) {
        memcpy(rt + (size_t)i * count, w[i].rt, count * sizeof(double));
        free(w[i].rt);
        close(w[i].s->fd);
        free(w[i].s);
    }
    qsort(rt, writes, sizeof(double), cmp);
    double sum = 0;
    for (unsigned i = 0; i < writes; i++)
        sum += rt[i];
    printf("  %u values of %zu bytes grown in %.1f s; %u overwrites of %u bytes in %.2f s",
           n_writers, size, grow_s, writes, LONGEST, span_s);
    if (every_ms)
        printf(", one every %d ms a writer", every_ms);
    printf("; bystander: %zu answers\n", by.n);
    cell("RSS before, MiB", mib(before));
    cell("RSS with the values, MiB", mib(with_values));
    cell("write round trip, median ms", ms_text(rt[writes / 2]));
    cell("write round trip, mean ms", ms_text(sum / writes));
    cell("write round trip, slowest ms", ms_text(rt[writes - 1]));
    snprintf(text, sizeof(text), "%.0f", (faults1 - faults0) / writes);
    cell("server minor faults a write", text);
    madvise_cells(&calls, "server madvise()", 0);
    paced_slowest_cell(&by, "bystander slowest, overwrites, ms", 0, t1);
    paced_slowest_cell(&by, "bystander slowest, after, ms", t1, 0);
    paced_cells(&by);
    rss_cells(after, rss, 3, "RSS just after freeing, MiB");
    cell("peak (VmHWM), MiB", mib(peak));
    paced_free(&by);
    free(rt);
}

/* ---- freed at once ------------------------------------------------------------ */

#define ATONCE_WATCH_MS 25000

static void atonce(const char *socket_path, long pid, unsigned n, size_t length, int pace_ms)
{
    long before = rss_kib(pid);
    int fd = connect_or_fail(socket_path);
    struct stream *s = stream_new(fd);
    double bind_t0 = now_us();
    unsigned window = window_of_values(s, "heap_costs_a", n, length);
    double bind_s = (now_us() - bind_t0) / 1e6;
    long with_values = rss_kib(pid);

    struct paced by;
    paced_start(&by, socket_path, pace_ms, 0, 0);
    usleep(LEAD_MS * 1000);
    double destroy_us = destroy_window(s, window), gone = now_us();
    static const double after[] = {0, 1, 2, 5, 10, 20, 25};
    long rss[7];
    rss_at(pid, gone, after, rss, NULL, 7);
    sleep_until(gone + ATONCE_WATCH_MS * 1e3);
    paced_end(&by, 1);
    long peak = peak_kib(pid, with_values > rss[0] ? with_values : rss[0]);
    struct quiet q;
    quiet_wakeups(&q, pid, now_us());
    free(s);
    close(fd);

    printf("  %u values of %zu bytes bound in %.1f s; bystander: %zu answers\n", n, length, bind_s,
           by.n);
    cell("RSS before, MiB", mib(before));
    cell("RSS with the values, MiB", mib(with_values));
    cell("peak (VmHWM), MiB", mib(peak));
    cell("DESTROY_WINDOW round trip, ms", ms_text(destroy_us));
    rss_cells(after, rss, 7, "RSS right after its reply, MiB");
    paced_slowest_cell(&by, "bystander slowest to its reply, ms", 0, gone);
    paced_slowest_cell(&by, "bystander slowest after it, ms", gone, 0);
    paced_cells(&by);
    quiet_cells(&q);
    paced_free(&by);
}

/* ---- thread limit ------------------------------------------------------------- */

#define NPROC_AFTER_MS 2000
#define NPROC_SETTLED_MS 25000

static void nproc(const char *socket_path, const char *log, long pid, unsigned n_values,
                  size_t length, unsigned n_writers, int span_ms, int pace_ms)
{
    raise_own_limit(n_writers + 1024);
    struct paced by;
    paced_start(&by, socket_path, pace_ms, 0, 0);
    usleep(LEAD_MS * 1000);
    long start = rss_kib(pid);

    /* The values, on a window of a client of its own, freed at once. */
    int fd = connect_or_fail(socket_path);
    struct stream *s = stream_new(fd);
    destroy_window(s, window_of_values(s, "heap_costs_n", n_values, length));
    double freed = now_us();
    free(s);
    close(fd);
    sleep_until(freed + NPROC_AFTER_MS * 1e3);
    long rss_freed = rss_kib(pid);

    /* The writers, all the time for the span; then they close. */
    uint32_t atoms[MAX_WRITERS];
    double writers_t0 = now_us();
    make_properties(socket_path, "heap_costs_w", atoms, n_writers, LONGEST);
    struct worker *w = workers_connect(socket_path, n_writers, n_writers, atoms, 0, 0);
    workers_start(w, n_writers, n_writers);
    usleep((useconds_t)span_ms * 1000);
    unsigned long writes = 0;
    for (unsigned i = 0; i < n_writers; i++)
        writes += done_of(&w[i]);
    long offset = file_length(log);
    const char *failed = workers_stop(w, n_writers);
    free(w);
    if (failed)
        fail(failed);
    unsigned gone = log_wait_lines(log, "Client disconnected", &offset, n_writers, GONE_CAP_MS);
    usleep(NPROC_AFTER_MS * 1000);
    long rss_gone = rss_kib(pid), peak = hwm_kib(pid);
    long threads = proc_kib(pid, "status", "Threads");
    paced_end(&by, 1);
    double last = now_us();
    sleep_until(freed + NPROC_SETTLED_MS * 1e3);
    long rss_settled = rss_kib(pid);
    struct quiet q;
    quiet_wakeups(&q, pid, last);

    printf("  the server's log about the allocator:\n");
    log_print_distinct(log, "allocator", 8);
    log_print_distinct(log, "<jemalloc>", 8);
    printf("  %u writers: %lu writes in %.1f s; bystander: %zu answers\n", n_writers, writes,
           span_ms / 1e3, by.n);
    snprintf(text, sizeof(text), "%u", log_count(log, "allocator"));
    cell("log lines about the allocator", text);
    snprintf(text, sizeof(text), "%u", log_count(log, "<jemalloc>"));
    cell("log lines of the allocator's own", text);
    snprintf(text, sizeof(text), "%ld", threads);
    cell("server threads at the end", text);
    cell("RSS at the start, MiB", mib(start));
    char label[80];
    snprintf(label, sizeof(label), "%.0f MiB freed + 2 s, less the start, MiB",
             (double)n_values * (double)length / 1048576.0);
    cell(label, mib(rss_freed - start));
    snprintf(label, sizeof(label), "%.0f MiB freed + 25 s, MiB",
             (double)n_values * (double)length / 1048576.0);
    cell(label, mib(rss_settled));
    if (gone < n_writers) {
        snprintf(text, sizeof(text), "%u of %u in the log within 60 s", gone, n_writers);
        cell("writers gone", text);
    } else {
        cell("writers gone + 2 s, less the start, MiB", mib(rss_gone - start));
    }
    cell("peak (VmHWM), MiB", mib(peak));
    paced_slowest_cell(&by, "bystander slowest, the values, ms", 0, writers_t0);
    paced_slowest_cell(&by, "bystander slowest, the writers on, ms", writers_t0, 0);
    paced_cells(&by);
    quiet_cells(&q);
    paced_free(&by);
}

/* ---- tail --------------------------------------------------------------------- */

static const double tail_at[] = {0, 1, 2, 5, 10, 20, 25};
#define TAIL_TIMES (sizeof(tail_at) / sizeof(tail_at[0]))

static void tail(const char *socket_path, long pid, unsigned n_writers, unsigned keep, int span_ms)
{
    if (keep >= n_writers)
        fail("KEEP is fewer than WRITERS");
    raise_own_limit(n_writers + 1024);
    uint32_t atoms[MAX_WRITERS];
    make_properties(socket_path, "heap_costs_tail", atoms, n_writers, LONGEST);
    struct worker *w = workers_connect(socket_path, n_writers, n_writers, atoms, 0, 0);
    workers_start(w, n_writers, n_writers);
    usleep((useconds_t)span_ms * 1000);
    long all = rss_kib(pid);
    /* All but KEEP stop; those write on. */
    const char *failed = workers_stop(w + keep, n_writers - keep);
    double t0 = now_us();
    unsigned long done0 = 0, done1 = 0;
    for (unsigned i = 0; i < keep; i++)
        done0 += done_of(&w[i]);
    long kib[TAIL_TIMES];
    rss_at(pid, t0, tail_at, kib, NULL, TAIL_TIMES);
    for (unsigned i = 0; i < keep; i++)
        done1 += done_of(&w[i]);
    double seconds = (now_us() - t0) / 1e6;
    const char *failed_kept = workers_stop(w, keep);
    free(w);
    if (failed || failed_kept)
        fail(failed ? failed : failed_kept);

    cell("RSS with all writing, MiB", mib(all));
    rss_cells(tail_at, kib, TAIL_TIMES, "RSS as the others stop, MiB");
    snprintf(text, sizeof(text), "%.0f", (double)(done1 - done0) / seconds);
    cell("writes/s of those left", text);
}

/* ---- interleaved ---------------------------------------------------------------- */

#define SIDE_WINDOWS 4
#define BIND_BYTES (1 << 20)
#define FIRST_MS 5000
static const double gone_at[] = {0, 2, 5, 10, 20, 25};
#define GONE_TIMES (sizeof(gone_at) / sizeof(gone_at[0]))

/* A connection whose messages are read and dropped on a thread of its own
 * until it is stopped. */
struct drain {
    int fd;
    pthread_t thread;
    volatile int stop;
    int closed;
};

static void *drain_run(void *arg)
{
    struct drain *d = arg;
    uint8_t buf[1 << 16];
    while (!d->stop) {
        struct pollfd p = {d->fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        if (read(d->fd, buf, sizeof(buf)) <= 0) {
            d->closed = 1;
            break;
        }
    }
    return NULL;
}

/* Values bound BIND_BYTES or so at a time, the requests in batch one after
 * another (10 + length bytes each, the values already there). */
static unsigned per_batch(unsigned length)
{
    unsigned n = BIND_BYTES / (10 + length);
    return n ? n : 1;
}

static uint8_t *bind_batch(unsigned length)
{
    size_t size = (size_t)per_batch(length) * (10 + length);
    size = size < UNBIND_BATCH * 10 ? UNBIND_BATCH * 10 : size;
    uint8_t *batch = malloc(size);
    if (!batch)
        fail("out of memory");
    memset(batch, 0x5a, size);
    return batch;
}

/* Clients K and F, each with SIDE_WINDOWS windows, and the atoms of n
 * values. Value k is K's when k is even, F's when odd; the j-th of each
 * (j = k / 2) on window j % SIDE_WINDOWS, as property j / SIDE_WINDOWS. */
struct pair {
    unsigned windows[2][SIDE_WINDOWS];
    struct stream *side[2];
    int f_id, one_stream;
    uint32_t *atoms;
    struct drain f_drain;
};

static void pair_open(struct pair *p, const char *socket_path, const char *log, unsigned n)
{
    /* K, then F; F's number in the log. */
    p->f_id = -1;
    for (int i = 0; i < 2; i++) {
        int fd = i ? connect_logged(socket_path, 0, log, &p->f_id)
                   : connect_as(socket_path, 0, CAP_MS);
        if (fd < 0)
            fail("cannot connect");
        p->side[i] = stream_new(fd);
        if (!create_windows(p->side[i], 1, 1, p->windows[i], SIDE_WINDOWS))
            fail("cannot make the windows");
    }
    if (p->f_id < 0)
        fail("F is not in the server's log (it logs nothing with -quiet)");
    const unsigned per_window = n / 2 / SIDE_WINDOWS;
    uint32_t probe = 0;
    p->atoms = calloc(per_window, sizeof(uint32_t));
    if (!p->atoms || !intern_atoms(p->side[0], "heap_costs_v", p->atoms, per_window) ||
        (probe = intern(p->side[0], "heap_costs_probe")) == 0)
        fail("cannot make the atoms");

    /* May K bind on F's windows? Then K binds all, in one stream: the server
     * takes them in the order sent. Else K and F each bind their own in
     * turn, each once the other's reply has come. */
    uint8_t set[11];
    const uint8_t *r;
    set_property_request(set, p->windows[1][0], NS_NORMAL, probe, 1);
    p->one_stream = call(p->side[0], set, sizeof(set), CAP_MS, &r) == GOT_MESSAGE &&
                    r[0] == OP_SET_PROPERTY;
    p->f_drain = (struct drain){p->side[1]->fd, 0, 0, 0};
    if (p->one_stream && pthread_create(&p->f_drain.thread, NULL, drain_run, &p->f_drain) != 0)
        fail("pthread_create");
}

/* The head of value k's SET_PROPERTY. */
static void pair_head(const struct pair *p, uint8_t *out, unsigned k, unsigned length)
{
    unsigned j = k >> 1;
    set_head(out, p->windows[k & 1][j % SIDE_WINDOWS], p->atoms[j / SIDE_WINDOWS], length);
}

/* Binds m values from value from, their requests (10 + length bytes each)
 * in batch: by K in one stream, or each by its own client in turn. */
static void pair_bind(struct pair *p, uint8_t *batch, unsigned from, unsigned m, unsigned length)
{
    const size_t bind_size = 10 + (size_t)length;
    const uint8_t *r;
    for (unsigned i = 0; i < m; i++) {
        pair_head(p, batch + i * bind_size, from + i, length);
        if (!p->one_stream &&
            (call(p->side[(from + i) & 1], batch + i * bind_size, bind_size, CAP_MS, &r) !=
                 GOT_MESSAGE ||
             r[0] != OP_SET_PROPERTY))
            fail("a value was refused or not answered");
    }
    if (p->one_stream && pipelined(p->side[0], batch, bind_size, m, OP_SET_PROPERTY))
        fail("a value was refused");
}

/* F closes: its windows go, and all its values with them. Waits until the
 * log says F is gone: when, in *gone; the close's time. */
static double pair_close_f(struct pair *p, const char *log, double *gone)
{
    long offset = file_length(log);
    if (p->one_stream) {
        p->f_drain.stop = 1;
        pthread_join(p->f_drain.thread, NULL);
    }
    double closed = now_us();
    close(p->side[1]->fd);
    free(p->side[1]);
    char needle[64];
    snprintf(needle, sizeof(needle), "[Client %d] Client disconnected", p->f_id);
    if (!log_wait_for(log, needle, &offset, GONE_CAP_MS))
        fail("F's end is not in the server's log within 60 s");
    *gone = now_us();
    return closed;
}

/* How K and F bound their values, for the transcript. */
static const char *pair_how(const struct pair *p)
{
    return p->one_stream ? "K on F's windows too, in one stream"
                         : "K and F in turn, each after the other's reply";
}

static void interleaved(const char *socket_path, const char *log, long pid, unsigned n,
                        unsigned length, int delay_ms, int pace_ms)
{
    long before = rss_kib(pid);
    struct pair p;
    pair_open(&p, socket_path, log, n);
    const unsigned half = n / 2;
    const unsigned batch_n = per_batch(length);
    uint8_t *batch = bind_batch(length);
    struct paced by;
    struct thread_calls calls;
    int watching = 0;
    double bind_t0 = now_us();
    for (unsigned from = 0; from < n; from += batch_n) {
        unsigned m = n - from < batch_n ? n - from : batch_n;
        pair_bind(&p, batch, from, m, length);
        /* The bystander and perf LEAD_MS before F closes, as the pace so
         * far tells when F closes right after the binds. */
        double spent = now_us() - bind_t0, left = spent / (from + m) * (n - from - m);
        if (!watching && left + delay_ms * 1e3 <= LEAD_MS * 1e3) {
            thread_calls_start(&calls, pid, 0, HEAP_CALLS);
            paced_start(&by, socket_path, pace_ms, 0, 0);
            watching = 1;
        }
    }
    double bound = now_us();
    long with_values = rss_kib(pid);
    if (!watching) {
        sleep_until(bound + (delay_ms - LEAD_MS) * 1e3);
        thread_calls_start(&calls, pid, 0, HEAP_CALLS);
        paced_start(&by, socket_path, pace_ms, 0, 0);
    }
    sleep_until(bound + delay_ms * 1e3);

    /* F closes: its windows go, and all its values with them. */
    double cpu0 = cpu_ticks(pid), gone, closed = pair_close_f(&p, log, &gone);
    long rss[GONE_TIMES];
    rss_at(pid, gone, gone_at, rss, NULL, GONE_TIMES);
    double cpu1 = cpu_ticks(pid);
    thread_calls_finish(&calls, pid);
    paced_end(&by, 1);
    long peak = peak_kib(pid, with_values);
    /* K still connected: its values are the live data. */
    struct quiet q;
    quiet_wakeups(&q, pid, now_us());
    close(p.side[0]->fd);
    free(p.side[0]);

    printf("  %u values of %u bytes bound in %.1f s, %s; F gone %.0f ms after its close; "
           "bystander: %zu answers%s\n",
           n, length, (bound - bind_t0) / 1e6, pair_how(&p), (gone - closed) / 1e3, by.n,
           p.f_drain.closed ? "; F's connection ended early" : "");
    char label[80];
    cell("RSS before the binds, MiB", mib(before));
    cell("RSS with all values, MiB", mib(with_values));
    cell("peak (VmHWM), MiB", mib(peak));
    snprintf(label, sizeof(label), "live data (K's %u values), MiB", half);
    cell(label, mib((long)((double)half * length / 1024)));
    cell("F gone in the log, ms after its close", ms_text(gone - closed));
    rss_cells(gone_at, rss, GONE_TIMES, "RSS as the log says F is gone, MiB");
    paced_slowest_cell(&by, "bystander slowest, first 5 s, ms", closed - LEAD_MS * 1e3,
                       closed + FIRST_MS * 1e3);
    paced_slowest_cell(&by, "bystander slowest, 5 s on, ms", closed + FIRST_MS * 1e3, 0);
    double *rt;
    size_t k = paced_from(&by, closed - LEAD_MS * 1e3, &rt), slow = 0;
    for (size_t i = 0; i < k; i++)
        slow += rt[i] > SLOW_MS * 1e3;
    snprintf(text, sizeof(text), "%zu", slow + (size_t)by.stalled);
    cell("bystander answers over 250 ms", text);
    if (k > 0) {
        snprintf(text, sizeof(text), "%.1f", rt[k / 2]);
        cell("bystander answer, median us", text);
        snprintf(text, sizeof(text), "%.1f", rt[(size_t)((double)k * 0.99)]);
        cell("bystander answer, p99 us", text);
    }
    if (by.lost)
        cell("bystander", "its connection ended");
    madvise_cells(&calls, "server madvise()", 0);
    if (cpu0 < 0 || cpu1 < 0)
        snprintf(text, sizeof(text), "-");
    else
        snprintf(text, sizeof(text), "%.2f", (cpu1 - cpu0) / (double)sysconf(_SC_CLK_TCK));
    cell("server CPU s, F's close to the end", text);
    quiet_cells(&q);
    free(rt);
    paced_free(&by);
    free(batch);
    free(p.atoms);
}

/* ---- memory limit --------------------------------------------------------------- */

#define LIMIT_CLOSE_MS 3000 /* F closes this long after the last bind's reply */
#define LIMIT_BEFORE_B_MS 2000
#define LIMIT_SETTLED_MS 25000

/* A cgroup named for the server under parent, limited to limit_mib without
 * swap (v1: memory.memsw.limit_in_bytes untouched), and the server moved into
 * it. */
static void server_memcg(struct memcg *g, const char *parent, long pid, unsigned limit_mib)
{
    const char *why = memcg_enter(g, parent, pid, limit_mib, 0);
    if (why)
        fail(why);
}

/* Its page cache in bytes, or -1. */
static long long memcg_cache(const struct memcg *g)
{
    return memcg_number(g, "memory.stat", g->v2 ? "file" : "total_cache");
}

/* How often a charge met its limit: v1 memory.failcnt, v2 memory.events
 * "max"; the cell's label for it. */
static long long memcg_failcnt(const struct memcg *g)
{
    return g->v2 ? memcg_number(g, "memory.events", "max")
                 : memcg_number(g, "memory.failcnt", NULL);
}

static const char *memcg_failcnt_label(const struct memcg *g)
{
    return g->v2 ? "cgroup \"max\" events" : "cgroup failcnt";
}

/* Bytes as MiB, or "-" for -1. */
static const char *mib_of_bytes(long long bytes)
{
    if (bytes < 0)
        snprintf(text, sizeof(text), "-");
    else
        snprintf(text, sizeof(text), "%.1f", bytes / 1048576.0);
    return text;
}

/* A count since count0 as a cell, "-" where either is missing. */
static void count_cell(const char *label, long long count0, long long count)
{
    if (count0 < 0 || count < 0)
        snprintf(text, sizeof(text), "-");
    else
        snprintf(text, sizeof(text), "%lld", count - count0);
    cell(label, text);
}

/* The cgroup's peak usage in KiB (v2 without memory.peak: the server's
 * VmHWM), or -1. */
static long cgroup_peak_kib(const struct memcg *g, long pid)
{
    long long kib = memcg_peak_kib(g);
    if (kib >= 0)
        return (long)kib;
    return g->v2 ? hwm_kib(pid) : -1;
}

static const char *mib_or_dash(long kib)
{
    return kib < 0 ? "-" : mib(kib);
}

/* K's and F's values bound as interleaved binds them, K's each with a pattern
 * of its own (fragment_value of its index among K's); the requests in batch. */
static void pair_bind_patterned(struct pair *p, uint8_t *batch, unsigned n, unsigned length)
{
    const size_t bind_size = 10 + (size_t)length;
    const unsigned batch_n = per_batch(length);
    for (unsigned from = 0; from < n; from += batch_n) {
        unsigned m = n - from < batch_n ? n - from : batch_n;
        for (unsigned i = 0; i < m; i++)
            if (((from + i) & 1) == 0)
                fragment_value(batch + i * bind_size + 10, (from + i) >> 1, length);
        pair_bind(p, batch, from, m, length);
    }
}

/* K's half values read back and compared, READ_BATCH requests at a time in
 * batch: NULL, or how the reading ended early; in *kept the replies read, in
 * *wrong those that were not the value bound. */
static const char *pair_read_back(struct pair *p, uint8_t *batch, unsigned half, unsigned length,
                                  unsigned *kept, unsigned *wrong)
{
    const char *end = NULL;
    uint8_t *expected = malloc(length);
    if (!expected)
        fail("out of memory");
    *kept = *wrong = 0;
    for (unsigned from = 0; from < half && !end; from += READ_BATCH) {
        unsigned m = half - from < READ_BATCH ? half - from : READ_BATCH;
        for (unsigned i = 0; i < m; i++) {
            unsigned j = from + i;
            uint8_t *r = batch + i * 14;
            memset(r, 0, 14);
            r[0] = OP_READ_PROPERTY;
            put16(r + 1, p->windows[0][j % SIDE_WINDOWS]);
            r[3] = NS_NORMAL;
            put32(r + 4, p->atoms[j / SIDE_WINDOWS]);
            put16(r + 12, length);
        }
        if (!wire_send_all(p->side[0]->fd, batch, 14 * (size_t)m)) {
            end = "the connection ended";
            break;
        }
        for (unsigned i = 0; i < m; i++) {
            const uint8_t *r;
            int got = next_reply_within(p->side[0], CAP_MS, &r);
            if (got != GOT_MESSAGE) {
                end = got == GOT_CLOSED ? "the connection ended" : "no reply within 8 s";
                break;
            }
            fragment_value(expected, from + i, length);
            (*kept)++;
            *wrong += r[0] != OP_READ_PROPERTY || get16(r + 1) != length ||
                      memcmp(r + 3, expected, length) != 0;
        }
    }
    free(expected);
    return end;
}

static void read_back_cell(const char *end, unsigned kept, unsigned wrong, unsigned half)
{
    if (!end && wrong == 0 && kept == half)
        snprintf(text, sizeof(text), "yes");
    else if (end)
        snprintf(text, sizeof(text), "no: ended after %u", kept);
    else
        snprintf(text, sizeof(text), "no: %u of %u wrong", wrong, kept);
    cell("K's values read back right", text);
}

/* What limit and neighbour do first: K's and F's values as interleaved
 * binds them (K's each with a pattern of its own), then F closes
 * LIMIT_CLOSE_MS after the last bind's reply. K stays connected. */
struct limit_pair {
    struct pair p;
    uint8_t *batch; /* the binds' requests; the read-back's after */
    double bind_t0, bound, closed, gone;
    long with_values; /* the server's VmRSS with all values */
};

static void limit_pair_bind(struct limit_pair *l, const char *socket_path, const char *log,
                            long pid, unsigned n, unsigned length)
{
    pair_open(&l->p, socket_path, log, n);
    l->batch = bind_batch(length);
    l->bind_t0 = now_us();
    pair_bind_patterned(&l->p, l->batch, n, length);
    l->bound = now_us();
    l->with_values = rss_kib(pid);
    sleep_until(l->bound + LIMIT_CLOSE_MS * 1e3);
    l->closed = pair_close_f(&l->p, log, &l->gone);
}

/* The server's memory with all values, and the live data: K's half values. */
static void limit_pair_cells(const struct limit_pair *l, unsigned half, unsigned length)
{
    char label[96];
    cell("RSS with all values, MiB", mib_or_dash(l->with_values));
    snprintf(label, sizeof(label), "live data (K's %u values), MiB", half);
    cell(label, mib((long)((double)half * length / 1024)));
}

static void limit(const char *socket_path, const char *log, long pid, const char *parent,
                  unsigned limit_mib, unsigned n, unsigned length, unsigned b_n,
                  unsigned b_length, int delay_ms)
{
    struct memcg g;
    server_memcg(&g, parent, pid, limit_mib);
    long long kills0 = memcg_oom_kills(&g);
    struct limit_pair l;
    limit_pair_bind(&l, socket_path, log, pid, n, length);
    const unsigned half = n / 2;
    sleep_until(l.gone + LIMIT_BEFORE_B_MS * 1e3);
    long rss_f = rss_kib(pid);
    sleep_until(l.gone + delay_ms * 1e3);
    long rss_b0 = rss_kib(pid);

    /* B's values on a window of its own: the server may not live through
     * them, so an end is noted, not fatal. */
    const char *b_end = NULL;
    unsigned b_bound = 0, b_refused = 0, window;
    uint32_t *b_atoms = calloc(b_n, sizeof(uint32_t));
    const size_t b_size = 10 + (size_t)b_length;
    const unsigned b_batch_n = per_batch(b_length);
    uint8_t *b_batch = bind_batch(b_length);
    if (!b_atoms)
        fail("out of memory");
    int b_fd = connect_as(socket_path, 0, CAP_MS);
    struct stream *b = b_fd < 0 ? NULL : stream_new(b_fd);
    double b_t0 = now_us();
    if (!b)
        b_end = "B could not connect";
    else if (!create_windows(b, 1, 1, &window, 1) || !intern_atoms(b, "heap_costs_b", b_atoms, b_n))
        b_end = "B's window and atoms failed";
    for (unsigned from = 0; !b_end && from < b_n; from += b_batch_n) {
        unsigned m = b_n - from < b_batch_n ? b_n - from : b_batch_n;
        for (unsigned i = 0; i < m; i++)
            set_head(b_batch + i * b_size, window, b_atoms[from + i], b_length);
        if (!wire_send_all(b->fd, b_batch, b_size * m)) {
            b_end = "the connection ended";
            break;
        }
        for (unsigned i = 0; i < m; i++) {
            const uint8_t *r;
            int got = next_reply_within(b, CAP_MS, &r);
            if (got != GOT_MESSAGE) {
                b_end = got == GOT_CLOSED ? "the connection ended" : "no reply within 8 s";
                break;
            }
            b_bound += r[0] == OP_SET_PROPERTY;
            b_refused += r[0] != OP_SET_PROPERTY;
        }
    }
    double b_last = now_us();

    /* K's values read back. */
    unsigned kept, wrong;
    const char *k_end = pair_read_back(&l.p, l.batch, half, length, &kept, &wrong);
    double last = now_us();

    /* K still connected: its values are the live data. */
    long settled = -1, settled_lazy = -1;
    struct quiet q = {{-1, -1}};
    if (server_alive(pid)) {
        sleep_until(b_last + LIMIT_SETTLED_MS * 1e3);
        settled = rss_kib(pid);
        settled_lazy = lazy_kib(pid);
        quiet_wakeups(&q, pid, last);
    }
    int alive = server_alive(pid);
    long long kills = memcg_oom_kills(&g);
    long peak = cgroup_peak_kib(&g, pid);
    if (b) {
        close(b->fd);
        free(b);
    }
    close(l.p.side[0]->fd);
    free(l.p.side[0]);

    printf("  cgroup %s %s, %u MiB; %u values of %u bytes bound in %.1f s, %s; F gone %.0f ms "
           "after its close; B: %u of %u values of %u bytes bound in %.1f s%s%s\n",
           g.v2 ? "v2" : "v1", g.dir, limit_mib, n, length, (l.bound - l.bind_t0) / 1e6,
           pair_how(&l.p), (l.gone - l.closed) / 1e3, b_bound, b_n, b_length, (b_last - b_t0) / 1e6,
           b_end ? "; " : "", b_end ? b_end : "");
    cell("server alive at the end", alive ? "yes" : "no");
    count_cell("OOM kills in the cgroup", kills0, kills);
    limit_pair_cells(&l, half, length);
    cell("RSS F gone + 2 s, MiB", mib_or_dash(rss_f));
    if (delay_ms != LIMIT_BEFORE_B_MS)
        cell("RSS just before B, MiB", mib_or_dash(rss_b0));
    cell("peak (the cgroup's), MiB", mib_or_dash(peak));
    if (b_end || b_refused)
        snprintf(text, sizeof(text), "%u of %u%s", b_bound, b_n, b_end ? ", then ended" : "");
    else
        snprintf(text, sizeof(text), "all %u", b_n);
    cell("B's values bound", text);
    cell("RSS B's last reply + 25 s, MiB", mib_or_dash(settled));
    cell("LazyFree B's last reply + 25 s, MiB", mib_or_dash(settled_lazy));
    read_back_cell(k_end, kept, wrong, half);
    quiet_cells(&q);
    free(b_batch);
    free(b_atoms);
    free(l.batch);
    free(l.p.atoms);
}

/* ---- neighbours under the limit ------------------------------------------------- */

#define MAX_NEIGHBOURS 64
#define NEIGHBOUR_CAP_MS 60000 /* the longest wait for the neighbours' memory */
#define NEIGHBOUR_AFTER_MS 2000
#define NEIGHBOUR_END_MS 5000 /* then one that has not ended is killed */

/* What a neighbour reports once it has its memory: how long that took, in
 * microseconds, or -1 when it could not map it. */
struct taken {
    int index;
    double us;
};

/* Child processes that take memory beside the server: each waits for a byte
 * on the start pipe, takes its memory, reports it on the report pipe, and
 * holds it until the hold pipe ends (closed by the client, or as the client
 * ends). The client keeps the pipes' ends in start, hold and report. */
struct neighbours {
    unsigned n;
    pid_t pid[MAX_NEIGHBOURS];
    int ended[MAX_NEIGHBOURS], status[MAX_NEIGHBOURS];
    double us[MAX_NEIGHBOURS]; /* -2 until reported */
    int start, hold, report;
};

static void neighbour_run(int index, int start, int hold, int report, size_t size, int thp)
{
    char c;
    if (read(start, &c, 1) != 1)
        _exit(0);
    struct taken t = {index, -1};
    double t0 = now_us();
    char *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        if (thp)
            madvise(p, size, MADV_HUGEPAGE);
        memset(p, 1, size);
        t.us = now_us() - t0;
    }
    if (write(report, &t, sizeof(t)) != (ssize_t)sizeof(t))
        _exit(2);
    while (read(hold, &c, 1) > 0)
        ;
    _exit(p == MAP_FAILED);
}

/* Forks n neighbours that take total bytes between them (split evenly, in
 * whole pages), each moved into the cgroup g before it may start. */
static void neighbours_fork(struct neighbours *nb, const struct memcg *g, unsigned n, size_t total,
                            int thp)
{
    int start[2], hold[2], report[2];
    if (pipe2(start, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0 ||
        pipe2(report, O_CLOEXEC) != 0)
        fail("pipe2");
    memset(nb, 0, sizeof(*nb));
    nb->n = n;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t each = total / n / (size_t)page * (size_t)page;
    const pid_t parent = getpid();
    for (unsigned i = 0; i < n; i++) {
        nb->us[i] = -2;
        pid_t child = fork();
        if (child < 0)
            fail("fork");
        if (child == 0) {
            /* Gone with the client, however it ends. */
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            close(start[1]);
            close(hold[1]);
            close(report[0]);
            neighbour_run((int)i, start[0], hold[0], report[1],
                          i + 1 < n ? each : total - each * (n - 1), thp);
        }
        nb->pid[i] = child;
        if (memcg_join(g, child))
            fail("cannot move a neighbour into its memory cgroup");
    }
    close(start[0]);
    close(hold[0]);
    close(report[1]);
    nb->start = start[1];
    nb->hold = hold[1];
    nb->report = report[0];
}

/* Notes the neighbours that have ended since. */
static void neighbours_reap(struct neighbours *nb)
{
    for (unsigned i = 0; i < nb->n; i++)
        if (!nb->ended[i] && waitpid(nb->pid[i], &nb->status[i], WNOHANG) == nb->pid[i])
            nb->ended[i] = 1;
}

/* Starts them all at once and waits until each has reported or ended, at most
 * NEIGHBOUR_CAP_MS: when the last did so (or the cap's end). */
static double neighbours_take(struct neighbours *nb)
{
    char go[MAX_NEIGHBOURS];
    memset(go, 'g', sizeof(go));
    if (write(nb->start, go, nb->n) != (ssize_t)nb->n)
        fail("cannot start the neighbours");
    const double end = now_us() + NEIGHBOUR_CAP_MS * 1e3;
    for (;;) {
        neighbours_reap(nb);
        unsigned left = 0;
        for (unsigned i = 0; i < nb->n; i++)
            left += nb->us[i] < -1 && !nb->ended[i];
        double now = now_us();
        if (left == 0 || now >= end)
            return now;
        struct pollfd p = {nb->report, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        struct taken t;
        ssize_t k = read(nb->report, &t, sizeof(t));
        if (k == (ssize_t)sizeof(t) && t.index >= 0 && (unsigned)t.index < nb->n)
            nb->us[t.index] = t.us;
        else if (k <= 0)
            usleep(10000); /* every writer gone: the reaping tells */
    }
}

/* Lets them go (they exit as the hold pipe ends; one that has not within
 * NEIGHBOUR_END_MS is killed) and reaps them: how many had been killed
 * before. */
static unsigned neighbours_end(struct neighbours *nb)
{
    neighbours_reap(nb);
    unsigned killed = 0;
    for (unsigned i = 0; i < nb->n; i++)
        killed += nb->ended[i] && WIFSIGNALED(nb->status[i]);
    close(nb->hold);
    close(nb->start);
    close(nb->report);
    const double end = now_us() + NEIGHBOUR_END_MS * 1e3;
    for (;;) {
        neighbours_reap(nb);
        unsigned left = 0;
        for (unsigned i = 0; i < nb->n; i++)
            left += !nb->ended[i];
        if (left == 0)
            break;
        if (now_us() >= end) {
            for (unsigned i = 0; i < nb->n; i++)
                if (!nb->ended[i]) {
                    kill(nb->pid[i], SIGKILL);
                    waitpid(nb->pid[i], &nb->status[i], 0);
                    nb->ended[i] = 1;
                }
            break;
        }
        usleep(10000);
    }
    return killed;
}

/* The OOM kills of g and of the cgroups below it: v1 counts a kill in the
 * victim's own cgroup, v2 in each above it too. */
static long long memcg_kills_below(const struct memcg *g, const struct memcg *below,
                                   unsigned n_below)
{
    long long kills = memcg_oom_kills(g);
    for (unsigned i = 0; i < n_below && !g->v2 && kills >= 0; i++) {
        long long k = memcg_oom_kills(&below[i]);
        kills = k < 0 ? -1 : kills + k;
    }
    return kills;
}

/* What the neighbours met: the server's memory just before them and 2 s
 * after all of them had theirs, K's values read back after that, the
 * wake-ups, and the limited cgroup's counts at the end. */
struct crowd {
    long rss0, lazy0, rss1, lazy1, peak;
    double go, taken;
    unsigned kept, wrong, killed;
    const char *k_end;
    struct quiet q;
    int alive;
    long long kills, failcnt;
};

/* At time at, the neighbours take their memory; 2 s after they all have it,
 * K's values are read back, the neighbours let go and the serving thread's
 * wake-ups counted from the read-back; then K closes. g is the limited
 * cgroup (below it, n_below cgroups of the pod). */
static void crowd_in(struct crowd *c, struct neighbours *nb, struct limit_pair *l, long pid,
                     unsigned half, unsigned length, const struct memcg *g,
                     const struct memcg *below, unsigned n_below, double at)
{
    sleep_until(at);
    c->rss0 = rss_kib(pid);
    c->lazy0 = lazy_kib(pid);
    c->go = now_us();
    c->taken = neighbours_take(nb);
    sleep_until(c->taken + NEIGHBOUR_AFTER_MS * 1e3);
    c->rss1 = rss_kib(pid);
    c->lazy1 = lazy_kib(pid);

    c->k_end = pair_read_back(&l->p, l->batch, half, length, &c->kept, &c->wrong);
    double last = now_us();
    c->killed = neighbours_end(nb);

    /* K still connected: its values are the live data. */
    c->q = (struct quiet){{-1, -1}};
    if (server_alive(pid))
        quiet_wakeups(&c->q, pid, last);
    c->alive = server_alive(pid);
    c->kills = memcg_kills_below(g, below, n_below);
    c->failcnt = memcg_failcnt(g);
    c->peak = cgroup_peak_kib(g, pid);
    close(l->p.side[0]->fd);
    free(l->p.side[0]);
}

/* How the neighbours took their memory, for the transcript: each one's
 * time, or what became of it. */
static void crowd_print(const struct crowd *c, const struct neighbours *nb, unsigned neighbour_mib,
                        int thp)
{
    char each[MAX_NEIGHBOURS * 24];
    size_t at = 0;
    for (unsigned i = 0; i < nb->n; i++) {
        const char *sep = i ? " " : "";
        if (nb->us[i] >= 0)
            at += (size_t)snprintf(each + at, sizeof(each) - at, "%s%.0f", sep, nb->us[i] / 1e3);
        else if (nb->us[i] > -2)
            at += (size_t)snprintf(each + at, sizeof(each) - at, "%sno mapping", sep);
        else
            at += (size_t)snprintf(each + at, sizeof(each) - at, "%s%s", sep,
                                   nb->ended[i] && WIFSIGNALED(nb->status[i]) ? "killed" : "none");
    }
    printf("  %u neighbours (%s) took %u MiB in %.0f ms after the start: %s ms each\n", nb->n,
           thp ? "MADV_HUGEPAGE" : "no MADV_HUGEPAGE", neighbour_mib, (c->taken - c->go) / 1e3,
           each);
    if (c->k_end)
        printf("  K's read-back: %s\n", c->k_end);
}

/* The cells before the case's own: whether the server lived, the limited
 * cgroup's OOM kills and failcnt since kills0 and failcnt0, the server's
 * memory with all values. */
static void crowd_head_cells(const struct crowd *c, const struct memcg *g, long long kills0,
                             long long failcnt0, const struct limit_pair *l, unsigned half,
                             unsigned length)
{
    cell("server alive at the end", c->alive ? "yes" : "no");
    count_cell("OOM kills in the cgroup", kills0, c->kills);
    count_cell(memcg_failcnt_label(g), failcnt0, c->failcnt);
    limit_pair_cells(l, half, length);
}

/* Those after: the server's memory around the neighbours, the cgroup's
 * peak, the slowest neighbour's time and those killed, K's read-back and
 * the wake-ups. */
static void crowd_cells(const struct crowd *c, const struct neighbours *nb, unsigned neighbour_mib,
                        unsigned half)
{
    cell("RSS just before the neighbours, MiB", mib_or_dash(c->rss0));
    cell("LazyFree just before the neighbours, MiB", mib_or_dash(c->lazy0));
    cell("RSS neighbours in + 2 s, MiB", mib_or_dash(c->rss1));
    cell("LazyFree neighbours in + 2 s, MiB", mib_or_dash(c->lazy1));
    cell("peak (the cgroup's), MiB", mib_or_dash(c->peak));
    unsigned took = 0;
    double slowest = -1;
    for (unsigned i = 0; i < nb->n; i++)
        if (nb->us[i] >= 0) {
            took++;
            slowest = nb->us[i] > slowest ? nb->us[i] : slowest;
        }
    char label[96];
    snprintf(label, sizeof(label), "neighbours' %u MiB, slowest ms", neighbour_mib);
    if (took < nb->n)
        snprintf(text, sizeof(text), "%u of %u took it%s", took, nb->n, took ? ", " : "");
    else
        text[0] = 0;
    if (took)
        snprintf(text + strlen(text), sizeof(text) - strlen(text), "%.0f", slowest / 1e3);
    cell(label, text);
    snprintf(text, sizeof(text), "%u of %u", c->killed, nb->n);
    cell("neighbours killed", text);
    read_back_cell(c->k_end, c->kept, c->wrong, half);
    quiet_cells(&c->q);
}

/* The cgroup parent/PIDsuffix (PID the server's), limited to limit_mib MiB
 * (0: none of its own) as server_memcg's. */
static void named_memcg(struct memcg *g, const char *parent, long pid, const char *suffix,
                        unsigned limit_mib)
{
    char name[48];
    snprintf(name, sizeof(name), "%ld%s", pid, suffix);
    const char *why = memcg_make(g, parent, name, limit_mib, 0);
    if (why)
        fail(why);
}

static void neighbour(const char *socket_path, const char *log, long pid, const char *parent,
                      unsigned limit_mib, unsigned n, unsigned length, int delay_ms,
                      unsigned n_neighbours, unsigned neighbour_mib, int thp, int pod)
{
    /* The limit on the server's own cgroup, or (pod) on one above the
     * server's and the neighbours', which have none of their own. */
    struct memcg g, below[2];
    unsigned n_below = 0;
    if (pod) {
        named_memcg(&g, parent, pid, "", limit_mib);
        if (g.v2 && !memcg_write(&g, "cgroup.subtree_control", "+memory"))
            fail("cannot give the memory controller to the pod's cgroups");
        static const char *const names[2] = {"server", "neighbours"};
        for (const char *why; n_below < 2; n_below++)
            if ((why = memcg_make(&below[n_below], g.dir, names[n_below], 0, 0)))
                fail(why);
        if (memcg_join(&below[0], pid))
            fail("cannot move the server into its memory cgroup");
    } else {
        server_memcg(&g, parent, pid, limit_mib);
    }
    long long kills0 = memcg_kills_below(&g, below, n_below), failcnt0 = memcg_failcnt(&g);
    struct neighbours nb;
    neighbours_fork(&nb, pod ? &below[1] : &g, n_neighbours, (size_t)neighbour_mib << 20, thp);

    /* K's and F's values as limit binds them; F closes 3 s after. Then
     * the neighbours, all at once. */
    struct limit_pair l;
    limit_pair_bind(&l, socket_path, log, pid, n, length);
    const unsigned half = n / 2;
    struct crowd c;
    crowd_in(&c, &nb, &l, pid, half, length, &g, below, n_below, l.gone + delay_ms * 1e3);

    printf("  cgroup %s %s, %u MiB%s; %u values of %u bytes bound in %.1f s, %s; F gone %.0f ms "
           "after its close\n",
           g.v2 ? "v2" : "v1", g.dir, limit_mib,
           pod ? ", the server in server/ and the neighbours in neighbours/ below it" : "", n,
           length, (l.bound - l.bind_t0) / 1e6, pair_how(&l.p), (l.gone - l.closed) / 1e3);
    crowd_print(&c, &nb, neighbour_mib, thp);
    crowd_head_cells(&c, &g, kills0, failcnt0, &l, half, length);
    crowd_cells(&c, &nb, neighbour_mib, half);
    free(l.batch);
    free(l.p.atoms);
}

/* ---- a limit that comes and goes ------------------------------------------------ */

#define ARRIVE_AFTER_MS 2000 /* the limit arrives this long after F is gone */
#define LAZILY_LINE "freed memory goes to the kernel lazily"
#define AS_BEFORE_LINE "freed memory goes back to the system as before"

/* A thread that waits for a line of the server's log with the text, written
 * from the log's length at the start on, until it is stopped: when it came
 * (0: not yet). */
struct log_watch {
    const char *log, *needle;
    long offset;
    double seen;
    volatile int stop;
    pthread_t thread;
};

static void *log_watch_run(void *arg)
{
    struct log_watch *w = arg;
    while (!w->stop && w->seen == 0)
        if (log_wait_for(w->log, w->needle, &w->offset, 100))
            w->seen = now_us();
    return NULL;
}

static void log_watch_start(struct log_watch *w, const char *log, const char *needle)
{
    *w = (struct log_watch){log, needle, file_length(log), 0, 0, 0};
    if (pthread_create(&w->thread, NULL, log_watch_run, w) != 0)
        fail("pthread_create");
}

static void log_watch_end(struct log_watch *w)
{
    w->stop = 1;
    pthread_join(w->thread, NULL);
}

/* As a cell, how long after from the line came, or "no". */
static void log_watch_cell(const struct log_watch *w, const char *label, double from)
{
    if (w->seen == 0)
        snprintf(text, sizeof(text), "no");
    else
        snprintf(text, sizeof(text), "%.0f", (w->seen - from) / 1e3);
    cell(label, text);
}

static void arrive(const char *socket_path, const char *log, long pid, const char *parent,
                   unsigned limit_mib, unsigned n, unsigned length, int delay_ms, int moved,
                   unsigned n_neighbours, unsigned neighbour_mib, int thp)
{
    /* The server's own cgroup without a limit; moved, a sibling with the
     * limit, where the neighbours wait too. */
    struct memcg own, sibling;
    server_memcg(&own, parent, pid, 0);
    const struct memcg *g = &own;
    if (moved) {
        named_memcg(&sibling, parent, pid, "-limited", limit_mib);
        g = &sibling;
    }
    long long kills0 = memcg_oom_kills(g), failcnt0 = memcg_failcnt(g);
    struct neighbours nb;
    neighbours_fork(&nb, g, n_neighbours, (size_t)neighbour_mib << 20, thp);

    struct limit_pair l;
    limit_pair_bind(&l, socket_path, log, pid, n, length);
    const unsigned half = n / 2;

    /* The limit arrives; the neighbours come delay_ms after. */
    sleep_until(l.gone + ARRIVE_AFTER_MS * 1e3);
    struct log_watch w;
    log_watch_start(&w, log, LAZILY_LINE);
    long rss_a = rss_kib(pid), lazy_a = lazy_kib(pid);
    double arrived = now_us();
    const char *why = moved ? memcg_join(g, pid) : memcg_limit(g, limit_mib, 0);
    if (why)
        fail(why);
    struct crowd c;
    crowd_in(&c, &nb, &l, pid, half, length, g, NULL, 0, arrived + delay_ms * 1e3);
    log_watch_end(&w);

    printf("  cgroup %s %s without a limit; the limit of %u MiB %s %.0f ms after F is gone; "
           "%u values of %u bytes bound in %.1f s, %s; F gone %.0f ms after its close\n",
           own.v2 ? "v2" : "v1", own.dir, limit_mib,
           moved ? "on a sibling, the server moved there" : "written to it",
           (arrived - l.gone) / 1e3, n, length, (l.bound - l.bind_t0) / 1e6, pair_how(&l.p),
           (l.gone - l.closed) / 1e3);
    if (moved)
        printf("  the server's first cgroup still holds %s MiB at the end\n",
               mib_of_bytes(memcg_usage(&own)));
    crowd_print(&c, &nb, neighbour_mib, thp);
    crowd_head_cells(&c, g, kills0, failcnt0, &l, half, length);
    cell("RSS as the limit arrives, MiB", mib_or_dash(rss_a));
    cell("LazyFree as the limit arrives, MiB", mib_or_dash(lazy_a));
    log_watch_cell(&w, "log: lazily, ms after the limit arrived", arrived);
    crowd_cells(&c, &nb, neighbour_mib, half);
    free(l.batch);
    free(l.p.atoms);
}

#define LEAVE_STILL_MS 1000 /* LazyFree grown no more for this long: all handed over */
#define LEAVE_CAP_MS 20000  /* the longest wait for that after F is gone */
static const double leave_at[] = {1, 2, 5, 10, 20, 30};
#define LEAVE_TIMES (sizeof(leave_at) / sizeof(leave_at[0]))

/* Waits from F's end until the server's LazyFree has grown no more for
 * LEAVE_STILL_MS, at most LEAVE_CAP_MS: when it stopped. */
static double lazy_still(long pid, double gone)
{
    long top = lazy_kib(pid);
    double grew = now_us();
    for (;;) {
        double now = now_us();
        if (now - grew >= LEAVE_STILL_MS * 1e3 || now - gone >= LEAVE_CAP_MS * 1e3)
            return now;
        usleep(50000);
        long lazy = lazy_kib(pid);
        if (lazy > top) {
            top = lazy;
            grew = now_us();
        }
    }
}

static void leave(const char *socket_path, const char *log, long pid, const char *parent,
                  unsigned limit_mib, unsigned n, unsigned length, int moved)
{
    /* The server's own cgroup with the limit; moved, a sibling without. */
    struct memcg g, sibling;
    server_memcg(&g, parent, pid, limit_mib);
    if (moved)
        named_memcg(&sibling, parent, pid, "-free", 0);
    struct limit_pair l;
    limit_pair_bind(&l, socket_path, log, pid, n, length);
    const unsigned half = n / 2;

    /* Once F's pages have been handed over, the limit goes, with no
     * request from anyone. */
    double still = lazy_still(pid, l.gone);
    struct log_watch w;
    log_watch_start(&w, log, AS_BEFORE_LINE);
    long rss0 = rss_kib(pid), lazy0 = lazy_kib(pid);
    double went = now_us();
    const char *why = moved ? memcg_join(&sibling, pid) : memcg_limit(&g, 0, 0);
    if (why)
        fail(why);
    long rss[LEAVE_TIMES], lazy[LEAVE_TIMES];
    rss_at(pid, went, leave_at, rss, lazy, LEAVE_TIMES);
    log_watch_end(&w);

    unsigned kept, wrong;
    const char *k_end = pair_read_back(&l.p, l.batch, half, length, &kept, &wrong);
    double last = now_us();
    /* K still connected: its values are the live data. */
    struct quiet q;
    quiet_wakeups(&q, pid, last);
    close(l.p.side[0]->fd);
    free(l.p.side[0]);

    printf("  cgroup %s %s, %u MiB; %u values of %u bytes bound in %.1f s, %s; F gone %.0f ms "
           "after its close; LazyFree %s MiB, grown no more from %.1f s after F was gone; the "
           "limit %s\n",
           g.v2 ? "v2" : "v1", g.dir, limit_mib, n, length, (l.bound - l.bind_t0) / 1e6,
           pair_how(&l.p), (l.gone - l.closed) / 1e3, mib_or_dash(lazy0),
           (still - l.gone) / 1e6 - LEAVE_STILL_MS / 1e3,
           moved ? "left as the server moved into a sibling without one" : "taken away");
    if (k_end)
        printf("  K's read-back: %s\n", k_end);
    limit_pair_cells(&l, half, length);
    log_watch_cell(&w, "log: as before, ms after the limit went", went);
    cell("RSS just before the limit went, MiB", mib_or_dash(rss0));
    cell("LazyFree just before the limit went, MiB", mib_or_dash(lazy0));
    char label[64];
    for (unsigned i = 0; i < LEAVE_TIMES; i++) {
        snprintf(label, sizeof(label), "RSS limit gone + %g s, MiB", leave_at[i]);
        cell(label, mib_or_dash(rss[i]));
        snprintf(label, sizeof(label), "LazyFree limit gone + %g s, MiB", leave_at[i]);
        cell(label, mib_or_dash(lazy[i]));
    }
    read_back_cell(k_end, kept, wrong, half);
    quiet_cells(&q);
    free(l.batch);
    free(l.p.atoms);
}

/* ---- the machine running short -------------------------------------------------- */

#define SHORT_AFTER_MS 2000 /* the machine runs short this long after F is gone */
#define SHORT_FOR_MS 5000   /* and has room again this long after */
#define ROOM_WATCH_MS 5000  /* the log's line awaited this long after that */
#define SHORT_PART 20       /* MemAvailable a twentieth of MemTotal: short */
#define ROOM_PART 2         /* a half: room again */
static const double short_at[] = {1, 2};
#define SHORT_TIMES (sizeof(short_at) / sizeof(short_at[0]))

/* Rewrites the copy of /proc/meminfo that the server reads in place (its
 * bind mount holds the file's inode) with MemAvailable at MemTotal / part:
 * that, in kB. */
static long meminfo_available(const char *file, unsigned part)
{
    char in[16384], out[sizeof(in) + 64];
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    ssize_t k = fd < 0 ? -1 : read(fd, in, sizeof(in) - 1);
    if (fd >= 0)
        close(fd);
    if (k <= 0)
        fail("cannot read the server's meminfo");
    in[k] = 0;
    char *total = strstr(in, "MemTotal:"), *line = strstr(in, "\nMemAvailable:");
    if (!total || !line)
        fail("the server's meminfo has no MemTotal or MemAvailable line");
    long kib = strtol(total + strlen("MemTotal:"), NULL, 10) / part;
    const char *rest = strchr(line + 1, '\n');
    int n = snprintf(out, sizeof(out), "%.*sMemAvailable:   %8ld kB%s", (int)(line + 1 - in), in,
                     kib, rest ? rest : "\n");
    fd = open(file, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || write(fd, out, (size_t)n) != n)
        fail("cannot rewrite the server's meminfo");
    close(fd);
    return kib;
}

static void running_short(const char *socket_path, const char *log, long pid, const char *meminfo,
                          unsigned n, unsigned length)
{
    struct limit_pair l;
    limit_pair_bind(&l, socket_path, log, pid, n, length);
    const unsigned half = n / 2;

    /* The machine runs short, then has room again. */
    sleep_until(l.gone + SHORT_AFTER_MS * 1e3);
    struct log_watch lazily, as_before;
    log_watch_start(&lazily, log, LAZILY_LINE);
    long lazy0 = lazy_kib(pid);
    double fell = now_us();
    long short_kib = meminfo_available(meminfo, SHORT_PART);
    long rss[SHORT_TIMES], lazy[SHORT_TIMES];
    rss_at(pid, fell, short_at, rss, lazy, SHORT_TIMES);
    sleep_until(fell + SHORT_FOR_MS * 1e3);
    log_watch_end(&lazily);
    log_watch_start(&as_before, log, AS_BEFORE_LINE);
    double rose = now_us();
    long room_kib = meminfo_available(meminfo, ROOM_PART);
    const double room_at = 2;
    long room_rss, room_lazy;
    rss_at(pid, rose, &room_at, &room_rss, &room_lazy, 1);
    sleep_until(rose + ROOM_WATCH_MS * 1e3);
    log_watch_end(&as_before);

    unsigned kept, wrong;
    const char *k_end = pair_read_back(&l.p, l.batch, half, length, &kept, &wrong);
    close(l.p.side[0]->fd);
    free(l.p.side[0]);

    printf("  %u values of %u bytes bound in %.1f s, %s; F gone %.0f ms after its close; "
           "MemAvailable %s MiB from %.0f ms after F was gone",
           n, length, (l.bound - l.bind_t0) / 1e6, pair_how(&l.p), (l.gone - l.closed) / 1e3,
           mib(short_kib), (fell - l.gone) / 1e3);
    printf(", %s MiB from %.0f ms after that\n", mib(room_kib), (rose - fell) / 1e3);
    if (k_end)
        printf("  K's read-back: %s\n", k_end);
    char label[64];
    limit_pair_cells(&l, half, length);
    cell("LazyFree as it runs short, MiB", mib_or_dash(lazy0));
    log_watch_cell(&lazily, "log: lazily, ms after running short", fell);
    for (unsigned i = 0; i < SHORT_TIMES; i++) {
        snprintf(label, sizeof(label), "LazyFree short + %g s, MiB", short_at[i]);
        cell(label, mib_or_dash(lazy[i]));
    }
    log_watch_cell(&as_before, "log: as before, ms after room again", rose);
    cell("LazyFree room again + 2 s, MiB", mib_or_dash(room_lazy));
    read_back_cell(k_end, kept, wrong, half);
    free(l.batch);
    free(l.p.atoms);
}

/* ---- a memory cgroup around a case --------------------------------------------- */

#define CACHE_CAP_MS 120000 /* the longest wait for the page cache's reader */

/* With --cgroup, the server's cgroup and what it held before the case. */
static struct {
    int on;
    struct memcg g;
    long long usage0, cache0, failcnt0;
} around;

/* What the page cache's reader reports: how much of the file was cached after
 * the drop, before its read, and how much it read in how long; failed, what
 * failed (0: nothing). */
struct cache_read {
    long long cached, read;
    double us;
    int failed;
};

/* Bytes of the file (size bytes long) that are in the page cache. */
static long long cached_bytes(int fd, size_t size)
{
    if (size == 0)
        return 0;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE), pages = (size + page - 1) / page;
    void *map = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
    unsigned char *in = malloc(pages);
    long long n = -1;
    if (map != MAP_FAILED && in && mincore(map, size, in) == 0) {
        n = 0;
        for (size_t i = 0; i < pages; i++)
            n += in[i] & 1;
        n *= (long long)page;
    }
    if (map != MAP_FAILED)
        munmap(map, size);
    free(in);
    return n;
}

/* The reader: moved into the cgroup, it drops the file's pages from the
 * cache (written back first), then reads it all with read(), so that it
 * comes from the disk into the cgroup's page cache. */
static void cache_read_run(const struct memcg *g, const char *file, int report)
{
    struct cache_read r = {-1, 0, 0, 0};
    struct stat st;
    int fd = -1;
    if (memcg_join(g, 0))
        r.failed = 1;
    else if ((fd = open(file, O_RDONLY | O_CLOEXEC)) < 0 || fstat(fd, &st) != 0)
        r.failed = 2;
    else {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        r.cached = cached_bytes(fd, (size_t)st.st_size);
        const size_t size = 1 << 20;
        char *buf = malloc(size);
        ssize_t k = -1;
        double t0 = now_us();
        while (buf && (k = read(fd, buf, size)) > 0)
            r.read += k;
        r.us = now_us() - t0;
        r.failed = k < 0 ? 3 : 0;
    }
    _exit(write(report, &r, sizeof(r)) == (ssize_t)sizeof(r) ? 0 : 2);
}

/* Fills the cgroup's page cache with the file, read by a child of its own. */
static void cache_fill(const struct memcg *g, const char *file)
{
    static const char *const why[] = {
        "", "cannot move the page cache's reader into the memory cgroup",
        "cannot open the page cache's file", "cannot read the page cache's file"};
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        fail("pipe2");
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(report[0]);
        cache_read_run(g, file, report[1]);
    }
    close(report[1]);
    struct pollfd p = {report[0], POLLIN, 0};
    struct cache_read r;
    int got =
        poll(&p, 1, CACHE_CAP_MS) == 1 && read(report[0], &r, sizeof(r)) == (ssize_t)sizeof(r);
    if (!got)
        kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    close(report[0]);
    if (!got)
        fail("the page cache's reader did not report within 120 s");
    if (r.failed)
        fail(why[r.failed]);
    printf("  page cache: %s read into the cgroup, %.1f MiB in %.1f s (%s MiB of it cached "
           "before the read, after the drop)\n",
           file, r.read / 1048576.0, r.us / 1e6, mib_of_bytes(r.cached));
}

/* Its cells, at the client's end (also when the case failed). */
static void around_cells(void)
{
    if (!around.on)
        return;
    const struct memcg *g = &around.g;
    long long usage = memcg_usage(g), cache = memcg_cache(g);
    char label[64];
    cell("cgroup usage before the case, MiB", mib_of_bytes(around.usage0));
    cell("cgroup cache before the case, MiB", mib_of_bytes(around.cache0));
    cell("cgroup usage at the end, MiB", mib_of_bytes(usage));
    cell("cgroup cache at the end, MiB", mib_of_bytes(cache));
    long long failcnt = memcg_failcnt(g);
    snprintf(label, sizeof(label), "%s at the end", memcg_failcnt_label(g));
    count_cell(label, 0, failcnt);
    snprintf(label, sizeof(label), "%s in the case", memcg_failcnt_label(g));
    count_cell(label, around.failcnt0, failcnt);
    count_cell("OOM kills in the cgroup", 0, memcg_oom_kills(g));
}

/* First thing in a case: the server into a cgroup of its own of limit_mib
 * MiB under parent, and with file, its page cache filled with that. */
static void around_begin(long pid, const char *parent, unsigned limit_mib, const char *file)
{
    server_memcg(&around.g, parent, pid, limit_mib);
    if (file)
        cache_fill(&around.g, file);
    around.failcnt0 = memcg_failcnt(&around.g);
    around.usage0 = memcg_usage(&around.g);
    around.cache0 = memcg_cache(&around.g);
    around.on = 1;
    atexit(around_cells);
    printf("  the server in memory cgroup %s %s of %u MiB: %s MiB used before the case",
           around.g.v2 ? "v2" : "v1", around.g.dir, limit_mib, mib_of_bytes(around.usage0));
    printf(", %s MiB of it page cache\n", mib_of_bytes(around.cache0));
}

/* ---- drip ----------------------------------------------------------------------- */

#define DRIP_WRITES 6
#define DRIP_EVERY_MS 1300
#define DRIP_FIRST 3 /* bursts before the reference */
#define PERF_ATTACH_MS 300
static const double drip_at[] = {0, 2, 5, 10, 20, 25, 40, 60};
#define DRIP_TIMES (sizeof(drip_at) / sizeof(drip_at[0]))

/* A writer that overwrites one byte of its value, at a point that moves,
 * DRIP_WRITES times in a row (a round trip each) every DRIP_EVERY_MS, until
 * it is stopped. */
struct dripper {
    struct stream *s;
    pthread_t thread;
    volatile int stop;
    uint32_t atom;
    size_t size;
    double *rt;
    size_t n, cap;
    unsigned bursts; /* atomic */
    const char *failed;
};

static void *drip_run(void *arg)
{
    struct dripper *w = arg;
    uint8_t req[16];
    uint32_t k = 0;
    double next = now_us();
    while (!w->stop && !w->failed) {
        double now = now_us();
        if (now < next) {
            usleep((useconds_t)(next - now < 20e3 ? next - now : 20e3));
            continue;
        }
        for (int i = 0; i < DRIP_WRITES && !w->failed; i++) {
            uint32_t position = (uint32_t)((uint64_t)(k++ * 2654435761u) % w->size);
            write_at(req, 0, w->atom, WRITE_OVERWRITE, position, 1);
            const uint8_t *r;
            double t0 = now_us();
            int got = call(w->s, req, sizeof(req), ANSWER_CAP_MS, &r);
            if (got != GOT_MESSAGE)
                w->failed = got == GOT_CLOSED ? "the writer's connection ended"
                                              : "a write got no reply within 30 s";
            else if (r[0] != OP_WRITE_PROPERTY)
                w->failed = "a write was refused";
            else
                keep_round_trip(&w->rt, &w->n, &w->cap, now_us() - t0);
        }
        __atomic_fetch_add(&w->bursts, 1u, __ATOMIC_RELEASE);
        next += DRIP_EVERY_MS * 1e3;
    }
    return NULL;
}

static void drip(const char *socket_path, long pid, size_t size, unsigned n, unsigned length,
                 int until_ms)
{
    long before = rss_kib(pid);
    struct dripper w;
    memset(&w, 0, sizeof(w));
    double grow_s = 0;
    if (size > 0) {
        int fd = connect_or_fail(socket_path);
        w.s = stream_new(fd);
        w.size = size;
        if ((w.atom = intern(w.s, "heap_costs_drip")) == 0)
            fail("no atom");
        double t = now_us();
        grow_value(w.s, 0, w.atom, size);
        grow_s = (now_us() - t) / 1e6;
        if (pthread_create(&w.thread, NULL, drip_run, &w) != 0)
            fail("pthread_create");
        for (double end = now_us() + ANSWER_CAP_MS * 1e3;
             __atomic_load_n(&w.bursts, __ATOMIC_ACQUIRE) < DRIP_FIRST && !w.failed &&
             now_us() < end;)
            usleep(10000);
        if (__atomic_load_n(&w.bursts, __ATOMIC_ACQUIRE) < DRIP_FIRST)
            fail(w.failed ? w.failed : "the writer's first writes took over 30 s");
    } else {
        usleep(SETTLE_MS * 1000);
    }
    long reference = rss_kib(pid);

    /* B's values on a window of its own, then bound again empty. */
    int fd = connect_or_fail(socket_path);
    struct stream *s = stream_new(fd);
    unsigned window;
    uint32_t *atoms = calloc(n, sizeof(uint32_t));
    if (!atoms || !create_windows(s, 1, 1, &window, 1) || !intern_atoms(s, "heap_costs_b", atoms, n))
        fail("cannot make the window and atoms");
    const size_t bind_size = 10 + (size_t)length;
    const unsigned batch_n = per_batch(length);
    uint8_t *batch = bind_batch(length);
    double bind_t0 = now_us();
    for (unsigned from = 0; from < n; from += batch_n) {
        unsigned m = n - from < batch_n ? n - from : batch_n;
        for (unsigned i = 0; i < m; i++)
            set_head(batch + i * bind_size, window, atoms[from + i], length);
        if (pipelined(s, batch, bind_size, m, OP_SET_PROPERTY))
            fail("a value was refused");
    }
    double bind_s = (now_us() - bind_t0) / 1e6;
    long with_values = rss_kib(pid);
    struct thread_calls calls;
    thread_calls_start(&calls, pid, 0, HEAP_CALLS);
    usleep(PERF_ATTACH_MS * 1000);
    double unbind_t0 = now_us();
    for (unsigned from = 0; from < n; from += UNBIND_BATCH) {
        unsigned m = n - from < UNBIND_BATCH ? n - from : UNBIND_BATCH;
        for (unsigned i = 0; i < m; i++)
            set_head(batch + i * 10, window, atoms[from + i], 0);
        if (pipelined(s, batch, 10, m, OP_SET_PROPERTY))
            fail("an empty value was refused");
    }
    double t0 = now_us();
    long rss[DRIP_TIMES];
    unsigned times = 0;
    while (times < DRIP_TIMES && drip_at[times] * 1e3 <= until_ms)
        times++;
    rss_at(pid, t0, drip_at, rss, NULL, times);
    sleep_until(t0 + until_ms * 1e3);
    thread_calls_finish(&calls, pid);
    long peak = peak_kib(pid, with_values);
    /* Without W, t0 is the last request. */
    struct quiet q;
    if (size == 0)
        quiet_wakeups(&q, pid, t0);
    free(s);
    close(fd);
    if (size > 0) {
        w.stop = 1;
        pthread_join(w.thread, NULL);
        close(w.s->fd);
        free(w.s);
        if (w.failed)
            fail(w.failed);
    }

    if (size > 0)
        printf("  W: a value of %zu bytes grown in %.1f s, %zu writes of a byte; ", size, grow_s,
               w.n);
    else
        printf("  no writer; ");
    printf("B: %u values of %u bytes bound in %.1f s, bound empty in %.2f s\n", n, length, bind_s,
           (t0 - unbind_t0) / 1e6);
    char label[80];
    cell("RSS before, MiB", mib(before));
    cell(size > 0 ? "RSS with W's value alone, MiB" : "RSS before B, MiB", mib(reference));
    cell("RSS with B's values, MiB", mib(with_values));
    cell("peak (VmHWM), MiB", mib(peak));
    rss_cells(drip_at, rss, times, "RSS at t0 (empty values answered), MiB");
    /* Beyond the live data (W's value) and the idle server's own. */
    for (unsigned i = 0; i < times; i++) {
        if (drip_at[i] != 25 && i + 1 != times)
            continue;
        snprintf(label, sizeof(label), "  t0 + %g s less %s, MiB", drip_at[i],
                 size > 0 ? "before and W's value" : "before");
        cell(label, mib(rss[i] - before - (long)(size >> 10)));
    }
    if (size > 0 && w.n > 0) {
        qsort(w.rt, w.n, sizeof(double), cmp);
        cell("W's write round trip, median ms", ms_text(w.rt[w.n / 2]));
        cell("W's write round trip, slowest ms", ms_text(w.rt[w.n - 1]));
    }
    madvise_cells(&calls, "server madvise()", 0);
    if (size == 0)
        quiet_cells(&q);
    free(w.rt);
    free(batch);
    free(atoms);
}

static void usage(const char *self)
{
    fprintf(stderr,
            "usage: %s writers SOCKET SERVER_LOG SERVER_PID WRITERS NOOPERS WARM_MS SPAN_MS "
            "[ON_MS OFF_MS]\n"
            "       %s large SOCKET SERVER_LOG SERVER_PID WRITERS SIZE COUNT PACE_MS [EVERY_MS]\n"
            "       %s burst SOCKET SERVER_LOG SERVER_PID N IDLE_MS GONE_MS together|arriving\n"
            "       %s trickle SOCKET SERVER_LOG SERVER_PID N CAP_S GONE_MS\n"
            "       %s idle SOCKET SERVER_LOG SERVER_PID N SETTLE_MS\n"
            "       %s fragmented SOCKET SERVER_LOG SERVER_PID WINDOWS PER_WINDOW LENGTH KEEP "
            "PACE_MS\n"
            "       %s atonce SOCKET SERVER_LOG SERVER_PID VALUES LENGTH PACE_MS\n"
            "       %s nproc SOCKET SERVER_LOG SERVER_PID VALUES LENGTH WRITERS SPAN_MS PACE_MS\n"
            "       %s tail SOCKET SERVER_LOG SERVER_PID WRITERS KEEP SPAN_MS\n"
            "       %s interleaved SOCKET SERVER_LOG SERVER_PID VALUES LENGTH DELAY_MS PACE_MS\n"
            "       %s limit SOCKET SERVER_LOG SERVER_PID CGROUP LIMIT_MIB VALUES LENGTH "
            "B_VALUES B_LENGTH DELAY_MS\n"
            "       %s neighbour SOCKET SERVER_LOG SERVER_PID CGROUP LIMIT_MIB VALUES LENGTH "
            "DELAY_MS NEIGHBOURS NEIGHBOUR_MIB THP POD\n"
            "       %s arrive SOCKET SERVER_LOG SERVER_PID CGROUP LIMIT_MIB VALUES LENGTH "
            "DELAY_MS written|moved NEIGHBOURS NEIGHBOUR_MIB THP\n"
            "       %s leave SOCKET SERVER_LOG SERVER_PID CGROUP LIMIT_MIB VALUES LENGTH "
            "written|moved\n"
            "       %s short SOCKET SERVER_LOG SERVER_PID MEMINFO VALUES LENGTH\n"
            "       %s drip SOCKET SERVER_LOG SERVER_PID SIZE VALUES LENGTH UNTIL_MS\n"
            "  writers, large and interleaved may end with --cgroup CGROUP MIB [--cache FILE]\n",
            self, self, self, self, self, self, self, self, self, self, self, self, self, self,
            self, self);
    exit(2);
}

static char **args;

/* Argument i, a whole number from lo to hi; an exit that names it otherwise. */
static unsigned long number(int i, const char *name, unsigned long lo, unsigned long hi)
{
    char *end;
    errno = 0;
    unsigned long v = strtoul(args[i], &end, 10);
    if (errno != 0 || end == args[i] || *end != 0 || args[i][0] == '-' || v < lo || v > hi) {
        char why[160];
        snprintf(why, sizeof(why), "%s is %lu to %lu, not \"%.40s\"", name, lo, hi, args[i]);
        fail(why);
    }
    return v;
}

#define MS(i, name) ((int)number(i, name, 0, 600000))
#define LIMIT_ARG(i) ((unsigned)number(i, "LIMIT_MIB", 16, 1u << 20))
#define NEIGHBOURS_ARG(i) ((unsigned)number(i, "NEIGHBOURS", 1, MAX_NEIGHBOURS))
#define NEIGHBOUR_MIB_ARG(i) ((unsigned)number(i, "NEIGHBOUR_MIB", 1, 1u << 20))
#define PACE(i) ((int)number(i, "PACE_MS", 1, 10000))

/* VALUES and LENGTH of K's and F's values, from argument i on: whole
 * windows' worth for each (2 x SIDE_WINDOWS values at a time), at most 4 GiB
 * in all. */
static unsigned pair_values(int i, size_t *length)
{
    unsigned n = (unsigned)number(i, "VALUES", 2 * SIDE_WINDOWS, 2 * SIDE_WINDOWS * 65535ul);
    *length = number(i + 1, "LENGTH", 1, LONGEST);
    if (n % (2 * SIDE_WINDOWS) != 0)
        fail("VALUES is a multiple of 8");
    if ((double)n * (double)*length > 4.0 * (1 << 30))
        fail("VALUES x LENGTH is at most 4 GiB");
    return n;
}

/* Argument i, the memory cgroups' parent. */
static const char *cgroup_arg(int i)
{
    if (strlen(args[i]) > 150)
        fail("CGROUP is at most 150 characters");
    return args[i];
}

/* Argument i, how a limit comes or goes: 1 for moved, 0 for written. */
static int moved_arg(int i)
{
    if (strcmp(args[i], "moved") != 0 && strcmp(args[i], "written") != 0)
        fail("HOW is written or moved");
    return strcmp(args[i], "moved") == 0;
}

/* VALUES and LENGTH of atonce and nproc: at most 4 GiB in all. */
static void values_args(unsigned *n, size_t *length)
{
    *n = (unsigned)number(5, "VALUES", 1, 65535);
    *length = number(6, "LENGTH", 1, LARGEST_VALUE);
    if ((double)*n * (double)*length > 4.0 * (1 << 30))
        fail("VALUES x LENGTH is at most 4 GiB");
}

int main(int argc, char **argv)
{
    const char *kind = argc > 1 ? argv[1] : "";
    setvbuf(stdout, NULL, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (argc < 5)
        usage(argv[0]);
    args = argv;
    const char *socket_path = argv[2], *log = argv[3];
    long pid = (long)number(4, "SERVER_PID", 1, 1ul << 22);
    /* After the case's own arguments: --cgroup CGROUP MIB [--cache FILE]. */
    for (int i = 5; i < argc; i++) {
        if (strcmp(argv[i], "--cgroup") != 0)
            continue;
        if (!(i + 3 == argc || (i + 5 == argc && strcmp(argv[i + 3], "--cache") == 0)) ||
            (strcmp(kind, "writers") != 0 && strcmp(kind, "large") != 0 &&
             strcmp(kind, "interleaved") != 0))
            usage(argv[0]);
        if (strlen(argv[i + 1]) > 150)
            fail("CGROUP is at most 150 characters");
        around_begin(pid, argv[i + 1], (unsigned)number(i + 2, "MIB", 16, 1u << 20),
                     i + 5 == argc ? argv[i + 4] : NULL);
        argc = i;
    }
    int arriving = argc == 9 && strcmp(argv[8], "arriving") == 0;
    unsigned n;
    size_t length;
    if (strcmp(kind, "writers") == 0 && (argc == 9 || argc == 11)) {
        int on = argc == 11 ? (int)number(9, "ON_MS", 0, 60000) : 0;
        int off = argc == 11 ? (int)number(10, "OFF_MS", 0, 60000) : 0;
        if (on == 0 && off != 0)
            fail("OFF_MS is 0 when ON_MS is");
        writers(socket_path, pid, (unsigned)number(5, "WRITERS", 1, MAX_WRITERS),
                (unsigned)number(6, "NOOPERS", 1, MAX_NOOPERS), MS(7, "WARM_MS"),
                (int)number(8, "SPAN_MS", 100, 60000), on, off);
    } else if (strcmp(kind, "large") == 0 && (argc == 9 || argc == 10)) {
        large(socket_path, pid, (unsigned)number(5, "WRITERS", 1, MAX_LARGE_WRITERS),
              number(6, "SIZE", LONGEST, LARGEST_VALUE), (unsigned)number(7, "COUNT", 1, 100000),
              PACE(8), argc == 10 ? (int)number(9, "EVERY_MS", 0, 60000) : 0);
    } else if (strcmp(kind, "burst") == 0 && argc == 9 &&
               (arriving || strcmp(argv[8], "together") == 0)) {
        burst(socket_path, log, pid, (unsigned)number(5, "N", 1, 10000), MS(6, "IDLE_MS"),
              MS(7, "GONE_MS"), arriving);
    } else if (strcmp(kind, "trickle") == 0 && argc == 8) {
        trickle(socket_path, log, pid, (unsigned)number(5, "N", 1, 10000),
                (int)number(6, "CAP_S", 1, 3600), MS(7, "GONE_MS"));
    } else if (strcmp(kind, "idle") == 0 && argc == 7) {
        idle(socket_path, pid, (unsigned)number(5, "N", 1, 10000), MS(6, "SETTLE_MS"));
    } else if (strcmp(kind, "fragmented") == 0 && argc == 10) {
        fragmented(socket_path, pid, (unsigned)number(5, "WINDOWS", 1, 1000),
                   (unsigned)number(6, "PER_WINDOW", 1, 1000),
                   (unsigned)number(7, "LENGTH", 1, LONGEST),
                   (unsigned)number(8, "KEEP", 1, 1000000), PACE(9));
    } else if (strcmp(kind, "atonce") == 0 && argc == 8) {
        values_args(&n, &length);
        atonce(socket_path, pid, n, length, PACE(7));
    } else if (strcmp(kind, "tail") == 0 && argc == 8) {
        tail(socket_path, pid, (unsigned)number(5, "WRITERS", 2, MAX_WRITERS),
             (unsigned)number(6, "KEEP", 1, MAX_WRITERS - 1), (int)number(7, "SPAN_MS", 100, 60000));
    } else if (strcmp(kind, "nproc") == 0 && argc == 10) {
        values_args(&n, &length);
        nproc(socket_path, log, pid, n, length, (unsigned)number(7, "WRITERS", 1, MAX_WRITERS),
              (int)number(8, "SPAN_MS", 100, 60000), PACE(9));
    } else if (strcmp(kind, "interleaved") == 0 && argc == 9) {
        n = pair_values(5, &length);
        interleaved(socket_path, log, pid, n, (unsigned)length, MS(7, "DELAY_MS"), PACE(8));
    } else if (strcmp(kind, "limit") == 0 && argc == 12) {
        unsigned limit_mib = LIMIT_ARG(6);
        n = pair_values(7, &length);
        unsigned b_n = (unsigned)number(9, "B_VALUES", 1, 65535);
        size_t b_length = number(10, "B_LENGTH", 1, LONGEST);
        if ((double)b_n * (double)b_length > 4.0 * (1 << 30))
            fail("B_VALUES x B_LENGTH is at most 4 GiB");
        limit(socket_path, log, pid, cgroup_arg(5), limit_mib, n, (unsigned)length, b_n,
              (unsigned)b_length, MS(11, "DELAY_MS"));
    } else if (strcmp(kind, "neighbour") == 0 && argc == 14) {
        unsigned limit_mib = LIMIT_ARG(6);
        n = pair_values(7, &length);
        neighbour(socket_path, log, pid, cgroup_arg(5), limit_mib, n, (unsigned)length,
                  MS(9, "DELAY_MS"), NEIGHBOURS_ARG(10), NEIGHBOUR_MIB_ARG(11),
                  (int)number(12, "THP", 0, 1), (int)number(13, "POD", 0, 1));
    } else if (strcmp(kind, "arrive") == 0 && argc == 14) {
        unsigned limit_mib = LIMIT_ARG(6);
        n = pair_values(7, &length);
        arrive(socket_path, log, pid, cgroup_arg(5), limit_mib, n, (unsigned)length,
               MS(9, "DELAY_MS"), moved_arg(10), NEIGHBOURS_ARG(11), NEIGHBOUR_MIB_ARG(12),
               (int)number(13, "THP", 0, 1));
    } else if (strcmp(kind, "leave") == 0 && argc == 10) {
        unsigned limit_mib = LIMIT_ARG(6);
        n = pair_values(7, &length);
        leave(socket_path, log, pid, cgroup_arg(5), limit_mib, n, (unsigned)length, moved_arg(9));
    } else if (strcmp(kind, "short") == 0 && argc == 8) {
        n = pair_values(6, &length);
        running_short(socket_path, log, pid, argv[5], n, (unsigned)length);
    } else if (strcmp(kind, "drip") == 0 && argc == 9) {
        size_t size = number(5, "SIZE", 0, LARGEST_VALUE);
        if (size > 0 && size < LONGEST)
            fail("SIZE is 0 (no writer) or 65535 to 16 MiB");
        n = (unsigned)number(6, "VALUES", 1, 65535);
        length = number(7, "LENGTH", 1, LONGEST);
        if ((double)n * (double)length > 4.0 * (1 << 30))
            fail("VALUES x LENGTH is at most 4 GiB");
        drip(socket_path, pid, size, n, (unsigned)length, (int)number(8, "UNTIL_MS", 1000, 300000));
    } else {
        usage(argv[0]);
    }
    return 0;
}
