/* Clients of the descriptor-answer benchmarks: connections whose reads take
 * the descriptors that come along, requests and their outcomes, a client
 * with a window that reads its restricted "buffer0" (each answer carries the
 * buffer's descriptor), a tally of what such a client reads, whether the
 * server runs and its CPU time, from /proc, and round-trip figures. Every
 * wait here ends by itself. */
#ifndef BUFFER_WIRE_H
#define BUFFER_WIRE_H

#include "bounded_wire.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

/* The longest wait for one answer. */
#define CAP_MS 8000

/* A connection whose reads take the descriptors that come along (each is
 * counted for the next READ_PROPERTY reply, and closed at once unless
 * keep_fds is set). */
struct conn {
    int fd;
    size_t have, at;
    unsigned pending; /* descriptors received, not yet matched to a reply */
    int reset;        /* the end was ECONNRESET */
    /* With keep_fds, the descriptors received are kept for conn_take_fd
     * (oldest first; those beyond the room are closed). */
    int keep_fds;
    unsigned n_fds;
    int fds[64];
    uint8_t buf[1 << 17];
};

static inline struct conn *conn_new(int fd)
{
    struct conn *c = calloc(1, sizeof(*c));
    if (!c)
        fail("out of memory");
    c->fd = fd;
    return c;
}

static inline void conn_free(struct conn *c)
{
    if (c) {
        close(c->fd);
        for (unsigned i = 0; i < c->n_fds; i++)
            close(c->fds[i]);
        free(c);
    }
}

/* The oldest descriptor kept (the caller's to close), or -1. */
static inline int conn_take_fd(struct conn *c)
{
    if (c->n_fds == 0)
        return -1;
    int fd = c->fds[0];
    memmove(c->fds, c->fds + 1, (c->n_fds - 1) * sizeof(int));
    c->n_fds--;
    return fd;
}

/* One receive without waiting: 1 when bytes came, 0 when none were there,
 * -1 at the end of the stream (EOF or an error). */
static inline int conn_recv(struct conn *c)
{
    if (c->at > 0) {
        memmove(c->buf, c->buf + c->at, c->have - c->at);
        c->have -= c->at;
        c->at = 0;
    }
    if (c->have == sizeof(c->buf))
        return -1; /* no message is this long */
    union {
        char bytes[CMSG_SPACE(sizeof(int) * 16)];
        struct cmsghdr align;
    } control;
    struct iovec v = {c->buf + c->have, sizeof(c->buf) - c->have};
    struct msghdr h;
    memset(&h, 0, sizeof(h));
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    h.msg_control = control.bytes;
    h.msg_controllen = sizeof(control.bytes);
    ssize_t k = recvmsg(c->fd, &h, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (k > 0) {
        for (struct cmsghdr *m = CMSG_FIRSTHDR(&h); m; m = CMSG_NXTHDR(&h, m)) {
            if (m->cmsg_level != SOL_SOCKET || m->cmsg_type != SCM_RIGHTS)
                continue;
            unsigned n = (unsigned)((m->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            int passed[16];
            memcpy(passed, CMSG_DATA(m), n * sizeof(int));
            for (unsigned i = 0; i < n; i++) {
                if (c->keep_fds && c->n_fds < sizeof(c->fds) / sizeof(c->fds[0]))
                    c->fds[c->n_fds++] = passed[i];
                else
                    close(passed[i]);
            }
            c->pending += n;
        }
        c->have += (size_t)k;
        return 1;
    }
    c->reset = k < 0 && errno == ECONNRESET;
    return -1;
}

/* The next message already received, or 0; a READ_PROPERTY reply takes a
 * descriptor received before it (*with_fd). -1 for garbage. */
static inline int conn_take(struct conn *c, const uint8_t **msg, int *with_fd)
{
    size_t len = message_length(c->buf + c->at, c->have - c->at);
    if (len == SIZE_MAX)
        return -1;
    if (len == 0 || c->at + len > c->have)
        return 0;
    *msg = c->buf + c->at;
    c->at += len;
    *with_fd = 0;
    if ((*msg)[0] == OP_READ_PROPERTY && c->pending > 0) {
        c->pending--;
        *with_fd = 1;
    }
    return 1;
}

/* The next message within ms milliseconds: GOT_MESSAGE, GOT_TIMEOUT or
 * GOT_CLOSED (the end of the stream, or garbage). */
static inline int conn_next(struct conn *c, int ms, const uint8_t **msg, int *with_fd)
{
    double end = now_us() + ms * 1e3;
    for (;;) {
        int took = conn_take(c, msg, with_fd);
        if (took != 0)
            return took > 0 ? GOT_MESSAGE : GOT_CLOSED;
        int left = (int)((end - now_us()) / 1e3);
        struct pollfd p = {c->fd, POLLIN, 0};
        if (left < 0 || poll(&p, 1, left) != 1)
            return GOT_TIMEOUT;
        if (conn_recv(c) < 0)
            return GOT_CLOSED;
    }
}

/* What came for one request: its reply (events before it counted), or the
 * end, or nothing within the cap. */
struct outcome {
    int got;
    uint8_t op, error;
    int with_fd;
    /* The client number of an ANNOUNCE reply, the window of CREATE_WINDOW's,
     * the atom of INTERN_ATOM's. */
    uint32_t value;
    double us;
    unsigned long events;
};

/* The events a client keeps, as a client library does until it is asked
 * for them. */
struct kept_events {
    uint8_t (*event)[10];
    size_t n, cap;
};

static inline void keep_event(struct kept_events *k, const uint8_t *event)
{
    if (k->n == k->cap) {
        k->cap = k->cap ? 2 * k->cap : 4096;
        k->event = realloc(k->event, k->cap * sizeof(*k->event));
        if (!k->event)
            fail("out of memory");
    }
    memcpy(k->event[k->n++], event, 10);
}

/* A request and what came for it within ms milliseconds; the events before
 * the reply are counted, and kept in keep when it is not NULL. */
static inline struct outcome call_keeping(struct conn *c, const uint8_t *req, size_t n, int ms,
                                          struct kept_events *keep)
{
    struct outcome o;
    memset(&o, 0, sizeof(o));
    double t0 = now_us();
    o.got = wire_send_all(c->fd, req, n) ? GOT_TIMEOUT : GOT_CLOSED;
    const uint8_t *r;
    while (o.got == GOT_TIMEOUT) {
        int left = ms - (int)((now_us() - t0) / 1e3);
        o.got = conn_next(c, left < 0 ? 0 : left, &r, &o.with_fd);
        if (o.got != GOT_MESSAGE)
            break;
        if (r[0] == OP_EVENT) {
            o.events++;
            if (keep)
                keep_event(keep, r);
            o.got = GOT_TIMEOUT;
            continue;
        }
        o.op = r[0];
        o.error = r[0] == OP_ERROR ? r[1] : 0;
        o.value = r[0] == OP_ANNOUNCE        ? get16(r + 3)
                  : r[0] == OP_CREATE_WINDOW ? get16(r + 1)
                  : r[0] == OP_INTERN_ATOM   ? get32(r + 1)
                                             : 0;
    }
    o.us = now_us() - t0;
    return o;
}

static inline struct outcome call_for(struct conn *c, const uint8_t *req, size_t n, int ms)
{
    return call_keeping(c, req, n, ms, NULL);
}

static inline const char *time_text(char *out, size_t size, double us)
{
    if (us < 1e6)
        snprintf(out, size, "%.2f ms", us / 1e3);
    else
        snprintf(out, size, "%.3f s", us / 1e6);
    return out;
}

/* The outcome as a short text: what came (the expected opcode as "ok"),
 * and when. */
static inline const char *outcome_text(char *out, size_t size, const struct outcome *o,
                                       uint8_t expected)
{
    char t[32];
    time_text(t, sizeof(t), o->us);
    if (o->got == GOT_TIMEOUT)
        snprintf(out, size, "no answer in %d s", CAP_MS / 1000);
    else if (o->got == GOT_CLOSED)
        snprintf(out, size, "DROPPED, %s", t);
    else if (o->op == OP_ERROR && o->error == ERR_BAD_ALLOC)
        snprintf(out, size, "BAD_ALLOC, %s", t);
    else if (o->op == OP_ERROR)
        snprintf(out, size, "error %u, %s", o->error, t);
    else if (o->op != expected)
        snprintf(out, size, "opcode %u, %s", o->op, t);
    else if (expected == OP_READ_PROPERTY)
        snprintf(out, size, "%s, %s", o->with_fd ? "fd" : "NO fd", t);
    else
        snprintf(out, size, "ok, %s", t);
    return out;
}

static inline void cell(const char *label, const char *value)
{
    printf("| %s | %s\n", label, value);
}

/* ---- requests ------------------------------------------------------------ */

static uint32_t buffer0_atom;

static inline void read_buffer_request(uint8_t out[14], unsigned window)
{
    memset(out, 0, 14);
    out[0] = OP_READ_PROPERTY;
    put16(out + 1, window);
    out[3] = NS_RESTRICTED;
    put32(out + 4, buffer0_atom);
}

/* A connection and its ANNOUNCE's outcome (op OP_ANNOUNCE when accepted);
 * NULL when the socket cannot be dialled. */
static inline struct conn *announce(const char *socket_path, uint8_t flags, struct outcome *o)
{
    int fd = wire_dial(socket_path);
    if (fd < 0)
        return NULL;
    struct conn *c = conn_new(fd);
    uint8_t msg[20] = {OP_ANNOUNCE, 7, 1, flags};
    *o = call_for(c, msg, sizeof(msg), CAP_MS);
    return c;
}

static inline struct outcome create_window(struct conn *c)
{
    uint8_t req[16];
    create_window_request(req, 16, 16);
    return call_for(c, req, sizeof(req), CAP_MS);
}

static inline struct outcome read_buffer(struct conn *c, unsigned window)
{
    uint8_t req[14];
    read_buffer_request(req, window);
    return call_for(c, req, sizeof(req), CAP_MS);
}

/* An announced client with a window (in *window; its client number in *id
 * when id is not NULL), or NULL with what failed in *why. */
static inline struct conn *try_client_with_window(const char *socket_path, uint8_t flags,
                                                  unsigned *window, unsigned *id, const char **why)
{
    struct outcome o;
    struct conn *c = announce(socket_path, flags, &o);
    *why = NULL;
    if (!c || o.got != GOT_MESSAGE || o.op != OP_ANNOUNCE)
        *why = "a client cannot connect";
    else if (id)
        *id = o.value;
    if (!*why) {
        o = create_window(c);
        if (o.got != GOT_MESSAGE || o.op != OP_CREATE_WINDOW)
            *why = "a client has no window";
        *window = o.value;
    }
    if (!*why && buffer0_atom == 0) {
        uint8_t req[2 + 7] = {OP_INTERN_ATOM, 7, 'b', 'u', 'f', 'f', 'e', 'r', '0'};
        o = call_for(c, req, sizeof(req), CAP_MS);
        if (o.got != GOT_MESSAGE || o.op != OP_INTERN_ATOM)
            *why = "no atom for buffer0";
        buffer0_atom = o.value;
    }
    if (*why) {
        conn_free(c);
        return NULL;
    }
    return c;
}

/* An announced client with a window, or an exit. */
static inline struct conn *client_with_window(const char *socket_path, uint8_t flags,
                                              unsigned *window, unsigned *id)
{
    const char *why;
    struct conn *c = try_client_with_window(socket_path, flags, window, id, &why);
    if (!c)
        fail(why);
    return c;
}

/* This process's own descriptor limit raised to at least n (it runs as
 * root); an exit when it cannot be. */
static inline void raise_own_limit(rlim_t n)
{
    struct rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) != 0)
        fail("getrlimit");
    if (l.rlim_cur >= n)
        return;
    l.rlim_cur = n;
    if (l.rlim_max < n)
        l.rlim_max = n;
    if (setrlimit(RLIMIT_NOFILE, &l) != 0)
        fail("cannot raise the client's descriptor limit");
}

/* The bytes waiting to be read on fd, or -1. */
static inline int unread_bytes(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

/* The length of the file, or 0. */
static inline long file_length(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : 0;
}

/* The fields of /proc/PID/stat after the process's name (the state first)
 * in buf, or NULL when it cannot be read. */
static inline const char *proc_stat_fields(long pid, char *buf, size_t size)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    FILE *f = fopen(path, "r");
    size_t k = f ? fread(buf, 1, size - 1, f) : 0;
    if (f)
        fclose(f);
    buf[k] = 0;
    char *p = strrchr(buf, ')');
    return p && p[1] == ' ' ? p + 2 : NULL;
}

/* Whether the server still runs: once ended it is the script's zombie. */
static inline int server_alive(long pid)
{
    char buf[1024];
    const char *p = proc_stat_fields(pid, buf, sizeof(buf));
    return p && *p != 'Z' && *p != 'X';
}

/* The server's CPU time so far (user + system, all threads) in clock ticks,
 * or -1 when it cannot be read. */
static inline double cpu_ticks(long pid)
{
    char buf[1024];
    const char *p = proc_stat_fields(pid, buf, sizeof(buf));
    unsigned long utime, stime;
    /* The state and fields 4 to 13, then utime and stime. */
    if (!p ||
        sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime);
}

/* CPU ticks over a span of us microseconds as a percentage of one core; -1
 * when either count is missing. */
static inline double ticks_percent(double from, double to, double us)
{
    if (from < 0 || to < 0 || us <= 0)
        return -1;
    return 100.0 * (to - from) / (double)sysconf(_SC_CLK_TCK) / (us / 1e6);
}

/* The server's CPU time over ms milliseconds, as a percentage of one core;
 * -1 when it cannot be read. */
static inline double cpu_percent(long pid, int ms)
{
    double t0 = now_us(), from = cpu_ticks(pid);
    usleep((useconds_t)ms * 1000);
    return ticks_percent(from, cpu_ticks(pid), now_us() - t0);
}

/* Work for us microseconds (a busy loop: the time is kept exactly). */
static inline void think(double us)
{
    double end = now_us() + us;
    while (us > 0 && now_us() < end)
        ;
}

/* What a client has read: answers to its reads (a buffer, or an error), of
 * them those with a descriptor and the BAD_ALLOCs, NOOP replies, events, and
 * how the reading ended. After each message taken it works for the time
 * given for its kind (none when 0); a deadline (0: none) ends the reading. */
struct tally {
    unsigned answers, fds, bad_alloc, noops;
    unsigned long events;
    double answer_think_us, event_think_us;
    double deadline_us;
    int closed;  /* the connection ended */
    int stalled; /* nothing came for CAP_MS */
    int late;    /* the deadline passed */
};

static inline int tally_open(const struct tally *t)
{
    return !t->closed && !t->stalled && !t->late;
}

static inline void tally_send(struct conn *c, struct tally *t, const uint8_t *p, size_t n)
{
    if (tally_open(t) && !wire_send_all(c->fd, p, n))
        t->closed = 1;
}

/* Reads the next message (at most CAP_MS) into the tally, and works on it. */
static inline void tally_next(struct conn *c, struct tally *t)
{
    const uint8_t *r;
    int with_fd, ms = CAP_MS;
    if (t->deadline_us > 0) {
        double left = (t->deadline_us - now_us()) / 1e3;
        if (left <= 0) {
            t->late = 1;
            return;
        }
        ms = left < ms ? (int)left + 1 : ms;
    }
    int got = conn_next(c, ms, &r, &with_fd);
    if (got == GOT_CLOSED) {
        t->closed = 1;
    } else if (got == GOT_TIMEOUT) {
        t->stalled = ms == CAP_MS;
        t->late = !t->stalled;
    } else if (r[0] == OP_EVENT) {
        t->events++;
        think(t->event_think_us);
    } else if (r[0] == OP_NOOP) {
        t->noops++;
        think(t->answer_think_us);
    } else {
        t->answers++;
        t->fds += (unsigned)with_fd;
        t->bad_alloc += r[0] == OP_ERROR && r[1] == ERR_BAD_ALLOC;
        think(t->answer_think_us);
    }
}

/* Reads until answers and NOOP replies have come, or the reading ends. */
static inline void tally_until(struct conn *c, struct tally *t, unsigned answers, unsigned noops)
{
    while (tally_open(t) && (t->answers < answers || t->noops < noops))
        tally_next(c, t);
}

/* A NOOP and its reply, after whatever came before it: 1 when the client is
 * still connected. */
static inline int tally_kept(struct conn *c, struct tally *t)
{
    uint8_t noop = OP_NOOP;
    tally_send(c, t, &noop, 1);
    tally_until(c, t, 0, t->noops + 1);
    return tally_open(t);
}

/* The whole lines of the log from *offset on (it moves past them): 1 with the
 * first that contains who and one of a and b (b may be NULL) in line,
 * without its newline. */
static inline int log_next_line(const char *path, long *offset, const char *who, const char *a,
                                const char *b, char *line, size_t size)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char *text = NULL;
    size_t cap = 0;
    ssize_t k;
    int found = 0;
    if (fseek(f, *offset, SEEK_SET) == 0) {
        while (!found && (k = getline(&text, &cap, f)) > 0 && text[k - 1] == '\n') {
            *offset += k;
            text[k - 1] = 0;
            found = strstr(text, who) && (strstr(text, a) || (b && strstr(text, b)));
        }
    }
    if (found)
        snprintf(line, size, "%s", text);
    free(text);
    fclose(f);
    return found;
}

static inline const char *short_time(char *out, size_t size, double us)
{
    if (us < 1e3)
        snprintf(out, size, "%.0f us", us);
    else
        snprintf(out, size, "%.2f ms", us / 1e3);
    return out;
}

/* "median / p99 / max" of n round trips (sorted here). */
static inline const char *round_trips_text(char *out, size_t size, double *us, unsigned n)
{
    char a[32], b[32], c[32];
    if (n == 0) {
        snprintf(out, size, "none");
        return out;
    }
    qsort(us, n, sizeof(double), cmp);
    snprintf(out, size, "%s / %s / %s", short_time(a, sizeof(a), us[n / 2]),
             short_time(b, sizeof(b), us[(size_t)((double)n * 0.99)]),
             short_time(c, sizeof(c), us[n - 1]));
    return out;
}

#endif
