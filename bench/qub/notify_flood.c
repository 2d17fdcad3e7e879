/* A plain client changes properties of its own windows as fast as the
 * server takes them while a window-manager client does not read for a
 * while, then reads on; a bystander's NOOP round trip is timed all along.
 * Prints whether the window manager kept its connection and how many
 * PROPERTY_NOTIFY it received (and for how many of the changed (window,
 * atom) pairs), the flooder's time, and the round trip during the flood
 * (median, p99, maximum in microseconds), one a millisecond.
 * The window manager reads from PAUSE_MS on; without it, once the flooder
 * is done or has had no answer for half a second.
 * Usage: notify_flood SOCKET WINDOWS ATOMS ROUNDS [PAUSE_MS] */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "raw_wire.h"
#include "roundtrip_timing.h"

static const char* socket_path;
/* Changes answered so far, shared with the flooder's process. */
static volatile unsigned long* progress;

static int connect_as(uint8_t flags)
{
    int fd = wire_dial(socket_path);
    uint8_t msg[20] = {1, 7, 1, flags}, reply[5];
    if (fd < 0 || !wire_send_all(fd, msg, sizeof(msg)) || !wire_recv_all(fd, reply, 5) || reply[0] != 1)
    {
        fprintf(stderr, "cannot connect\n");
        exit(1);
    }
    return fd;
}

/* Length of the server message that starts at p (n bytes there); 0 while
 * unknown. */
static size_t message_length(const uint8_t* p, size_t n)
{
    if (n < 1)
        return 0;
    switch (p[0])
    {
    case 0:
    case 4:
    case 6:
    case 12:
    case 13:
    case 20:
    case 27:
    case 30: return 1;
    case 16:
    case 26: return 2;
    case 2: return 3;
    case 1:
    case 3:
    case 17: return 5;
    case 14: return 10;
    case 8: return n < 3 ? 0 : 3 + (p[1] | (size_t)p[2] << 8);
    case 15: return n < 3 ? 0 : 3 + 2 * (p[1] | (size_t)p[2] << 8);
    case 21: return n < 3 ? 0 : 3 + 4 * (p[1] | (size_t)p[2] << 8);
    case 23: return n < 2 ? 0 : 2 + (size_t)p[1];
    default: fprintf(stderr, "garbage from the server\n"); exit(1);
    }
}

/* A reader of one connection's stream of messages. */
struct stream
{
    int fd;
    uint8_t buf[1 << 16];
    size_t have, at;
};

/* The next message (its first byte at the returned pointer); NULL when the
 * server closed the connection. */
static const uint8_t* next_message(struct stream* s)
{
    for (;;)
    {
        size_t len = message_length(s->buf + s->at, s->have - s->at);
        if (len != 0 && s->at + len <= s->have)
        {
            const uint8_t* p = s->buf + s->at;
            s->at += len;
            return p;
        }
        memmove(s->buf, s->buf + s->at, s->have - s->at);
        s->have -= s->at;
        s->at = 0;
        ssize_t k = read(s->fd, s->buf + s->have, sizeof(s->buf) - s->have);
        if (k <= 0)
            return NULL;
        s->have += (size_t)k;
    }
}

/* The next reply, events passed over; NULL when the server closed the
 * connection. */
static const uint8_t* next_reply(struct stream* s)
{
    const uint8_t* p;
    while ((p = next_message(s)) != NULL && p[0] == 14)
        ;
    return p;
}

static void put16(uint8_t* p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> 8 * i);
}

/* What the window manager was told: PROPERTY_NOTIFY events, and which of
 * the flooder's (window, atom) pairs they named. */
struct tally
{
    unsigned windows, atoms;
    unsigned* w;
    uint32_t* a; /* the flooder's atoms, given in one run */
    unsigned char* seen;
    unsigned long notifies;
};

static void tally(struct tally* t, const uint8_t* m)
{
    if (m[0] != 14 || m[1] != 3)
        return;
    t->notifies++;
    unsigned win = m[4] | (unsigned)m[5] << 8;
    uint32_t atom = m[6] | (uint32_t)m[7] << 8 | (uint32_t)m[8] << 16 | (uint32_t)m[9] << 24;
    for (unsigned i = 0; i < t->windows; i++)
        if (t->w[i] == win && atom >= t->a[0] && atom - t->a[0] < t->atoms)
            t->seen[(size_t)i * t->atoms + (atom - t->a[0])] = 1;
}

/* Makes the windows and atoms, then changes every (window, atom) ROUNDS
 * times in batches. Writes the windows and atoms, then requests done and
 * seconds, to the result pipe. */
static void flood(unsigned windows, unsigned atoms, unsigned rounds, int result_fd)
{
    struct stream s = {.fd = connect_as(0)};
    unsigned* w = malloc(sizeof(unsigned) * windows);
    uint32_t* a = malloc(sizeof(uint32_t) * atoms);
    for (unsigned i = 0; i < windows; i++)
    {
        uint8_t create[16] = {2, 0, 0, 10, 0, 10, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1};
        if (!wire_send_all(s.fd, create, 16))
            exit(1);
        const uint8_t* p = next_reply(&s);
        if (!p || p[0] != 2)
        {
            fprintf(stderr, "no window\n");
            exit(1);
        }
        w[i] = p[1] | (unsigned)p[2] << 8;
    }
    for (unsigned i = 0; i < atoms; i++)
    {
        uint8_t msg[32];
        int n = snprintf((char*)msg + 2, sizeof(msg) - 2, "flood%u", i);
        msg[0] = 3;
        msg[1] = (uint8_t)n;
        if (!wire_send_all(s.fd, msg, 2 + (size_t)n))
            exit(1);
        const uint8_t* p = next_reply(&s);
        if (!p || p[0] != 3)
        {
            fprintf(stderr, "no atom\n");
            exit(1);
        }
        a[i] = p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 24;
    }
    ssize_t ignored = write(result_fd, w, sizeof(unsigned) * windows);
    ignored = write(result_fd, a, sizeof(uint32_t) * atoms);

    enum
    {
        kBatch = 500
    };
    uint8_t batch[kBatch * 11];
    unsigned long total = (unsigned long)windows * atoms * rounds, done = 0;
    double t0 = now_us();
    while (done < total)
    {
        unsigned n = 0;
        for (; n < kBatch && done + n < total; n++)
        {
            unsigned long k = done + n;
            uint8_t* p = batch + 11 * n;
            p[0] = 4;
            put16(p + 1, w[k / atoms % windows]);
            p[3] = 0;
            put32(p + 4, a[k % atoms]);
            put16(p + 8, 1);
            p[10] = (uint8_t)k;
        }
        if (!wire_send_all(s.fd, batch, 11 * (size_t)n))
            break;
        unsigned got = 0;
        const uint8_t* r;
        while (got < n && (r = next_reply(&s)) != NULL && r[0] == 4)
        {
            got++;
            *progress = done + got;
        }
        done += got;
        if (got < n)
            break;
    }
    double result[2] = {(double)done, (now_us() - t0) / 1e6};
    ignored = write(result_fd, result, sizeof(result));
    (void)ignored;
    _exit(0);
}

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: %s SOCKET WINDOWS ATOMS ROUNDS [PAUSE_MS]\n", argv[0]);
        return 2;
    }
    socket_path = argv[1];
    unsigned windows = (unsigned)atoi(argv[2]), atoms = (unsigned)atoi(argv[3]);
    unsigned rounds = (unsigned)atoi(argv[4]);
    int pause_ms = argc > 5 ? atoi(argv[5]) : -1;
    progress = mmap(NULL, sizeof(*progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (progress == MAP_FAILED)
    {
        perror("mmap");
        return 1;
    }

    printf("%u windows x %u atoms x %u rounds (%lu changes)\n", windows, atoms, rounds,
           (unsigned long)windows * atoms * rounds);
    struct stream wm = {.fd = connect_as(2)};
    int bystander = connect_as(0);

    int result[2];
    if (pipe(result) != 0)
    {
        perror("pipe");
        return 1;
    }
    pid_t child = fork();
    if (child == 0)
    {
        close(result[0]);
        flood(windows, atoms, rounds, result[1]);
    }
    close(result[1]);
    struct tally t = {windows,
                      atoms,
                      malloc(sizeof(unsigned) * windows),
                      malloc(sizeof(uint32_t) * atoms),
                      calloc((size_t)windows * atoms, 1),
                      0};
    if (!wire_recv_all(result[0], (uint8_t*)t.w, sizeof(unsigned) * windows) ||
        !wire_recv_all(result[0], (uint8_t*)t.a, sizeof(uint32_t) * atoms))
    {
        fprintf(stderr, "no set-up from the flooder\n");
        return 1;
    }

    /* The bystander's round trips; the window manager reads once the pause
     * is over, between them. */
    size_t cap = 1 << 16, n = 0;
    double *rt = malloc(sizeof(double) * cap), t0 = now_us(), last_change = t0;
    unsigned long last_progress = 0;
    int reading = 0;
    int wm_lost = 0;
    for (;;)
    {
        struct pollfd p = {result[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 1)
            break;
        uint8_t op = 0;
        double t1 = now_us();
        if (!wire_send_all(bystander, &op, 1) || !wire_recv_all(bystander, &op, 1))
        {
            fprintf(stderr, "bystander lost\n");
            return 1;
        }
        if (n == cap)
            rt = realloc(rt, sizeof(double) * (cap *= 2));
        rt[n++] = now_us() - t1;
        usleep(1000);
        if (*progress != last_progress)
        {
            last_progress = *progress;
            last_change = now_us();
        }
        if (!reading)
        {
            reading = pause_ms >= 0 ? now_us() - t0 > pause_ms * 1e3 : now_us() - last_change > 500e3;
            if (reading)
                printf("  window manager reads from %.2f s on, after %lu changes\n", (now_us() - t0) / 1e6,
                       last_progress);
        }
        if (!wm_lost && reading)
        {
            struct pollfd q = {wm.fd, POLLIN, 0};
            while (poll(&q, 1, 0) == 1)
            {
                const uint8_t* m = next_message(&wm);
                if (!m)
                {
                    wm_lost = 1;
                    break;
                }
                tally(&t, m);
                if (wm.at == wm.have)
                    break;
            }
        }
    }
    double flooded[2] = {0, 0};
    if (read(result[0], flooded, sizeof(flooded)) != (ssize_t)sizeof(flooded))
        fprintf(stderr, "no result from the flooder\n");
    waitpid(child, NULL, 0);

    /* The rest, up to the reply of a NOOP. */
    uint8_t op = 0;
    if (!wm_lost && wire_send_all(wm.fd, &op, 1))
    {
        const uint8_t* m;
        while ((m = next_message(&wm)) != NULL && m[0] != 0)
        {
            tally(&t, m);
        }
        wm_lost = m == NULL;
    }
    else
    {
        wm_lost = 1;
    }
    if (!reading)
        printf("  window manager read nothing until the flood was done\n");
    size_t pairs = 0;
    for (size_t i = 0; i < (size_t)windows * atoms; i++)
        pairs += t.seen[i];

    qsort(rt, n, sizeof(double), cmp);
    printf("  window manager %s; %lu PROPERTY_NOTIFY received, %zu of %zu changed pairs announced\n",
           wm_lost ? "DISCONNECTED" : "connected", t.notifies, pairs, (size_t)windows * atoms);
    printf("  flooder: %.0f changes answered in %.2f s\n", flooded[0], flooded[1]);
    if (n > 0)
        printf("  bystander NOOP round trip over %zu: median %.1f us, p99 %.1f us, max %.1f us\n", n, rt[n / 2],
               rt[(size_t)((double)n * 0.99)], rt[n - 1]);
    return 0;
}
