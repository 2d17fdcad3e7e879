/* Round trip of READ_PROPERTY for an 8-byte property, over the raw wire
 * protocol. Prints median, mean and p99 in microseconds.
 * Usage: property_roundtrip SOCKET [COUNT] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "roundtrip_timing.h"

static int fd;

static void send_all(const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k <= 0) { perror("write"); exit(1); }
        p += k; n -= (size_t)k;
    }
}

static void recv_all(uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k <= 0) { perror("read"); exit(1); }
        p += k; n -= (size_t)k;
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) { fprintf(stderr, "usage: %s SOCKET [COUNT]\n", argv[0]); return 2; }
    int count = argc > 2 ? atoi(argv[2]) : 100000;
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", argv[1]);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) { perror("connect"); return 1; }

    uint8_t announce[20] = {1, 7, 1, 0};
    uint8_t reply[64];
    send_all(announce, 20);
    recv_all(reply, 5);
    if (reply[0] != 1) { fprintf(stderr, "announce refused\n"); return 1; }
    uint8_t intern[7] = {3, 5, 'b', 'e', 'n', 'c', 'h'};
    send_all(intern, 7);
    recv_all(reply, 5);
    uint8_t set[18] = {4, 0, 0, 0, reply[1], reply[2], reply[3], reply[4], 8, 0,
                       1, 2, 3, 4, 5, 6, 7, 8};
    send_all(set, 18);
    recv_all(reply, 1);
    uint8_t read_req[14] = {8, 0, 0, 0, reply[0], 0, 0, 0, 0, 0, 0, 0, 8, 0};
    memcpy(read_req + 4, set + 4, 4);

    double *t = malloc(sizeof(double) * (size_t)count);
    double sum = 0;
    for (int i = -1000; i < count; i++) {
        double t0 = now_us();
        send_all(read_req, 14);
        recv_all(reply, 11);
        double dt = now_us() - t0;
        if (reply[0] != 8 || reply[1] != 8 || reply[10] != 8) { fprintf(stderr, "bad reply\n"); return 1; }
        if (i >= 0) { t[i] = dt; sum += dt; }
    }
    qsort(t, (size_t)count, sizeof(double), cmp);
    printf("qub READ_PROPERTY round trip over %d: median %.2f us, mean %.2f us, p99 %.2f us\n",
           count, t[count / 2], sum / count, t[(size_t)(count * 0.99)]);
    free(t);
    return 0;
}
