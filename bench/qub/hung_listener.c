/* A window manager that never reads while a plain client changes 120 000
 * (window, atom) pairs once each: the flooder's longest wait for a reply
 * and its total time, a newcomer's CREATE_WINDOW and NOOP times (it comes
 * once the flooder has had no reply for a second, or after the flood),
 * whether and when the server closed the window manager's connection, a
 * bystander's NOOP round trip all along, and what the server's log says
 * about hold-ups and disconnections.
 * Usage: hung_listener SOCKET SERVER_LOG */
#include "bounded_wire.h"

#define WINDOWS 40
#define ATOMS 3000
#define BATCH 500
/* A flooder with no reply for this long counts as stuck. */
#define STUCK_MS 15000
/* The newcomer comes when the flooder has had no reply for this long (or
 * once the flood is done). */
#define NEWCOMER_AFTER_MS 1000
#define NEWCOMER_CAP_MS 30000

static const char *socket_path, *log_path;

/* A client that connects, makes a window and sends a NOOP, timing both
 * replies, on a thread of its own. */
struct newcomer {
    pthread_t thread;
    int started;
    double start_us;  /* since the flood began */
    int id, served;
    int create_got, noop_got;
    double create_us, noop_us;
    uint8_t create_op, create_error;
    unsigned window;
};

static void *newcomer_run(void *arg)
{
    struct newcomer *n = arg;
    int fd = connect_logged(socket_path, 0, log_path, &n->id);
    if (fd < 0)
        return NULL;
    n->served = 1;
    struct stream *s = stream_new(fd);
    uint8_t create[16];
    const uint8_t *r;
    create_window_request(create, 1, 1);
    double t = now_us();
    n->create_got = wire_send_all(fd, create, 16) ? next_reply_within(s, NEWCOMER_CAP_MS, &r)
                                                  : GOT_CLOSED;
    n->create_us = now_us() - t;
    if (n->create_got == GOT_MESSAGE) {
        n->create_op = r[0];
        n->create_error = r[0] == OP_ERROR ? r[1] : 0;
        n->window = r[0] == OP_CREATE_WINDOW ? get16(r + 1) : 0;
    }
    n->noop_got = GOT_CLOSED;
    if (n->create_got != GOT_CLOSED) {
        uint8_t noop = OP_NOOP;
        t = now_us();
        n->noop_got = wire_send_all(fd, &noop, 1) ? next_reply_within(s, NEWCOMER_CAP_MS, &r)
                                                   : GOT_CLOSED;
        n->noop_us = now_us() - t;
    }
    free(s);
    return NULL;
}

static void newcomer_start(struct newcomer *n, double t0)
{
    n->started = 1;
    n->start_us = now_us() - t0;
    if (pthread_create(&n->thread, NULL, newcomer_run, n) != 0)
        fail("cannot start the newcomer");
}

static void newcomer_print(struct newcomer *n)
{
    pthread_join(n->thread, NULL);
    if (!n->served) {
        printf("  newcomer: NOT served (no answer to its announce within 30 s)\n");
        return;
    }
    char text[64];
    printf("  newcomer (client %d, came %.3f s after the flood began): CREATE_WINDOW reply %s",
           n->id, n->start_us / 1e6,
           seconds_or_waiting(text, sizeof(text), n->create_got, n->create_us, NEWCOMER_CAP_MS));
    if (n->create_got == GOT_MESSAGE && n->create_op == OP_CREATE_WINDOW)
        printf(" (window %u)", n->window);
    else if (n->create_got == GOT_MESSAGE)
        printf(" (opcode %u, error %u)", n->create_op, n->create_error);
    printf("\n");
    if (n->create_got != GOT_CLOSED)
        printf("  newcomer: NOOP reply %s\n",
               seconds_or_waiting(text, sizeof(text), n->noop_got, n->noop_us, NEWCOMER_CAP_MS));
}

/* Sends the requests of n bytes and takes their count replies (events
 * passed over), each of the expected opcode; values of the replies' bytes
 * 1..4 go to out when given. */
static void pipelined(struct stream *s, const uint8_t *req, size_t bytes, unsigned count,
                      uint8_t op, uint32_t *out)
{
    if (!wire_send_all(s->fd, req, bytes))
        fail("set-up request not sent");
    for (unsigned i = 0; i < count; i++) {
        const uint8_t *r;
        if (next_reply_within(s, 30000, &r) != GOT_MESSAGE || r[0] != op)
            fail("set-up reply missing or refused");
        if (out)
            out[i] = op == OP_CREATE_WINDOW ? get16(r + 1) : get32(r + 1);
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOCKET SERVER_LOG\n", argv[0]);
        return 2;
    }
    socket_path = argv[1];
    log_path = argv[2];
    int wm_id, flooder_id, bystander_id;

    int wm = connect_logged(socket_path, 2, log_path, &wm_id);
    int flooder_fd = connect_logged(socket_path, 0, log_path, &flooder_id);
    int bystander_fd = connect_logged(socket_path, 0, log_path, &bystander_id);
    if (wm < 0 || flooder_fd < 0 || bystander_fd < 0)
        fail("cannot connect");
    struct stream *flooder = stream_new(flooder_fd);

    /* The flooder's windows and atoms. */
    static uint8_t req[ATOMS * 16];
    static uint32_t windows[WINDOWS], atoms[ATOMS];
    for (unsigned i = 0; i < WINDOWS; i++)
        create_window_request(req + 16 * i, 1, 1);
    pipelined(flooder, req, 16 * WINDOWS, WINDOWS, OP_CREATE_WINDOW, windows);
    size_t at = 0;
    for (unsigned i = 0; i < ATOMS; i++) {
        int n = snprintf((char *)req + at + 2, 14, "hung%u", i);
        req[at] = OP_INTERN_ATOM;
        req[at + 1] = (uint8_t)n;
        at += 2 + (size_t)n;
    }
    pipelined(flooder, req, at, ATOMS, OP_INTERN_ATOM, atoms);

    printf("  %u windows x %u atoms: %u SET_PROPERTY in batches of %u; the window manager never "
           "reads\n",
           WINDOWS, ATOMS, WINDOWS * ATOMS, BATCH);
    printf("  client numbers in the log: window manager %d, flooder %d, bystander %d\n", wm_id,
           flooder_id, bystander_id);

    double t0 = now_us();
    struct bystander by;
    bystander_start(&by, bystander_fd, wm, t0);

    /* The flood: each reply's wait counts from the sending of its batch. */
    const unsigned total = WINDOWS * ATOMS;
    unsigned done = 0, answered = 0;
    double longest = 0, longest_at = 0;
    int stuck = 0, closed = 0;
    static struct newcomer nc;
    while (done < total && !stuck && !closed) {
        unsigned n = total - done < BATCH ? total - done : BATCH;
        uint8_t batch[BATCH * 11];
        for (unsigned i = 0; i < n; i++) {
            unsigned k = done + i;
            uint8_t *p = batch + 11 * i;
            p[0] = OP_SET_PROPERTY;
            put16(p + 1, windows[k / ATOMS]);
            p[3] = 0;
            put32(p + 4, atoms[k % ATOMS]);
            put16(p + 8, 1);
            p[10] = (uint8_t)k;
        }
        double sent = now_us();
        if (!wire_send_all(flooder->fd, batch, 11 * (size_t)n)) {
            closed = 1;
            break;
        }
        for (unsigned i = 0; i < n; i++) {
            const uint8_t *r;
            int got = next_reply_within(flooder, nc.started ? STUCK_MS : NEWCOMER_AFTER_MS, &r);
            if (got == GOT_TIMEOUT && !nc.started) {
                newcomer_start(&nc, t0);
                got = next_reply_within(flooder, STUCK_MS, &r);
            }
            if (got == GOT_TIMEOUT) {
                stuck = 1;
                break;
            }
            if (got == GOT_CLOSED || r[0] != OP_SET_PROPERTY) {
                closed = 1;
                break;
            }
            answered++;
            double wait = now_us() - sent;
            if (wait > longest) {
                longest = wait;
                longest_at = answered;
            }
        }
        if (!stuck && !closed)
            done += n;
    }
    double flood_end = now_us();
    if (stuck)
        printf("  flooder: STUCK, still waiting after %d s for a reply; %u of %u answered before\n",
               STUCK_MS / 1000, answered, total);
    else if (closed)
        printf("  flooder: its connection was closed or refused after %u of %u\n", answered, total);
    else
        printf("  flooder: all %u answered in %.3f s\n", total, (flood_end - t0) / 1e6);
    printf("  flooder: longest wait for a reply %.3f s (reply %.0f)%s\n", longest / 1e6,
           longest_at, stuck ? ", besides the one it gave up on" : "");

    /* The newcomer, once the flood is done when it never stalled. */
    if (!nc.started)
        newcomer_start(&nc, t0);
    newcomer_print(&nc);
    bystander_stop_and_print(&by);

    /* Was the window manager dropped? The close seen by the bystander's
     * watch, then a read until the end of the stream or a quiet second. */
    if (by.watch_closed_us >= 0)
        printf("  window manager: connection closed by the server %.3f s after the flood began\n",
               by.watch_closed_us / 1e6);
    else
        printf("  window manager: connection not closed while the bystander watched\n");
    unsigned long bytes = 0;
    int end = read_until_end(wm, &bytes);
    if (end > 0)
        printf("  window manager: read %lu bytes, then end of stream: DROPPED by the server\n",
               bytes);
    else
        printf("  window manager: read %lu bytes, then %s: still CONNECTED\n", bytes,
               end < 0 ? "still reading after 10 s" : "nothing for 1 s");

    log_print_holdups(log_path);
    return 0;
}
