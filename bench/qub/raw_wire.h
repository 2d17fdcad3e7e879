/* Raw-wire helpers of the benchmark clients: dial the server's socket, move
 * whole buffers, announce. Each returns failure instead of exiting, so that a
 * program chooses how to report it. */
#ifndef RAW_WIRE_H
#define RAW_WIRE_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* A connected socket, or -1. */
static inline int wire_dial(const char *path)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* 0 when the peer went away. */
static inline int wire_send_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return 0;
        p += k; n -= (size_t)k;
    }
    return 1;
}

/* 0 when the peer went away before n bytes came. */
static inline int wire_recv_all(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k <= 0) return 0;
        p += k; n -= (size_t)k;
    }
    return 1;
}

/* The opening message of protocol 1.7; 1 when the server accepts it. */
static inline int wire_announce(int fd)
{
    uint8_t msg[20] = {1, 7, 1, 0}, reply[5];
    return wire_send_all(fd, msg, sizeof(msg)) && wire_recv_all(fd, reply, sizeof(reply)) &&
           reply[0] == 1;
}

#endif
