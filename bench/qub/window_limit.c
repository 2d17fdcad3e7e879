/* How many one-buffer 8 x 8 windows one client can create before the server
 * refuses, and whether a second client is then still served (NOOP reply
 * within two seconds).
 * Usage: window_limit SOCKET */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "raw_wire.h"

int main(int argc, char **argv)
{
    if (argc < 2) { fprintf(stderr, "usage: %s SOCKET\n", argv[0]); return 2; }
    int fd = wire_dial(argv[1]);
    if (fd < 0) { perror("connect"); return 1; }
    uint8_t announce[20] = {1, 7, 1, 0};
    uint8_t reply[8];
    if (!wire_send_all(fd, announce, 20) || wire_recv_within(fd, reply, 5, 2000) != 0 || reply[0] != 1) {
        fprintf(stderr, "announce refused\n");
        return 1;
    }
    /* CREATE_WINDOW: display 1, position (0, 0), 8 x 8, ARGB8888, stride 0,
     * rotation 0, one buffer. */
    const uint8_t create[16] = {2, 1, 0, 0, 0, 0, 0, 8, 0, 8, 0, 1, 0, 0, 0, 1};
    int windows = 0;
    for (;;) {
        if (!wire_send_all(fd, create, sizeof(create)) ||
            wire_recv_within(fd, reply, 1, 2000) != 0) {
            printf("  connection lost after %d windows\n", windows);
            break;
        }
        if (reply[0] == 2 && wire_recv_within(fd, reply + 1, 2, 2000) == 0) {
            windows++;
            continue;
        }
        if (reply[0] == 16 && wire_recv_within(fd, reply + 1, 1, 2000) == 0)
            printf("  windows created: %d, then error %u\n", windows, reply[1]);
        break;
    }
    int other = wire_dial(argv[1]);
    uint8_t noop = 0;
    int served = other >= 0 && wire_send_all(other, &noop, 1) && wire_recv_within(other, reply, 1, 2000) == 0 &&
                 reply[0] == 0;
    printf("  a new client is %s\n", served ? "served" : "NOT served (no reply in 2 s)");
    if (other >= 0)
        close(other);
    close(fd);
    return 0;
}
