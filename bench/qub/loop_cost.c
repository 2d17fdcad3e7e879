/* The server's main loop: what busy clients get beside many idle ones, what
 * connections that wait cost at rest, and in which order answers that wait
 * for the share of queued descriptors are served. One case a run (the script
 * starts the server for each):
 *   flood SOCKET SERVER_LOG SERVER_PID N[,N...] F[,F...] WARM_MS SPAN_MS
 *       for each N (ascending) the idle connections are opened up to N (each
 *       connected and announced, then doing nothing); then for each F, F
 *       flooders, each on a thread of its own keeping 256 NOOPs outstanding
 *       (one more sent for each reply read), and a bystander's NOOP round
 *       trips one after another (1 ms apart). Over SPAN_MS after WARM_MS:
 *       the flooders' replies a second (all, and each), the bystander's
 *       median and p99 and the server's CPU, each against the first N's.
 *   watch SOCKET SERVER_LOG SERVER_PID IDLE SPAN_MS
 *       IDLE idle announced connections; the server's CPU (utime + stime)
 *       over SPAN_MS with them alone, then with one more client in each
 *       state, one state at a time, SETTLE_MS after the state is reached
 *       (after a postponed read's arrival for those that wait for the share):
 *       (a) waiting for its reader: 33 reads of its buffer0 unread (32
 *       answers in flight, one waiting); (b) socket full: 16 KiB of NOOPs
 *       whose replies it leaves unread (its socket full, the rest queued in
 *       the server); (e) the first byte of a CREATE_WINDOW and nothing more;
 *       (f) SET_PROPERTY requests of 20 bytes, one byte every 10 ms; the
 *       two holders of the share alone (as in share); (c) postponed: 33
 *       reads unread and a 34th that waits for the share, taken by the
 *       holders; (d) half-closed: as (c), then shutdown(SHUT_WR); and all of
 *       them at once. SPAN_MS is at most 4000 (a postponed read waits 5 s).
 *   share SOCKET SERVER_LOG SERVER_PID wfirst|jfirst RUNS
 *       RUNS times: holders H1 and H2 that read nothing take the whole share
 *       (H1 pipelines 64 reads of its buffer0, H2 34); W and J (accepted in
 *       the order given) each leave 33 reads unread. W sends a 34th read and
 *       a NOOP in one write; once the log shows that read handled, J does
 *       the same and H2 hangs up at once, giving back one placeholder of the
 *       share. From the log (the NOOP handled after the read, or "answered
 *       BAD_ALLOC"), within 6 s of J's write: who was served first and who
 *       got BAD_ALLOC; then W and J read all they were sent up to their
 *       NOOP's reply, which should agree.
 *   queue SOCKET SERVER_LOG SERVER_PID reads|hangups RUNS
 *       RUNS times: with the share taken as above, W1..W4 each send a 34th
 *       read and a NOOP (each once the log shows the one before handled).
 *       Then placeholders come free one at a time: H1 reads its answers one
 *       at a time (reads), or five small holders that took one each instead
 *       of H2 (H1 takes 27) hang up one after another (hangups), each once
 *       the one before has let a waiter go or 400 ms have passed. A newcomer
 *       N, accepted before W1 and with 33 reads unread, sends its 34th and a
 *       NOOP just before the placeholder that follows the first waiter's
 *       turn. The order in which they were served (from the log), at most
 *       5.5 s after W1's write.
 * Every wait is bounded: an answer 8 s, a log line 8 s, opening the idle
 * connections 60 s. Lines "| LABEL | VALUE" are the cells of the script's
 * table.
 * Usage: loop_cost flood|watch|share|queue SOCKET SERVER_LOG SERVER_PID ARGS... */
#include "buffer_wire.h"
#include "idle_set.h"

#define MAX_STEPS 16
#define FLOOD_DEPTH 256
#define MAX_FLOODERS 64
#define IDLE_OPEN_CAP_MS 60000
#define SETTLE_MS 500
#define MAX_SPAN_MS 4000
#define FILL_BYTES (16 * 1024)
#define TRICKLE_MS 10
#define TRICKLE_REQUEST 20
/* A connection's answers in flight, and the share of placeholders for the
 * copies of those that wait. A waiter's 33 reads hold 32 in flight and its
 * own placeholder; its 34th waits for the share. */
#define IN_FLIGHT 32
#define SHARE 32
#define MAX_READS (IN_FLIGHT + 1 + SHARE)
#define WAITER_READS (IN_FLIGHT + 1)
#define CONTEST_MS 6000
#define QUEUE_WAITERS 4
#define QUEUE_STEP_MS 400
#define QUEUE_MS 5500
#define RELEASE_MS 3000

/* ---- clients with a window ---------------------------------------------------- */

struct party {
    struct conn *c;
    unsigned window, id;
    double asked_us; /* when its last reads were sent */
};

static void party_join(struct party *p, const char *socket_path)
{
    memset(p, 0, sizeof(*p));
    p->c = client_with_window(socket_path, 0, &p->window, &p->id);
}

static void party_leave(struct party *p)
{
    conn_free(p->c);
    p->c = NULL;
}

/* Sends n reads of buffer0 (and a NOOP after them when then_noop) in one
 * write; with wait, waits until the log shows the n reads handled. 1 when
 * sent (and seen). */
static int party_reads(struct party *p, unsigned n, int then_noop, int wait, const char *log_path)
{
    uint8_t reqs[14 * MAX_READS + 1];
    if (n > MAX_READS)
        fail("too many reads");
    for (unsigned i = 0; i < n; i++)
        read_buffer_request(reqs + 14 * i, p->window);
    reqs[14 * n] = OP_NOOP;
    char needle[48];
    snprintf(needle, sizeof(needle), "[Client %u] READ_PROPERTY(", p->id);
    long offset = file_length(log_path);
    p->asked_us = now_us();
    if (!wire_send_all(p->c->fd, reqs, 14 * (size_t)n + (then_noop ? 1 : 0)))
        return 0;
    return !wait || log_wait_lines(log_path, needle, &offset, n, CAP_MS) == n;
}

/* The whole share taken by holders that read nothing: H1 pipelines 65 - k
 * reads of its buffer0 (32 answers in flight, its own placeholder and 32 - k
 * of the share), each of the k small holders 34 (32 in flight, its own, one
 * of the share). 0 when the log did not show their reads handled. */
static int take_share(struct party *h1, struct party *small, unsigned k, const char *socket_path,
                      const char *log_path)
{
    party_join(h1, socket_path);
    int ok = party_reads(h1, IN_FLIGHT + 1 + SHARE - k, 0, 1, log_path);
    for (unsigned i = 0; i < k; i++) {
        party_join(&small[i], socket_path);
        ok = ok && party_reads(&small[i], IN_FLIGHT + 2, 0, 1, log_path);
    }
    return ok;
}

/* What a client read up to its NOOP's reply (at most CAP_MS a message). */
static struct tally read_to_noop(struct party *p)
{
    struct tally t;
    memset(&t, 0, sizeof(t));
    tally_until(p->c, &t, 0, 1);
    return t;
}

/* Waits up to RELEASE_MS for the server to hold no more descriptors than
 * base: 1 when it does. */
static int server_back_to(long pid, long base)
{
    double end = now_us() + RELEASE_MS * 1e3;
    while (process_fds(pid) > base && now_us() < end)
        usleep(10000);
    return process_fds(pid) <= base;
}

/* ---- idle connections --------------------------------------------------------- */

/* ---- the server's CPU --------------------------------------------------------- */

static void sleep_until(double us)
{
    double now = now_us();
    if (us > now)
        usleep((useconds_t)(us - now));
}

/* The server's CPU from from_us to to_us, as a percentage of one core. */
static double cpu_between(long pid, double from_us, double to_us)
{
    sleep_until(from_us);
    double t0 = now_us(), ticks = cpu_ticks(pid);
    sleep_until(to_us);
    return ticks_percent(ticks, cpu_ticks(pid), now_us() - t0);
}

/* ---- flooders ----------------------------------------------------------------- */

struct flooder {
    int fd;
    pthread_t thread;
    volatile int stop;
    unsigned long replies; /* atomic */
    volatile const char *failed;
};

/* Keeps FLOOD_DEPTH NOOPs outstanding: one more for each reply read. */
static void *flooder_run(void *arg)
{
    struct flooder *f = arg;
    static const uint8_t noops[FLOOD_DEPTH]; /* OP_NOOP is 0 */
    uint8_t buf[FLOOD_DEPTH];
    if (!wire_send_all(f->fd, noops, sizeof(noops))) {
        f->failed = "a flooder's connection ended";
        return NULL;
    }
    double last = now_us();
    while (!f->stop) {
        struct pollfd p = {f->fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
            if (now_us() - last > CAP_MS * 1e3) {
                f->failed = "a flooder got no reply for 8 s";
                break;
            }
            continue;
        }
        ssize_t k = read(f->fd, buf, sizeof(buf));
        if (k <= 0) {
            f->failed = "a flooder's connection ended";
            break;
        }
        for (ssize_t i = 0; i < k; i++)
            if (buf[i] != OP_NOOP)
                f->failed = "a flooder got something other than a NOOP reply";
        __atomic_fetch_add(&f->replies, (unsigned long)k, __ATOMIC_RELAXED);
        last = now_us();
        if (!wire_send_all(f->fd, noops, (size_t)k)) {
            f->failed = "a flooder's connection ended";
            break;
        }
    }
    return NULL;
}

struct flood_figures {
    double total, each; /* replies a second */
    double median, p99; /* the bystander's round trips, us */
    double cpu;         /* the server's, % of a core */
    size_t round_trips;
    const char *failed;
};

static unsigned long replies_of(struct flooder *f, unsigned n)
{
    unsigned long sum = 0;
    for (unsigned i = 0; i < n; i++)
        sum += __atomic_load_n(&f[i].replies, __ATOMIC_RELAXED);
    return sum;
}

static struct flood_figures flood_once(const char *socket_path, long pid, unsigned count,
                                       int warm_ms, int span_ms)
{
    struct flood_figures r;
    memset(&r, 0, sizeof(r));
    struct flooder f[MAX_FLOODERS];
    memset(f, 0, sizeof(f));
    int bystander_fd = connect_as(socket_path, 0, CAP_MS);
    if (bystander_fd < 0) {
        r.failed = "the bystander cannot connect";
        return r;
    }
    unsigned started = 0;
    for (; started < count; started++) {
        f[started].fd = connect_as(socket_path, 0, CAP_MS);
        if (f[started].fd < 0) {
            r.failed = "a flooder cannot connect";
            break;
        }
        if (pthread_create(&f[started].thread, NULL, flooder_run, &f[started]) != 0)
            fail("pthread_create");
    }
    struct bystander b;
    memset(&b, 0, sizeof(b));
    if (!r.failed) {
        usleep((useconds_t)warm_ms * 1000);
        unsigned long before = replies_of(f, count);
        double t0 = now_us(), ticks = cpu_ticks(pid);
        bystander_start(&b, bystander_fd, -1, 0);
        usleep((useconds_t)span_ms * 1000);
        unsigned long after = replies_of(f, count);
        double t1 = now_us();
        r.cpu = ticks_percent(ticks, cpu_ticks(pid), t1 - t0);
        bystander_stop(&b);
        r.total = (double)(after - before) / ((t1 - t0) / 1e6);
        r.each = r.total / count;
        r.round_trips = b.n;
        if (b.n > 0) {
            qsort(b.rt, b.n, sizeof(double), cmp);
            r.median = b.rt[b.n / 2];
            r.p99 = b.rt[(size_t)((double)b.n * 0.99)];
        }
        if (b.stalled || b.lost || b.n == 0)
            r.failed = b.lost ? "the bystander's connection ended" : "the bystander stalled";
    }
    for (unsigned i = 0; i < started; i++) {
        f[i].stop = 1;
        pthread_join(f[i].thread, NULL);
        if (!r.failed && f[i].failed)
            r.failed = (const char *)f[i].failed;
        close(f[i].fd);
    }
    free(b.rt);
    close(bystander_fd);
    return r;
}

static void flood(const char *socket_path, long pid, const char *idle_list,
                  const char *flooder_list, int warm_ms, int span_ms)
{
    unsigned idle[MAX_STEPS], flooders[MAX_STEPS];
    unsigned n_idle = parse_list(idle_list, idle, MAX_STEPS);
    unsigned n_flooders = parse_list(flooder_list, flooders, MAX_STEPS);
    for (unsigned j = 0; j < n_flooders; j++)
        if (flooders[j] < 1 || flooders[j] > MAX_FLOODERS)
            fail("F is 1 to 64");
    struct flood_figures base[MAX_STEPS];
    memset(base, 0, sizeof(base));
    struct idle_set s = {NULL, 0, 0};
    for (unsigned i = 0; i < n_idle; i++) {
        const char *stopped = idle[i] > s.n ? idle_open_to(&s, socket_path, idle[i]) : NULL;
        for (unsigned j = 0; j < n_flooders; j++) {
            unsigned f = flooders[j];
            char label[96], text[128], a[16], b[16], c[16];
            struct flood_figures r;
            memset(&r, 0, sizeof(r));
            r.failed = stopped;
            if (!stopped)
                r = flood_once(socket_path, pid, f, warm_ms, span_ms);
            if (i == 0)
                base[j] = r;
            snprintf(label, sizeof(label), "%u idle, %u flooder%s: replies/s", idle[i], f,
                     f == 1 ? "" : "s");
            if (r.failed) {
                printf("  %u idle, %u flooder%s: %s\n", idle[i], f, f == 1 ? "" : "s", r.failed);
                snprintf(text, sizeof(text), "failed: %s", r.failed);
                cell(label, text);
                continue;
            }
            printf("  %u idle, %u flooder%s: %.0f replies/s (%.0f each), bystander %zu NOOPs, "
                   "median %.1f us, p99 %.1f us; server CPU %.0f %% of a core\n",
                   idle[i], f, f == 1 ? "" : "s", r.total, r.each, r.round_trips, r.median, r.p99,
                   r.cpu);
            ratio_text(a, sizeof(a), r.total, base[j].failed ? -1 : base[j].total);
            if (f == 1)
                snprintf(text, sizeof(text), "%.0fk (%s)", r.total / 1e3, a);
            else
                snprintf(text, sizeof(text), "%.0fk, %.0fk each (%s)", r.total / 1e3, r.each / 1e3,
                         a);
            cell(label, text);
            snprintf(label, sizeof(label), "%u idle, %u flooder%s: NOOP med/p99", idle[i], f,
                     f == 1 ? "" : "s");
            ratio_text(b, sizeof(b), r.median, base[j].failed ? -1 : base[j].median);
            ratio_text(c, sizeof(c), r.p99, base[j].failed ? -1 : base[j].p99);
            snprintf(text, sizeof(text), "%.0f / %.0f us (%s / %s)", r.median, r.p99, b, c);
            cell(label, text);
        }
    }
    idle_close(&s);
}

/* ---- connections in each watch state ------------------------------------------ */

/* A client whose replies fill its socket: FILL_BYTES of NOOPs sent and
 * handled (the log), the bytes in its socket settled. Each reply goes out on
 * its own while there is room, so the socket is full after a few hundred;
 * the rest wait in the server. */
struct filler {
    struct conn *c;
    long in_socket;    /* reply bytes waiting in its socket */
    double handled_us; /* from the first NOOP sent to the last handled */
    const char *failed;
};

static void filler_start(struct filler *f, const char *socket_path, const char *log_path)
{
    static const uint8_t noops[FILL_BYTES]; /* OP_NOOP is 0 */
    struct outcome o;
    memset(f, 0, sizeof(*f));
    f->c = announce(socket_path, 0, &o);
    if (!f->c || o.got != GOT_MESSAGE || o.op != OP_ANNOUNCE) {
        f->failed = "the client that fills its socket cannot connect";
        return;
    }
    char needle[48];
    snprintf(needle, sizeof(needle), "[Client %u] NOOP\n", o.value);
    long offset = file_length(log_path);
    double t0 = now_us();
    if (!wire_send_all(f->c->fd, noops, sizeof(noops)) ||
        log_wait_lines(log_path, needle, &offset, FILL_BYTES, CAP_MS) < FILL_BYTES)
        f->failed = "the log did not show the NOOPs that fill a socket handled";
    f->handled_us = now_us() - t0;
    f->in_socket = settled_unread(f->c->fd);
}

/* A client that sends SET_PROPERTY requests of TRICKLE_REQUEST bytes one
 * byte every TRICKLE_MS, reading the replies as they come, on a thread of
 * its own. */
struct trickle {
    struct party p;
    uint32_t atom;
    pthread_t thread;
    volatile int stop;
    unsigned long bytes, replies, errors, events;
    int lost;
};

static void *trickle_run(void *arg)
{
    struct trickle *t = arg;
    uint8_t req[TRICKLE_REQUEST];
    memset(req, 'v', sizeof(req));
    req[0] = OP_SET_PROPERTY;
    put16(req + 1, t->p.window);
    req[3] = NS_NORMAL;
    put32(req + 4, t->atom);
    put16(req + 8, TRICKLE_REQUEST - 10);
    while (!t->stop && !t->lost) {
        if (!wire_send_all(t->p.c->fd, req + t->bytes % TRICKLE_REQUEST, 1)) {
            t->lost = 1;
            break;
        }
        t->bytes++;
        usleep(TRICKLE_MS * 1000);
        const uint8_t *r;
        int with_fd;
        t->lost = conn_recv(t->p.c) < 0;
        while (conn_take(t->p.c, &r, &with_fd) > 0) {
            /* Its own changes also come back as PROPERTY_NOTIFY events. */
            t->events += r[0] == OP_EVENT;
            t->replies += r[0] != OP_EVENT;
            t->errors += r[0] != OP_EVENT && r[0] != OP_SET_PROPERTY;
        }
    }
    return NULL;
}

static void trickle_start(struct trickle *t, const char *socket_path)
{
    memset(t, 0, sizeof(*t));
    party_join(&t->p, socket_path);
    uint8_t req[2 + 16] = {OP_INTERN_ATOM, 16};
    memcpy(req + 2, "loop_cost_bytes_", 16);
    struct outcome o = call_for(t->p.c, req, sizeof(req), CAP_MS);
    if (o.got != GOT_MESSAGE || o.op != OP_INTERN_ATOM)
        fail("the byte-a-time client has no atom");
    t->atom = o.value;
    if (pthread_create(&t->thread, NULL, trickle_run, t) != 0)
        fail("pthread_create");
}

static void trickle_stop(struct trickle *t)
{
    t->stop = 1;
    pthread_join(t->thread, NULL);
    party_leave(&t->p);
}

/* One client in each state, or in the states of mask. */
enum {
    W_READER = 1,
    W_FULL = 2,
    W_PARTIAL = 4,
    W_TRICKLE = 8,
    W_POSTPONED = 16,
    W_HALF_CLOSED = 32
};

struct watchers {
    unsigned mask;
    struct party reader, postponed, half_closed;
    struct filler full;
    struct conn *partial;
    struct trickle trickle;
    double waits_from_us; /* the last read that waits for the share came */
    const char *failed;
};

/* A client with 33 reads unread and a 34th that waits for the share (the
 * holders have it); with half_close, it then shuts its writing down. */
static void postpone_read(struct watchers *w, struct party *p, const char *socket_path,
                          const char *log_path, int half_close)
{
    party_join(p, socket_path);
    if (!party_reads(p, WAITER_READS, 0, 1, log_path) || !party_reads(p, 1, 0, 1, log_path))
        w->failed = "the log did not show a client's reads handled";
    w->waits_from_us = p->asked_us;
    if (half_close)
        shutdown(p->c->fd, SHUT_WR);
}

static void watchers_start(struct watchers *w, unsigned mask, const char *socket_path,
                           const char *log_path)
{
    memset(w, 0, sizeof(*w));
    w->mask = mask;
    if (mask & W_READER) {
        party_join(&w->reader, socket_path);
        if (!party_reads(&w->reader, WAITER_READS, 0, 1, log_path))
            w->failed = "the log did not show the reads handled";
    }
    if (mask & W_FULL) {
        filler_start(&w->full, socket_path, log_path);
        w->failed = w->full.failed ? w->full.failed : w->failed;
    }
    if (mask & W_PARTIAL) {
        struct outcome o;
        uint8_t first = OP_CREATE_WINDOW;
        w->partial = announce(socket_path, 0, &o);
        if (!w->partial || o.got != GOT_MESSAGE || !wire_send_all(w->partial->fd, &first, 1))
            w->failed = "the client with a partial request cannot connect";
    }
    if (mask & W_TRICKLE)
        trickle_start(&w->trickle, socket_path);
    if (mask & W_POSTPONED)
        postpone_read(w, &w->postponed, socket_path, log_path, 0);
    if (mask & W_HALF_CLOSED)
        postpone_read(w, &w->half_closed, socket_path, log_path, 1);
}

static void watchers_stop(struct watchers *w)
{
    if (w->mask & W_READER)
        party_leave(&w->reader);
    if (w->mask & W_FULL)
        conn_free(w->full.c);
    if (w->mask & W_PARTIAL)
        conn_free(w->partial);
    if (w->mask & W_TRICKLE)
        trickle_stop(&w->trickle);
    if (w->mask & W_POSTPONED)
        party_leave(&w->postponed);
    if (w->mask & W_HALF_CLOSED)
        party_leave(&w->half_closed);
}

/* One row: the server's CPU over span_ms with the clients of mask in their
 * states, SETTLE_MS after they are (after the last read that waits came
 * for those that wait for the share), beside the idle figure. */
static void watch_row(const char *label, unsigned mask, const char *socket_path,
                      const char *log_path, long pid, int span_ms, double idle_cpu)
{
    struct watchers w;
    watchers_start(&w, mask, socket_path, log_path);
    double from = (mask & (W_POSTPONED | W_HALF_CLOSED)) ? w.waits_from_us : now_us();
    from += SETTLE_MS * 1e3;
    double cpu = cpu_between(pid, from, from + span_ms * 1e3);
    char text[160];
    printf("  %s: server CPU %.2f %% of a core over %.1f s\n", label, cpu, span_ms / 1e3);
    if (w.failed)
        printf("    %s\n", w.failed);
    if (mask & W_FULL)
        printf("    socket full: %ld B in its socket, %ld B of replies waiting in the server; "
               "the NOOPs handled %.3f s after the first was sent\n",
               w.full.in_socket, (long)FILL_BYTES - w.full.in_socket, w.full.handled_us / 1e6);
    if (mask & W_TRICKLE)
        printf("    a byte every 10 ms: %lu bytes sent, %lu replies (%lu errors), %lu events%s\n",
               w.trickle.bytes, w.trickle.replies, w.trickle.errors, w.trickle.events,
               w.trickle.lost ? "; then its connection ended" : "");
    if (mask & W_POSTPONED)
        printf("    the postponed client %s\n",
               peer_closed(w.postponed.c->fd) ? "was let go" : "was still connected");
    if (mask & W_HALF_CLOSED)
        printf("    the half-closed client %s\n",
               peer_closed(w.half_closed.c->fd) ? "was let go" : "was still connected");
    if (w.failed)
        snprintf(text, sizeof(text), "failed: %s", w.failed);
    else if (idle_cpu >= 0)
        snprintf(text, sizeof(text), "%.2f %% (%+.2f)", cpu, cpu - idle_cpu);
    else
        snprintf(text, sizeof(text), "%.2f %%", cpu);
    cell(label, text);
    if (mask == W_FULL && !w.failed) {
        snprintf(text, sizeof(text), "%ld B / %ld B; %.2f s", w.full.in_socket,
                 (long)FILL_BYTES - w.full.in_socket, w.full.handled_us / 1e6);
        cell("(b) in socket / queued; handled in", text);
    }
    if (mask == W_HALF_CLOSED && !w.failed)
        cell("(d) the half-closed client",
             peer_closed(w.half_closed.c->fd) ? "let go" : "still connected");
    watchers_stop(&w);
}

static void watch(const char *socket_path, const char *log_path, long pid, unsigned idle,
                  int span_ms)
{
    if (span_ms < 100 || span_ms > MAX_SPAN_MS)
        fail("SPAN_MS is 100 to 4000");
    struct idle_set s = {NULL, 0, 0};
    const char *stopped = idle_open_to(&s, socket_path, idle);
    if (stopped)
        fail(stopped);
    double from = now_us() + SETTLE_MS * 1e3;
    double idle_cpu = cpu_between(pid, from, from + span_ms * 1e3);
    char label[64];
    snprintf(label, sizeof(label), "%u idle connections only", idle);
    printf("  %s: server CPU %.2f %% of a core over %.1f s\n", label, idle_cpu, span_ms / 1e3);
    char text[32];
    snprintf(text, sizeof(text), "%.2f %%", idle_cpu);
    cell(label, text);
    watch_row("(a) waiting for its reader", W_READER, socket_path, log_path, pid, span_ms,
              idle_cpu);
    watch_row("(b) socket full", W_FULL, socket_path, log_path, pid, span_ms, idle_cpu);
    watch_row("(e) a partial request", W_PARTIAL, socket_path, log_path, pid, span_ms, idle_cpu);
    watch_row("(f) a byte every 10 ms", W_TRICKLE, socket_path, log_path, pid, span_ms, idle_cpu);
    struct party h1, h2;
    if (!take_share(&h1, &h2, 1, socket_path, log_path)) {
        cell("holders of the share", "failed: the log did not show their reads handled");
    } else {
        watch_row("H1 + H2 holding the share", 0, socket_path, log_path, pid, span_ms, idle_cpu);
        watch_row("(c) postponed (and H1, H2)", W_POSTPONED, socket_path, log_path, pid, span_ms,
                  idle_cpu);
        watch_row("(d) half-closed (and H1, H2)", W_HALF_CLOSED, socket_path, log_path, pid,
                  span_ms, idle_cpu);
        watch_row("all at once",
                  W_READER | W_FULL | W_PARTIAL | W_TRICKLE | W_POSTPONED | W_HALF_CLOSED,
                  socket_path, log_path, pid, span_ms, idle_cpu);
    }
    party_leave(&h1);
    party_leave(&h2);
    idle_close(&s);
}

/* ---- who is served when a placeholder of the share comes free ------------------ */

#define MAX_PARTIES 8

/* Parties followed in the log: each is served (the NOOP sent after its read
 * is handled) or answered BAD_ALLOC, in some order. */
struct fates {
    unsigned n, resolved;
    const struct party *p[MAX_PARTIES];
    char fate[MAX_PARTIES]; /* 's' served, 'b' BAD_ALLOC, 0 neither yet */
    unsigned order[MAX_PARTIES];
    double at_us[MAX_PARTIES];
    long offset;
};

/* Follows the log until more parties are resolved, all are, or end_us. */
static void fates_follow(struct fates *f, const char *log_path, unsigned more, double end_us)
{
    unsigned want = f->resolved + more < f->n ? f->resolved + more : f->n;
    char *line = NULL;
    size_t size = 0;
    for (;;) {
        FILE *file = fopen(log_path, "r");
        ssize_t k;
        if (file && fseek(file, f->offset, SEEK_SET) == 0) {
            while (f->resolved < want && (k = getline(&line, &size, file)) > 0 &&
                   line[k - 1] == '\n') {
                f->offset += k;
                for (unsigned i = 0; i < f->n; i++) {
                    char who[32], noop[48];
                    snprintf(who, sizeof(who), "[Client %u] ", f->p[i]->id);
                    snprintf(noop, sizeof(noop), "[Client %u] NOOP\n", f->p[i]->id);
                    char fate = strcmp(line, noop) == 0                                   ? 's'
                                : strstr(line, who) && strstr(line, "answered BAD_ALLOC") ? 'b'
                                                                                          : 0;
                    if (fate && !f->fate[i]) {
                        f->fate[i] = fate;
                        f->at_us[i] = now_us();
                        f->order[f->resolved++] = i;
                    }
                }
            }
        }
        if (file)
            fclose(file);
        if (f->resolved >= want || now_us() >= end_us)
            break;
        usleep(2000);
    }
    free(line);
}

/* Whether what a party read up to its NOOP's reply agrees with its fate in
 * the log: 34 buffers with a descriptor when served, 33 and a BAD_ALLOC when
 * not. */
static int read_agrees(struct party *p, char fate, char *out, size_t size)
{
    struct tally t = read_to_noop(p);
    snprintf(out, size, "%u fd, %u BAD_ALLOC%s", t.fds, t.bad_alloc,
             t.closed    ? ", then its connection ended"
             : t.stalled ? ", then nothing for 8 s"
                         : "");
    unsigned want = WAITER_READS + (fate == 's');
    return tally_open(&t) && t.noops == 1 && t.fds == want && t.bad_alloc == (fate == 'b') &&
           t.answers == WAITER_READS + 1;
}

struct contest {
    char first;      /* 'W', 'J' or '-' */
    char w, j;       /* their fates */
    double first_ms; /* from H2's hang-up */
    int agrees;
};

/* One run of W and J against H1 and H2; NULL, or what went wrong. */
static const char *contest_once(const char *socket_path, const char *log_path, int j_first,
                                struct contest *r)
{
    struct party h1, h2, w, j;
    memset(r, 0, sizeof(*r));
    const char *failed = NULL;
    int held = take_share(&h1, &h2, 1, socket_path, log_path);
    party_join(j_first ? &j : &w, socket_path);
    party_join(j_first ? &w : &j, socket_path);
    struct fates f;
    memset(&f, 0, sizeof(f));
    f.n = 2;
    f.p[0] = &w;
    f.p[1] = &j;
    if (!held || !party_reads(&w, WAITER_READS, 0, 1, log_path) ||
        !party_reads(&j, WAITER_READS, 0, 1, log_path)) {
        failed = "the log did not show the reads before the 34th handled";
    } else {
        f.offset = file_length(log_path);
        if (!party_reads(&w, 1, 1, 1, log_path))
            failed = "the log did not show W's 34th read handled";
    }
    if (!failed) {
        party_reads(&j, 1, 1, 0, log_path);
        party_leave(&h2);
        double left_us = now_us();
        fates_follow(&f, log_path, 2, j.asked_us + CONTEST_MS * 1e3);
        r->w = f.fate[0];
        r->j = f.fate[1];
        r->first = '-';
        for (unsigned i = 0; i < f.resolved && r->first == '-'; i++)
            if (f.fate[f.order[i]] == 's') {
                r->first = f.order[i] == 0 ? 'W' : 'J';
                r->first_ms = (f.at_us[f.order[i]] - left_us) / 1e3;
            }
        char wt[96], jt[96];
        int w_ok = read_agrees(&w, r->w, wt, sizeof(wt));
        int j_ok = read_agrees(&j, r->j, jt, sizeof(jt));
        r->agrees = w_ok && j_ok;
        printf("    first served %c; W %s, J %s (log); read back: W %s, J %s%s\n", r->first,
               r->w == 's'   ? "served"
               : r->w == 'b' ? "BAD_ALLOC"
                             : "neither",
               r->j == 's'   ? "served"
               : r->j == 'b' ? "BAD_ALLOC"
                             : "neither",
               wt, jt, r->agrees ? "" : " (DISAGREES)");
    }
    if (h2.c)
        party_leave(&h2);
    party_leave(&h1);
    party_leave(&w);
    party_leave(&j);
    return failed;
}

static void share(const char *socket_path, const char *log_path, long pid, int j_first,
                  unsigned runs)
{
    long base = process_fds(pid);
    unsigned w_first = 0, j_first_served = 0, w_bad = 0, j_bad = 0, agree = 0, done = 0;
    double ms[64];
    char letters[65] = "", text[128];
    const char *failed = NULL;
    if (runs < 1 || runs > 64)
        fail("RUNS is 1 to 64");
    printf("  %s accepted first\n", j_first ? "J" : "W");
    for (unsigned i = 0; i < runs && !failed; i++) {
        struct contest r;
        failed = contest_once(socket_path, log_path, j_first, &r);
        if (!failed && !server_back_to(pid, base))
            failed = "the server held more descriptors than before the run";
        if (failed)
            break;
        w_first += r.first == 'W';
        j_first_served += r.first == 'J';
        w_bad += r.w == 'b';
        j_bad += r.j == 'b';
        agree += (unsigned)r.agrees;
        letters[done++] = r.first;
        letters[done] = 0;
        if (r.first != '-')
            ms[w_first + j_first_served - 1] = r.first_ms;
    }
    if (failed)
        printf("  run %u: %s\n", done + 1, failed);
    qsort(ms, w_first + j_first_served, sizeof(double), cmp);
    printf("  %u runs: W served first %u, J first %u; BAD_ALLOC for W %u, for J %u; read back "
           "agrees %u\n",
           done, w_first, j_first_served, w_bad, j_bad, agree);
    snprintf(text, sizeof(text), "%u / %u of %u", w_first, j_first_served, done);
    cell("served first: W / J", text);
    snprintf(text, sizeof(text), "%u / %u", w_bad, j_bad);
    cell("BAD_ALLOC in 6 s: W / J", text);
    cell("first served, run by run", done ? letters : "-");
    /* The median and the most of the runs in which one was served. */
    unsigned served = w_first + j_first_served;
    if (served)
        snprintf(text, sizeof(text), "%.1f ms (max %.1f ms)", ms[served / 2], ms[served - 1]);
    cell("log shows it served, after H2 left", served ? text : "-");
    snprintf(text, sizeof(text), "%u of %u", agree, done);
    cell("read back agrees with the log", text);
    if (failed) {
        snprintf(text, sizeof(text), "run %u: %s", done + 1, failed);
        cell("run failed", text);
    }
}

static const char *waiter_name(unsigned i)
{
    static const char *const names[QUEUE_WAITERS + 1] = {"W1", "W2", "W3", "W4", "N"};
    return names[i];
}

/* One run of four waiters and a newcomer: the order they were served in
 * (W1..W4, the newcomer N) in order; NULL, or what went wrong. The
 * placeholders come free one at a time as H1 reads its answers, or, with
 * hangups, as small holders hang up. */
static const char *queue_once(const char *socket_path, const char *log_path, int hangups,
                              char *order, size_t size, int *in_turn)
{
    struct party h1, small[QUEUE_WAITERS + 1], w[QUEUE_WAITERS + 1];
    const unsigned newcomer = QUEUE_WAITERS, k = hangups ? QUEUE_WAITERS + 1 : 1;
    const char *failed = NULL;
    int held = take_share(&h1, small, k, socket_path, log_path);
    struct fates f;
    memset(&f, 0, sizeof(f));
    f.n = QUEUE_WAITERS + 1;
    /* The newcomer is accepted first, then W1..W4. */
    for (unsigned j = 0; j <= QUEUE_WAITERS; j++) {
        unsigned i = j == 0 ? newcomer : j - 1;
        party_join(&w[i], socket_path);
        f.p[i] = &w[i];
        held = held && party_reads(&w[i], WAITER_READS, 0, 1, log_path);
    }
    f.offset = file_length(log_path);
    for (unsigned i = 0; held && i < QUEUE_WAITERS; i++)
        held = party_reads(&w[i], 1, 1, 1, log_path);
    if (!held)
        failed = "the log did not show the reads handled";
    double end = w[0].asked_us + QUEUE_MS * 1e3;
    unsigned let_go = 0;
    int asked = 0;
    while (!failed && f.resolved < f.n && now_us() < end) {
        if (!asked && f.resolved > 0) {
            party_reads(&w[newcomer], 1, 1, 0, log_path);
            asked = 1;
        }
        if (hangups && let_go == k) {
            fates_follow(&f, log_path, f.n, end);
            break;
        }
        if (hangups) {
            party_leave(&small[let_go]);
        } else {
            const uint8_t *r;
            int with_fd;
            if (conn_next(h1.c, CAP_MS, &r, &with_fd) != GOT_MESSAGE) {
                failed = "H1 got no answer to read";
                break;
            }
        }
        let_go++;
        double step_end = now_us() + QUEUE_STEP_MS * 1e3;
        fates_follow(&f, log_path, 1, step_end < end ? step_end : end);
    }
    size_t at = 0;
    order[0] = 0;
    *in_turn = f.resolved == f.n;
    for (unsigned j = 0; j < f.resolved && at < size; j++) {
        unsigned i = f.order[j];
        *in_turn = *in_turn && i == j && f.fate[i] == 's';
        at += (size_t)snprintf(order + at, size - at, "%s%s%s", j ? " " : "", waiter_name(i),
                               f.fate[i] == 'b' ? "(BAD_ALLOC)" : "");
    }
    for (unsigned i = 0; i < f.n && at < size; i++)
        if (!f.fate[i])
            at += (size_t)snprintf(order + at, size - at, "%s%s", at ? ", not " : "not ",
                                   waiter_name(i));
    printf("    served: %s (%s %u)\n", order,
           hangups ? "holders hung up:" : "answers H1 read:", let_go);
    party_leave(&h1);
    for (unsigned i = 0; i < k; i++)
        party_leave(&small[i]);
    for (unsigned i = 0; i <= QUEUE_WAITERS; i++)
        party_leave(&w[i]);
    return failed;
}

static void queue(const char *socket_path, const char *log_path, long pid, int hangups,
                  unsigned runs)
{
    long base = process_fds(pid);
    unsigned in_turn = 0, done = 0;
    char label[32], order[128], text[160];
    for (unsigned i = 0; i < runs; i++) {
        int ok;
        const char *failed = queue_once(socket_path, log_path, hangups, order, sizeof(order), &ok);
        if (!failed && !server_back_to(pid, base))
            failed = "the server held more descriptors than before the run";
        snprintf(label, sizeof(label), "run %u", i + 1);
        if (failed) {
            snprintf(text, sizeof(text), "failed: %s", failed);
            cell(label, text);
            break;
        }
        cell(label, order);
        in_turn += (unsigned)ok;
        done++;
    }
    snprintf(text, sizeof(text), "%u of %u", in_turn, done);
    cell("W1..W4 in turn, then N", text);
}

static void usage(const char *self)
{
    fprintf(stderr,
            "usage: %s flood SOCKET SERVER_LOG SERVER_PID N[,N...] F[,F...] WARM_MS SPAN_MS\n"
            "       %s watch SOCKET SERVER_LOG SERVER_PID IDLE SPAN_MS\n"
            "       %s share SOCKET SERVER_LOG SERVER_PID wfirst|jfirst RUNS\n"
            "       %s queue SOCKET SERVER_LOG SERVER_PID reads|hangups RUNS\n",
            self, self, self, self);
    exit(2);
}

int main(int argc, char **argv)
{
    const char *kind = argc > 1 ? argv[1] : "";
    setvbuf(stdout, NULL, _IOLBF, 0); /* what was found stays when the run is cut short */
    if (argc < 5)
        usage(argv[0]);
    long pid = strtol(argv[4], NULL, 10);
    if (strcmp(kind, "flood") == 0 && argc == 9)
        flood(argv[2], pid, argv[5], argv[6], atoi(argv[7]), atoi(argv[8]));
    else if (strcmp(kind, "watch") == 0 && argc == 7)
        watch(argv[2], argv[3], pid, (unsigned)strtoul(argv[5], NULL, 10), atoi(argv[6]));
    else if (strcmp(kind, "share") == 0 && argc == 7 &&
             (strcmp(argv[5], "wfirst") == 0 || strcmp(argv[5], "jfirst") == 0))
        share(argv[2], argv[3], pid, argv[5][0] == 'j', (unsigned)strtoul(argv[6], NULL, 10));
    else if (strcmp(kind, "queue") == 0 && argc == 7 &&
             (strcmp(argv[5], "reads") == 0 || strcmp(argv[5], "hangups") == 0))
        queue(argv[2], argv[3], pid, argv[5][0] == 'h', (unsigned)strtoul(argv[6], NULL, 10));
    else
        usage(argv[0]);
    return 0;
}
