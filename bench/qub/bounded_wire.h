/* Raw-wire helpers of the hold-up benchmarks: announcing with a given flag
 * byte (and the cookie), reading the server's messages with bounded waits,
 * the requests they share, a bystander that times NOOP round trips and a
 * flood of property changes, each on a thread of its own, and looking
 * things up in the server's log. Every wait here ends by itself. */
#ifndef BOUNDED_WIRE_H
#define BOUNDED_WIRE_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* POLLRDHUP, program_invocation_short_name */
#endif

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "raw_wire.h"
#include "roundtrip_timing.h"

/* Ends the client with "program: what" on stderr. */
static inline void fail(const char *what)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    exit(1);
}

enum {
    OP_NOOP = 0, OP_ANNOUNCE = 1, OP_CREATE_WINDOW = 2, OP_INTERN_ATOM = 3,
    OP_SET_PROPERTY = 4, OP_WRITE_PROPERTY = 6, OP_READ_PROPERTY = 8, OP_DESTROY_WINDOW = 12,
    OP_EVENT = 14, OP_LIST_WINDOWS = 15, OP_ERROR = 16, OP_PROPERTY_LENGTH = 17, OP_BLIT = 20
};
enum { ERR_BAD_ALLOC = 13 };
/* Announce flags, property namespaces and the event types of EVENT's byte 1;
 * bytes 2-3 are the client whose request made it, 4-5 the window, 6-9 the
 * atom of a property event. */
enum { FLAG_PRIVILEGED = 1, FLAG_WM_EVENTS = 2 };
enum { NS_NORMAL = 0, NS_RESTRICTED = 1 };
enum { EV_CREATE_NOTIFY = 1, EV_DESTROY_NOTIFY = 2, EV_PROPERTY_NOTIFY = 3 };

/* The descriptors a process holds, or -1 when it cannot be told. */
static inline long process_fds(long pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/fd", pid);
    DIR *d = opendir(path);
    if (!d)
        return -1;
    long n = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

static inline void put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> 8 * i);
}

static inline unsigned get16(const uint8_t *p)
{
    return p[0] | (unsigned)p[1] << 8;
}

static inline uint32_t get32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Length of the server message that starts at p (n bytes there): 0 while
 * unknown, SIZE_MAX for a first byte no server message has. */
static inline size_t message_length(const uint8_t *p, size_t n)
{
    if (n < 1)
        return 0;
    switch (p[0]) {
    case 0: case 4: case 6: case 12: case 13: case 20: case 27: case 30: return 1;
    case 16: case 26: return 2;
    case 2: return 3;
    case 1: case 3: case 17: return 5;
    case 14: return 10;
    case 8: return n < 3 ? 0 : 3 + get16(p + 1);
    case 15: return n < 3 ? 0 : 3 + 2 * (size_t)get16(p + 1);
    case 21: return n < 3 ? 0 : 3 + 4 * (size_t)get16(p + 1);
    case 23: return n < 2 ? 0 : 2 + (size_t)p[1];
    default: return SIZE_MAX;
    }
}

/* One connection's stream of server messages. READ_PROPERTY replies may be
 * up to 64 KiB long, so the buffer holds two of them. */
struct stream {
    int fd;
    size_t have, at;
    uint8_t buf[1 << 17];
};

enum { GOT_MESSAGE, GOT_TIMEOUT, GOT_CLOSED };

static inline struct stream *stream_new(int fd)
{
    struct stream *s = calloc(1, sizeof(*s));
    if (!s) {
        perror("calloc");
        exit(1);
    }
    s->fd = fd;
    return s;
}

/* The next message within ms milliseconds (in *msg); GOT_CLOSED also for
 * garbage. */
static inline int next_message_within(struct stream *s, int ms, const uint8_t **msg)
{
    double end = now_us() + ms * 1e3;
    for (;;) {
        size_t len = message_length(s->buf + s->at, s->have - s->at);
        if (len == SIZE_MAX)
            return GOT_CLOSED;
        if (len != 0 && s->at + len <= s->have) {
            *msg = s->buf + s->at;
            s->at += len;
            return GOT_MESSAGE;
        }
        memmove(s->buf, s->buf + s->at, s->have - s->at);
        s->have -= s->at;
        s->at = 0;
        int left = (int)((end - now_us()) / 1e3);
        struct pollfd p = {s->fd, POLLIN, 0};
        if (left < 0 || poll(&p, 1, left) != 1)
            return GOT_TIMEOUT;
        ssize_t k = read(s->fd, s->buf + s->have, sizeof(s->buf) - s->have);
        if (k <= 0)
            return GOT_CLOSED;
        s->have += (size_t)k;
    }
}

/* The next reply within ms milliseconds, events passed over. */
static inline int next_reply_within(struct stream *s, int ms, const uint8_t **msg)
{
    double end = now_us() + ms * 1e3;
    for (;;) {
        int left = (int)((end - now_us()) / 1e3);
        int got = next_message_within(s, left < 0 ? 0 : left, msg);
        if (got != GOT_MESSAGE || (*msg)[0] != OP_EVENT)
            return got;
    }
}

/* CREATE_WINDOW on display 1 at (0, 0) with one buffer. */
static inline void create_window_request(uint8_t out[16], unsigned width, unsigned height)
{
    memset(out, 0, 16);
    out[0] = OP_CREATE_WINDOW;
    put16(out + 1, 1);
    put16(out + 7, width);
    put16(out + 9, height);
    out[11] = 1; /* ARGB8888 */
    out[15] = 1; /* buffers */
}

/* An announced connection with these flags, or -1; cookie (16 bytes, or
 * NULL) goes with a privileged announce, and the client number the server
 * gave goes to *id when id is not NULL. */
static inline int connect_announced(const char *path, uint8_t flags, const uint8_t *cookie, int ms,
                                    int *id)
{
    int fd = wire_dial(path);
    if (fd < 0)
        return -1;
    uint8_t msg[20] = {OP_ANNOUNCE, 7, 1, flags};
    if (cookie)
        memcpy(msg + 4, cookie, 16);
    struct stream *s = stream_new(fd);
    const uint8_t *reply;
    int ok = wire_send_all(fd, msg, sizeof(msg)) &&
             next_message_within(s, ms, &reply) == GOT_MESSAGE && reply[0] == OP_ANNOUNCE &&
             s->at == s->have;
    if (ok && id)
        *id = (int)get16(reply + 3);
    free(s);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

/* An announced connection with these flags (no cookie), or -1. */
static inline int connect_as(const char *path, uint8_t flags, int ms)
{
    return connect_announced(path, flags, NULL, ms, NULL);
}

/* The server's cookie from the file (16 bytes); 1 when read whole. */
static inline int read_cookie(const char *path, uint8_t cookie[16])
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return 0;
    int ok = fread(cookie, 1, 16, f) == 16;
    fclose(f);
    return ok;
}

/* A request and its reply (events passed over) within ms milliseconds: the
 * reply's status. */
static inline int call(struct stream *s, const uint8_t *req, size_t n, int ms,
                       const uint8_t **reply)
{
    if (!wire_send_all(s->fd, req, n))
        return GOT_CLOSED;
    return next_reply_within(s, ms, reply);
}

/* The atom of the name (asked within 5 s); 0 when none came. */
static inline uint32_t intern(struct stream *s, const char *name)
{
    uint8_t req[2 + 255] = {OP_INTERN_ATOM, (uint8_t)strlen(name)};
    memcpy(req + 2, name, req[1]);
    const uint8_t *r;
    if (call(s, req, 2 + (size_t)req[1], 5000, &r) != GOT_MESSAGE || r[0] != OP_INTERN_ATOM)
        return 0;
    return get32(r + 1);
}

/* Pipelined INTERN_ATOM of prefix0..prefix(count-1), 2000 at a time; 0 on
 * failure. */
static inline int intern_atoms(struct stream *s, const char *prefix, uint32_t *atoms,
                               unsigned count)
{
    static uint8_t req[2000 * 24];
    for (unsigned from = 0; from < count; from += 2000) {
        unsigned n = count - from < 2000 ? count - from : 2000;
        size_t at = 0;
        for (unsigned i = 0; i < n; i++) {
            int len = snprintf((char *)req + at + 2, 22, "%s%u", prefix, from + i);
            req[at] = OP_INTERN_ATOM;
            req[at + 1] = (uint8_t)len;
            at += 2 + (size_t)len;
        }
        if (!wire_send_all(s->fd, req, at))
            return 0;
        for (unsigned i = 0; i < n; i++) {
            const uint8_t *r;
            if (next_reply_within(s, 30000, &r) != GOT_MESSAGE || r[0] != OP_INTERN_ATOM)
                return 0;
            atoms[from + i] = get32(r + 1);
        }
    }
    return 1;
}

/* Pipelined CREATE_WINDOW of count width x height windows, 500 at a time;
 * their ids in windows; 0 on failure or refusal. */
static inline int create_windows(struct stream *s, unsigned width, unsigned height,
                                 unsigned *windows, unsigned count)
{
    static uint8_t req[500 * 16];
    for (unsigned from = 0; from < count; from += 500) {
        unsigned n = count - from < 500 ? count - from : 500;
        for (unsigned i = 0; i < n; i++)
            create_window_request(req + 16 * i, width, height);
        if (!wire_send_all(s->fd, req, 16 * (size_t)n))
            return 0;
        for (unsigned i = 0; i < n; i++) {
            const uint8_t *r;
            if (next_reply_within(s, 30000, &r) != GOT_MESSAGE || r[0] != OP_CREATE_WINDOW)
                return 0;
            windows[from + i] = get16(r + 1);
        }
    }
    return 1;
}

/* SET_PROPERTY of a one-byte value (11 bytes). */
static inline void set_property_request(uint8_t out[11], unsigned window, uint8_t ns, uint32_t atom,
                                        uint8_t value)
{
    out[0] = OP_SET_PROPERTY;
    put16(out + 1, window);
    out[3] = ns;
    put32(out + 4, atom);
    put16(out + 8, 1);
    out[10] = value;
}

/* SET_PROPERTY of the global property atom to length bytes (at most
 * 65535); 1 when answered within 5 s. */
static inline int set_global_property(struct stream *s, uint32_t atom, unsigned length)
{
    static uint8_t req[10 + 65535];
    req[0] = OP_SET_PROPERTY;
    put16(req + 1, 0);
    req[3] = NS_NORMAL;
    put32(req + 4, atom);
    put16(req + 8, length);
    memset(req + 10, 0x5a, length);
    const uint8_t *r;
    return call(s, req, 10 + (size_t)length, 5000, &r) == GOT_MESSAGE && r[0] == OP_SET_PROPERTY;
}

/* Sends READ_PROPERTY of length bytes of the global property atom. */
static inline int read_property(int fd, uint32_t atom, unsigned length)
{
    uint8_t req[14] = {OP_READ_PROPERTY};
    put16(req + 1, 0);
    req[3] = 0;
    put32(req + 4, atom);
    put32(req + 8, 0);
    put16(req + 12, length);
    return wire_send_all(fd, req, sizeof(req));
}

/* Bytes waiting in the socket once they have stopped growing for 300 ms
 * (at most 5 s). */
static inline long settled_unread(int fd)
{
    long last = -1;
    double stable_since = now_us(), start = stable_since;
    for (;;) {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) != 0)
            return -1;
        if (n != last) {
            last = n;
            stable_since = now_us();
        }
        if (now_us() - stable_since > 300e3 || now_us() - start > 5e6)
            return last;
        usleep(10000);
    }
}

/* Seconds as text, or the wait that ran out. */
static inline const char *seconds_or_waiting(char *out, size_t size, int got, double us, int cap_ms)
{
    if (got == GOT_MESSAGE && us < 1e6)
        snprintf(out, size, "%.2f ms", us / 1e3);
    else if (got == GOT_MESSAGE)
        snprintf(out, size, "%.3f s", us / 1e6);
    else if (got == GOT_TIMEOUT)
        snprintf(out, size, "still waiting after %d s", cap_ms / 1000);
    else
        snprintf(out, size, "connection closed after %.3f s", us / 1e6);
    return out;
}

/* 1 once the server has closed the connection (unread data or not). */
static inline int peer_closed(int fd)
{
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

/* Reads what the server sends on fd until the end of the stream (1), a
 * quiet second (0) or 10 s of reading (-1); the bytes read in *bytes. */
static inline int read_until_end(int fd, unsigned long *bytes)
{
    double start = now_us();
    *bytes = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (now_us() - start > 10e6)
            return -1;
        if (poll(&p, 1, 1000) != 1)
            return 0;
        uint8_t buf[65536];
        ssize_t k = read(fd, buf, sizeof(buf));
        if (k <= 0)
            return 1;
        *bytes += (unsigned long)k;
    }
}

/* ---- the bystander ---------------------------------------------------------- */

#define BYSTANDER_CAP_MS 30000

struct bystander {
    int fd;
    volatile int stop;
    pthread_t thread;
    double *rt; /* round trips in microseconds */
    size_t n, cap;
    int stalled; /* a round trip got no answer within the cap */
    int lost;
    /* Optionally, a connection watched for its close, and when it was seen. */
    int watch_fd;
    double watch_t0, watch_closed_us;
};

/* A NOOP round trip on fd, its answer awaited at most cap_ms (and no longer
 * once *stop is set, when stop is not NULL): GOT_MESSAGE with *us its time,
 * GOT_CLOSED (the send failed too) or GOT_TIMEOUT. */
static inline int noop_round_trip(struct stream *s, int fd, int cap_ms, volatile int *stop,
                                  double *us)
{
    uint8_t op = OP_NOOP;
    const uint8_t *reply;
    double t1 = now_us();
    if (!wire_send_all(fd, &op, 1))
        return GOT_CLOSED;
    int got = GOT_TIMEOUT;
    while (!(stop && *stop) && got == GOT_TIMEOUT && now_us() - t1 < cap_ms * 1e3)
        got = next_reply_within(s, 100, &reply);
    *us = now_us() - t1;
    return got;
}

/* Appends a round trip's time to a growing array. */
static inline void keep_round_trip(double **rt, size_t *n, size_t *cap, double us)
{
    if (*n == *cap) {
        *cap = *cap ? 2 * *cap : 1 << 16;
        *rt = realloc(*rt, sizeof(double) * *cap);
        if (!*rt) {
            perror("realloc");
            exit(1);
        }
    }
    (*rt)[(*n)++] = us;
}

static inline void *bystander_run(void *arg)
{
    struct bystander *b = arg;
    struct stream *s = stream_new(b->fd);
    while (!b->stop) {
        double us;
        int got = noop_round_trip(s, b->fd, BYSTANDER_CAP_MS, &b->stop, &us);
        if (got == GOT_CLOSED) {
            b->lost = 1;
            break;
        }
        if (got == GOT_TIMEOUT) {
            b->stalled = !b->stop;
            break;
        }
        keep_round_trip(&b->rt, &b->n, &b->cap, us);
        if (b->watch_fd >= 0 && b->watch_closed_us < 0 && peer_closed(b->watch_fd))
            b->watch_closed_us = now_us() - b->watch_t0;
        usleep(1000);
    }
    free(s);
    return NULL;
}

/* Starts round trips on an announced connection; watch_fd (or -1) is
 * checked for its close after each. */
static inline void bystander_start(struct bystander *b, int fd, int watch_fd, double watch_t0)
{
    memset(b, 0, sizeof(*b));
    b->fd = fd;
    b->watch_fd = watch_fd;
    b->watch_t0 = watch_t0;
    b->watch_closed_us = -1;
    if (pthread_create(&b->thread, NULL, bystander_run, b) != 0) {
        perror("pthread_create");
        exit(1);
    }
}

static inline void bystander_stop(struct bystander *b)
{
    b->stop = 1;
    pthread_join(b->thread, NULL);
}

static inline void bystander_print(struct bystander *b)
{
    if (b->n > 0) {
        qsort(b->rt, b->n, sizeof(double), cmp);
        printf("  bystander NOOP round trip over %zu: median %.1f us, p99 %.1f us, max %.1f us\n",
               b->n, b->rt[b->n / 2], b->rt[(size_t)((double)b->n * 0.99)], b->rt[b->n - 1]);
    } else {
        printf("  bystander: no round trip completed\n");
    }
    if (b->stalled)
        printf("  bystander: a round trip was still waiting after %d s; it stopped there\n",
               BYSTANDER_CAP_MS / 1000);
    if (b->lost)
        printf("  bystander: its connection was closed by the server\n");
}

static inline void bystander_stop_and_print(struct bystander *b)
{
    bystander_stop(b);
    bystander_print(b);
}

/* ---- a flood of property changes ------------------------------------------- */

#define PROP_FLOOD_BATCH 500

/* A plain client that changes each of its windows' atoms once (a one-byte
 * value in the normal namespace: a PROPERTY_NOTIFY of its own for every
 * window manager), in pipelined batches, on a thread of its own, until all
 * are answered, its connection closes or it is told to stop. */
struct prop_flood {
    struct stream *s;
    unsigned *windows, n_windows;
    uint32_t *atoms;
    unsigned n_atoms;
    pthread_t thread;
    volatile int stop, ended, closed;
    volatile unsigned long answered, refused; /* replies; of those, errors */
    volatile double last_reply_us;
};

/* Makes the flooder's windows (1x1) and atoms (prefix0, prefix1, ...) on
 * the announced connection fd; 0 when it cannot. */
static inline int prop_flood_prepare(struct prop_flood *f, int fd, unsigned windows, unsigned atoms,
                                     const char *prefix)
{
    memset(f, 0, sizeof(*f));
    f->s = stream_new(fd);
    f->n_windows = windows;
    f->n_atoms = atoms;
    f->windows = calloc(windows, sizeof(*f->windows));
    f->atoms = calloc(atoms, sizeof(*f->atoms));
    return f->windows && f->atoms && create_windows(f->s, 1, 1, f->windows, windows) &&
           intern_atoms(f->s, prefix, f->atoms, atoms);
}

static inline void *prop_flood_run(void *arg)
{
    struct prop_flood *f = arg;
    const unsigned long total = (unsigned long)f->n_windows * f->n_atoms;
    static uint8_t batch[PROP_FLOOD_BATCH * 11];
    for (unsigned long done = 0; done < total && !f->stop && !f->closed;) {
        unsigned n = total - done < PROP_FLOOD_BATCH ? (unsigned)(total - done) : PROP_FLOOD_BATCH;
        for (unsigned i = 0; i < n; i++) {
            unsigned long k = done + i;
            set_property_request(batch + 11 * i, f->windows[k / f->n_atoms], NS_NORMAL,
                                 f->atoms[k % f->n_atoms], (uint8_t)k);
        }
        if (!wire_send_all(f->s->fd, batch, 11 * (size_t)n)) {
            f->closed = 1;
            break;
        }
        for (unsigned i = 0; i < n && !f->stop;) {
            const uint8_t *r;
            int got = next_reply_within(f->s, 100, &r);
            if (got == GOT_TIMEOUT)
                continue;
            if (got == GOT_CLOSED) {
                f->closed = 1;
                break;
            }
            f->refused += r[0] != OP_SET_PROPERTY;
            f->last_reply_us = now_us();
            f->answered++;
            i++;
        }
        done += n;
    }
    f->ended = 1;
    return NULL;
}

static inline void prop_flood_start(struct prop_flood *f)
{
    f->last_reply_us = now_us();
    if (pthread_create(&f->thread, NULL, prop_flood_run, f) != 0) {
        perror("pthread_create");
        exit(1);
    }
}

/* ---- the server's log ------------------------------------------------------- */

/* Waits up to ms milliseconds for count lines that contain the text,
 * looking only at the whole lines written from *offset on (moved past the
 * lines looked at): how many came. Cheap on a long log. */
static inline unsigned log_wait_lines(const char *path, const char *needle, long *offset,
                                      unsigned count, int ms)
{
    double end = now_us() + ms * 1e3;
    char *line = NULL;
    size_t size = 0;
    unsigned seen = 0;
    for (;;) {
        FILE *f = fopen(path, "r");
        if (f && fseek(f, *offset, SEEK_SET) == 0) {
            ssize_t k;
            while (seen < count && (k = getline(&line, &size, f)) > 0 && line[k - 1] == '\n') {
                *offset += k;
                seen += strstr(line, needle) != NULL;
            }
        }
        if (f)
            fclose(f);
        if (seen >= count || now_us() >= end)
            break;
        usleep(2000);
    }
    free(line);
    return seen;
}

/* Waits up to ms milliseconds for a line that contains the text (as above);
 * 1 when one came. */
static inline int log_wait_for(const char *path, const char *needle, long *offset, int ms)
{
    return log_wait_lines(path, needle, offset, 1, ms) == 1;
}

static inline char *read_log(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return NULL;
    size_t cap = 1 << 16, n = 0;
    char *text = malloc(cap);
    size_t k;
    while (text && (k = fread(text + n, 1, cap - n - 1, f)) > 0) {
        n += k;
        if (n + 1 == cap)
            text = realloc(text, cap *= 2);
    }
    fclose(f);
    if (text)
        text[n] = 0;
    return text;
}

/* Lines of the log that contain the text. */
static inline unsigned log_count(const char *path, const char *needle)
{
    char *text = read_log(path);
    unsigned n = 0;
    for (char *p = text ? strstr(text, needle) : NULL; p; p = strstr(p + 1, needle))
        n++;
    free(text);
    return n;
}

/* The client number of the last "Client connected" line; -1 when none. */
static inline int log_last_client(const char *path)
{
    char *text = read_log(path);
    int id = -1;
    for (char *p = text ? strstr(text, "] Client connected") : NULL; p;
         p = strstr(p + 1, "] Client connected")) {
        char *open = p;
        while (open > text && *open != '[')
            open--;
        sscanf(open, "[Client %d]", &id);
    }
    free(text);
    return id;
}

/* Prints, indented, the distinct lines that contain the text (at most max). */
static inline void log_print_distinct(const char *path, const char *needle, unsigned max)
{
    char *text = read_log(path);
    char **seen = calloc(max, sizeof(char *));
    unsigned n = 0, more = 0;
    for (char *line = text; line && *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (strstr(line, needle)) {
            unsigned i = 0;
            while (i < n && strcmp(seen[i], line) != 0)
                i++;
            if (i == n && n < max)
                seen[n++] = line;
            else if (i == n)
                more++;
        }
        line = end ? end + 1 : NULL;
    }
    for (unsigned i = 0; i < n; i++)
        printf("    | %s\n", seen[i]);
    if (more)
        printf("    | ... and %u more such lines\n", more);
    free(seen);
    free(text);
}

/* How many hold-up and disconnection lines the log has, and the first of
 * each. */
static inline void log_print_holdups(const char *path)
{
    printf("  server log: %u \"held up\" lines, %u \"Client disconnected\" lines\n",
           log_count(path, "held up"), log_count(path, "Client disconnected"));
    log_print_distinct(path, "held up", 4);
    log_print_distinct(path, "Client disconnected", 4);
}

/* An announced connection and its client number in the log. */
static inline int connect_logged(const char *path, uint8_t flags, const char *log, int *id)
{
    int fd = connect_as(path, flags, 30000);
    *id = fd < 0 ? -1 : log_last_client(log);
    return fd;
}

#endif
