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
 *       anonymous memory grown by each set, SETTLE_MS after it, and the
 *       difference.
 * Every answer is awaited at most 8 s. Lines "| LABEL | VALUE" are the cells
 * of the script's table.
 * Usage: long_requests mixed|idle|long SOCKET SERVER_LOG SERVER_PID ARGS... */
#include "buffer_wire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#define FLOOD_DEPTH 256
#define MAX_NOOPERS 64
#define WRITES_OUTSTANDING 4
#define LONGEST 65535
#define SETTLE_MS 500
#define IDLE_OPEN_CAP_MS 60000

static uint32_t long_atom;

/* WRITE_PROPERTY overwriting the global property from 0 with LONGEST bytes. */
static void write_request(uint8_t *out)
{
    out[0] = OP_WRITE_PROPERTY;
    put16(out + 1, 0);
    out[3] = NS_NORMAL;
    put32(out + 4, long_atom);
    out[8] = 1; /* overwrite */
    put32(out + 9, 0);
    put16(out + 13, LONGEST);
    memset(out + 15, 0x5a, LONGEST);
}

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

/* ---- the server's figures ----------------------------------------------------- */

/* A field of /proc/PID/smaps_rollup or status (kB), or -1. */
static long proc_kib(long pid, const char *file, const char *field)
{
    char path[64], line[256];
    snprintf(path, sizeof(path), "/proc/%ld/%s", pid, file);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long v = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            v = strtol(line + n + 1, NULL, 10);
            break;
        }
    fclose(f);
    return v;
}

static long anon_kib(long pid) { return proc_kib(pid, "smaps_rollup", "Anonymous"); }
static long rss_kib(long pid) { return proc_kib(pid, "status", "VmRSS"); }

/* The server's minor page faults so far, or -1. */
static double minor_faults(long pid)
{
    char buf[1024];
    const char *p = proc_stat_fields(pid, buf, sizeof(buf));
    unsigned long minflt;
    if (!p || sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %lu", &minflt) != 1)
        return -1;
    return (double)minflt;
}

/* perf stat counting the server's brk, mmap and munmap calls for ms
 * milliseconds, into out; its process id, or -1 when it cannot start. */
static pid_t syscalls_start(long pid, int ms, const char *out)
{
    char target[32], span[32];
    snprintf(target, sizeof(target), "%ld", pid);
    snprintf(span, sizeof(span), "%.3f", ms / 1e3);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("perf", "perf", "stat", "-x", ",", "-o", out, "-e",
               "syscalls:sys_enter_brk,syscalls:sys_enter_mmap,syscalls:sys_enter_munmap", "-p",
               target, "--", "sleep", span, (char *)NULL);
        _exit(127);
    }
    return child;
}

/* The counts perf wrote (brk, mmap, munmap); -1 for each it did not. */
static void syscalls_finish(pid_t child, const char *out, double counts[3])
{
    static const char *names[3] = {"sys_enter_brk", "sys_enter_mmap", "sys_enter_munmap"};
    for (int i = 0; i < 3; i++)
        counts[i] = -1;
    if (child < 0)
        return;
    int status;
    waitpid(child, &status, 0);
    FILE *f = fopen(out, "r");
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof(line), f))
        for (int i = 0; i < 3; i++) {
            char *name = strstr(line, names[i]);
            if (name && name[strlen(names[i])] == ',' && line[0] >= '0' && line[0] <= '9')
                counts[i] = strtod(line, NULL);
        }
    fclose(f);
    unlink(out);
}

/* ---- the clients -------------------------------------------------------------- */

struct worker {
    int fd;
    pthread_t thread;
    volatile int stop;
    unsigned long done; /* replies (atomic) */
    volatile const char *failed;
};

/* Keeps FLOOD_DEPTH NOOPs outstanding: one more for each reply read. */
static void *nooper_run(void *arg)
{
    struct worker *w = arg;
    static const uint8_t noops[FLOOD_DEPTH]; /* OP_NOOP is 0 */
    uint8_t buf[FLOOD_DEPTH];
    if (!wire_send_all(w->fd, noops, sizeof(noops))) {
        w->failed = "a NOOP client's connection ended";
        return NULL;
    }
    double last = now_us();
    while (!w->stop) {
        struct pollfd p = {w->fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
            if (now_us() - last > CAP_MS * 1e3) {
                w->failed = "a NOOP client got no reply for 8 s";
                break;
            }
            continue;
        }
        ssize_t k = read(w->fd, buf, sizeof(buf));
        if (k <= 0) {
            w->failed = "a NOOP client's connection ended";
            break;
        }
        for (ssize_t i = 0; i < k; i++)
            if (buf[i] != OP_NOOP)
                w->failed = "a NOOP client got something other than a NOOP reply";
        __atomic_fetch_add(&w->done, (unsigned long)k, __ATOMIC_RELAXED);
        last = now_us();
        if (!wire_send_all(w->fd, noops, (size_t)k)) {
            w->failed = "a NOOP client's connection ended";
            break;
        }
    }
    return NULL;
}

/* Keeps WRITES_OUTSTANDING long writes outstanding: one more for each reply. */
static void *writer_run(void *arg)
{
    struct worker *w = arg;
    static uint8_t req[15 + LONGEST];
    write_request(req);
    struct stream *s = stream_new(w->fd);
    for (int i = 0; i < WRITES_OUTSTANDING; i++)
        if (!wire_send_all(w->fd, req, sizeof(req))) {
            w->failed = "the writer's connection ended";
            free(s);
            return NULL;
        }
    double last = now_us();
    while (!w->stop) {
        const uint8_t *msg;
        int got = next_message_within(s, 100, &msg);
        if (got == GOT_TIMEOUT) {
            if (now_us() - last > CAP_MS * 1e3) {
                w->failed = "the writer got no reply for 8 s";
                break;
            }
            continue;
        }
        if (got == GOT_CLOSED) {
            w->failed = "the writer's connection ended";
            break;
        }
        if (msg[0] == OP_EVENT)
            continue;
        if (msg[0] != OP_WRITE_PROPERTY) {
            w->failed = "a write was refused";
            break;
        }
        __atomic_fetch_add(&w->done, 1ul, __ATOMIC_RELAXED);
        last = now_us();
        if (!wire_send_all(w->fd, req, sizeof(req))) {
            w->failed = "the writer's connection ended";
            break;
        }
    }
    free(s);
    return NULL;
}

static unsigned long done_of(struct worker *w)
{
    return __atomic_load_n(&w->done, __ATOMIC_RELAXED);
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
    write_request(req);
    for (unsigned i = 0; i < n; i++)
        if (!wire_send_all(fds[n + i], req, sizeof(req)))
            fail("a connection ended before its write went");
    for (unsigned i = 0; i < n; i++) {
        uint8_t reply;
        if (wire_recv_within(fds[n + i], &reply, 1, CAP_MS) != 0 || reply != OP_WRITE_PROPERTY)
            fail("a write was not answered");
    }
    usleep(SETTLE_MS * 1000);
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
