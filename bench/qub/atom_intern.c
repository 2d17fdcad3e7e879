/* Time of INTERN_ATOM for a new name at the start and after FILL atoms,
 * over the raw wire protocol. Prints median and mean in microseconds.
 * Usage: atom_intern SOCKET [FILL] [SAMPLES] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "raw_wire.h"
#include "roundtrip_timing.h"

static int fd;

static void send_all(const uint8_t *p, size_t n)
{
    if (!wire_send_all(fd, p, n)) { perror("write"); exit(1); }
}

static void recv_all(uint8_t *p, size_t n)
{
    if (!wire_recv_all(fd, p, n)) { perror("read"); exit(1); }
}

/* INTERN_ATOM of prefix + number; returns the request's length. */
static size_t intern_request(uint8_t *req, const char *prefix, int number)
{
    int len = snprintf((char *)req + 2, 64, "%s%07d", prefix, number);
    req[0] = 3;
    req[1] = (uint8_t)len;
    return 2 + (size_t)len;
}

static uint32_t expect_atom(void)
{
    uint8_t reply[5];
    recv_all(reply, 5);
    if (reply[0] != 3) { fprintf(stderr, "intern refused\n"); exit(1); }
    return reply[1] | (uint32_t)reply[2] << 8 | (uint32_t)reply[3] << 16 | (uint32_t)reply[4] << 24;
}

/* Interns samples new names one round trip at a time. */
static void measure(const char *label, const char *prefix, int samples)
{
    double *t = malloc(sizeof(double) * (size_t)samples);
    double sum = 0;
    uint8_t req[80];
    for (int i = 0; i < samples; i++) {
        size_t n = intern_request(req, prefix, i);
        double t0 = now_us();
        send_all(req, n);
        expect_atom();
        t[i] = now_us() - t0;
        sum += t[i];
    }
    qsort(t, (size_t)samples, sizeof(double), cmp);
    printf("  new name %s: median %.1f us, mean %.1f us (%d names)\n", label, t[samples / 2],
           sum / samples, samples);
    free(t);
}

int main(int argc, char **argv)
{
    if (argc < 2) { fprintf(stderr, "usage: %s SOCKET [FILL] [SAMPLES]\n", argv[0]); return 2; }
    int fill = argc > 2 ? atoi(argv[2]) : 100000;
    int samples = argc > 3 ? atoi(argv[3]) : 200;
    fd = wire_dial(argv[1]);
    if (fd < 0) { perror("connect"); return 1; }
    if (!wire_announce(fd)) { fprintf(stderr, "announce refused\n"); return 1; }

    measure("at start", "early", samples);
    /* The fill goes in batches, so that its round trips cost little. */
    const int batch = 256;
    uint8_t *buf = malloc((size_t)batch * 80);
    double t0 = now_us();
    for (int done = samples; done < fill;) {
        size_t len = 0;
        int n = fill - done < batch ? fill - done : batch;
        for (int i = 0; i < n; i++)
            len += intern_request(buf + len, "fill", done + i);
        send_all(buf, len);
        for (int i = 0; i < n; i++)
            expect_atom();
        done += n;
    }
    printf("  fill to %d atoms: %.2f s\n", fill, (now_us() - t0) / 1e6);
    free(buf);
    measure("after the fill", "late", samples);
    return 0;
}
