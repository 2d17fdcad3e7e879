/* A plain client P makes a window and leaves its own READ_PROPERTY replies
 * unread; then a window manager sets a property of P's window (an event for
 * P) and sends a NOOP. Prints how P's unread bytes lie (in P's socket, in
 * the server's queue), the window manager's two reply times (capped at
 * 30 s), whether P was dropped, and the server log's hold-up and
 * disconnection lines.
 * MODE "plain": 17 replies of 61000 bytes. MODE "edge": more replies
 * until the server itself holds just under 1 MiB of them (so that a 10-byte
 * event takes that queue past 1 MiB).
 * Usage: own_replies SOCKET SERVER_LOG MODE */
#include "bounded_wire.h"

#define VALUE 61000
#define REPLIES 17
#define LIMIT 1048576
/* The server queue that the edge mode aims at: 1 MiB less 4 bytes. */
#define EDGE_TARGET (LIMIT - 4)
#define CAP_MS 30000

static uint32_t atom_of(struct stream *s, const char *name)
{
    uint32_t atom = intern(s, name);
    if (atom == 0)
        fail("no atom");
    return atom;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s SOCKET SERVER_LOG plain|edge\n", argv[0]);
        return 2;
    }
    const char *socket_path = argv[1], *log_path = argv[2];
    int edge = strcmp(argv[3], "edge") == 0;
    int p_id, wm_id;
    int p_fd = connect_logged(socket_path, 0, log_path, &p_id);
    if (p_fd < 0)
        fail("cannot connect");
    struct stream *p = stream_new(p_fd);

    unsigned window;
    if (!create_windows(p, 1, 1, &window, 1))
        fail("no window");
    uint32_t big = atom_of(p, "big");
    if (!set_global_property(p, big, VALUE))
        fail("global property not set");

    /* P's own replies, never read. */
    unsigned long owed = 0;
    unsigned requests = 0;
    for (unsigned i = 0; i < REPLIES; i++, requests++, owed += 3 + VALUE)
        if (!read_property(p_fd, big, VALUE))
            fail("READ_PROPERTY not sent");
    long in_socket = settled_unread(p_fd);
    for (int round = 0; edge && round < 40 && !peer_closed(p_fd); round++) {
        long in_server = (long)owed - in_socket;
        long need = EDGE_TARGET - in_server;
        if (need < 4)
            break;
        unsigned length = need - 3 > VALUE ? VALUE : (unsigned)(need - 3);
        if (!read_property(p_fd, big, length))
            break;
        requests++;
        owed += 3 + length;
        in_socket = settled_unread(p_fd);
    }
    printf("  P (client %d, window %u) asked for %u READ_PROPERTY replies, %lu bytes, and reads "
           "none:\n"
           "    %ld in its socket, %ld in the server's queue (1 MiB = %d)%s\n",
           p_id, window, requests, owed, in_socket, (long)owed - in_socket, LIMIT,
           peer_closed(p_fd) ? "; P's connection is already CLOSED" : "");

    int wm_fd = connect_logged(socket_path, 2, log_path, &wm_id);
    if (wm_fd < 0)
        fail("window manager cannot connect");
    struct stream *wm = stream_new(wm_fd);
    uint32_t mark = atom_of(wm, "wm_mark");
    printf("  window manager: client %d\n", wm_id);

    uint8_t prop[14] = {OP_SET_PROPERTY};
    put16(prop + 1, window);
    prop[3] = 0;
    put32(prop + 4, mark);
    put16(prop + 8, 4);
    memcpy(prop + 10, "mark", 4);
    char text[64];
    double t1 = now_us();
    const uint8_t *r;
    int got = call(wm, prop, sizeof(prop), CAP_MS, &r);
    printf("  window manager: SET_PROPERTY on P's window: reply %s",
           seconds_or_waiting(text, sizeof(text), got, now_us() - t1, CAP_MS));
    if (got == GOT_MESSAGE && r[0] != OP_SET_PROPERTY)
        printf(" (opcode %u, error %u)", r[0], r[0] == OP_ERROR ? r[1] : 0);
    printf("\n");
    if (got != GOT_CLOSED) {
        uint8_t noop = OP_NOOP;
        t1 = now_us();
        got = call(wm, &noop, 1, CAP_MS, &r);
        printf("  window manager: then NOOP: reply %s\n",
               seconds_or_waiting(text, sizeof(text), got, now_us() - t1, CAP_MS));
    }

    /* P's stream: all it was owed and an event, or an early end. */
    int closed_before = peer_closed(p_fd);
    unsigned long bytes = 0;
    int eof = read_until_end(p_fd, &bytes) > 0;
    if (eof)
        printf("  P: DROPPED by the server (closed %s the reads began); it got %lu of the %lu "
               "bytes owed\n",
               closed_before ? "before" : "after", bytes, owed);
    else
        printf("  P: still CONNECTED; reading, it got %lu bytes (%lu owed, then its events)\n",
               bytes, owed);
    log_print_holdups(log_path);
    return 0;
}
