/* Shared by the bench clients that set figures beside idle connections:
 * lists of numbers from the command line, ratios, and a set of idle
 * announced connections that grows step by step. Include after
 * buffer_wire.h. */
#ifndef QUB_BENCH_IDLE_SET_H
#define QUB_BENCH_IDLE_SET_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "buffer_wire.h"

#ifndef IDLE_OPEN_CAP_MS
#define IDLE_OPEN_CAP_MS 60000
#endif

/* Comma-separated numbers into list (at most max): how many. */
static inline unsigned parse_list(const char *text, unsigned *list, unsigned max)
{
    unsigned n = 0;
    for (const char *p = text; *p && n < max;) {
        char *end;
        list[n++] = (unsigned)strtoul(p, &end, 10);
        if (end == p)
            fail("a list is numbers separated by commas");
        p = *end == ',' ? end + 1 : end;
    }
    return n;
}

/* "xR" of a figure against its base, or "x-" without one. */
static inline const char *ratio_text(char *out, size_t size, double value, double base)
{
    if (base > 0 && value >= 0)
        snprintf(out, size, "x%.2f", value / base);
    else
        snprintf(out, size, "x-");
    return out;
}

struct idle_set {
    int *fds;
    unsigned n, cap;
};

/* Opens idle announced connections, one after another, until there are n;
 * NULL, or what stopped it. */
static inline const char *idle_open_to(struct idle_set *s, const char *socket_path, unsigned n)
{
    if (n <= s->n)
        return NULL;
    raise_own_limit((rlim_t)n + 1024);
    if (n > s->cap) {
        s->fds = realloc(s->fds, n * sizeof(int));
        if (!s->fds)
            fail("out of memory");
        s->cap = n;
    }
    double t0 = now_us();
    unsigned had = s->n;
    while (s->n < n) {
        if (now_us() - t0 > IDLE_OPEN_CAP_MS * 1e3)
            return "the time to open them ran out";
        int fd = connect_as(socket_path, 0, CAP_MS);
        if (fd < 0)
            return "an ANNOUNCE was refused or unanswered";
        s->fds[s->n++] = fd;
    }
    printf("  %u idle connections open (the %u more in %.3f s)\n", n, n - had,
           (now_us() - t0) / 1e6);
    return NULL;
}

static inline void idle_close(struct idle_set *s)
{
    for (unsigned i = 0; i < s->n; i++)
        close(s->fds[i]);
    free(s->fds);
    memset(s, 0, sizeof(*s));
}

#endif
