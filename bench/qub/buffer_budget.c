/* One client makes 8192 x 8192 ARGB8888 one-buffer windows and has each
 * composed (BLIT, then the frame is waited for), at most eight tries,
 * stopping at the first refusal; then whether its connection still answers
 * a NOOP, and, once it has left, whether a new client's window is made and
 * composed. Prints the server's resident memory before and its peak
 * (VmHWM). The frames are counted in the remote framebuffer's dump folder.
 * Usage: buffer_budget SOCKET SERVER_PID FRAMES_DIR */
#include <dirent.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "raw_wire.h"

#define TRIES 8
#define FRAME_WAIT_MS 120000

static const char *frames_dir;
static const char *server_pid;

static int64_t now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* A field of /proc/PID/status in MiB, -1 when missing. */
static long status_mib(const char *field)
{
    char path[64], line[256];
    snprintf(path, sizeof(path), "/proc/%s/status", server_pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long kib = -1;
    size_t len = strlen(field);
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, field, len) == 0 && line[len] == ':')
            kib = strtol(line + len + 1, NULL, 10);
    fclose(f);
    return kib < 0 ? -1 : kib / 1024;
}

static int wait_frames(unsigned want)
{
    int64_t end = now_ms() + FRAME_WAIT_MS;
    while (wire_dumped_frames(frames_dir) < want) {
        if (now_ms() > end)
            return 0;
        usleep(10000);
    }
    return 1;
}

static int announced_client(const char *socket_path)
{
    int fd = wire_dial(socket_path);
    if (fd < 0)
        return -1;
    uint8_t announce[20] = {1, 7, 1, 0}, reply[5];
    if (!wire_send_all(fd, announce, sizeof(announce)) || wire_recv_within(fd, reply, 5, 5000) != 0 ||
        reply[0] != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

/* CREATE_WINDOW of 8192 x 8192 ARGB8888 at (0, 0), one buffer: the window
 * id, 0 after an ERROR (its code in *error), -1 when the connection failed. */
static int create_window(int fd, int *error)
{
    const uint8_t create[16] = {2, 1, 0, 0, 0, 0, 0, 0, 0x20, 0, 0x20, 1, 0, 0, 0, 1};
    uint8_t reply[3];
    if (!wire_send_all(fd, create, sizeof(create)) || wire_recv_within(fd, reply, 1, 60000) != 0)
        return -1;
    if (reply[0] == 2 && wire_recv_within(fd, reply + 1, 2, 5000) == 0)
        return reply[1] | reply[2] << 8;
    if (reply[0] == 16 && wire_recv_within(fd, reply + 1, 1, 5000) == 0) {
        *error = reply[1];
        return 0;
    }
    return -1;
}

/* BLIT and the frame it asks for; 1 when the frame came. */
static int compose(int fd, int window)
{
    uint8_t blit[3] = {20, (uint8_t)window, (uint8_t)(window >> 8)}, reply;
    unsigned before = wire_dumped_frames(frames_dir);
    if (!wire_send_all(fd, blit, sizeof(blit)) || wire_recv_within(fd, &reply, 1, 60000) != 0 ||
        reply != 20)
        return 0;
    return wait_frames(before + 1);
}

/* Windows the server holds, of every client; -1 on failure. */
static int window_count(int fd)
{
    uint8_t list[5] = {15, 0, 0, 0, 0}, reply[3], ids[2];
    if (!wire_send_all(fd, list, sizeof(list)) || wire_recv_within(fd, reply, 3, 5000) != 0 ||
        reply[0] != 15)
        return -1;
    int count = reply[1] | reply[2] << 8;
    for (int i = 0; i < count; i++)
        if (wire_recv_within(fd, ids, 2, 5000) != 0)
            return -1;
    return count;
}

static int noop_answered(int fd)
{
    uint8_t noop = 0, reply = 0xff;
    return wire_send_all(fd, &noop, 1) && wire_recv_within(fd, &reply, 1, 5000) == 0 && reply == 0;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s SOCKET SERVER_PID FRAMES_DIR\n", argv[0]);
        return 2;
    }
    server_pid = argv[2];
    frames_dir = argv[3];
    if (!wait_frames(1)) {
        fprintf(stderr, "no first frame\n");
        return 1;
    }
    long before = status_mib("VmRSS");
    printf("  server resident before: %ld MiB\n", before);

    int fd = announced_client(argv[1]);
    if (fd < 0) {
        fprintf(stderr, "announce refused\n");
        return 1;
    }
    int made = 0, error = 0, lost = 0;
    for (int i = 0; i < TRIES; i++) {
        int window = create_window(fd, &error);
        if (window <= 0) {
            lost = window < 0;
            break;
        }
        made++;
        if (!compose(fd, window)) {
            printf("  window %d was not composed within %d s\n", window, FRAME_WAIT_MS / 1000);
            break;
        }
    }
    printf("  windows made and composed: %d of %d tries", made, TRIES);
    if (lost)
        printf("; then the connection was lost\n");
    else if (error)
        printf("; try %d refused with error %d%s\n", made + 1, error,
               error == 13 ? " (BAD_ALLOC)" : "");
    else
        printf("; no refusal\n");
    if (!lost)
        printf("  that client's connection %s\n",
               noop_answered(fd) ? "answers a NOOP" : "does NOT answer a NOOP");
    long peak = status_mib("VmHWM");
    printf("  server peak resident (VmHWM): %ld MiB, %+ld MiB over before\n", peak, peak - before);
    close(fd);

    /* The first client's windows go with it; a new client then makes and
     * composes one window. */
    int other = announced_client(argv[1]);
    int64_t end = now_ms() + 10000;
    while (other >= 0 && window_count(other) > 0 && now_ms() < end)
        usleep(10000);
    error = 0;
    int window = other < 0 ? -1 : create_window(other, &error);
    if (window > 0)
        printf("  after it left, a new client's window is made and %s\n",
               compose(other, window) ? "composed" : "NOT composed");
    else if (window == 0)
        printf("  after it left, a new client's window is refused with error %d\n", error);
    else
        printf("  after it left, a new client is NOT served\n");
    if (other >= 0)
        close(other);
    peak = status_mib("VmHWM");
    printf("  server peak resident at the end: %ld MiB, %+ld MiB over before\n", peak,
           peak - before);
    return 0;
}
