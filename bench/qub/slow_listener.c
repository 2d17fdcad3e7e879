/* A slow listener: a window manager (flags 2) reads nothing until a plain
 * client X, changing 120 000 (window, atom) pairs once each in pipelined
 * batches, is held up for it (the server's log says so); from then on it
 * reads one 10-byte message a second. A bystander made one window before;
 * its next request, DESTROY_WINDOW, goes once the hold-up began (the
 * window manager is told of it too), then a NOOP. Prints, from the hold-up
 * on: X's wait for its next reply (capped at 120 s), whether and when the
 * server closed the listener's connection, the bystander's waits for its
 * two replies (capped at 60 s from the first request), and the server
 * log's hold-up and disconnection lines.
 * Usage: slow_listener SOCKET SERVER_LOG */
#include "bounded_wire.h"

#define WINDOWS 40
#define ATOMS 3000
#define HOLDUP_CAP_MS 60000
#define X_CAP_MS 120000
#define BYSTANDER_WAIT_CAP_MS 60000
/* How long the listener's close is waited for once the others are
 * answered. */
#define CLOSE_GRACE_MS 2000
#define SETTLE_MS 100

/* The time of the first event after the hold-up began, as text. */
static const char *after_holdup(char *out, size_t size, double us, int cap_ms)
{
    if (us < 0)
        snprintf(out, size, "still waiting after %d s", cap_ms / 1000);
    else
        snprintf(out, size, "%.3f s after the hold-up began", us / 1e6);
    return out;
}

/* One of the bystander's requests and its reply. */
struct step {
    const char *name;
    uint8_t req[3];
    size_t length;
    int got;
    double sent, us;
    uint8_t op, error;
};

static void step_send(struct step *st, int fd)
{
    st->sent = now_us();
    st->got = wire_send_all(fd, st->req, st->length) ? GOT_TIMEOUT : GOT_CLOSED;
}

/* Looks for the reply without waiting; 1 once the step is decided: answered,
 * closed, or no reply BYSTANDER_WAIT_CAP_MS after the first request. */
static int step_poll(struct step *st, struct stream *s, double first_sent)
{
    const uint8_t *r;
    if (st->got == GOT_TIMEOUT)
        st->got = next_reply_within(s, 0, &r);
    if (st->got == GOT_MESSAGE) {
        st->us = now_us() - st->sent;
        st->op = r[0];
        st->error = r[0] == OP_ERROR ? r[1] : 0;
        return 1;
    }
    if (st->got == GOT_TIMEOUT && now_us() - first_sent > BYSTANDER_WAIT_CAP_MS * 1e3)
        st->got = -1; /* given up */
    return st->got != GOT_TIMEOUT;
}

static void step_print(const struct step *st, const char *then, double t_hold)
{
    printf("  bystander: %s%s sent %.3f s after the hold-up began: ", then, st->name,
           (st->sent - t_hold) / 1e6);
    char text[64];
    seconds_or_waiting(text, sizeof(text), GOT_MESSAGE, st->us, 0);
    if (st->got == GOT_MESSAGE && st->op == st->req[0])
        printf("reply after %s\n", text);
    else if (st->got == GOT_MESSAGE)
        printf("answered after %s with opcode %u (error %u)\n", text, st->op, st->error);
    else if (st->got == GOT_CLOSED)
        printf("its connection was CLOSED\n");
    else
        printf("still waiting after %.0f s\n", (now_us() - st->sent) / 1e6);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOCKET SERVER_LOG\n", argv[0]);
        return 2;
    }
    const char *socket_path = argv[1], *log_path = argv[2];
    int listener_id, x_id, bystander_id;
    int listener = connect_logged(socket_path, FLAG_WM_EVENTS, log_path, &listener_id);
    int bystander_fd = connect_logged(socket_path, 0, log_path, &bystander_id);
    int x_fd = connect_logged(socket_path, 0, log_path, &x_id);
    if (listener < 0 || bystander_fd < 0 || x_fd < 0)
        fail("cannot connect");

    struct stream *bystander = stream_new(bystander_fd);
    unsigned window;
    if (!create_windows(bystander, 1, 1, &window, 1))
        fail("the bystander has no window");

    struct prop_flood x;
    if (!prop_flood_prepare(&x, x_fd, WINDOWS, ATOMS, "slow"))
        fail("X cannot make its windows and atoms");
    printf("  client numbers in the log: listener %d, X %d, bystander %d (window %u)\n",
           listener_id, x_id, bystander_id, window);
    printf("  X: %u windows x %u atoms, %u SET_PROPERTY in batches of %u; the listener reads "
           "nothing until X is held up\n",
           WINDOWS, ATOMS, WINDOWS * ATOMS, PROP_FLOOD_BATCH);

    /* The flood, until the log shows X held up for the listener. */
    char needle[96];
    snprintf(needle, sizeof(needle), "[Client %d] held up: client %d ", x_id, listener_id);
    long log_at = 0;
    double t0 = now_us();
    prop_flood_start(&x);
    int held = 0;
    while (!held && !x.ended && now_us() - t0 < HOLDUP_CAP_MS * 1e3)
        held = log_wait_for(log_path, needle, &log_at, 50);
    double t_hold = now_us();
    if (!held) {
        x.stop = 1;
        if (x.ended)
            printf("  X: NEVER held up: its flood ended after %.3f s with %lu of %u answered%s\n",
                   (t_hold - t0) / 1e6, x.answered, WINDOWS * ATOMS,
                   x.closed ? " (its connection closed)" : "");
        else
            printf("  X: not held up within %d s (%lu of %u answered)\n", HOLDUP_CAP_MS / 1000,
                   x.answered, WINDOWS * ATOMS);
        log_print_holdups(log_path);
        return 0;
    }

    /* From the hold-up on: the bystander's requests, the listener's slow
     * reads, X's next reply. The replies on their way when the log line was
     * seen (the first SETTLE_MS) are not X's next. */
    struct step steps[2] = {{.name = "DESTROY_WINDOW", .req = {OP_DESTROY_WINDOW}, .length = 3},
                            {.name = "NOOP", .req = {OP_NOOP}, .length = 1}};
    put16(steps[0].req + 1, window);
    unsigned at_step = 0;
    step_send(&steps[0], bystander_fd);
    unsigned long answered_at_hold = 0;
    double x_us = -1, closed_us = -1, others_done = -1;
    unsigned long listener_reads = 0;
    int settled = 0, listener_ended = 0;
    double next_read = t_hold;
    for (;;) {
        double t = now_us();
        if (closed_us < 0 && peer_closed(listener))
            closed_us = t - t_hold;
        if (closed_us < 0 && !listener_ended && t >= next_read) {
            uint8_t message[10];
            if (wire_recv_within(listener, message, sizeof(message), 200) == 0)
                listener_reads++;
            else
                listener_ended = peer_closed(listener);
            next_read += 1e6;
        }
        if (!settled && t - t_hold >= SETTLE_MS * 1e3) {
            settled = 1;
            answered_at_hold = x.answered;
        }
        if (settled && x_us < 0 && x.answered > answered_at_hold)
            x_us = x.last_reply_us - t_hold;
        if (at_step < 2 && step_poll(&steps[at_step], bystander, steps[0].sent) &&
            steps[at_step].got == GOT_MESSAGE && ++at_step < 2)
            step_send(&steps[at_step], bystander_fd);
        int x_done = x_us >= 0 || x.closed || t - t_hold > X_CAP_MS * 1e3;
        int bystander_done = at_step == 2 || steps[at_step].got != GOT_TIMEOUT;
        if (x_done && bystander_done && others_done < 0)
            others_done = t;
        if (others_done >= 0 && (closed_us >= 0 || t - others_done > CLOSE_GRACE_MS * 1e3))
            break;
        /* Woken by the bystander's reply, so that its time is exact. */
        int waiting = at_step < 2 && steps[at_step].got == GOT_TIMEOUT;
        struct pollfd p = {waiting ? bystander_fd : -1, POLLIN, 0};
        poll(&p, 1, 5);
    }
    x.stop = 1;

    printf("  X held up %.3f s after its flood began, after %lu of %u replies\n",
           (t_hold - t0) / 1e6, answered_at_hold, WINDOWS * ATOMS);
    char text[64];
    if (x_us >= 0)
        printf("  X: next reply %s\n", after_holdup(text, sizeof(text), x_us, X_CAP_MS));
    else if (x.closed)
        printf("  X: its connection was CLOSED before its next reply\n");
    else
        printf("  X: next reply %s (no reply since the hold-up)\n",
               after_holdup(text, sizeof(text), -1, X_CAP_MS));
    if (closed_us >= 0)
        printf("  listener: DISCONNECTED by the server %.3f s after the hold-up began; it had read "
               "%lu messages since\n",
               closed_us / 1e6, listener_reads);
    else
        printf("  listener: still CONNECTED %.0f s after the hold-up began; it read %lu messages "
               "since\n",
               (now_us() - t_hold) / 1e6, listener_reads);
    for (unsigned i = 0; i < 2 && steps[i].sent > 0; i++)
        step_print(&steps[i], i == 0 ? "" : "then ", t_hold);
    log_print_holdups(log_path);
    return 0;
}
