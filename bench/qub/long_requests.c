/* The longest requests beside short ones, and the memory of connections that
 * once sent one. One case a run (the script starts the server for each):
 *   mixed SOCKET SERVER_LOG SERVER_PID NOOPERS WARM_MS SPAN_MS
 *       a writer keeps 4 WRITE_PROPERTYs of 65,535 bytes outstanding (each
 *       overwrites a global property from position 0; one more is sent for
 *       each reply read), beside NOOPERS clients, each on a thread of its own
 *       keeping 256 NOOPs outstanding. Over SPAN_MS after WARM_MS: the NOOP
 *       replies a second of the median client, the writes a second, the
 *       server's brk(), mmap() and munmap() calls a second (perf stat on the
 *       syscall tracepoints) and its minor page faults a second.
 *   idle SOCKET SERVER_LOG SERVER_PID N
 *       N idle announced connections, opened one after another: the server's
 *       anonymous memory (smaps_rollup) and resident memory per connection.
 *   long SOCKET SERVER_LOG SERVER_PID N
 *       N idle announced connections that never sent a request, then N more
 *       that each send one WRITE_PROPERTY of 65,535 bytes (65,550 on the
 *       wire: all sent, then each reply read) and stay idle: the server's
 *       anonymous memory grown by each set, SETTLE_MS (0.5 s) after the last
 *       idle one connected and REPLIED_MS (5 s) after the last reply, and
 *       the difference.
 * Every answer is awaited at most 8 s. Lines "| LABEL | VALUE" are the cells
 * of the script's table.
 * Usage: long_requests mixed|idle|long SOCKET SERVER_LOG SERVER_PID ARGS... */
#include "buffer_wire.h"
#include "long_writes.h"

#include <signal.h>

#define MAX_NOOPERS 64
#define WRITES_OUTSTANDING 4
#define SETTLE_MS 500
#define REPLIED_MS 5000
#define IDLE_OPEN_CAP_MS 60000

static uint32_t long_atom;

/* The global property the writes overwrite, made by a client of its own. */
static void make_long_property(const char *socket_path)
{
    int fd = connect_as(socket_path, 0, CAP_MS);
    if (fd < 0)
        fail("cannot connect");
    struct stream *s = stream_new(fd);
    long_atom = intern(s, "long_requests");
    if (long_atom == 0 || !set_global_property(s, long_atom, LONGEST))
        fail("cannot make the property");
    free(s);
    close(fd);
}

static int cmp_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static void mixed(const char *socket_path, long pid, unsigned noopers, int warm_ms, int span_ms)
{
    if (noopers < 1 || noopers > MAX_NOOPERS)
        fail("NOOPERS is 1 to 64");
    make_long_property(socket_path);
    struct worker w[MAX_NOOPERS + 1];
    memset(w, 0, sizeof(w));
    w[0].atom = long_atom;
    w[0].depth = WRITES_OUTSTANDING;
    for (unsigned i = 0; i <= noopers; i++) {
        w[i].fd = connect_as(socket_path, 0, CAP_MS);
        if (w[i].fd < 0)
            fail("cannot connect");
        if (pthread_create(&w[i].thread, NULL, i == 0 ? writer_run : nooper_run, &w[i]) != 0)
            fail("pthread_create");
    }
    usleep((useconds_t)warm_ms * 1000);
    unsigned long before[MAX_NOOPERS + 1];
    for (unsigned i = 0; i <= noopers; i++)
        before[i] = done_of(&w[i]);
    char perf_out[64];
    snprintf(perf_out, sizeof(perf_out), "/tmp/long_requests.%ld.perf", (long)getpid());
    double t0 = now_us(), faults0 = minor_faults(pid);
    pid_t perf = syscalls_start(pid, span_ms, perf_out);
    usleep((useconds_t)span_ms * 1000);
    double t1 = now_us(), faults1 = minor_faults(pid);
    double seconds = (t1 - t0) / 1e6;
    double rates[MAX_NOOPERS];
    for (unsigned i = 1; i <= noopers; i++)
        rates[i - 1] = (double)(done_of(&w[i]) - before[i]) / seconds;
    double writes = (double)(done_of(&w[0]) - before[0]) / seconds;
    double counts[3];
    syscalls_finish(perf, perf_out, counts);
    const char *failed = NULL;
    for (unsigned i = 0; i <= noopers; i++) {
        w[i].stop = 1;
        pthread_join(w[i].thread, NULL);
        if (!failed && w[i].failed)
            failed = (const char *)w[i].failed;
        close(w[i].fd);
    }
    if (failed)
        fail(failed);
    qsort(rates, noopers, sizeof(double), cmp_double);
    char text[64];
    snprintf(text, sizeof(text), "%.0f", rates[noopers / 2]);
    cell("NOOP replies/s, median client", text);
    snprintf(text, sizeof(text), "%.0f", writes);
    cell("long writes/s", text);
    static const char *labels[3] = {"server brk()/s", "server mmap()/s", "server munmap()/s"};
    for (int i = 0; i < 3; i++) {
        if (counts[i] < 0)
            snprintf(text, sizeof(text), "- (perf stat failed)");
        else
            snprintf(text, sizeof(text), "%.0f", counts[i] / (span_ms / 1e3));
        cell(labels[i], text);
    }
    snprintf(text, sizeof(text), "%.0f", (faults1 - faults0) / seconds);
    cell("server minor faults/s", text);
    printf("  %u NOOP clients: %.0f to %.0f replies/s; %.0f writes/s\n", noopers, rates[0],
           rates[noopers - 1], writes);
}

/* Opens n idle announced connections into fds; NULL, or what stopped it. */
static const char *open_idle(const char *socket_path, int *fds, unsigned n)
{
    double t0 = now_us();
    for (unsigned i = 0; i < n; i++) {
        if (now_us() - t0 > IDLE_OPEN_CAP_MS * 1e3)
            return "the time to open them ran out";
        fds[i] = connect_as(socket_path, 0, CAP_MS);
        if (fds[i] < 0)
            return "an ANNOUNCE was refused or unanswered";
    }
    return NULL;
}

static void idle(const char *socket_path, long pid, unsigned n)
{
    raise_own_limit((rlim_t)n + 1024);
    int *fds = calloc(n, sizeof(int));
    if (!fds)
        fail("out of memory");
    /* One connection first: what the first costs once is not counted. */
    int first = connect_as(socket_path, 0, CAP_MS);
    if (first < 0)
        fail("cannot connect");
    long anon0 = anon_kib(pid), rss0 = rss_kib(pid);
    const char *failed = open_idle(socket_path, fds, n);
    if (failed)
        fail(failed);
    usleep(SETTLE_MS * 1000);
    long anon1 = anon_kib(pid), rss1 = rss_kib(pid);
    char label[64], text[64];
    snprintf(label, sizeof(label), "%u idle: anon KiB each", n);
    snprintf(text, sizeof(text), "%.2f", (double)(anon1 - anon0) / n);
    cell(label, text);
    snprintf(label, sizeof(label), "%u idle: RSS KiB each", n);
    snprintf(text, sizeof(text), "%.2f", (double)(rss1 - rss0) / n);
    cell(label, text);
}

static void long_memory(const char *socket_path, long pid, unsigned n)
{
    raise_own_limit(2 * (rlim_t)n + 1024);
    make_long_property(socket_path);
    int *fds = calloc(2 * (size_t)n, sizeof(int));
    if (!fds)
        fail("out of memory");
    int first = connect_as(socket_path, 0, CAP_MS);
    if (first < 0)
        fail("cannot connect");
    long anon0 = anon_kib(pid);
    const char *failed = open_idle(socket_path, fds, n);
    if (failed)
        fail(failed);
    usleep(SETTLE_MS * 1000);
    long anon1 = anon_kib(pid);
    failed = open_idle(socket_path, fds + n, n);
    if (failed)
        fail(failed);
    static uint8_t req[15 + LONGEST];
    write_request(req, long_atom);
    for (unsigned i = 0; i < n; i++)
        if (!wire_send_all(fds[n + i], req, sizeof(req)))
            fail("a connection ended before its write went");
    for (unsigned i = 0; i < n; i++) {
        uint8_t reply;
        if (wire_recv_within(fds[n + i], &reply, 1, CAP_MS) != 0 || reply != OP_WRITE_PROPERTY)
            fail("a write was not answered");
    }
    usleep(REPLIED_MS * 1000);
    long anon2 = anon_kib(pid);
    char label[64], text[64];
    snprintf(label, sizeof(label), "%u that never sent: anon MiB", n);
    snprintf(text, sizeof(text), "%.1f", (anon1 - anon0) / 1024.0);
    cell(label, text);
    snprintf(label, sizeof(label), "%u that each sent one: anon MiB", n);
    snprintf(text, sizeof(text), "%.1f", (anon2 - anon1) / 1024.0);
    cell(label, text);
    snprintf(label, sizeof(label), "  more than those that never did");
    snprintf(text, sizeof(text), "%.1f MiB", ((anon2 - anon1) - (anon1 - anon0)) / 1024.0);
    cell(label, text);
}

static void usage(const char *self)
{
    fprintf(stderr,
            "usage: %s mixed SOCKET SERVER_LOG SERVER_PID NOOPERS WARM_MS SPAN_MS\n"
            "       %s idle SOCKET SERVER_LOG SERVER_PID N\n"
            "       %s long SOCKET SERVER_LOG SERVER_PID N\n",
            self, self, self);
    exit(2);
}

int main(int argc, char **argv)
{
    const char *kind = argc > 1 ? argv[1] : "";
    setvbuf(stdout, NULL, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (argc < 5)
        usage(argv[0]);
    long pid = strtol(argv[4], NULL, 10);
    if (strcmp(kind, "mixed") == 0 && argc == 8)
        mixed(argv[2], pid, (unsigned)strtoul(argv[5], NULL, 10), atoi(argv[6]), atoi(argv[7]));
    else if (strcmp(kind, "idle") == 0 && argc == 6)
        idle(argv[2], pid, (unsigned)strtoul(argv[5], NULL, 10));
    else if (strcmp(kind, "long") == 0 && argc == 6)
        long_memory(argv[2], pid, (unsigned)strtoul(argv[5], NULL, 10));
    else
        usage(argv[0]);
    return 0;
}
