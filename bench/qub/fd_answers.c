/* Descriptor answers: READ_PROPERTY of a window's restricted "buffer0"
 * answers with the buffer's descriptor. One case a run (the script starts
 * the server with its descriptor limit and user for each):
 *   hoard SOCKET SERVER_LOG SERVER_PID K N
 *       K plain clients each make a window and pipeline N reads of its
 *       buffer0, reading nothing; the server's descriptors are counted every
 *       5 ms for 3 s. Then a bystander connects, makes a window and reads its
 *       buffer0; then the K clients read all they were sent and a NOOP's
 *       reply, or the end of their connection.
 *   crowd SOCKET SERVER_LOG SERVER_PID K N
 *       an innocent client makes a window and reads its buffer0 once; K
 *       clients each pipeline N reads of their own buffer0 and read nothing
 *       (descriptors counted for 2 s). Then, at once, the innocent reads its
 *       buffer0 again and a newcomer connects, makes a window and reads its
 *       buffer0; then the K clients read what they were sent.
 *   reader SOCKET SERVER_LOG SERVER_PID N
 *       a window manager reads its own buffer0 N times, each answer awaited
 *       before the next request, keeping the events that come before it,
 *       while a plain client changes properties of its own windows (a
 *       PROPERTY_NOTIFY for each window manager) as fast as it is answered;
 *       the reads begin once its first batch is answered.
 *   idle SOCKET SERVER_LOG SERVER_PID N
 *       N clients connect and ANNOUNCE one after another (the total time, at
 *       most 60 s) and stay; then one more client makes 30 windows, each
 *       awaited, and 30 newcomers connect and ANNOUNCE, each closed after:
 *       the median of each.
 *   refused SOCKET SERVER_LOG SERVER_PID HOLD_MS N@MS[,N@MS...] -- HOLDER...
 *       runs the holder's command line (a "holder" run, as the server's
 *       user) and, once it holds, makes a window and pipelines N reads of its
 *       buffer0 MS milliseconds after the first group, reading the answers
 *       as they come; the holder is asked to let go HOLD_MS after the first
 *       read. When all are answered (at most 20 s), a NOOP: answered means
 *       the client was kept. One group: the buffers with a descriptor, the
 *       BAD_ALLOCs and when the first and last came; more: each answer and
 *       its time after its own read.
 *   wm_behind SOCKET SERVER_LOG SERVER_PID N QUIET_MS
 *       a window manager reads nothing while a plain client changes distinct
 *       properties in pipelined batches: for QUIET_MS at least, and until its
 *       socket is full (the bytes waiting there stay the same while 2000
 *       more changes are answered, their events queued in the server; at
 *       most 5 s more). Then it pipelines N reads of its buffer0 and still
 *       reads nothing until the server's log shows 33 of them handled (at
 *       most 8 s); then it reads everything until a NOOP sent after the last
 *       answer is answered, or its connection ends (at most 20 s). The bytes
 *       waiting, and whether the log says the changer was held up.
 *   cpu SOCKET SERVER_LOG SERVER_PID K N
 *       K clients each make a window; after 1 s, the server's CPU time over
 *       5 s. Then each pipelines N reads of its buffer0 and reads none; after
 *       1 s, the server's CPU time over 5 s again.
 *   readall SOCKET SERVER_LOG SERVER_PID ROUNDS AFTER
 *       ROUNDS times a NOOP and a read of buffer0 in one write, both
 *       answers read once the read's has come; then a NOOP and AFTER reads
 *       in one write, and nothing read until the server's log shows the
 *       AFTER reads handled (at most 8 s); then everything read; then a
 *       NOOP: what the burst brought, kept (answered) or dropped, after how
 *       many answers, and the log's reason. The client works 0.2 ms on each
 *       answer and reply before it reads on.
 *   steady SOCKET SERVER_LOG SERVER_PID D[,D...] TOTAL
 *       for each D, a client of its own keeps D reads of buffer0
 *       outstanding, one more sent for each answer read, until TOTAL
 *       answers; after its first write and after each answer and the read
 *       it sends, 0.2 ms of work before it reads on. Kept or dropped as
 *       above, and when dropped its descriptors in flight at the drop (the
 *       answers it got in all less those it had read when it sent the last
 *       read the server handled).
 *   wm_reads SOCKET SERVER_LOG SERVER_PID RUNS ROUNDS PER_ROUND
 *       RUNS times: a window manager pipelines PER_ROUND reads of its
 *       buffer0 a round, ROUNDS rounds, and reads everything as it comes
 *       (20 us of work on each event, 0.2 ms on each answer; at most 20 s a
 *       run), while a plain client's property changes stream in from a
 *       thread; kept or dropped as above.
 *   unread SOCKET SERVER_LOG SERVER_PID N
 *       N reads of buffer0 in one write and nothing read: when the log
 *       tells of the client's end ("dropped: " or "Client disconnected") and
 *       when its connection ends (at most 10 s), then the answers it was
 *       sent and that log line.
 *   burst SOCKET SERVER_LOG SERVER_PID N -- HOLDER...
 *       once the holder holds, N reads of buffer0 and a NOOP in one write,
 *       read as they come (at most 30 s): when the first and last answer and
 *       the NOOP's reply came, the BAD_ALLOCs, and the least and most MS of
 *       the log's "answered BAD_ALLOC after MS ms" for the client.
 *   retry SOCKET SERVER_LOG SERVER_PID K N WHY [-- HOLDER...]
 *       (once the holder holds, when given) K clients each make a window;
 *       a bystander's NOOPs for 2 s at the pace below, the server's CPU
 *       meanwhile. Then each client pipelines N reads of buffer0 and reads
 *       none; until 4.9 s after the first write: when the log shows them all
 *       handled, the server's CPU before and after, and 1000 NOOPs of the
 *       bystander spread over the time. After the 5 s, the log's "answered
 *       BAD_ALLOC after" lines that contain WHY, and the clients dropped.
 *   holder COUNT CAP_MS [PROBE_LIMIT]
 *       passes COUNT descriptors (copies of one) over a socketpair of its own
 *       and reads none, so that they stay in flight for its user; says so on
 *       stdout with whether one more pass goes through at RLIMIT_NOFILE
 *       PROBE_LIMIT (1024), and lets go at a byte or the end of stdin, or
 *       after CAP_MS.
 * Every wait for an answer is capped at 8 s, the reader at 30 s in all, the
 * pipelining clients' reads at 10 s. Lines "| LABEL | VALUE" are the cells
 * of the script's table.
 * Usage: fd_answers hoard|crowd|reader|idle|refused|wm_behind|cpu|readall|
 *            steady|wm_reads|unread|burst|retry SOCKET SERVER_LOG SERVER_PID ARGS...
 *        fd_answers holder COUNT CAP_MS [PROBE_LIMIT] */
#include "buffer_wire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#define DRAIN_CAP_MS 10000
#define READER_CAP_MS 30000
#define MAX_CLIENTS 64
#define FLOOD_WINDOWS 40
#define FLOOD_ATOMS 5000
#define IDLE_OPEN_CAP_MS 60000
#define IDLE_SAMPLES 30
#define HOLDER_BATCH 250 /* descriptors in one message; the kernel takes 253 */
#define SERVER_NOFILE 1024
#define MAX_ASKED 256
#define ASK_CAP_MS 20000
#define BURST_CAP_MS 30000
#define WM_CAP_MS 20000
#define SETTLE_MS 1000
#define CPU_MS 5000

/* A window manager with a window of its own, and a plain client (its
 * connection in *flooder_fd) whose windows and atoms are made for a
 * property flood f, not started yet. */
static struct conn *wm_beside_flooder(const char *socket_path, unsigned *window, unsigned *id,
                                      int *flooder_fd, struct prop_flood *f, const char *tag)
{
    struct conn *c = client_with_window(socket_path, FLAG_WM_EVENTS, window, id);
    *flooder_fd = connect_as(socket_path, 0, CAP_MS);
    if (*flooder_fd < 0 ||
        !prop_flood_prepare(f, *flooder_fd, FLOOD_WINDOWS, FLOOD_ATOMS, tag))
        fail("the flooder cannot make its windows and atoms");
    return c;
}

/* Starts the flood and waits until it is in full swing: its first batch
 * answered (the events of that batch wait for the reader). */
static void prop_flood_swing(struct prop_flood *f)
{
    prop_flood_start(f);
    double t0 = now_us();
    while (f->answered < PROP_FLOOD_BATCH && !f->ended && now_us() - t0 < CAP_MS * 1e3)
        usleep(1000);
}

/* ---- the server's descriptors ---------------------------------------------- */

/* The most descriptors the server held in a count every 5 ms for ms
 * milliseconds; the last count in *last. */
static long peak_fds(long pid, int ms, long *last)
{
    long peak = -1;
    double end = now_us() + ms * 1e3;
    while (now_us() < end) {
        long n = process_fds(pid);
        if (n > peak)
            peak = n;
        *last = n;
        usleep(5000);
    }
    return peak;
}

/* ---- the pipelining clients ---------------------------------------------- */

struct pipeliner {
    struct conn *c;
    unsigned window, id;
    unsigned long answers, with_fd, bad_alloc, other_errors;
    int cut_short; /* its connection ended before all its reads went out */
    int state;     /* 0 reading, 1 answered the NOOP (connected), 2 ended */
};

static void pipelines_start(const char *socket_path, struct pipeliner *p, unsigned k, unsigned n)
{
    for (unsigned i = 0; i < k; i++) {
        memset(&p[i], 0, sizeof(p[i]));
        p[i].c = client_with_window(socket_path, 0, &p[i].window, &p[i].id);
    }
    uint8_t *reqs = malloc(14 * (size_t)n);
    if (!reqs)
        fail("out of memory");
    for (unsigned i = 0; i < k; i++) {
        for (unsigned j = 0; j < n; j++)
            read_buffer_request(reqs + 14 * (size_t)j, p[i].window);
        p[i].cut_short = !wire_send_all(p[i].c->fd, reqs, 14 * (size_t)n);
    }
    free(reqs);
}

/* Each client sends a NOOP and reads all that comes until its reply or the
 * end of its connection (at most DRAIN_CAP_MS in all); prints what they got. */
static void pipelines_drain(struct pipeliner *p, unsigned k, unsigned n, const char *log_path)
{
    /* A NOOP that cannot go out (the server closed the connection) leaves
     * what was sent before to be read up to the end. */
    uint8_t noop = OP_NOOP;
    for (unsigned i = 0; i < k; i++)
        if (p[i].state == 0)
            wire_send_all(p[i].c->fd, &noop, 1);
    double t0 = now_us();
    for (;;) {
        struct pollfd fds[MAX_CLIENTS];
        unsigned open = 0;
        for (unsigned i = 0; i < k; i++) {
            fds[i] = (struct pollfd){p[i].state == 0 ? p[i].c->fd : -1, POLLIN, 0};
            open += p[i].state == 0;
        }
        if (open == 0 || now_us() - t0 > DRAIN_CAP_MS * 1e3)
            break;
        if (poll(fds, k, 100) <= 0)
            continue;
        for (unsigned i = 0; i < k; i++) {
            if (p[i].state != 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int got = conn_recv(p[i].c);
            const uint8_t *r;
            int fd_came, took;
            while (p[i].state == 0 && (took = conn_take(p[i].c, &r, &fd_came)) > 0) {
                if (r[0] == OP_NOOP)
                    p[i].state = 1;
                else if (r[0] == OP_READ_PROPERTY)
                    p[i].answers++;
                else if (r[0] == OP_ERROR && r[1] == ERR_BAD_ALLOC)
                    p[i].bad_alloc++;
                else if (r[0] == OP_ERROR)
                    p[i].other_errors++;
                p[i].with_fd += (unsigned long)fd_came;
            }
            if (p[i].state == 0 && (got < 0 || took < 0))
                p[i].state = 2;
        }
    }
    unsigned dropped = 0, resets = 0, waiting = 0, lines = 0, cut = 0;
    unsigned long answers = 0, with_fd = 0, bad_alloc = 0, other = 0;
    for (unsigned i = 0; i < k; i++) {
        dropped += p[i].state == 2;
        resets += p[i].state == 2 && p[i].c->reset;
        waiting += p[i].state == 0;
        answers += p[i].answers;
        with_fd += p[i].with_fd;
        bad_alloc += p[i].bad_alloc;
        other += p[i].other_errors;
        cut += (unsigned)p[i].cut_short;
        char needle[64];
        snprintf(needle, sizeof(needle), "[Client %u] Client disconnected", p[i].id);
        lines += log_count(log_path, needle) > 0;
    }
    printf("  the %u pipelining clients then read: %lu buffer answers of %lu asked (%lu with a "
           "descriptor), %lu BAD_ALLOC, %lu other errors;\n"
           "    %u DROPPED (%u of them by a reset), %u still connected, %u without their NOOP's "
           "reply after %d s\n",
           k, answers, (unsigned long)k * n, with_fd, bad_alloc, other, dropped, resets,
           k - dropped - waiting, waiting, DRAIN_CAP_MS / 1000);
    if (cut)
        printf("    (%u of them were closed before all their reads went out)\n", cut);
    printf("  server log: \"Client disconnected\" for %u of them, %u such lines in all\n", lines,
           log_count(log_path, "Client disconnected"));
    char text[64];
    snprintf(text, sizeof(text), "%u of %u (log %u)", dropped, k, lines);
    cell("pipelining clients dropped", text);
    snprintf(text, sizeof(text), "%lu of %lu", with_fd, (unsigned long)k * n);
    cell("descriptors they got", text);
}

/* ---- the cases ------------------------------------------------------------- */

static void hoard(const char *socket_path, const char *log_path, long pid, unsigned k, unsigned n)
{
    struct pipeliner p[MAX_CLIENTS];
    long before = process_fds(pid), last;
    pipelines_start(socket_path, p, k, n);
    long peak = peak_fds(pid, 3000, &last);
    printf("  %u client%s each pipelined %u reads of its buffer0, reading none\n", k,
           k == 1 ? "" : "s", n);
    printf("  server descriptors: %ld before, peak %ld in 3 s, %ld at the end\n", before, peak,
           last);
    char text[64];
    snprintf(text, sizeof(text), "%ld (%ld before)", peak, before);
    cell("server descriptors at peak", text);

    struct outcome o;
    struct conn *b = announce(socket_path, 0, &o);
    if (!b)
        fail("the bystander cannot dial");
    printf("  bystander ANNOUNCE: %s\n", outcome_text(text, sizeof(text), &o, OP_ANNOUNCE));
    if (o.got == GOT_MESSAGE && o.op == OP_ANNOUNCE) {
        o = create_window(b);
        outcome_text(text, sizeof(text), &o, OP_CREATE_WINDOW);
        printf("  bystander CREATE_WINDOW: %s\n", text);
        cell("bystander CREATE_WINDOW", text);
        if (o.got == GOT_MESSAGE && o.op == OP_CREATE_WINDOW) {
            o = read_buffer(b, o.value);
            outcome_text(text, sizeof(text), &o, OP_READ_PROPERTY);
            printf("  bystander reads its buffer0: %s\n", text);
            cell("bystander buffer0", text);
        } else {
            cell("bystander buffer0", "-");
        }
    } else {
        char t2[80];
        snprintf(t2, sizeof(t2), "ANNOUNCE %s", text);
        cell("bystander CREATE_WINDOW", t2);
        cell("bystander buffer0", "-");
    }
    pipelines_drain(p, k, n, log_path);
    conn_free(b);
    for (unsigned i = 0; i < k; i++)
        conn_free(p[i].c);
}

struct innocent_run {
    struct conn *c;
    unsigned window;
    struct outcome read;
};

static void *innocent_thread(void *arg)
{
    struct innocent_run *r = arg;
    r->read = read_buffer(r->c, r->window);
    return NULL;
}

struct newcomer_run {
    const char *socket_path;
    struct conn *c;
    struct outcome announce, create, read;
    double us; /* from its dial to its last answer */
};

static void *newcomer_thread(void *arg)
{
    struct newcomer_run *r = arg;
    double t0 = now_us();
    memset(&r->create, 0, sizeof(r->create));
    memset(&r->read, 0, sizeof(r->read));
    r->create.got = r->read.got = -1; /* not asked */
    r->c = announce(r->socket_path, 0, &r->announce);
    if (r->c && r->announce.got == GOT_MESSAGE && r->announce.op == OP_ANNOUNCE) {
        r->create = create_window(r->c);
        if (r->create.got == GOT_MESSAGE && r->create.op == OP_CREATE_WINDOW)
            r->read = read_buffer(r->c, r->create.value);
    }
    r->us = now_us() - t0;
    return NULL;
}

static void crowd(const char *socket_path, const char *log_path, long pid, unsigned k, unsigned n)
{
    struct innocent_run innocent;
    innocent.c = client_with_window(socket_path, 0, &innocent.window, NULL);
    struct outcome first = read_buffer(innocent.c, innocent.window);
    char text[64], t2[128];
    printf("  innocent client, before the flood, reads its buffer0: %s\n",
           outcome_text(text, sizeof(text), &first, OP_READ_PROPERTY));

    struct pipeliner p[MAX_CLIENTS];
    long before = process_fds(pid), last;
    pipelines_start(socket_path, p, k, n);
    long peak = peak_fds(pid, 2000, &last);
    printf("  %u clients each pipelined %u reads of their buffer0, reading none; server "
           "descriptors: %ld before, peak %ld in 2 s, %ld at the end\n",
           k, n, before, peak, last);
    snprintf(text, sizeof(text), "%ld (%ld before)", peak, before);
    cell("server descriptors at peak", text);

    struct newcomer_run newcomer = {.socket_path = socket_path};
    pthread_t ti, tn;
    if (pthread_create(&ti, NULL, innocent_thread, &innocent) != 0)
        fail("pthread_create");
    if (pthread_create(&tn, NULL, newcomer_thread, &newcomer) != 0)
        fail("pthread_create");
    pthread_join(ti, NULL);
    pthread_join(tn, NULL);

    outcome_text(text, sizeof(text), &innocent.read, OP_READ_PROPERTY);
    printf("  innocent reads its buffer0 again: %s\n", text);
    cell("innocent's buffer0 again", text);
    if (!newcomer.c) {
        printf("  newcomer: cannot dial the socket\n");
        cell("newcomer", "cannot dial");
    } else if (newcomer.announce.got != GOT_MESSAGE || newcomer.announce.op != OP_ANNOUNCE) {
        outcome_text(text, sizeof(text), &newcomer.announce, OP_ANNOUNCE);
        printf("  newcomer ANNOUNCE: %s\n", text);
        snprintf(t2, sizeof(t2), "ANNOUNCE %s", text);
        cell("newcomer", t2);
    } else if (newcomer.create.got != GOT_MESSAGE || newcomer.create.op != OP_CREATE_WINDOW) {
        outcome_text(text, sizeof(text), &newcomer.create, OP_CREATE_WINDOW);
        printf("  newcomer announced; CREATE_WINDOW: %s\n", text);
        snprintf(t2, sizeof(t2), "CREATE_WINDOW %s", text);
        cell("newcomer", t2);
    } else {
        outcome_text(text, sizeof(text), &newcomer.read, OP_READ_PROPERTY);
        char ta[32], tc[32];
        printf("  newcomer announced (%s), made a window (%s), reads its buffer0: %s\n",
               time_text(ta, sizeof(ta), newcomer.announce.us),
               time_text(tc, sizeof(tc), newcomer.create.us), text);
        snprintf(t2, sizeof(t2), "%s (all %s)", text, time_text(ta, sizeof(ta), newcomer.us));
        cell("newcomer's buffer0", t2);
    }
    pipelines_drain(p, k, n, log_path);
    conn_free(innocent.c);
    conn_free(newcomer.c);
    for (unsigned i = 0; i < k; i++)
        conn_free(p[i].c);
}

static void reader(const char *socket_path, const char *log_path, unsigned n)
{
    unsigned window;
    int flooder_fd;
    struct prop_flood f;
    struct conn *c = wm_beside_flooder(socket_path, &window, NULL, &flooder_fd, &f, "fdflood");
    /* The events read while the flooder made its windows. */
    const uint8_t *r;
    int fd_came;
    while (conn_next(c, 200, &r, &fd_came) == GOT_MESSAGE)
        ;

    struct kept_events kept = {NULL, 0, 0};
    double *us = calloc(n, sizeof(double));
    if (!us)
        fail("out of memory");
    /* The reads begin once the flood is in full swing. */
    prop_flood_swing(&f);
    unsigned long answered_before = f.answered;
    uint8_t req[14];
    read_buffer_request(req, window);
    double t0 = now_us();
    unsigned done = 0, with_fd = 0;
    struct outcome last;
    memset(&last, 0, sizeof(last));
    for (; done < n && now_us() - t0 < READER_CAP_MS * 1e3; done++) {
        last = call_keeping(c, req, sizeof(req), CAP_MS, &kept);
        us[done] = last.us;
        if (last.got != GOT_MESSAGE || last.op != OP_READ_PROPERTY)
            break;
        with_fd += (unsigned)last.with_fd;
    }
    double total = now_us() - t0;
    unsigned long flood_answered = f.answered - answered_before;
    int flood_ended = f.ended;
    f.stop = 1;
    pthread_join(f.thread, NULL);

    char text[64];
    if (done < n && (last.got != GOT_MESSAGE || last.op != OP_READ_PROPERTY))
        printf("  reader: answer %u of %u: %s; it stopped there\n", done + 1, n,
               outcome_text(text, sizeof(text), &last, OP_READ_PROPERTY));
    else if (done < n)
        printf("  reader: stopped after %d s\n", READER_CAP_MS / 1000);
    double slowest = 0;
    for (unsigned i = 0; i < done; i++)
        slowest = us[i] > slowest ? us[i] : slowest;
    qsort(us, done, sizeof(double), cmp);
    printf("  reader (window manager): %u buffer0 answers of %u (%u with a descriptor) in %.3f s; "
           "median %.1f us, slowest %.2f ms; %zu events read and kept on the way\n",
           done, n, with_fd, total / 1e6, done ? us[done / 2] : 0, slowest / 1e3, kept.n);
    printf("  flooder: %lu property changes answered before the reads began, %lu while they "
           "ran%s\n",
           answered_before, flood_answered,
           flood_ended ? " (its flood ended before the reader was done)" : "");
    log_print_holdups(log_path);
    snprintf(text, sizeof(text), "%.3f s (%u of %u, %u fd)", total / 1e6, done, n, with_fd);
    cell("reader's total time", text);
    snprintf(text, sizeof(text), "%.2f ms", slowest / 1e3);
    cell("slowest answer", text);
    snprintf(text, sizeof(text), "%zu / %lu", kept.n, answered_before + flood_answered);
    cell("events kept / changes made", text);
    free(kept.event);
    free(us);
    conn_free(c);
    close(flooder_fd);
}

/* ---- many idle connections -------------------------------------------------- */

static double median_of(double *us, unsigned n)
{
    if (n == 0)
        return -1;
    qsort(us, n, sizeof(double), cmp);
    return us[n / 2];
}

/* "median (max)" of n times, or what went wrong first. */
static const char *times_text(char *out, size_t size, double *us, unsigned n, unsigned of,
                              const char *failed)
{
    char a[32], b[32];
    if (n == 0) {
        snprintf(out, size, "%s", failed ? failed : "none");
        return out;
    }
    double med = median_of(us, n);
    snprintf(out, size, "%s (max %s)%s%s", time_text(a, sizeof(a), med),
             time_text(b, sizeof(b), us[n - 1]), n < of ? ", then " : "", n < of ? failed : "");
    return out;
}

static void idle(const char *socket_path, long pid, unsigned n)
{
    raise_own_limit((rlim_t)n + 256);
    int *fds = calloc(n, sizeof(int));
    if (!fds)
        fail("out of memory");
    long before = process_fds(pid);
    double t0 = now_us();
    unsigned open = 0;
    const char *stopped = NULL;
    while (open < n) {
        if (now_us() - t0 > IDLE_OPEN_CAP_MS * 1e3) {
            stopped = "the cap";
            break;
        }
        int fd = connect_as(socket_path, 0, CAP_MS);
        if (fd < 0) {
            stopped = "a refused or unanswered ANNOUNCE";
            break;
        }
        fds[open++] = fd;
    }
    double open_us = now_us() - t0;
    long with = process_fds(pid);
    char text[128], t[32];
    printf("  %u connections opened (connect + ANNOUNCE, one after another) in %.3f s%s%s; "
           "server descriptors %ld before, %ld after\n",
           open, open_us / 1e6, stopped ? ", stopped by " : "", stopped ? stopped : "", before,
           with);
    if (stopped)
        snprintf(text, sizeof(text), "%u of %u in %.3f s (%s)", open, n, open_us / 1e6,
                 stopped[0] == 't' ? "cap" : "refused");
    else
        snprintf(text, sizeof(text), "%.3f s", open_us / 1e6);
    cell("time to open them all", text);

    /* One more client makes windows, each awaited. */
    double us[IDLE_SAMPLES];
    unsigned made = 0;
    const char *failed = NULL;
    struct outcome o;
    struct conn *c = announce(socket_path, 0, &o);
    if (!c || o.got != GOT_MESSAGE || o.op != OP_ANNOUNCE) {
        failed = "its ANNOUNCE failed";
    } else {
        for (; made < IDLE_SAMPLES; made++) {
            o = create_window(c);
            if (o.got != GOT_MESSAGE || o.op != OP_CREATE_WINDOW) {
                static char why[64];
                outcome_text(why, sizeof(why), &o, OP_CREATE_WINDOW);
                failed = why;
                break;
            }
            us[made] = o.us;
        }
    }
    times_text(text, sizeof(text), us, made, IDLE_SAMPLES, failed);
    printf("  CREATE_WINDOW by one more client, %u of %u: median %s\n", made, IDLE_SAMPLES, text);
    cell("CREATE_WINDOW median", text);
    conn_free(c);

    /* Newcomers, one after another, each closed after its answer. */
    unsigned came = 0;
    failed = NULL;
    for (; came < IDLE_SAMPLES; came++) {
        double t1 = now_us();
        int fd = connect_as(socket_path, 0, CAP_MS);
        if (fd < 0) {
            failed = "refused or unanswered";
            break;
        }
        us[came] = now_us() - t1;
        close(fd);
    }
    times_text(text, sizeof(text), us, came, IDLE_SAMPLES, failed);
    printf("  newcomers' connect + ANNOUNCE, %u of %u: median %s\n", came, IDLE_SAMPLES, text);
    cell("newcomer connect+ANNOUNCE", text);

    t0 = now_us();
    for (unsigned i = 0; i < open; i++)
        close(fds[i]);
    printf("  (closing the %u took %s)\n", open, time_text(t, sizeof(t), now_us() - t0));
    free(fds);
}

/* ---- a holder of descriptors in flight ---------------------------------------- */

/* Passes count descriptors (copies of one) over a socketpair of its own and
 * reads none, so that they stay in flight, counted against this user. Says
 * "held ..." on stdout, then lets go (closes both ends) at a byte or the end
 * of stdin, or after cap_ms. Runs as the server's user, with a descriptor
 * limit above count: the kernel refuses a pass while the user's descriptors
 * in flight exceed the sender's limit. */
/* One byte over fd with k copies of payload (k at most HOLDER_BATCH): 0, or
 * the errno of the refusal. */
static int pass_copies(int fd, int payload, unsigned k)
{
    union {
        char bytes[CMSG_SPACE(sizeof(int) * HOLDER_BATCH)];
        struct cmsghdr align;
    } control;
    char byte = 'h';
    struct iovec v = {&byte, 1};
    struct msghdr h;
    memset(&h, 0, sizeof(h));
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    h.msg_control = control.bytes;
    h.msg_controllen = CMSG_SPACE(sizeof(int) * k);
    struct cmsghdr *m = CMSG_FIRSTHDR(&h);
    m->cmsg_level = SOL_SOCKET;
    m->cmsg_type = SCM_RIGHTS;
    m->cmsg_len = CMSG_LEN(sizeof(int) * k);
    for (unsigned i = 0; i < k; i++)
        memcpy(CMSG_DATA(m) + i * sizeof(int), &payload, sizeof(int));
    return sendmsg(fd, &h, MSG_DONTWAIT) == 1 ? 0 : errno;
}

static int holder(unsigned count, int cap_ms, unsigned probe_limit)
{
    int sv[2];
    int payload = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (payload < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        fail("holder: no socketpair");
    unsigned sent = 0;
    int error = 0;
    while (sent < count) {
        unsigned k = count - sent < HOLDER_BATCH ? count - sent : HOLDER_BATCH;
        if ((error = pass_copies(sv[0], payload, k)) != 0)
            break;
        sent += k;
    }
    /* Whether one more pass goes through at the server's limit. */
    struct rlimit l;
    int probe = -1;
    if (getrlimit(RLIMIT_NOFILE, &l) == 0) {
        struct rlimit low = l;
        low.rlim_cur = probe_limit < l.rlim_cur ? probe_limit : l.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &low) == 0) {
            probe = pass_copies(sv[0], payload, 1);
            setrlimit(RLIMIT_NOFILE, &l);
        }
    }
    printf("held %u descriptors in flight as uid %u%s%s; one more pass at RLIMIT_NOFILE %u: %s\n",
           sent, (unsigned)getuid(), error ? ", then " : "", error ? strerror(error) : "",
           probe_limit,
           probe < 0    ? "not tried"
           : probe == 0 ? "went through"
                        : strerror(probe));
    fflush(stdout);
    struct pollfd p = {0, POLLIN, 0};
    poll(&p, 1, cap_ms);
    close(sv[0]);
    close(sv[1]);
    printf("released\n");
    return 0;
}

struct holder_proc {
    pid_t pid;
    int to, from; /* its stdin and stdout */
};

/* Starts the holder's command line (with its user and limit) on pipes. */
static void holder_spawn(struct holder_proc *h, char **argv)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        fail("pipe2");
    h->pid = fork();
    if (h->pid < 0)
        fail("fork");
    if (h->pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(argv[0], argv);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    h->to = in[1];
    h->from = out[0];
}

/* The holder's next line within ms milliseconds (without its newline); 0
 * when none came. */
static int holder_line(struct holder_proc *h, char *line, size_t size, int ms)
{
    size_t n = 0;
    double end = now_us() + ms * 1e3;
    while (n + 1 < size) {
        int left = (int)((end - now_us()) / 1e3);
        struct pollfd p = {h->from, POLLIN, 0};
        if (left < 0 || poll(&p, 1, left) != 1 || read(h->from, line + n, 1) != 1)
            break;
        if (line[n] == '\n') {
            line[n] = 0;
            return 1;
        }
        n++;
    }
    line[n] = 0;
    return 0;
}

/* Starts the holder and waits until it says that it holds (at most 10 s). */
static void holder_start(struct holder_proc *h, char **argv)
{
    holder_spawn(h, argv);
    char line[256];
    if (!holder_line(h, line, sizeof(line), 10000))
        fail("the holder did not say that it holds");
    printf("  holder: %s\n", line);
}

static void holder_release(struct holder_proc *h)
{
    if (h->to >= 0) {
        ssize_t ignored = write(h->to, "x", 1);
        (void)ignored;
        close(h->to);
        h->to = -1;
    }
}

/* Lets go and waits for the holder's end (at most 3 s; then it is killed). */
static void holder_end(struct holder_proc *h)
{
    holder_release(h);
    char line[64];
    holder_line(h, line, sizeof(line), 3000);
    double end = now_us() + 3e6;
    int status;
    while (waitpid(h->pid, &status, WNOHANG) == 0) {
        if (now_us() > end) {
            kill(h->pid, SIGKILL);
            waitpid(h->pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    close(h->from);
}

/* ---- answers while passes are refused ---------------------------------------- */

struct answer {
    uint8_t op, error;
    int with_fd;
    double asked_us, at_us; /* since the first request */
};

static const char *answer_text(char *out, size_t size, const struct answer *a)
{
    if (a->op == OP_READ_PROPERTY)
        snprintf(out, size, "%s", a->with_fd ? "buffer+fd" : "buffer, NO fd");
    else if (a->op == OP_ERROR && a->error == ERR_BAD_ALLOC)
        snprintf(out, size, "BAD_ALLOC");
    else if (a->op == OP_ERROR)
        snprintf(out, size, "error %u", a->error);
    else
        snprintf(out, size, "opcode %u", a->op);
    return out;
}

/* Reading a client's answers up to the reply of a NOOP sent after them:
 * whether it came (kept) or the connection ended first (closed), and when,
 * from t0. */
struct to_noop {
    double t0;
    int noop_sent, kept, closed;
    double noop_us, closed_us;
};

/* Sends the NOOP once; 0 when the connection has ended. */
static int to_noop_send(struct conn *c, struct to_noop *s)
{
    if (s->noop_sent)
        return 1;
    uint8_t noop = OP_NOOP;
    s->noop_sent = 1;
    if (wire_send_all(c->fd, &noop, 1))
        return 1;
    s->closed = 1;
    s->closed_us = now_us() - s->t0;
    return 0;
}

/* The next message within ms: 1 with *r an answer or an event; 0 for
 * nothing, the NOOP's reply or the end. */
static int to_noop_next(struct conn *c, struct to_noop *s, int ms, const uint8_t **r, int *with_fd)
{
    int status = conn_next(c, ms, r, with_fd);
    if (status == GOT_CLOSED) {
        s->closed = 1;
        s->closed_us = now_us() - s->t0;
    } else if (status == GOT_MESSAGE && (*r)[0] == OP_NOOP) {
        s->kept = 1;
        s->noop_us = now_us() - s->t0;
    }
    return status == GOT_MESSAGE && !s->kept;
}

/* PLAN is "N@MS[,N@MS...]": N reads of buffer0 pipelined MS milliseconds
 * after the first. The holder (its command line in holder_argv) holds from
 * before the first until hold_ms after it. */
static void refused(const char *socket_path, const char *log_path, int hold_ms, const char *plan,
                    char **holder_argv)
{
    unsigned count[8], at_ms[8], groups = 0, total = 0;
    for (const char *p = plan; *p && groups < 8;) {
        char *end;
        count[groups] = (unsigned)strtoul(p, &end, 10);
        if (*end != '@')
            fail("PLAN is N@MS[,N@MS...]");
        at_ms[groups] = (unsigned)strtoul(end + 1, &end, 10);
        total += count[groups++];
        p = *end == ',' ? end + 1 : end;
    }
    if (groups == 0 || total == 0 || total > MAX_ASKED)
        fail("PLAN asks 1 to 256 reads");

    struct holder_proc h;
    holder_start(&h, holder_argv);
    unsigned window;
    struct conn *c = client_with_window(socket_path, 0, &window, NULL);

    uint8_t reqs[14 * MAX_ASKED];
    struct answer a[MAX_ASKED];
    memset(a, 0, sizeof(a));
    unsigned asked = 0, got = 0, group = 0;
    int released = 0;
    double released_us = -1;
    double t0 = now_us();
    struct to_noop s = {t0, 0, 0, 0, -1, -1};
    for (;;) {
        double t = now_us() - t0;
        while (!s.closed && group < groups && t >= at_ms[group] * 1e3) {
            for (unsigned i = 0; i < count[group]; i++) {
                read_buffer_request(reqs + 14 * i, window);
                a[asked + i].asked_us = t;
            }
            if (!wire_send_all(c->fd, reqs, 14 * (size_t)count[group])) {
                s.closed = 1;
                s.closed_us = t;
            }
            asked += count[group++];
        }
        if (!released && t >= hold_ms * 1e3) {
            holder_release(&h);
            released = 1;
            released_us = t;
        }
        if (s.closed || s.kept || t > (ASK_CAP_MS + CAP_MS) * 1e3)
            break;
        if (group == groups && (got == total || t > ASK_CAP_MS * 1e3) && !to_noop_send(c, &s))
            break;
        const uint8_t *r;
        int with_fd;
        if (to_noop_next(c, &s, 5, &r, &with_fd) && r[0] != OP_EVENT && got < MAX_ASKED) {
            a[got].op = r[0];
            a[got].error = r[0] == OP_ERROR ? r[1] : 0;
            a[got].with_fd = with_fd;
            a[got].at_us = now_us() - t0;
            got++;
        }
    }
    int let_go_early = released_us < 0;
    if (let_go_early)
        released_us = now_us() - t0;
    holder_end(&h);

    unsigned fds = 0, bad_alloc = 0, other = 0;
    for (unsigned i = 0; i < got; i++) {
        fds += a[i].op == OP_READ_PROPERTY && a[i].with_fd;
        bad_alloc += a[i].op == OP_ERROR && a[i].error == ERR_BAD_ALLOC;
    }
    other = got - fds - bad_alloc;
    char text[128], t1[32], t2[32];
    printf("  %u reads of buffer0 asked (plan %s), the holder let go at %.3f s%s: %u answers, "
           "%u buffers with a descriptor, %u BAD_ALLOC, %u other\n",
           asked, plan, released_us / 1e6, let_go_early ? " (the client was done)" : "", got, fds,
           bad_alloc, other);
    if (groups == 1) {
        if (got > 0)
            printf("  answers came from %.3f s to %.3f s after the reads were sent\n",
                   a[0].at_us / 1e6, a[got - 1].at_us / 1e6);
        snprintf(text, sizeof(text), "%u / %u of %u%s", fds, bad_alloc, total,
                 other ? " (and others)" : "");
        cell("buffers+fd / BAD_ALLOC", text);
        if (got > 0)
            snprintf(text, sizeof(text), "%s / %s", time_text(t1, sizeof(t1), a[0].at_us),
                     time_text(t2, sizeof(t2), a[got - 1].at_us));
        else
            snprintf(text, sizeof(text), "none");
        cell("first / last answer at", text);
    } else {
        for (unsigned i = 0; i < asked; i++) {
            char label[64];
            snprintf(label, sizeof(label), "read asked at %.0f s", a[i].asked_us / 1e6);
            if (i < got) {
                char what[32];
                snprintf(text, sizeof(text), "%s after %s", answer_text(what, sizeof(what), &a[i]),
                         time_text(t1, sizeof(t1), a[i].at_us - a[i].asked_us));
            } else {
                snprintf(text, sizeof(text), s.closed ? "none (dropped)" : "no answer");
            }
            printf("  %s: %s\n", label, text);
            cell(label, text);
        }
    }
    if (s.kept)
        snprintf(text, sizeof(text), "kept (NOOP at %s)", time_text(t1, sizeof(t1), s.noop_us));
    else if (s.closed)
        snprintf(text, sizeof(text), "DROPPED at %s", time_text(t1, sizeof(t1), s.closed_us));
    else
        snprintf(text, sizeof(text), "no NOOP answer in %d s", CAP_MS / 1000);
    printf("  client: %s\n", text);
    cell("client", text);
    printf("  server log: %u \"could not be passed\", %u \"answered BAD_ALLOC\", %u \"Client "
           "disconnected\" lines\n",
           log_count(log_path, "could not be passed"), log_count(log_path, "answered BAD_ALLOC"),
           log_count(log_path, "Client disconnected"));
    conn_free(c);
}

/* ---- a window manager behind others' events ----------------------------------- */

/* The window manager's reads the server handles before it reads anything:
 * one past the 32 answers that a queue keeps waiting. */
#define WM_HANDLED 33
/* Changes answered while the bytes waiting at the window manager stay the
 * same: its socket is full, and their events wait in the server. */
#define WM_BEYOND_SOCKET 2000
#define WM_FILL_CAP_MS 5000

static void wm_behind(const char *socket_path, const char *log_path, unsigned n, int quiet_ms)
{
    unsigned window, wm_id;
    int flooder_fd;
    struct prop_flood f;
    struct conn *c = wm_beside_flooder(socket_path, &window, &wm_id, &flooder_fd, &f, "wmflood");

    /* Quiet for at least quiet_ms, and until the socket is full: its bytes
     * stay the same while the changes go on. */
    prop_flood_start(&f);
    double flood_t0 = now_us();
    int unread = unread_bytes(c->fd), full = 0;
    unsigned long answered_same = f.answered; /* answered when the bytes last changed */
    for (;;) {
        double ms = (now_us() - flood_t0) / 1e3;
        int bytes = unread_bytes(c->fd);
        if (bytes != unread) {
            unread = bytes;
            answered_same = f.answered;
        }
        full = f.answered - answered_same >= WM_BEYOND_SOCKET;
        if ((full && ms >= quiet_ms) || f.ended || ms >= quiet_ms + WM_FILL_CAP_MS)
            break;
        usleep(1000);
    }
    double quiet_us = now_us() - flood_t0;
    unsigned long answered_before = f.answered, beyond = f.answered - answered_same;
    unsigned held_before = log_count(log_path, "held up");

    /* The reads, and no reading until the server has handled enough of them
     * (a read it tries again counts again). */
    char needle[64];
    snprintf(needle, sizeof(needle), "[Client %u] READ_PROPERTY(", wm_id);
    long log_offset = file_length(log_path);
    uint8_t *reqs = malloc(14 * (size_t)n);
    if (!reqs)
        fail("out of memory");
    for (unsigned i = 0; i < n; i++)
        read_buffer_request(reqs + 14 * i, window);
    double t0 = now_us();
    struct to_noop s = {t0, 0, 0, 0, -1, -1};
    s.closed = !wire_send_all(c->fd, reqs, 14 * (size_t)n);
    if (s.closed)
        s.closed_us = 0;
    free(reqs);
    unsigned handled = 0;
    while (!s.closed && handled < WM_HANDLED) {
        int left = CAP_MS - (int)((now_us() - t0) / 1e3);
        if (left <= 0 || !log_wait_for(log_path, needle, &log_offset, left))
            break;
        handled++;
    }
    double handled_us = now_us() - t0;
    int unread_handled = unread_bytes(c->fd);

    unsigned got = 0, fds = 0, no_fd = 0, bad_alloc = 0, other = 0;
    unsigned long events = 0;
    double end_us = 0;
    while (!s.closed && !s.kept && now_us() - t0 < WM_CAP_MS * 1e3) {
        if (got == n && !to_noop_send(c, &s))
            break;
        const uint8_t *r;
        int with_fd;
        if (!to_noop_next(c, &s, 50, &r, &with_fd))
            continue;
        if (r[0] == OP_EVENT) {
            events++;
        } else {
            got++;
            fds += r[0] == OP_READ_PROPERTY && with_fd;
            no_fd += r[0] == OP_READ_PROPERTY && !with_fd;
            bad_alloc += r[0] == OP_ERROR && r[1] == ERR_BAD_ALLOC;
            other += r[0] != OP_READ_PROPERTY && !(r[0] == OP_ERROR && r[1] == ERR_BAD_ALLOC);
            end_us = now_us() - t0;
        }
    }
    double total_us = now_us() - t0;
    unsigned long flood_answered = f.answered;
    f.stop = 1;
    pthread_join(f.thread, NULL);
    unsigned held_all = log_count(log_path, "held up");

    char text[128], t1[32];
    printf("  window manager read nothing for %.3f s: %d bytes waiting in its socket, %s (%lu "
           "changes answered by then, %lu of them with those bytes unchanged); %u \"held up\" "
           "lines by then\n",
           quiet_us / 1e6, unread, full ? "full" : "NOT full", answered_before, beyond,
           held_before);
    printf("  then it pipelined %u reads of its buffer0; the server handled %u of them (log) "
           "in %s%s, %d bytes waiting then\n",
           n, handled, time_text(t1, sizeof(t1), handled_us),
           handled < WM_HANDLED ? ", fewer than it waited for" : "", unread_handled);
    printf("  then it read: %u answers (%u buffers with a descriptor, %u without, %u BAD_ALLOC, "
           "%u other; the last at %.3f s) and %lu events in %.3f s; %lu changes answered in "
           "all\n",
           got, fds, no_fd, bad_alloc, other, end_us / 1e6, events, total_us / 1e6, flood_answered);
    log_print_holdups(log_path);
    snprintf(text, sizeof(text), "%d B, %s", unread, full ? "full" : "NOT full");
    cell("socket before the reads", text);
    snprintf(text, sizeof(text), "%s",
             held_all == 0     ? "no"
             : held_before > 0 ? "yes, before the reads"
                               : "yes, after the reads");
    cell("changer held up", text);
    if (handled < WM_HANDLED)
        snprintf(text, sizeof(text), "only %u of %u in %s", handled, WM_HANDLED,
                 time_text(t1, sizeof(t1), handled_us));
    else
        snprintf(text, sizeof(text), "%u in %s", handled, time_text(t1, sizeof(t1), handled_us));
    cell("reads handled, none read", text);
    snprintf(text, sizeof(text), "%u / %u of %u%s", fds, bad_alloc, n,
             no_fd + other ? " (and others)" : "");
    cell("buffers+fd / BAD_ALLOC", text);
    if (s.kept)
        snprintf(text, sizeof(text), "kept (%lu events read)", events);
    else if (s.closed)
        snprintf(text, sizeof(text), "DROPPED at %s (%lu events read)",
                 time_text(t1, sizeof(t1), s.closed_us), events);
    else
        snprintf(text, sizeof(text), "no NOOP answer in %d s", WM_CAP_MS / 1000);
    cell("window manager", text);
    conn_free(c);
    close(flooder_fd);
}

/* ---- the server's CPU with connections waiting for their readers -------------- */

static void cpu_waiting(const char *socket_path, long pid, unsigned k, unsigned n)
{
    raise_own_limit((rlim_t)k + 256);
    struct conn **cs = calloc(k, sizeof(*cs));
    unsigned *windows = calloc(k, sizeof(*windows));
    uint8_t *reqs = malloc(14 * (size_t)n);
    if (!cs || !windows || !reqs)
        fail("out of memory");
    for (unsigned i = 0; i < k; i++)
        cs[i] = client_with_window(socket_path, 0, &windows[i], NULL);
    usleep(SETTLE_MS * 1000);
    double idle_cpu = cpu_percent(pid, CPU_MS);
    printf("  %u clients announced, each with a window, nothing pending: server CPU %.1f %% of "
           "a core over %d s\n",
           k, idle_cpu, CPU_MS / 1000);

    unsigned cut = 0;
    for (unsigned i = 0; i < k; i++) {
        for (unsigned j = 0; j < n; j++)
            read_buffer_request(reqs + 14 * j, windows[i]);
        cut += !wire_send_all(cs[i]->fd, reqs, 14 * (size_t)n);
    }
    usleep(SETTLE_MS * 1000);
    double waiting_cpu = cpu_percent(pid, CPU_MS);
    unsigned dropped = 0;
    long unread_total = 0;
    for (unsigned i = 0; i < k; i++) {
        dropped += peer_closed(cs[i]->fd);
        int unread = 0;
        ioctl(cs[i]->fd, FIONREAD, &unread);
        unread_total += unread;
    }
    printf("  then each pipelined %u reads of its buffer0 and read none (%ld bytes of answers "
           "waiting in their sockets, %u dropped%s): server CPU %.1f %% of a core over %d s; %ld "
           "descriptors\n",
           n, unread_total, dropped, cut ? ", some cut short" : "", waiting_cpu, CPU_MS / 1000,
           process_fds(pid));
    char text[64];
    snprintf(text, sizeof(text), "%.1f %%", idle_cpu);
    cell("server CPU, idle clients", text);
    snprintf(text, sizeof(text), "%.1f %% (%u dropped)", waiting_cpu, dropped);
    cell("server CPU, waiting", text);
    snprintf(text, sizeof(text), "%+.1f %%", waiting_cpu - idle_cpu);
    cell("difference", text);
    for (unsigned i = 0; i < k; i++)
        conn_free(cs[i]);
    free(cs);
    free(windows);
    free(reqs);
}

/* ---- clients that read their answers ------------------------------------------ */

/* The time an ordinary application spends on what it read before it reads
 * on: on each answer (a buffer or an error) and NOOP reply, and on each
 * event. */
#define ANSWER_THINK_US 200.0
#define EVENT_THINK_US 20.0

/* What the log says of a client's end: what follows "dropped: " on its drop
 * line, else "log: Client disconnected" (waited for at most 2 s), else "no
 * log line". */
static const char *drop_reason(const char *log_path, unsigned id, char *out, size_t size)
{
    char who[32], line[1024];
    snprintf(who, sizeof(who), "[Client %u] ", id);
    long offset = 0;
    int disconnected = 0;
    double end = now_us() + 2e6;
    out[0] = 0;
    while (!disconnected && now_us() < end) {
        while (log_next_line(log_path, &offset, who, "dropped: ", "Client disconnected", line,
                             sizeof(line))) {
            char *why = strstr(line, "dropped: ");
            if (why)
                snprintf(out, size, "%s", why + strlen("dropped: "));
            else
                disconnected = 1;
        }
        if (!disconnected)
            usleep(10000);
    }
    if (!out[0])
        snprintf(out, size, "%s", disconnected ? "log: Client disconnected" : "no log line");
    return out;
}

/* "kept, N answers (F fd)", "DROPPED after N answers: WHY", "no answer in
 * 8 s after N answers" or "out of time after N answers". */
static const char *fate_text(char *out, size_t size, const struct tally *t, int kept,
                             const char *log_path, unsigned id)
{
    char extra[48] = "";
    if (t->bad_alloc)
        snprintf(extra, sizeof(extra), ", %u BAD_ALLOC", t->bad_alloc);
    if (kept) {
        snprintf(out, size, "kept, %u answers (%u fd%s)", t->answers, t->fds, extra);
    } else if (t->closed) {
        char why[512];
        snprintf(out, size, "DROPPED after %u answers: %s", t->answers,
                 drop_reason(log_path, id, why, sizeof(why)));
    } else if (t->late) {
        snprintf(out, size, "out of time after %u answers", t->answers);
    } else {
        snprintf(out, size, "no answer in %d s after %u answers", CAP_MS / 1000, t->answers);
    }
    return out;
}

#define READ_ALL_MAX 256

/* rounds times a NOOP and one read of buffer0 in one write, both read once
 * the answer has come (at most CAP_MS); then a NOOP and `after` reads in one
 * write, and nothing read until the server's log shows the reads handled (at
 * most CAP_MS); then everything read, and a NOOP. It works ANSWER_THINK_US
 * on each answer and reply before it reads on. */
static void read_all(const char *socket_path, const char *log_path, unsigned rounds, unsigned after)
{
    unsigned window, id;
    struct conn *c = client_with_window(socket_path, 0, &window, &id);
    struct tally t;
    memset(&t, 0, sizeof(t));
    t.answer_think_us = ANSWER_THINK_US;
    uint8_t reqs[1 + 14 * READ_ALL_MAX];
    reqs[0] = OP_NOOP;
    for (unsigned i = 0; i < rounds && tally_open(&t); i++) {
        read_buffer_request(reqs + 1, window);
        tally_send(c, &t, reqs, 15);
        /* Read once the answer is there: more than the NOOP's 1-byte reply. */
        double sent_us = now_us();
        while (tally_open(&t) && unread_bytes(c->fd) <= 1 && !peer_closed(c->fd) &&
               now_us() - sent_us < CAP_MS * 1e3)
            usleep(50);
        tally_until(c, &t, i + 1, i + 1);
    }
    unsigned rounds_done = t.answers, fds_before = t.fds, noops_before = t.noops;

    char who[32], line[1024];
    snprintf(who, sizeof(who), "[Client %u] ", id);
    long log_offset = file_length(log_path);
    for (unsigned j = 0; j < after; j++)
        read_buffer_request(reqs + 1 + 14 * j, window);
    double t0 = now_us();
    tally_send(c, &t, reqs, 1 + 14 * (size_t)after);
    unsigned handled = 0;
    while (tally_open(&t) && handled < after && now_us() - t0 < CAP_MS * 1e3) {
        int ended = peer_closed(c->fd);
        while (handled < after && log_next_line(log_path, &log_offset, who, "READ_PROPERTY(", NULL,
                                                line, sizeof(line)))
            handled++;
        if (ended)
            break;
        if (handled < after)
            usleep(200);
    }
    double handled_us = now_us() - t0;
    int unread = unread_bytes(c->fd), ended = peer_closed(c->fd);
    tally_until(c, &t, rounds_done + after, noops_before + 1);
    int noop_came = t.noops > noops_before;
    unsigned burst = t.answers - rounds_done, burst_fds = t.fds - fds_before;
    int kept = tally_open(&t) && tally_kept(c, &t);

    char fate[600], text[128], t1[32];
    fate_text(fate, sizeof(fate), &t, kept, log_path, id);
    printf("  %u rounds of NOOP + read, each read (%u answered); then a NOOP and %u reads at "
           "once, none read until the log showed %u of them handled (%s%s; bytes waiting: %d, "
           "%s); then it read the NOOP's reply %s and %u answers (%u fd); %s\n",
           rounds, rounds_done, after, handled, time_text(t1, sizeof(t1), handled_us),
           handled < after ? ", fewer than it waited for" : "", unread,
           ended ? "the connection had ended" : "connected", noop_came ? "first" : "NOT", burst,
           burst_fds, fate);
    snprintf(text, sizeof(text), "%u of %u in %s%s", handled, after,
             time_text(t1, sizeof(t1), handled_us), ended ? ", then ended" : "");
    cell("reads handled, none read", text);
    snprintf(text, sizeof(text), "%s, %u of %u answers (%u fd)",
             noop_came ? "NOOP reply" : "NO NOOP reply", burst, after, burst_fds);
    cell("what the burst brought", text);
    cell("client", fate);
    conn_free(c);
}

/* The client's READ_PROPERTY lines in the log before its first "dropped: "
 * or "Client disconnected" line (a read handed up again counts again). */
static unsigned log_reads_before_end(const char *log_path, unsigned id)
{
    char who[32];
    snprintf(who, sizeof(who), "[Client %u] ", id);
    char *text = read_log(log_path);
    unsigned n = 0;
    for (char *line = text, *nl; line && (nl = strchr(line, '\n')) != NULL; line = nl + 1) {
        *nl = 0;
        if (!strstr(line, who))
            continue;
        if (strstr(line, "dropped: ") || strstr(line, "Client disconnected"))
            break;
        n += strstr(line, "READ_PROPERTY(") != NULL;
    }
    free(text);
    return n;
}

/* Keeps depth reads of buffer0 outstanding, one more sent for each answer
 * read, until total answers; after its first write and after each answer
 * and the read it sends, ANSWER_THINK_US of work before it reads on. Each
 * depth on a connection of its own. Dropped, it reads what it was sent up
 * to the end: its descriptors in flight at the drop are the answers it got
 * in all less those it had read when it sent the last read the server
 * handled (the log's READ_PROPERTY lines before the client's end); and
 * those unread when it saw its connection end. */
static void steady(const char *socket_path, const char *log_path, const char *depths,
                   unsigned total)
{
    if (total < 1 || total > 100000)
        fail("TOTAL is 1 to 100000");
    unsigned *read_when_sent = calloc(total + 1, sizeof(unsigned));
    if (!read_when_sent)
        fail("out of memory");
    for (const char *p = depths; *p;) {
        char *end;
        unsigned depth = (unsigned)strtoul(p, &end, 10);
        p = *end == ',' ? end + 1 : end;
        if (depth < 1 || depth > MAX_ASKED)
            fail("a depth is 1 to 256");
        unsigned window, id;
        struct conn *c = client_with_window(socket_path, 0, &window, &id);
        struct tally t;
        memset(&t, 0, sizeof(t));
        uint8_t reqs[14 * MAX_ASKED];
        unsigned first = depth < total ? depth : total, sent = first;
        for (unsigned j = 0; j < first; j++)
            read_buffer_request(reqs + 14 * j, window);
        memset(read_when_sent, 0, (total + 1) * sizeof(unsigned));
        double t0 = now_us();
        int sending = wire_send_all(c->fd, reqs, 14 * (size_t)first);
        think(ANSWER_THINK_US);
        /* When it first saw its connection end: answers read by then. */
        int seen_end = 0;
        unsigned read_at_end = 0;
        while (tally_open(&t) && t.answers < total) {
            if (!seen_end && peer_closed(c->fd)) {
                seen_end = 1;
                read_at_end = t.answers;
            }
            unsigned before = t.answers;
            tally_next(c, &t);
            if (t.answers == before)
                continue;
            if (sending && sent < total) {
                sending = wire_send_all(c->fd, reqs, 14);
                if (sending)
                    read_when_sent[++sent] = t.answers;
            }
            think(ANSWER_THINK_US);
        }
        double us = now_us() - t0;
        int kept = tally_open(&t) && tally_kept(c, &t);
        char fate[600], text[700], label[32];
        fate_text(fate, sizeof(fate), &t, kept, log_path, id);
        if (t.closed) {
            unsigned handled = log_reads_before_end(log_path, id);
            handled = handled < sent ? handled : sent;
            unsigned read_then = handled > 0 ? read_when_sent[handled] : 0;
            printf("  %u outstanding: the server handled %u of its %u reads before its end; it "
                   "had read %u answer(s) when it sent the last of them, and got %u in all (%u "
                   "in flight at the drop); ",
                   depth, handled, sent, read_then, t.answers, t.answers - read_then);
            if (seen_end)
                printf("unread when it saw its connection end: %u\n", t.answers - read_at_end);
            else
                printf("it saw its connection end only after the last\n");
            snprintf(text, sizeof(text), "DROPPED, %u in flight (%u passed, %u read): %s",
                     t.answers - read_then, t.answers, read_then,
                     strstr(fate, ": ") ? strstr(fate, ": ") + 2 : fate);
        } else {
            snprintf(text, sizeof(text), "%s", fate);
        }
        printf("  %u outstanding, %u answers wanted: %s (in %.3f s)\n", depth, total, text,
               us / 1e6);
        snprintf(label, sizeof(label), "%u outstanding", depth);
        cell(label, text);
        conn_free(c);
    }
    free(read_when_sent);
}

/* runs times: a window manager pipelines per_round reads of its buffer0 a
 * round and reads everything as it comes until they are answered, for
 * rounds rounds, while a plain client's property changes stream in. It
 * works EVENT_THINK_US on each event and ANSWER_THINK_US on each answer
 * before it reads on; a run reads for at most WM_CAP_MS. */
static void wm_reads(const char *socket_path, const char *log_path, unsigned runs, unsigned rounds,
                     unsigned per_round)
{
    if (per_round < 1 || per_round > MAX_ASKED)
        fail("PER_ROUND is 1 to 256");
    for (unsigned run = 1; run <= runs; run++) {
        unsigned window, id;
        int flooder_fd;
        struct prop_flood f;
        struct conn *c = wm_beside_flooder(socket_path, &window, &id, &flooder_fd, &f, "wmreads");
        prop_flood_swing(&f);
        unsigned long answered_before = f.answered;

        struct tally t;
        memset(&t, 0, sizeof(t));
        t.answer_think_us = ANSWER_THINK_US;
        t.event_think_us = EVENT_THINK_US;
        uint8_t reqs[14 * MAX_ASKED];
        for (unsigned j = 0; j < per_round; j++)
            read_buffer_request(reqs + 14 * j, window);
        double t0 = now_us();
        t.deadline_us = t0 + WM_CAP_MS * 1e3;
        for (unsigned i = 0; i < rounds && tally_open(&t); i++) {
            tally_send(c, &t, reqs, 14 * (size_t)per_round);
            tally_until(c, &t, (i + 1) * per_round, 0);
        }
        int kept = tally_open(&t) && tally_kept(c, &t);
        double us = now_us() - t0;
        unsigned long during = f.answered - answered_before;
        int flood_ended = f.ended;
        f.stop = 1;
        pthread_join(f.thread, NULL);
        char text[600], label[32];
        fate_text(text, sizeof(text), &t, kept, log_path, id);
        printf("  run %u: %u rounds of %u reads: %s, %lu events, in %.3f s; %lu changes "
               "answered meanwhile%s\n",
               run, rounds, per_round, text, t.events, us / 1e6, during,
               flood_ended ? " (the flood ended before)" : "");
        snprintf(label, sizeof(label), "run %u", run);
        cell(label, text);
        conn_free(c);
        close(flooder_fd);
        free(f.windows);
        free(f.atoms);
        free(f.s);
    }
    log_print_holdups(log_path);
}

/* ---- a client that reads nothing ----------------------------------------------- */

#define UNREAD_CAP_MS 10000

/* n reads of buffer0 in one write, nothing read: when the log tells of the
 * client's end and when its connection ends (at most 10 s), then what it was
 * sent. */
static void unread(const char *socket_path, const char *log_path, unsigned n)
{
    if (n < 1 || n > MAX_ASKED)
        fail("N is 1 to 256");
    unsigned window, id;
    struct conn *c = client_with_window(socket_path, 0, &window, &id);
    uint8_t reqs[14 * MAX_ASKED];
    for (unsigned j = 0; j < n; j++)
        read_buffer_request(reqs + 14 * j, window);
    char who[32], line[1024] = "", first_line[1024] = "";
    snprintf(who, sizeof(who), "[Client %u] ", id);
    long offset = file_length(log_path);
    double t0 = now_us();
    int cut = !wire_send_all(c->fd, reqs, 14 * (size_t)n);
    double log_us = -1, end_us = -1;
    while (now_us() - t0 < UNREAD_CAP_MS * 1e3) {
        if (end_us < 0 && peer_closed(c->fd))
            end_us = now_us() - t0;
        while (log_next_line(log_path, &offset, who, "dropped: ", "Client disconnected", line,
                             sizeof(line))) {
            if (log_us < 0) {
                log_us = now_us() - t0;
                snprintf(first_line, sizeof(first_line), "%s", line);
            }
        }
        if (end_us >= 0 && log_us >= 0)
            break;
        usleep(500);
    }
    /* What it was sent: all that waits in its socket. */
    struct tally t;
    memset(&t, 0, sizeof(t));
    while (tally_open(&t))
        tally_next(c, &t);
    char text[1100], a[32], b[32];
    printf("  %u reads pipelined%s, none read: log line at %s, connection end at %s; then it "
           "read %u answers (%u fd, %u BAD_ALLOC)%s\n",
           n, cut ? " (cut short)" : "", log_us < 0 ? "none" : time_text(a, sizeof(a), log_us),
           end_us < 0 ? "none" : time_text(b, sizeof(b), end_us), t.answers, t.fds, t.bad_alloc,
           t.closed ? "" : ", and the connection stayed open");
    if (log_us < 0 && end_us < 0)
        snprintf(text, sizeof(text), "not in %d s", UNREAD_CAP_MS / 1000);
    else
        snprintf(text, sizeof(text), "%s (log) / %s (end)",
                 log_us < 0 ? "none" : time_text(a, sizeof(a), log_us),
                 end_us < 0 ? "none" : time_text(b, sizeof(b), end_us));
    cell("dropped at", text);
    snprintf(text, sizeof(text), "%u (%u fd)%s", t.answers, t.fds, t.closed ? "" : ", still open");
    cell("answers it got", text);
    /* The line without "[Client N] connection F: ". */
    const char *shown = first_line[0] ? strstr(first_line, who) + strlen(who) : "none";
    if (strncmp(shown, "connection ", 11) == 0 && strstr(shown, ": "))
        shown = strstr(shown, ": ") + 2;
    printf("  log: %s\n", first_line[0] ? first_line : "no line");
    cell("log", shown);
    conn_free(c);
}

/* ---- many answers while passes are refused ------------------------------------- */

/* The log's "answered BAD_ALLOC after MS ms" lines of a client (all when id is
 * 0) that contain why (any when NULL): how many, and the least and most MS. */
static unsigned log_bad_alloc_waits(const char *log_path, unsigned id, const char *why,
                                    long *min_ms, long *max_ms)
{
    char who[32], line[1024];
    snprintf(who, sizeof(who), id ? "[Client %u] " : "[Client ", id);
    long offset = 0;
    unsigned n = 0;
    *min_ms = *max_ms = -1;
    while (log_next_line(log_path, &offset, who, "answered BAD_ALLOC after ", NULL, line,
                         sizeof(line))) {
        long ms;
        if ((why && !strstr(line, why)) ||
            sscanf(strstr(line, "answered BAD_ALLOC after ") + 25, "%ld", &ms) != 1)
            continue;
        if (n == 0 || ms < *min_ms)
            *min_ms = ms;
        if (n == 0 || ms > *max_ms)
            *max_ms = ms;
        n++;
    }
    return n;
}

/* While the holder (run from holder_argv) holds, n reads of buffer0 and a
 * NOOP in one write, read as they come. */
static void refused_burst(const char *socket_path, const char *log_path, unsigned n,
                          char **holder_argv)
{
    if (n < 1 || n > MAX_ASKED)
        fail("N is 1 to 256");
    struct holder_proc h;
    holder_start(&h, holder_argv);
    unsigned window, id;
    struct conn *c = client_with_window(socket_path, 0, &window, &id);
    uint8_t reqs[14 * MAX_ASKED + 1];
    for (unsigned j = 0; j < n; j++)
        read_buffer_request(reqs + 14 * j, window);
    reqs[14 * n] = OP_NOOP;
    struct tally t;
    memset(&t, 0, sizeof(t));
    double t0 = now_us(), first_us = -1, last_us = -1, noop_us = -1;
    tally_send(c, &t, reqs, 14 * (size_t)n + 1);
    while (tally_open(&t) && t.noops == 0 && now_us() - t0 < BURST_CAP_MS * 1e3) {
        unsigned before = t.answers;
        tally_next(c, &t);
        if (t.answers > before) {
            last_us = now_us() - t0;
            if (first_us < 0)
                first_us = last_us;
        }
        if (t.noops)
            noop_us = now_us() - t0;
    }
    int kept = tally_open(&t) && tally_kept(c, &t);
    holder_end(&h);
    usleep(100000); /* the log's last lines */
    long min_ms, max_ms;
    unsigned lines = log_bad_alloc_waits(log_path, id, NULL, &min_ms, &max_ms);
    char text[600], a[32], b[32], d[32];
    printf("  %u reads and a NOOP in one write: %u answers (%u fd, %u BAD_ALLOC), the first at "
           "%s, the last at %s, the NOOP at %s\n",
           n, t.answers, t.fds, t.bad_alloc, first_us < 0 ? "-" : time_text(a, sizeof(a), first_us),
           last_us < 0 ? "-" : time_text(b, sizeof(b), last_us),
           noop_us < 0 ? "-" : time_text(d, sizeof(d), noop_us));
    printf("  server log: %u \"answered BAD_ALLOC after\" lines for it, waits %ld to %ld ms\n",
           lines, min_ms, max_ms);
    snprintf(text, sizeof(text), "%s / %s / %s",
             first_us < 0 ? "-" : time_text(a, sizeof(a), first_us),
             last_us < 0 ? "-" : time_text(b, sizeof(b), last_us),
             noop_us < 0 ? "-" : time_text(d, sizeof(d), noop_us));
    cell("first / last answer / NOOP", text);
    snprintf(text, sizeof(text), "%u of %u (%u fd)", t.bad_alloc, n, t.fds);
    cell("BAD_ALLOC", text);
    if (lines)
        snprintf(text, sizeof(text), "%ld / %ld ms (%u lines)", min_ms, max_ms, lines);
    else
        snprintf(text, sizeof(text), "no lines");
    cell("log wait min / max", text);
    cell("client", fate_text(text, sizeof(text), &t, kept, log_path, id));
    conn_free(c);
}

/* ---- the cost of answers that wait ---------------------------------------------- */

#define RETRY_WAIT_MS 5000
#define RETRY_NOOPS 1000
#define RETRY_SLOW_US 10000.0
#define RETRY_SLOW_SHOWN 12
#define RETRY_IDLE_MS 2000

/* count NOOP round trips on b, the i-th begun at from_us + span_us * (i + 1) /
 * (count + 1) or as soon as the one before is answered, none begun after
 * end_us: how many were answered (their times in rt, when each began in
 * begun); *stopped says why one was not. */
static unsigned noop_series(struct conn *b, double from_us, double span_us, unsigned count,
                            double end_us, double *rt, double *begun, const char **stopped)
{
    uint8_t noop = OP_NOOP;
    unsigned done = 0;
    *stopped = NULL;
    for (; done < count; done++) {
        double at = from_us + span_us * (done + 1) / (count + 1), now = now_us();
        if (at > now)
            usleep((useconds_t)(at - now));
        begun[done] = now_us();
        if (begun[done] > end_us)
            break;
        struct outcome o = call_for(b, &noop, 1, CAP_MS);
        if (o.got != GOT_MESSAGE || o.op != OP_NOOP) {
            *stopped = o.got == GOT_TIMEOUT ? "a NOOP unanswered in 8 s" : "its connection ended";
            break;
        }
        rt[done] = now_us() - begun[done];
    }
    return done;
}

/* Follows the server's log on a thread of its own until it has handled
 * `want` reads of buffer0 (a request handed up again counts again): when,
 * and the server's CPU ticks then. */
struct handled_watch {
    const char *log_path;
    long pid;
    unsigned want, seen;
    volatile int stop;
    volatile double at_us, ticks; /* -1 until then */
    pthread_t thread;
};

static void *handled_watch_run(void *arg)
{
    struct handled_watch *w = arg;
    long offset = 0;
    char *text = NULL;
    size_t cap = 0;
    while (!w->stop && w->seen < w->want) {
        FILE *f = fopen(w->log_path, "r");
        ssize_t k;
        if (f && fseek(f, offset, SEEK_SET) == 0) {
            while (w->seen < w->want && (k = getline(&text, &cap, f)) > 0 && text[k - 1] == '\n') {
                offset += k;
                w->seen += strstr(text, "] READ_PROPERTY(") != NULL;
            }
        }
        if (f)
            fclose(f);
        if (w->seen >= w->want) {
            w->ticks = cpu_ticks(w->pid);
            w->at_us = now_us();
        } else {
            usleep(5000);
        }
    }
    free(text);
    return NULL;
}

/* k clients each pipeline n reads of buffer0 and read none, the holder (when
 * holder_argv is not NULL) holding descriptors in flight meanwhile. Until
 * just before the first request's 5 s are over: when the server has handled
 * them all (its log), its CPU before and after, and a bystander's NOOP round
 * trips spread over the time. Then the log's BAD_ALLOC lines that contain
 * why. */
static void retry_cost(const char *socket_path, const char *log_path, long pid, unsigned k,
                       unsigned n, const char *why, char **holder_argv)
{
    if (n < 1 || n > MAX_ASKED)
        fail("N is 1 to 256");
    raise_own_limit((rlim_t)k + 256);
    struct holder_proc h;
    if (holder_argv)
        holder_start(&h, holder_argv);
    struct conn **cs = calloc(k, sizeof(*cs));
    unsigned *windows = calloc(k, sizeof(*windows));
    double *rt = calloc(RETRY_NOOPS, sizeof(double)), *begun = calloc(RETRY_NOOPS, sizeof(double));
    if (!cs || !windows || !rt || !begun)
        fail("out of memory");
    unsigned made = 0;
    const char *failed = NULL;
    while (made < k && !failed) {
        cs[made] = try_client_with_window(socket_path, 0, &windows[made], NULL, &failed);
        made += !failed;
    }
    struct outcome o;
    struct conn *b = announce(socket_path, 0, &o);
    if (!b || o.got != GOT_MESSAGE || o.op != OP_ANNOUNCE)
        fail("the bystander cannot connect");
    printf("  %u clients with a window%s%s\n", made, failed ? ", then " : "", failed ? failed : "");

    /* The same pace of NOOPs first with the clients idle. */
    const char *stopped = NULL;
    unsigned idle_count = RETRY_NOOPS * RETRY_IDLE_MS / (RETRY_WAIT_MS - 100);
    double idle_t0 = now_us(), idle_ticks = cpu_ticks(pid);
    unsigned idle_done = noop_series(b, idle_t0, RETRY_IDLE_MS * 1e3, idle_count,
                                     idle_t0 + RETRY_IDLE_MS * 1e3, rt, begun, &stopped);
    double idle_cpu = ticks_percent(idle_ticks, cpu_ticks(pid), now_us() - idle_t0);
    char t_idle[100];
    round_trips_text(t_idle, sizeof(t_idle), rt, idle_done);
    printf("  idle, with %u NOOPs over %.1f s: server CPU %.1f %% of a core; NOOP median / p99 / "
           "max %s%s%s\n",
           idle_done, RETRY_IDLE_MS / 1e3, idle_cpu, t_idle, stopped ? "; then " : "",
           stopped ? stopped : "");

    struct handled_watch w = {log_path, pid, 0, 0, 0, -1, -1, 0};
    w.want = log_count(log_path, "] READ_PROPERTY(") + made * n;
    if (pthread_create(&w.thread, NULL, handled_watch_run, &w) != 0)
        fail("pthread_create");
    uint8_t reqs[14 * MAX_ASKED];
    double t0 = now_us();
    unsigned cut = 0;
    for (unsigned i = 0; i < made; i++) {
        for (unsigned j = 0; j < n; j++)
            read_buffer_request(reqs + 14 * j, windows[i]);
        cut += !wire_send_all(cs[i]->fd, reqs, 14 * (size_t)n);
    }
    double t1 = now_us(), ticks_sent = cpu_ticks(pid);
    double end_us = t0 + (RETRY_WAIT_MS - 100) * 1e3;
    unsigned done = noop_series(b, t1, end_us - t1, RETRY_NOOPS, end_us, rt, begun, &stopped);
    unsigned slow = 0;
    double slow_at[RETRY_SLOW_SHOWN];
    for (unsigned i = 0; i < done; i++)
        if (rt[i] > RETRY_SLOW_US && slow < RETRY_SLOW_SHOWN)
            slow_at[slow++] = begun[i] - t0;
    double to_us = now_us(), ticks_to = cpu_ticks(pid);
    w.stop = 1;
    pthread_join(w.thread, NULL);
    int handled = w.at_us >= 0 && w.at_us < to_us;
    double handling_cpu = handled ? ticks_percent(ticks_sent, w.ticks, w.at_us - t1) : -1;
    double waiting_cpu = handled ? ticks_percent(w.ticks, ticks_to, to_us - w.at_us) : -1;
    double whole_cpu = ticks_percent(ticks_sent, ticks_to, to_us - t1);
    /* The round trips begun once all were handled, apart. */
    double *after = calloc(RETRY_NOOPS, sizeof(double));
    unsigned n_after = 0;
    if (!after)
        fail("out of memory");
    for (unsigned i = 0; handled && i < done; i++)
        if (begun[i] >= w.at_us)
            after[n_after++] = rt[i];

    /* The waits end: 5 s after each client's requests came, and a second. */
    double until = t1 + (RETRY_WAIT_MS + 1000) * 1e3;
    if (until > now_us())
        usleep((useconds_t)(until - now_us()));
    unsigned dropped = 0;
    for (unsigned i = 0; i < made; i++)
        dropped += peer_closed(cs[i]->fd);
    if (holder_argv)
        holder_end(&h);
    long min_ms, max_ms, all_min, all_max;
    unsigned lines = log_bad_alloc_waits(log_path, 0, why, &min_ms, &max_ms);
    unsigned all = log_bad_alloc_waits(log_path, 0, NULL, &all_min, &all_max);
    unsigned drop_lines = log_count(log_path, "dropped: ");
    unsigned disconnected = log_count(log_path, "Client disconnected");

    char text[160], t_all[100], t_after[100];
    round_trips_text(t_all, sizeof(t_all), rt, done);
    round_trips_text(t_after, sizeof(t_after), after, n_after);
    printf("  %u clients each pipelined %u read%s of buffer0 in %.1f ms%s, reading none\n", made, n,
           n == 1 ? "" : "s", (t1 - t0) / 1e3, cut ? " (some cut short)" : "");
    if (handled)
        printf("  the server handled the %u reads (log) %.3f s after the writes, at %.1f %% of a "
               "core; then %.1f %% over the %.2f s to %.2f s after the first write\n",
               made * n, (w.at_us - t1) / 1e6, handling_cpu, waiting_cpu, (to_us - w.at_us) / 1e6,
               (to_us - t0) / 1e6);
    else
        printf("  the server's log showed %u of the %u reads handled by %.2f s after the first "
               "write\n",
               w.seen, made * n, (to_us - t0) / 1e6);
    printf("  server CPU over the whole %.2f s after the writes: %.1f %% of a core\n",
           (to_us - t1) / 1e6, whole_cpu);
    printf("  bystander: %u NOOPs spread over it: median / p99 / max %s; %u begun after the "
           "reads were handled: %s%s%s\n",
           done, t_all, n_after, t_after, stopped ? "; then " : "",
           stopped              ? stopped
           : done < RETRY_NOOPS ? "; the rest were late"
                                : "");
    if (slow) {
        printf("  NOOPs over %.0f ms began at (s after the first write):", RETRY_SLOW_US / 1e3);
        for (unsigned i = 0; i < slow; i++)
            printf(" %.3f", slow_at[i] / 1e6);
        printf("%s\n", slow == RETRY_SLOW_SHOWN ? " ..." : "");
    }
    printf("  then: %u clients' connections ended; server log: %u \"answered BAD_ALLOC after\" "
           "lines with \"%s\" (%ld to %ld ms), %u of any reason, %u \"dropped: \", %u \"Client "
           "disconnected\"\n",
           dropped, lines, why, min_ms, max_ms, all, drop_lines, disconnected);
    snprintf(text, sizeof(text), "%.1f %%; NOOP %s%s", idle_cpu, t_idle,
             idle_done < idle_count ? " (stopped)" : "");
    cell("idle clients + NOOPs", text);
    if (handled)
        snprintf(text, sizeof(text), "%.3f s (%.0f %% CPU)", (w.at_us - t1) / 1e6, handling_cpu);
    else
        snprintf(text, sizeof(text), "%u of %u by %.1f s", w.seen, made * n, (to_us - t0) / 1e6);
    cell("reads handled after", text);
    if (handled)
        snprintf(text, sizeof(text), "%.1f %% (%.2f s)", waiting_cpu, (to_us - w.at_us) / 1e6);
    else
        snprintf(text, sizeof(text), "-");
    cell("server CPU, then waiting", text);
    snprintf(text, sizeof(text), "%.1f %% (%.2f s)", whole_cpu, (to_us - t1) / 1e6);
    cell("server CPU, all 5 s", text);
    snprintf(text, sizeof(text), "%s%s", t_after, stopped ? " (stopped)" : "");
    cell("NOOP, waiting: med/p99/max", text);
    snprintf(text, sizeof(text), "%s%s", t_all,
             stopped              ? " (stopped)"
             : done < RETRY_NOOPS ? " (fewer)"
                                  : "");
    cell("NOOP, all 5 s: med/p99/max", text);
    char label[80];
    snprintf(label, sizeof(label), "log: BAD_ALLOC \"%s\"", why);
    snprintf(text, sizeof(text), "%u (of %u BAD_ALLOC lines)", lines, all);
    cell(label, text);
    snprintf(text, sizeof(text), "%u of %u%s", dropped, made, made < k ? " (fewer made)" : "");
    cell("clients dropped", text);
    for (unsigned i = 0; i < made; i++)
        conn_free(cs[i]);
    conn_free(b);
    free(cs);
    free(windows);
    free(rt);
    free(begun);
    free(after);
}

static void usage(const char *self)
{
    fprintf(stderr,
            "usage: %s hoard|crowd SOCKET SERVER_LOG SERVER_PID K N\n"
            "       %s reader SOCKET SERVER_LOG SERVER_PID N\n"
            "       %s idle SOCKET SERVER_LOG SERVER_PID N\n"
            "       %s refused SOCKET SERVER_LOG SERVER_PID HOLD_MS N@MS[,N@MS...] -- HOLDER...\n"
            "       %s wm_behind SOCKET SERVER_LOG SERVER_PID N QUIET_MS\n"
            "       %s cpu SOCKET SERVER_LOG SERVER_PID K N\n"
            "       %s readall SOCKET SERVER_LOG SERVER_PID ROUNDS AFTER\n"
            "       %s steady SOCKET SERVER_LOG SERVER_PID D[,D...] TOTAL\n"
            "       %s wm_reads SOCKET SERVER_LOG SERVER_PID RUNS ROUNDS PER_ROUND\n"
            "       %s unread SOCKET SERVER_LOG SERVER_PID N\n"
            "       %s burst SOCKET SERVER_LOG SERVER_PID N -- HOLDER...\n"
            "       %s retry SOCKET SERVER_LOG SERVER_PID K N WHY [-- HOLDER...]\n"
            "       %s holder COUNT CAP_MS [PROBE_LIMIT]\n",
            self, self, self, self, self, self, self, self, self, self, self, self, self);
    exit(2);
}

int main(int argc, char **argv)
{
    const char *kind = argc > 1 ? argv[1] : "";
    setvbuf(stdout, NULL, _IOLBF, 0); /* what was found stays when the run is cut short */
    if ((strcmp(kind, "hoard") == 0 || strcmp(kind, "crowd") == 0) && argc == 7) {
        long pid = strtol(argv[4], NULL, 10);
        unsigned k = (unsigned)strtoul(argv[5], NULL, 10), n = (unsigned)strtoul(argv[6], NULL, 10);
        if (k < 1 || k > MAX_CLIENTS || n < 1)
            fail("K is 1 to 64 and N at least 1");
        if (kind[0] == 'h')
            hoard(argv[2], argv[3], pid, k, n);
        else
            crowd(argv[2], argv[3], pid, k, n);
        return 0;
    }
    if (strcmp(kind, "reader") == 0 && argc == 6) {
        reader(argv[2], argv[3], (unsigned)strtoul(argv[5], NULL, 10));
        return 0;
    }
    if (strcmp(kind, "idle") == 0 && argc == 6) {
        unsigned n = (unsigned)strtoul(argv[5], NULL, 10);
        if (n < 1 || n > 60000)
            fail("N is 1 to 60000");
        idle(argv[2], strtol(argv[4], NULL, 10), n);
        return 0;
    }
    if (strcmp(kind, "refused") == 0 && argc >= 9 && strcmp(argv[7], "--") == 0) {
        refused(argv[2], argv[3], atoi(argv[5]), argv[6], argv + 8);
        return 0;
    }
    if (strcmp(kind, "wm_behind") == 0 && argc == 7) {
        unsigned n = (unsigned)strtoul(argv[5], NULL, 10);
        if (n < 1 || n > 1000)
            fail("N is 1 to 1000");
        wm_behind(argv[2], argv[3], n, atoi(argv[6]));
        return 0;
    }
    if (strcmp(kind, "cpu") == 0 && argc == 7) {
        unsigned k = (unsigned)strtoul(argv[5], NULL, 10), n = (unsigned)strtoul(argv[6], NULL, 10);
        if (k < 1 || k > 10000 || n < 1 || n > 1000)
            fail("K is 1 to 10000 and N 1 to 1000");
        cpu_waiting(argv[2], strtol(argv[4], NULL, 10), k, n);
        return 0;
    }
    if (strcmp(kind, "readall") == 0 && argc == 7) {
        unsigned rounds = (unsigned)strtoul(argv[5], NULL, 10);
        unsigned after = (unsigned)strtoul(argv[6], NULL, 10);
        if (after > READ_ALL_MAX)
            fail("AFTER is at most 256");
        read_all(argv[2], argv[3], rounds, after);
        return 0;
    }
    if (strcmp(kind, "steady") == 0 && argc == 7) {
        steady(argv[2], argv[3], argv[5], (unsigned)strtoul(argv[6], NULL, 10));
        return 0;
    }
    if (strcmp(kind, "wm_reads") == 0 && argc == 8) {
        wm_reads(argv[2], argv[3], (unsigned)strtoul(argv[5], NULL, 10),
                 (unsigned)strtoul(argv[6], NULL, 10), (unsigned)strtoul(argv[7], NULL, 10));
        return 0;
    }
    if (strcmp(kind, "unread") == 0 && argc == 6) {
        unread(argv[2], argv[3], (unsigned)strtoul(argv[5], NULL, 10));
        return 0;
    }
    if (strcmp(kind, "burst") == 0 && argc >= 8 && strcmp(argv[6], "--") == 0) {
        refused_burst(argv[2], argv[3], (unsigned)strtoul(argv[5], NULL, 10), argv + 7);
        return 0;
    }
    if (strcmp(kind, "retry") == 0 && (argc == 8 || (argc >= 10 && strcmp(argv[8], "--") == 0))) {
        unsigned k = (unsigned)strtoul(argv[5], NULL, 10), n = (unsigned)strtoul(argv[6], NULL, 10);
        if (k < 1 || k > 10000)
            fail("K is 1 to 10000");
        retry_cost(argv[2], argv[3], strtol(argv[4], NULL, 10), k, n, argv[7],
                   argc >= 10 ? argv + 9 : NULL);
        return 0;
    }
    if (strcmp(kind, "holder") == 0 && (argc == 4 || argc == 5))
        return holder((unsigned)strtoul(argv[2], NULL, 10), atoi(argv[3]),
                      argc == 5 ? (unsigned)strtoul(argv[4], NULL, 10) : SERVER_NOFILE);
    usage(argv[0]);
    return 2;
}
