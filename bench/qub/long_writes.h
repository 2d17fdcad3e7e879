/* Shared by the benches of the longest requests: the server's memory and
 * page faults from /proc, its brk(), mmap(), munmap() and madvise() calls
 * counted by perf stat (all threads together, or by thread), and clients on
 * threads of their own that keep NOOPs or WRITE_PROPERTYs of 65,535 bytes
 * outstanding. Include after buffer_wire.h. */
#ifndef QUB_BENCH_LONG_WRITES_H
#define QUB_BENCH_LONG_WRITES_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include "buffer_wire.h"

#define FLOOD_DEPTH 256
#define LONGEST 65535

enum { WRITE_OVERWRITE = 1, WRITE_APPEND = 2 };

/* WRITE_PROPERTY of length bytes (0x5a each) to the property atom of the
 * window (0: the global one) at position (15 + length on the wire). */
static inline void write_at(uint8_t *out, unsigned window, uint32_t atom, uint8_t flags,
                            uint32_t position, unsigned length)
{
    out[0] = OP_WRITE_PROPERTY;
    put16(out + 1, window);
    out[3] = NS_NORMAL;
    put32(out + 4, atom);
    out[8] = flags;
    put32(out + 9, position);
    put16(out + 13, length);
    memset(out + 15, 0x5a, length);
}

/* WRITE_PROPERTY overwriting the global property atom from 0 with LONGEST
 * bytes (15 + LONGEST on the wire). */
static inline void write_request(uint8_t *out, uint32_t atom)
{
    write_at(out, 0, atom, WRITE_OVERWRITE, 0, LONGEST);
}

/* ---- the server's figures ----------------------------------------------------- */

/* A field of /proc/PID/smaps_rollup or status (kB), or -1. */
static inline long proc_kib(long pid, const char *file, const char *field)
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

static inline long anon_kib(long pid) { return proc_kib(pid, "smaps_rollup", "Anonymous"); }
static inline long rss_kib(long pid) { return proc_kib(pid, "status", "VmRSS"); }
static inline long hwm_kib(long pid) { return proc_kib(pid, "status", "VmHWM"); }
/* Pages handed to the kernel lazily (MADV_FREE), which it may take at will. */
static inline long lazy_kib(long pid) { return proc_kib(pid, "smaps_rollup", "LazyFree"); }

/* The server's minor page faults so far, or -1. */
static inline double minor_faults(long pid)
{
    char buf[1024];
    const char *p = proc_stat_fields(pid, buf, sizeof(buf));
    unsigned long minflt;
    if (!p || sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %lu", &minflt) != 1)
        return -1;
    return (double)minflt;
}

/* The server's system calls that perf stat counts here, in this order. */
enum { CALL_BRK, CALL_MMAP, CALL_MUNMAP, CALL_MADVISE, HEAP_CALLS };

static inline const char *heap_call_name(int i)
{
    static const char *const names[HEAP_CALLS] = {"brk", "mmap", "munmap", "madvise"};
    return names[i];
}

/* perf stat counting the server's calls of the first n of brk, mmap, munmap
 * and madvise (the threads it has at the start) into out, for ms
 * milliseconds, or with ms 0 until it is told to stop (SIGINT); each thread
 * apart when per_thread is set. Its process id, or -1 when it cannot start. */
static inline pid_t perf_heap_calls(long pid, int ms, const char *out, int n, int per_thread)
{
    char target[32], span[32], events[256] = "";
    snprintf(target, sizeof(target), "%ld", pid);
    snprintf(span, sizeof(span), "%.3f", ms / 1e3);
    for (int i = 0; i < n && i < HEAP_CALLS; i++) {
        size_t at = strlen(events);
        snprintf(events + at, sizeof(events) - at, "%ssyscalls:sys_enter_%s", i ? "," : "",
                 heap_call_name(i));
    }
    const char *argv[16] = {"perf", "stat", "-x", ",", "-o", out, "-e", events, "-p", target};
    int k = 10;
    if (per_thread)
        argv[k++] = "--per-thread";
    if (ms > 0) {
        argv[k++] = "--";
        argv[k++] = "sleep";
        argv[k++] = span;
    }
    argv[k] = NULL;
    pid_t child = fork();
    if (child == 0) {
        /* It holds none of the clients' connections: a close ends one. */
        long open_max = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < open_max && fd < (1 << 20); fd++)
            close(fd);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp("perf", (char *const *)argv);
        _exit(127);
    }
    return child;
}

/* perf stat counting the server's calls of the first n of brk, mmap, munmap
 * and madvise (the threads it has at the start) for ms milliseconds, into
 * out; its process id, or -1 when it cannot start. */
static inline pid_t heap_calls_start(long pid, int ms, const char *out, int n)
{
    return perf_heap_calls(pid, ms, out, n, 0);
}

/* The counts perf wrote for the first n calls; -1 for each it did not. */
static inline void heap_calls_finish(pid_t child, const char *out, int n, double *counts)
{
    for (int i = 0; i < n; i++)
        counts[i] = -1;
    if (child < 0)
        return;
    int status;
    waitpid(child, &status, 0);
    FILE *f = fopen(out, "r");
    if (!f)
        return;
    char line[512], name[64];
    while (fgets(line, sizeof(line), f))
        for (int i = 0; i < n && i < HEAP_CALLS; i++) {
            snprintf(name, sizeof(name), "sys_enter_%s,", heap_call_name(i));
            if (strstr(line, name) && line[0] >= '0' && line[0] <= '9')
                counts[i] = strtod(line, NULL);
        }
    fclose(f);
    unlink(out);
}

/* Waits for perf, at most cap_ms; then it is killed. */
static inline void perf_wait(pid_t child, int cap_ms)
{
    int status;
    for (double end = now_us() + cap_ms * 1e3; now_us() < end; usleep(5000))
        if (waitpid(child, &status, WNOHANG) != 0)
            return;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

/* perf stat on the server's calls of the first n of brk, mmap, munmap and
 * madvise, each thread apart: every thread's together in all[i], the
 * serving thread's (its id is the server's) in serving[i]; -1 for each perf
 * did not count. */
struct thread_calls {
    pid_t perf;
    int n, until_stopped;
    char out[64];
    double all[HEAP_CALLS], serving[HEAP_CALLS];
};

/* The one counting now: should the client end first, it is stopped and its
 * file removed. */
static struct thread_calls *thread_calls_now;

static inline void thread_calls_at_exit(void)
{
    if (thread_calls_now && thread_calls_now->perf > 0) {
        kill(thread_calls_now->perf, SIGKILL);
        unlink(thread_calls_now->out);
    }
}

/* Starts it for ms milliseconds, or with ms 0 until thread_calls_finish. */
static inline void thread_calls_start(struct thread_calls *c, long pid, int ms, int n)
{
    static int started;
    if (started == 0)
        atexit(thread_calls_at_exit);
    memset(c, 0, sizeof(*c));
    c->n = n < HEAP_CALLS ? n : HEAP_CALLS;
    c->until_stopped = ms <= 0;
    snprintf(c->out, sizeof(c->out), "/tmp/heap_costs.%ld.%d.perf", (long)getpid(), ++started);
    c->perf = perf_heap_calls(pid, ms, c->out, c->n, 1);
    thread_calls_now = c;
}

/* Stops it when it counts until stopped (SIGINT), awaits it (at most 10 s)
 * and reads its lines "NAME-TID,COUNT,...". A thread that did not run
 * ("<not counted>") made no call. */
static inline void thread_calls_finish(struct thread_calls *c, long pid)
{
    for (int i = 0; i < c->n; i++)
        c->all[i] = c->serving[i] = -1;
    thread_calls_now = NULL;
    if (c->perf < 0)
        return;
    if (c->until_stopped)
        kill(c->perf, SIGINT);
    perf_wait(c->perf, 10000);
    FILE *f = fopen(c->out, "r");
    if (!f)
        return;
    char line[512], name[64];
    while (fgets(line, sizeof(line), f)) {
        char *comma = strchr(line, ','), *dash = comma;
        while (dash && dash > line && dash[-1] >= '0' && dash[-1] <= '9')
            dash--;
        if (!comma || dash == comma || dash == line || dash[-1] != '-')
            continue;
        long tid = strtol(dash, NULL, 10);
        const char *count = comma + 1;
        double v;
        if (count[0] >= '0' && count[0] <= '9')
            v = strtod(count, NULL);
        else if (strncmp(count, "<not counted>", 13) == 0)
            v = 0;
        else
            continue;
        for (int i = 0; i < c->n; i++) {
            snprintf(name, sizeof(name), "sys_enter_%s,", heap_call_name(i));
            if (!strstr(comma, name))
                continue;
            c->all[i] = (c->all[i] < 0 ? 0 : c->all[i]) + v;
            if (tid == pid)
                c->serving[i] = v;
        }
    }
    fclose(f);
    unlink(c->out);
}

/* Call i of the other threads than the serving one, or -1. */
static inline double thread_calls_others(const struct thread_calls *c, int i)
{
    return c->all[i] < 0 || c->serving[i] < 0 ? -1 : c->all[i] - c->serving[i];
}

/* perf stat counting the server's brk, mmap and munmap calls for ms
 * milliseconds, into out; its process id, or -1 when it cannot start. */
static inline pid_t syscalls_start(long pid, int ms, const char *out)
{
    return heap_calls_start(pid, ms, out, 3);
}

/* The counts perf wrote (brk, mmap, munmap); -1 for each it did not. */
static inline void syscalls_finish(pid_t child, const char *out, double counts[3])
{
    heap_calls_finish(child, out, 3, counts);
}

/* ---- the clients -------------------------------------------------------------- */

struct worker {
    int fd;
    pthread_t thread;
    volatile int stop;
    unsigned long done; /* replies (atomic) */
    volatile const char *failed;
    /* A writer's property and how many writes it keeps outstanding. */
    uint32_t atom;
    unsigned depth;
    /* With on_ms set, a writer sends only while (now - cycle_t0) mod (on_ms +
     * off_ms) < on_ms; its replies are read all the time. */
    double cycle_t0;
    int on_ms, off_ms;
};

/* 0 when the writer may send now, else the milliseconds until it may. */
static inline int writer_off_left(const struct worker *w, double now)
{
    if (w->on_ms <= 0)
        return 0;
    long long period = (long long)(w->on_ms + w->off_ms) * 1000;
    long long at = (long long)(now - w->cycle_t0) % period;
    return at < (long long)w->on_ms * 1000 ? 0 : (int)((period - at + 999) / 1000);
}

/* Keeps FLOOD_DEPTH NOOPs outstanding: one more for each reply read. */
static inline void *nooper_run(void *arg)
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

/* Keeps depth long writes to its atom outstanding: one more for each reply
 * (while its cycle lets it send). */
static inline void *writer_run(void *arg)
{
    struct worker *w = arg;
    uint8_t *req = malloc(15 + LONGEST);
    struct stream *s = stream_new(w->fd);
    if (!req)
        fail("out of memory");
    write_request(req, w->atom);
    unsigned outstanding = 0;
    double last = now_us();
    while (!w->stop) {
        int off = writer_off_left(w, now_us());
        for (; outstanding < w->depth && off == 0; outstanding++)
            if (!wire_send_all(w->fd, req, 15 + LONGEST)) {
                w->failed = "the writer's connection ended";
                w->stop = 1;
                break;
            }
        if (w->stop)
            break;
        /* Nothing is awaited while the cycle is off. */
        if (outstanding == 0)
            last = now_us();
        const uint8_t *msg;
        int got = next_message_within(s, off > 0 && off < 100 ? off : 100, &msg);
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
        outstanding--;
        last = now_us();
    }
    free(s);
    free(req);
    return NULL;
}

static inline unsigned long done_of(struct worker *w)
{
    return __atomic_load_n(&w->done, __ATOMIC_RELAXED);
}

#endif
