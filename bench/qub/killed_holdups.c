/* Killed held-up clients: a window manager that never reads; eight client
 * processes each make one 1024x2048 ARGB8888 one-buffer window (8 MiB, the
 * whole of a 64 MiB budget together). Client 1 then floods until its
 * replies stop for 300 ms: first destroy/create cycles of its own window
 * (the budget has no room for another; each cycle is a DESTROY_NOTIFY and
 * a CREATE_NOTIFY for the window manager), 1 000 000 bytes of events, then
 * changes of distinct properties of that window, so that it still has its
 * window when it is held up. Clients 2-8 then each set one property of
 * their window; then all eight are SIGKILLed. 1 s and 10 s after the kill,
 * prints the windows the server lists, its descriptor count (beside the one
 * before any client came), whether the window manager's connection is
 * still open, and whether a fresh client's 64x64 window is made or refused.
 * Usage: killed_holdups SOCKET SERVER_LOG SERVER_PID */
#include "bounded_wire.h"

#include <signal.h>
#include <sys/wait.h>

#define CLIENTS 8
#define CYCLES 50000 /* destroy/create: 20 bytes of events each */
#define FLOOD_ATOMS 8000
#define BATCH 500
#define QUIET_MS 300

static const char *socket_path, *log_path, *server_pid;

/* What a client process reports to the driver. */
struct report {
    int ok;
    unsigned window;
    int error;               /* of CREATE_WINDOW, when refused */
    unsigned answered, sent; /* the flood's, or 1/0 for one SET_PROPERTY */
    unsigned cycles;         /* destroy/create cycles answered */
    int cycle_error;         /* the error that ended them early */
    int has_window;          /* its window was there at the end */
    double seconds;
};

static unsigned server_fds(void)
{
    long n = process_fds(atol(server_pid));
    return n < 0 ? 0 : (unsigned)n;
}

/* Sends the requests (n of them, each len bytes) and takes their replies
 * until one is missing for QUIET_MS; the replies taken. The opcode of the
 * last, and its error code or window id, go to *last_op and *last_value. */
static unsigned batch_of(struct stream *s, const uint8_t *req, size_t bytes, unsigned n,
                         int *last_op, unsigned *last_value)
{
    if (!wire_send_all(s->fd, req, bytes))
        return 0;
    unsigned got = 0;
    const uint8_t *r;
    while (got < n && next_reply_within(s, QUIET_MS, &r) == GOT_MESSAGE) {
        got++;
        *last_op = r[0];
        *last_value = r[0] == OP_ERROR ? r[1] : r[0] == OP_CREATE_WINDOW ? get16(r + 1) : 0;
        if (r[0] == OP_ERROR)
            break;
    }
    return got;
}

/* Destroy/create cycles of the window, then changes of distinct properties
 * of it, in batches, until done or until no reply comes for QUIET_MS. */
static void flood(struct stream *s, unsigned window, const uint32_t *atoms, struct report *rep)
{
    double t0 = now_us();
    static uint8_t batch[BATCH * 16];
    int last_op = OP_CREATE_WINDOW, held = 0;
    unsigned last_value = window;
    rep->has_window = 1;
    while (rep->cycles < CYCLES && !held) {
        unsigned n = CYCLES - rep->cycles < BATCH / 2 ? CYCLES - rep->cycles : BATCH / 2;
        for (unsigned i = 0; i < n; i++) {
            uint8_t *p = batch + 19 * i;
            p[0] = OP_DESTROY_WINDOW;
            put16(p + 1, window);
            create_window_request(p + 3, 1024, 2048);
        }
        unsigned got = batch_of(s, batch, 19 * (size_t)n, 2 * n, &last_op, &last_value);
        rep->cycles += got / 2;
        rep->has_window = last_op == OP_CREATE_WINDOW;
        if (last_op == OP_ERROR) {
            rep->cycle_error = (int)last_value;
            rep->seconds = (now_us() - t0) / 1e6;
            return;
        }
        if (last_op == OP_CREATE_WINDOW && last_value != window) {
            rep->cycle_error = -1; /* the new window got another id */
            rep->seconds = (now_us() - t0) / 1e6;
            return;
        }
        held = got < 2 * n;
    }
    for (unsigned at = 0; at < FLOOD_ATOMS && !held && rep->has_window; at += BATCH) {
        unsigned n = FLOOD_ATOMS - at < BATCH ? FLOOD_ATOMS - at : BATCH;
        for (unsigned i = 0; i < n; i++)
            set_property_request(batch + 11 * i, window, NS_NORMAL, atoms[at + i], 1);
        unsigned got = batch_of(s, batch, 11 * (size_t)n, n, &last_op, &last_value);
        rep->sent += n;
        rep->answered += got;
        held = got < n;
    }
    rep->seconds = (now_us() - t0) / 1e6;
}

/* One client process: makes its window, reports, then on the driver's word
 * floods (client 1) or sets one property (the others), reports again and
 * waits to be killed. */
static void client(int index, int command_fd, int report_fd)
{
    alarm(120); /* whatever happens to the driver */
    struct report rep = {0};
    int fd = connect_as(socket_path, 0, 10000);
    struct stream *s = fd < 0 ? NULL : stream_new(fd);
    uint8_t create[16];
    const uint8_t *r;
    create_window_request(create, 1024, 2048);
    static uint32_t atoms[FLOOD_ATOMS];
    uint32_t mark = 0;
    if (s && call(s, create, 16, 10000, &r) == GOT_MESSAGE) {
        if (r[0] == OP_CREATE_WINDOW)
            rep.window = get16(r + 1);
        else if (r[0] == OP_ERROR)
            rep.error = r[1];
        rep.ok = index == 1 ? intern_atoms(s, "held", atoms, FLOOD_ATOMS)
                            : intern_atoms(s, "mark", &mark, 1);
    }
    ssize_t ignored = write(report_fd, &rep, sizeof(rep));
    char word;
    if (!rep.ok || read(command_fd, &word, 1) != 1)
        _exit(1);
    if (index == 1) {
        flood(s, rep.window, atoms, &rep);
    } else {
        uint8_t set[11];
        set_property_request(set, rep.window, NS_NORMAL, mark, 1);
        rep.sent = 1;
        double t0 = now_us();
        rep.answered = call(s, set, 11, 500, &r) == GOT_MESSAGE && r[0] == OP_SET_PROPERTY;
        rep.seconds = (now_us() - t0) / 1e6;
    }
    ignored = write(report_fd, &rep, sizeof(rep));
    (void)ignored;
    for (;;)
        pause();
}

/* A report within the time; 0 when none came. */
static int await_report(int fd, struct report *rep, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && read(fd, rep, sizeof(*rep)) == (ssize_t)sizeof(*rep);
}

static void check(const char *when, unsigned fds_before, int wm)
{
    unsigned fds = server_fds();
    printf("  %s after the kill:\n", when);
    printf("    server descriptors: %u (%u before any client connected)\n", fds, fds_before);
    printf("    window manager's connection: %s\n",
           peer_closed(wm) ? "CLOSED by the server" : "open");
    int id;
    int fd = connect_logged(socket_path, 0, log_path, &id);
    if (fd < 0) {
        printf("    a fresh client is NOT served (no answer to its announce within 30 s)\n");
        return;
    }
    struct stream *s = stream_new(fd);
    uint8_t list[5] = {OP_LIST_WINDOWS, 0, 0, 0, 0};
    const uint8_t *r;
    int got = call(s, list, sizeof(list), 5000, &r);
    if (got == GOT_MESSAGE && r[0] == OP_LIST_WINDOWS) {
        unsigned count = get16(r + 1);
        printf("    LIST_WINDOWS (fresh client %d): %u window%s", id, count, count == 1 ? "" : "s");
        for (unsigned i = 0; i < count && i < 16; i++)
            printf("%s%u", i ? ", " : ": ", get16(r + 3 + 2 * i));
        printf("\n");
    } else {
        printf("    LIST_WINDOWS: %s\n", got == GOT_TIMEOUT ? "no reply within 5 s" : "refused");
    }
    uint8_t create[16];
    create_window_request(create, 64, 64);
    got = call(s, create, 16, 5000, &r);
    if (got == GOT_MESSAGE && r[0] == OP_CREATE_WINDOW)
        printf("    a fresh client's 64x64 window is made (window %u)\n", get16(r + 1));
    else if (got == GOT_MESSAGE && r[0] == OP_ERROR)
        printf("    a fresh client's 64x64 window is REFUSED: error %u%s\n", r[1],
               r[1] == ERR_BAD_ALLOC ? " (BAD_ALLOC)" : "");
    else
        printf("    a fresh client's 64x64 window: %s\n",
               got == GOT_TIMEOUT ? "no reply within 5 s" : "connection closed");
    printf("    server log so far: %u \"held up\", %u \"Client disconnected\"\n",
           log_count(log_path, "held up"), log_count(log_path, "Client disconnected"));
    free(s);
    close(fd);
}

static void sleep_until(double t)
{
    double left = t - now_us();
    if (left > 0)
        usleep((useconds_t)left);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s SOCKET SERVER_LOG SERVER_PID\n", argv[0]);
        return 2;
    }
    socket_path = argv[1];
    log_path = argv[2];
    server_pid = argv[3];
    unsigned fds_before = server_fds();
    int wm_id, ids[CLIENTS + 1];
    int wm = connect_logged(socket_path, 2, log_path, &wm_id);
    if (wm < 0) {
        fprintf(stderr, "killed_holdups: window manager cannot connect\n");
        return 1;
    }

    pid_t pids[CLIENTS + 1];
    int command[CLIENTS + 1], report[CLIENTS + 1];
    struct report reps[CLIENTS + 1];
    int made = 0;
    for (int i = 1; i <= CLIENTS; i++) {
        int c[2], r[2];
        if (pipe(c) != 0 || pipe(r) != 0) {
            perror("pipe");
            return 1;
        }
        pids[i] = fork();
        if (pids[i] == 0) {
            close(c[1]);
            close(r[0]);
            client(i, c[0], r[1]);
        }
        close(c[0]);
        close(r[1]);
        command[i] = c[1];
        report[i] = r[0];
        memset(&reps[i], 0, sizeof(reps[i]));
        int got = await_report(report[i], &reps[i], 60000);
        ids[i] = log_last_client(log_path);
        made += got && reps[i].window != 0;
        if (!got || !reps[i].ok)
            printf("  client %d: no set-up (window %u, error %d)\n", i, reps[i].window,
                   reps[i].error);
    }
    printf("  client numbers in the log: window manager %d; clients 1-8:", wm_id);
    for (int i = 1; i <= CLIENTS; i++)
        printf(" %d", ids[i]);
    printf("\n  1024x2048 one-buffer windows made: %d of %d\n", made, CLIENTS);

    /* Client 1 floods until it is held up or done. */
    ssize_t ignored = write(command[1], "g", 1);
    struct report f = {0};
    if (await_report(report[1], &f, 60000)) {
        printf("  client 1: %u of %d destroy/create cycles answered", f.cycles, CYCLES);
        if (f.cycle_error > 0)
            printf(", then error %d%s", f.cycle_error,
                   f.cycle_error == ERR_BAD_ALLOC ? " (BAD_ALLOC)" : "");
        else if (f.cycle_error < 0)
            printf(", then its new window got another id");
        printf("; %u of %u property changes answered (%u sent); %.3f s in all\n", f.answered,
               FLOOD_ATOMS, f.sent, f.seconds);
        int done = f.cycles == CYCLES && f.answered == FLOOD_ATOMS;
        printf("  client 1: %s; it %s its window\n",
               done ? "all answered, never held"
                    : f.cycle_error ? "stopped by the error" : "then no reply for 300 ms: stopped",
               f.has_window ? "has" : "has NOT");
    } else {
        printf("  client 1: no report of its flood within 60 s\n");
    }
    unsigned answered = 0;
    for (int i = 2; i <= CLIENTS; i++)
        ignored = write(command[i], "g", 1);
    for (int i = 2; i <= CLIENTS; i++) {
        struct report one = {0};
        if (await_report(report[i], &one, 5000))
            answered += one.answered;
    }
    (void)ignored;
    printf("  clients 2-8: one SET_PROPERTY each, %u answered within 500 ms\n", answered);

    for (int i = 1; i <= CLIENTS; i++)
        kill(pids[i], SIGKILL);
    double killed = now_us();
    for (int i = 1; i <= CLIENTS; i++) {
        waitpid(pids[i], NULL, 0);
        close(command[i]);
        close(report[i]);
    }
    printf("  all eight SIGKILLed\n");
    sleep_until(killed + 1e6);
    check("1 s", fds_before, wm);
    sleep_until(killed + 10e6);
    check("10 s", fds_before, wm);
    printf("  server log:\n");
    log_print_distinct(log_path, "held up", 4);
    log_print_distinct(log_path, "Client disconnected", 12);
    close(wm);
    return 0;
}
