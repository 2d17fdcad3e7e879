/* A window manager that never reads while a plain client changes 120 000
 * (window, atom) pairs once each: the flooder's longest wait for a reply
 * and its total time, then a newcomer's CREATE_WINDOW and NOOP times,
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
#define NEWCOMER_CAP_MS 30000

static const char *socket_path, *log_path;

static void fail(const char *what)
{
    fprintf(stderr, "hung_listener: %s\n", what);
    exit(1);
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
    int wm_id, flooder_id, bystander_id, newcomer_id;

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
            int got = next_reply_within(flooder, STUCK_MS, &r);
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

    /* A newcomer, once the flooder is stuck or done. */
    int newcomer_fd = connect_logged(socket_path, 0, log_path, &newcomer_id);
    if (newcomer_fd < 0) {
        printf("  newcomer: NOT served (no answer to its announce within 30 s)\n");
    } else {
        struct stream *nc = stream_new(newcomer_fd);
        uint8_t create[16];
        const uint8_t *r;
        char text[64];
        create_window_request(create, 1, 1);
        double t1 = now_us();
        int got = wire_send_all(newcomer_fd, create, 16)
                      ? next_reply_within(nc, NEWCOMER_CAP_MS, &r)
                      : GOT_CLOSED;
        printf("  newcomer (client %d): CREATE_WINDOW reply %s", newcomer_id,
               seconds_or_waiting(text, sizeof(text), got, now_us() - t1, NEWCOMER_CAP_MS));
        if (got == GOT_MESSAGE && r[0] == OP_CREATE_WINDOW)
            printf(" (window %u)", get16(r + 1));
        else if (got == GOT_MESSAGE)
            printf(" (opcode %u, error %u)", r[0], r[0] == OP_ERROR ? r[1] : 0);
        printf("\n");
        if (got != GOT_CLOSED) {
            uint8_t noop = OP_NOOP;
            t1 = now_us();
            got = wire_send_all(newcomer_fd, &noop, 1) ? next_reply_within(nc, NEWCOMER_CAP_MS, &r)
                                                        : GOT_CLOSED;
            printf("  newcomer: NOOP reply %s\n",
                   seconds_or_waiting(text, sizeof(text), got, now_us() - t1, NEWCOMER_CAP_MS));
        }
        free(nc);
    }
    bystander_stop_and_print(&by);

    /* Was the window manager dropped? The close seen by the bystander's
     * watch, then a read until the end of the stream or a quiet second. */
    if (by.watch_closed_us >= 0)
        printf("  window manager: connection closed by the server %.3f s after the flood began\n",
               by.watch_closed_us / 1e6);
    else
        printf("  window manager: connection not closed while the bystander watched\n");
    unsigned long bytes = 0;
    int eof = 0;
    double read_start = now_us();
    for (;;) {
        struct pollfd p = {wm, POLLIN, 0};
        if (now_us() - read_start > 10e6 || poll(&p, 1, 1000) != 1)
            break;
        uint8_t buf[65536];
        ssize_t k = read(wm, buf, sizeof(buf));
        if (k <= 0) {
            eof = 1;
            break;
        }
        bytes += (unsigned long)k;
    }
    if (eof)
        printf("  window manager: read %lu bytes, then end of stream: DROPPED by the server\n",
               bytes);
    else
        printf("  window manager: read %lu bytes, then %s: still CONNECTED\n", bytes,
               now_us() - read_start > 10e6 ? "still reading after 10 s" : "nothing for 1 s");

    printf("  server log: %u \"held up\" lines, %u \"Client disconnected\" lines\n",
           log_count(log_path, "held up"), log_count(log_path, "Client disconnected"));
    log_print_distinct(log_path, "held up", 4);
    log_print_distinct(log_path, "Client disconnected", 4);
    return 0;
}
