/* What fills the server's queues, one case a run (the script reads the
 * server's memory around it):
 *   noop N        N clients pipeline NOOPs and never read, each until the
 *                 server drops it (it may queue 1 MiB of their replies);
 *   listeners N   N window managers (flags 2) never read while a plain client
 *                 changes 40 windows x 3000 atoms once each, until it is held
 *                 up (the log says so) or done;
 *   notices N     one window manager never reads while a plain client changes
 *                 N distinct (window, atom) pairs once each (40 windows), until
 *                 done or held up.
 * Every case stops after at most 120 s, or once the server has served its
 * clients nothing for 10 s.
 * Usage: queue_memory SOCKET SERVER_LOG CASE N */
#include "bounded_wire.h"

#include <errno.h>
#include <fcntl.h>

#define CASE_CAP_MS 120000
/* A case whose clients the server has served nothing for this long ends. */
#define STALL_MS 10000
#define NOOP_CHUNK 65536
#define MAX_CLIENTS 64

/* NOOP flooders on non-blocking sockets, all from this thread. */
static void noop_flood(const char *socket_path, unsigned n)
{
    int fd[MAX_CLIENTS];
    double dropped_us[MAX_CLIENTS];
    unsigned long sent[MAX_CLIENTS];
    static uint8_t zeros[NOOP_CHUNK]; /* NOOP is opcode 0, one byte */
    for (unsigned i = 0; i < n; i++) {
        fd[i] = connect_as(socket_path, 0, 10000);
        if (fd[i] < 0)
            fail("cannot connect");
        fcntl(fd[i], F_SETFL, fcntl(fd[i], F_GETFL) | O_NONBLOCK);
        dropped_us[i] = -1;
        sent[i] = 0;
    }
    double t0 = now_us(), progress = t0;
    unsigned left = n;
    while (left > 0 && now_us() - t0 < CASE_CAP_MS * 1e3 && now_us() - progress < STALL_MS * 1e3) {
        struct pollfd p[MAX_CLIENTS];
        for (unsigned i = 0; i < n; i++)
            p[i] = (struct pollfd){dropped_us[i] < 0 ? fd[i] : -1, POLLOUT | POLLRDHUP, 0};
        if (poll(p, n, 100) < 0)
            break;
        for (unsigned i = 0; i < n; i++) {
            if (dropped_us[i] >= 0)
                continue;
            int gone = (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            if (!gone && (p[i].revents & POLLOUT)) {
                ssize_t k = send(fd[i], zeros, sizeof(zeros), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (k > 0) {
                    sent[i] += (unsigned long)k;
                    progress = now_us();
                } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    gone = 1;
                }
            }
            if (gone) {
                dropped_us[i] = now_us() - t0;
                left--;
            }
        }
    }
    double first = -1, last = -1;
    unsigned long total = 0;
    for (unsigned i = 0; i < n; i++) {
        total += sent[i];
        if (dropped_us[i] >= 0 && (first < 0 || dropped_us[i] < first))
            first = dropped_us[i];
        if (dropped_us[i] > last)
            last = dropped_us[i];
    }
    printf("  %u NOOP flooder%s, reading nothing: %lu NOOPs sent in all; ", n, n == 1 ? "" : "s",
           total);
    if (left == 0)
        printf("all dropped by the server, after %.3f to %.3f s\n", first / 1e6, last / 1e6);
    else if (now_us() - progress >= STALL_MS * 1e3)
        printf("%u of %u still CONNECTED, the server taking nothing more of theirs for %d s\n",
               left, n, STALL_MS / 1000);
    else
        printf("%u of %u still CONNECTED after %d s\n", left, n, CASE_CAP_MS / 1000);
    for (unsigned i = 0; i < n; i++)
        close(fd[i]);
}

/* Window managers that never read while one client changes distinct
 * properties, until it is held up for one of them or done. */
static void property_flood(const char *socket_path, const char *log_path, unsigned listeners,
                           unsigned windows, unsigned atoms)
{
    int fd[MAX_CLIENTS];
    for (unsigned i = 0; i < listeners; i++) {
        fd[i] = connect_as(socket_path, FLAG_WM_EVENTS, 10000);
        if (fd[i] < 0)
            fail("a listener cannot connect");
    }
    int flooder_id;
    int flooder_fd = connect_logged(socket_path, 0, log_path, &flooder_id);
    struct prop_flood f;
    if (flooder_fd < 0 || !prop_flood_prepare(&f, flooder_fd, windows, atoms, "queued"))
        fail("the flooder cannot make its windows and atoms");
    char needle[64];
    snprintf(needle, sizeof(needle), "[Client %d] held up", flooder_id);
    long log_at = 0;
    double t0 = now_us();
    prop_flood_start(&f);
    int held = 0;
    while (!held && !f.ended && now_us() - t0 < CASE_CAP_MS * 1e3 &&
           now_us() - f.last_reply_us < STALL_MS * 1e3)
        held = log_wait_for(log_path, needle, &log_at, 50);
    f.stop = 1;
    double t = now_us() - t0;
    unsigned long total = (unsigned long)windows * atoms;
    printf("  %u window manager%s reading nothing; %lu distinct property changes asked: ",
           listeners, listeners == 1 ? "" : "s", total);
    if (held)
        printf("HELD UP after %.3f s, %lu answered\n", t / 1e6, f.answered);
    else if (f.ended)
        printf("%lu answered in %.3f s, never held up%s\n", f.answered, t / 1e6,
               f.closed ? " (its connection closed)" : "");
    else if (now_us() - f.last_reply_us >= STALL_MS * 1e3)
        printf("%lu answered, then no reply for %d s (not held up, says the log)\n", f.answered,
               STALL_MS / 1000);
    else
        printf("%lu answered, neither done nor held up after %d s\n", f.answered,
               CASE_CAP_MS / 1000);
    printf("  events made: %lu bytes for each window manager\n", 10 * f.answered);
    log_print_holdups(log_path);
    pthread_join(f.thread, NULL);
    for (unsigned i = 0; i < listeners; i++)
        close(fd[i]);
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s SOCKET SERVER_LOG noop|listeners|notices N\n", argv[0]);
        return 2;
    }
    const char *socket_path = argv[1], *log_path = argv[2], *kind = argv[3];
    unsigned n = (unsigned)strtoul(argv[4], NULL, 10);
    if (strcmp(kind, "noop") == 0 && n >= 1 && n <= MAX_CLIENTS)
        noop_flood(socket_path, n);
    else if (strcmp(kind, "listeners") == 0 && n >= 1 && n <= MAX_CLIENTS)
        property_flood(socket_path, log_path, n, 40, 3000);
    else if (strcmp(kind, "notices") == 0 && n >= 40 && n % 40 == 0)
        property_flood(socket_path, log_path, 1, 40, n / 40);
    else
        fail("unknown case");
    return 0;
}
