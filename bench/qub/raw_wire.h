/* Raw-wire helpers of the benchmark clients: dial the server's socket, move
 * whole buffers, announce. Each returns failure instead of exiting, so that a
 * program chooses how to report it. */
#ifndef RAW_WIRE_H
#define RAW_WIRE_H

#include <dirent.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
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

/* 0 when n bytes came within ms milliseconds, -1 when not or when the peer
 * went away. */
static inline int wire_recv_within(int fd, uint8_t *p, size_t n, int ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long end = t.tv_sec * 1000LL + t.tv_nsec / 1000000 + ms;
    while (n > 0) {
        clock_gettime(CLOCK_MONOTONIC, &t);
        long long left = end - (t.tv_sec * 1000LL + t.tv_nsec / 1000000);
        struct pollfd s = {fd, POLLIN, 0};
        if (left <= 0 || poll(&s, 1, (int)left) != 1)
            return -1;
        ssize_t k = read(fd, p, n);
        if (k <= 0)
            return -1;
        p += k; n -= (size_t)k;
    }
    return 0;
}

/* Frames the remote framebuffer server has dumped into the folder. */
static inline unsigned wire_dumped_frames(const char *dir)
{
    unsigned n = 0;
    DIR *d = opendir(dir);
    if (!d)
        return 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
        n += strncmp(e->d_name, "frame-", 6) == 0;
    closedir(d);
    return n;
}

/* The opening message of protocol 1.7; 1 when the server accepts it. */
static inline int wire_announce(int fd)
{
    uint8_t msg[20] = {1, 7, 1, 0}, reply[5];
    return wire_send_all(fd, msg, sizeof(msg)) && wire_recv_all(fd, reply, sizeof(reply)) &&
           reply[0] == 1;
}

#endif
