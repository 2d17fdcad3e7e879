/* Round trip of READ_PROPERTY for an 8-byte property, over the raw wire
 * protocol. Prints median, mean and p99 in microseconds.
 * Usage: property_roundtrip SOCKET [COUNT] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "raw_wire.h"
#include "roundtrip_timing.h"

static int fd;

/* Ends the process on failure, so callers go on without checking; recv_all does the same. */
static void send_all(const uint8_t *p, size_t n)
{
    if (!wire_send_all(fd, p, n)) { perror("write"); exit(1); }
}

static void recv_all(uint8_t *p, size_t n)
{
    if (!wire_recv_all(fd, p, n)) { perror("read"); exit(1); }
}

int main(int argc, char **argv)
{
    if (argc < 2) { fprintf(stderr, "usage: %s SOCKET [COUNT]\n", argv[0]); return 2; }
    int count = argc > 2 ? atoi(argv[2]) : 100000;
    fd = wire_dial(argv[1]);
    if (fd < 0) { perror("connect"); return 1; }
    if (!wire_announce(fd)) { fprintf(stderr, "announce refused\n"); return 1; }
    uint8_t reply[64];
    uint8_t intern[7] = {3, 5, 'b', 'e', 'n', 'c', 'h'};
    send_all(intern, 7);
    recv_all(reply, 5);
    /* The atom's four bytes go from the intern reply into the request unchanged, so no byte order
       conversion is needed. The 8, 0 after them is the value's length, low byte first. */
    uint8_t set[18] = {4, 0, 0, 0, reply[1], reply[2], reply[3], reply[4], 8, 0,
                       1, 2, 3, 4, 5, 6, 7, 8};
    send_all(set, 18);
    recv_all(reply, 1);
    uint8_t read_req[14] = {8, 0, 0, 0, reply[0], 0, 0, 0, 0, 0, 0, 0, 8, 0};
    /* The atom must come from set, because the one-byte reply to that request has overwritten
       reply[0]. */
    memcpy(read_req + 4, set + 4, 4);

    double *t = malloc(sizeof(double) * (size_t)count);
    double sum = 0;
    /* The 1000 rounds with negative i are a warm-up: checked like the others, but left out of t
       and sum. */
    for (int i = -1000; i < count; i++) {
        double t0 = now_us();
        send_all(read_req, 14);
        recv_all(reply, 11);
        double dt = now_us() - t0;
        /* An 11-byte reply is the opcode, a two-byte length and the value, so reply[10] is the
           value's last byte, set to 8 above. */
        if (reply[0] != 8 || reply[1] != 8 || reply[10] != 8) { fprintf(stderr, "bad reply\n"); return 1; }
        if (i >= 0) { t[i] = dt; sum += dt; }
    }
    qsort(t, (size_t)count, sizeof(double), cmp);
    printf("qub READ_PROPERTY round trip over %d: median %.2f us, mean %.2f us, p99 %.2f us\n",
           count, t[count / 2], sum / count, t[(size_t)(count * 0.99)]);
    free(t);
    return 0;
}
