/* A bystander's NOOP round trip while another client floods SEND_EVENT key
 * presses at a window whose owner never reads, over the raw wire protocol.
 * Prints the round trip idle and for as long as the flood lasts (median,
 * mean, p99 in microseconds), and whether the owner is still served
 * afterwards.
 * Usage: event_flood SOCKET [EVENTS] */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "raw_wire.h"
#include "roundtrip_timing.h"

static const char *socket_path;

static int announce(void)
{
    int fd = wire_dial(socket_path);
    if (fd < 0) { perror("connect"); exit(1); }
    if (!wire_announce(fd)) {
        fprintf(stderr, "announce refused\n");
        exit(1);
    }
    return fd;
}

static void report(double *t, size_t n, double sum, const char *label)
{
    qsort(t, n, sizeof(double), cmp);
    printf("bystander NOOP round trip %s over %zu: median %.2f us, mean %.2f us, p99 %.2f us\n",
           label, n, t[n / 2], sum / (double)n, t[(size_t)((double)n * 0.99)]);
}

static double noop(int fd)
{
    uint8_t op = 0;
    double t0 = now_us();
    if (!wire_send_all(fd, &op, 1) || !wire_recv_all(fd, &op, 1) || op != 0) {
        fprintf(stderr, "bystander lost\n");
        exit(1);
    }
    return now_us() - t0;
}

/* Round trips until done_fd becomes readable (or count of them when it is
 * -1). */
static void noop_round_trips(int fd, size_t count, int done_fd, const char *label)
{
    size_t cap = 1 << 16, n = 0;
    double *t = malloc(sizeof(double) * cap), sum = 0;
    for (int i = 0; i < 1000; i++)
        noop(fd);
    for (;;) {
        if (done_fd < 0 && n == count) break;
        if (done_fd >= 0 && (n & 63) == 0) {
            struct pollfd p = {done_fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) break;
        }
        if (n == cap) t = realloc(t, sizeof(double) * (cap *= 2));
        t[n] = noop(fd);
        sum += t[n++];
    }
    if (n > 0) report(t, n, sum, label);
    free(t);
}

/* Sends the events in batches, taking every reply, then writes the events
 * sent and the refusals to the result pipe. */
static void flood(unsigned window, unsigned long events, int result_fd)
{
    enum { kBatch = 256 };
    int fd = announce();
    uint8_t batch[kBatch * 10];
    for (int i = 0; i < kBatch; i++) {
        uint8_t *p = batch + 10 * i;
        p[0] = 30; p[1] = (uint8_t)window; p[2] = (uint8_t)(window >> 8); p[3] = 5;
        p[4] = p[1]; p[5] = p[2]; p[6] = (uint8_t)i; p[7] = 0; p[8] = 0; p[9] = 0;
    }
    unsigned long sent = 0, refused = 0;
    while (sent < events) {
        if (!wire_send_all(fd, batch, sizeof(batch))) break;
        for (int i = 0; i < kBatch; i++) {
            uint8_t op;
            if (!wire_recv_all(fd, &op, 1)) goto done;
            if (op == 16) {
                if (!wire_recv_all(fd, &op, 1)) goto done;
                refused++;
            } else if (op != 30) {
                goto done;
            }
        }
        sent += kBatch;
    }
done:;
    unsigned long result[2] = {sent, refused};
    ssize_t ignored = write(result_fd, result, sizeof(result));
    (void)ignored;
    _exit(0);
}

/* Whether the victim is still served: a NOOP answered after the events. */
static void check_victim(int fd)
{
    uint8_t op = 0;
    unsigned long events = 0;
    if (!wire_send_all(fd, &op, 1)) { printf("victim disconnected\n"); return; }
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) { printf("victim got no answer\n"); return; }
        if (!wire_recv_all(fd, &op, 1)) {
            printf("victim disconnected after %lu events\n", events);
            return;
        }
        if (op == 0) break;
        uint8_t rest[9];
        if (op != 14 || !wire_recv_all(fd, rest, 9)) {
            printf("victim disconnected after %lu events\n", events);
            return;
        }
        events++;
    }
    printf("victim still served; it received %lu events\n", events);
}

int main(int argc, char **argv)
{
    if (argc < 2) { fprintf(stderr, "usage: %s SOCKET [EVENTS]\n", argv[0]); return 2; }
    socket_path = argv[1];
    unsigned long events = argc > 2 ? strtoul(argv[2], NULL, 10) : 200000;

    int victim = announce();
    uint8_t create[16] = {2, 0, 0, 10, 0, 10, 0, 64, 0, 64, 0, 1, 0, 0, 0, 1}, reply[3];
    if (!wire_send_all(victim, create, 16) || !wire_recv_all(victim, reply, 3) || reply[0] != 2) {
        fprintf(stderr, "no window\n");
        return 1;
    }
    unsigned window = reply[1] | (unsigned)reply[2] << 8;

    int bystander = announce();
    noop_round_trips(bystander, 20000, -1, "idle");

    int result[2];
    if (pipe(result) != 0) { perror("pipe"); return 1; }
    double t0 = now_us();
    pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        flood(window, events, result[1]);
    }
    close(result[1]);
    noop_round_trips(bystander, 0, result[0], "during the flood");
    unsigned long flooded[2] = {0, 0};
    if (read(result[0], flooded, sizeof(flooded)) != (ssize_t)sizeof(flooded))
        fprintf(stderr, "no result from the flooder\n");
    waitpid(child, NULL, 0);
    printf("flooder sent %lu SEND_EVENTs in %.2f s (%lu refused)\n", flooded[0],
           (now_us() - t0) / 1e6, flooded[1]);
    check_victim(victim);
    return 0;
}
