/* Announces as a privileged client on the server's socket with the cookie
 * in the cookie file. Prints "match" when the server accepts it, "mismatch"
 * when it answers BAD_AUTH, "none" when no server answers within two
 * seconds, "short" when the cookie file holds fewer than 16 bytes.
 * Usage: double_start SOCKET COOKIE_FILE */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "raw_wire.h"

#define BAD_AUTH 12

/* Dials for up to two seconds; the socket or -1. */
static int dial_bounded(const char *path)
{
    for (int i = 0; i < 200; i++) {
        int fd = wire_dial(path);
        if (fd >= 0)
            return fd;
        struct timespec t = {0, 10 * 1000 * 1000};
        nanosleep(&t, NULL);
    }
    return -1;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOCKET COOKIE_FILE\n", argv[0]);
        return 2;
    }
    uint8_t msg[20] = {1, 7, 1, 1}, reply[5];
    FILE *f = fopen(argv[2], "rb");
    size_t got = f ? fread(msg + 4, 1, 16, f) : 0;
    if (f)
        fclose(f);
    if (got != 16) {
        puts("short");
        return 0;
    }
    int fd = dial_bounded(argv[1]);
    const char *verdict = "none";
    if (fd >= 0 && wire_send_all(fd, msg, sizeof(msg)) && wire_recv_within(fd, reply, 1, 2000) == 0) {
        if (reply[0] == 1 && wire_recv_within(fd, reply + 1, 4, 2000) == 0)
            verdict = "match";
        else if (reply[0] == 16 && wire_recv_within(fd, reply + 1, 1, 2000) == 0 && reply[1] == BAD_AUTH)
            verdict = "mismatch";
    }
    if (fd >= 0)
        close(fd);
    puts(verdict);
    return 0;
}
