/* Property notices of both namespaces for window managers whose queues are
 * past the mark (256 KiB): a privileged window manager W (flags 3, with the
 * cookie) and a plain one P (flags 2) each leave 17 READ_PROPERTY replies
 * of 61000 bytes unread (the kernel's socket buffer fills first, the
 * server queues the rest). Then, on the window w of a plain client A: A
 * sets the restricted property x, a plain client B sets the ordinary x,
 * and (MODE "write") A appends a byte to the restricted x with
 * WRITE_PROPERTY, each step answered before the next. Then W and P read
 * everything up to the reply of a NOOP, and the PROPERTY_NOTIFYs for
 * (w, x) each received are printed in order with their sender, and the
 * server log's hold-up and disconnection lines.
 * Usage: namespace_notices SOCKET SERVER_LOG COOKIE_FILE write|nowrite */
#include "bounded_wire.h"

#define VALUE 61000
#define REPLIES 17
#define MARK (1024 * 1024 / 4)
#define STEP_CAP_MS 10000
#define READ_CAP_MS 20000

/* Leaves the window manager's own replies unread and tells where they lie. */
static void fill(int fd, const char *name, uint32_t big)
{
    for (unsigned i = 0; i < REPLIES; i++)
        if (!read_property(fd, big, VALUE))
            fail("READ_PROPERTY not sent");
    long owed = REPLIES * (3L + VALUE), in_socket = settled_unread(fd);
    printf("  %s: %ld bytes of its own replies unread: %ld in its socket, %ld in the server's "
           "queue (%s the mark, %d)\n",
           name, owed, in_socket, owed - in_socket, owed - in_socket > MARK ? "past" : "NOT past",
           MARK);
}

/* Reads everything up to the reply of a NOOP and prints the notices for
 * (window, atom) with their senders. */
static void read_notices(int fd, const char *name, unsigned window, uint32_t atom, int a_id,
                         int b_id)
{
    struct stream *s = stream_new(fd);
    uint8_t noop = OP_NOOP;
    char senders[256] = "";
    unsigned notices = 0, others = 0;
    int got = wire_send_all(fd, &noop, 1) ? GOT_MESSAGE : GOT_CLOSED;
    double end = now_us() + READ_CAP_MS * 1e3;
    while (got == GOT_MESSAGE) {
        const uint8_t *m;
        double left = (end - now_us()) / 1e3;
        got = next_message_within(s, left < 0 ? 0 : (int)left, &m);
        if (got != GOT_MESSAGE)
            break;
        if (m[0] == OP_NOOP)
            break;
        if (m[0] == OP_EVENT && m[1] == EV_PROPERTY_NOTIFY && get16(m + 4) == window &&
            get32(m + 6) == atom) {
            int sender = (int)get16(m + 2);
            size_t at = strlen(senders);
            char who[32];
            if (sender == a_id || sender == b_id)
                snprintf(who, sizeof(who), "%s", sender == a_id ? "A" : "B");
            else
                snprintf(who, sizeof(who), "client %d", sender);
            snprintf(senders + at, sizeof(senders) - at, "%s%s", notices ? ", " : "", who);
            notices++;
        } else {
            others++;
        }
    }
    printf("  %s: %u PROPERTY_NOTIFY for (w, x)%s%s", name, notices, notices ? ", from " : "",
           senders);
    if (got == GOT_CLOSED)
        printf("; its connection was CLOSED before the NOOP's reply");
    else if (got == GOT_TIMEOUT)
        printf("; no NOOP reply within %d s", READ_CAP_MS / 1000);
    printf(" (%u other messages)\n", others);
    free(s);
}

/* One request of a client, answered within the cap with its own opcode. */
static void step(struct stream *s, const uint8_t *req, size_t n, const char *what)
{
    const uint8_t *r;
    if (call(s, req, n, STEP_CAP_MS, &r) != GOT_MESSAGE || r[0] != req[0])
        fail(what);
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s SOCKET SERVER_LOG COOKIE_FILE write|nowrite\n", argv[0]);
        return 2;
    }
    const char *socket_path = argv[1], *log_path = argv[2];
    int with_write = strcmp(argv[4], "write") == 0;
    uint8_t cookie[16];
    if (!read_cookie(argv[3], cookie))
        fail("no cookie");
    int w_id, p_id, a_id, b_id;
    int w_fd =
        connect_announced(socket_path, FLAG_PRIVILEGED | FLAG_WM_EVENTS, cookie, 10000, &w_id);
    int p_fd = connect_announced(socket_path, FLAG_WM_EVENTS, NULL, 10000, &p_id);
    int a_fd = connect_announced(socket_path, 0, NULL, 10000, &a_id);
    int b_fd = connect_announced(socket_path, 0, NULL, 10000, &b_id);
    if (w_fd < 0 || p_fd < 0 || a_fd < 0 || b_fd < 0)
        fail("cannot connect");
    struct stream *a = stream_new(a_fd), *b = stream_new(b_fd);

    unsigned w;
    if (!create_windows(a, 1, 1, &w, 1))
        fail("A has no window");
    uint32_t x = intern(a, "x"), big = intern(a, "big");
    if (x == 0 || big == 0)
        fail("no atoms");
    if (!set_global_property(a, big, VALUE))
        fail("the global property is not set");
    printf("  W: client %d (flags 3); P: client %d (flags 2); A: client %d, window w = %u; "
           "B: client %d\n",
           w_id, p_id, a_id, w, b_id);
    fill(w_fd, "W", big);
    fill(p_fd, "P", big);

    uint8_t set[11];
    set_property_request(set, w, NS_RESTRICTED, x, 'a');
    step(a, set, sizeof(set), "A's restricted SET_PROPERTY is not answered within 10 s");
    printf("  1. A sets restricted x on w (SET_PROPERTY)\n");
    set_property_request(set, w, NS_NORMAL, x, 'b');
    step(b, set, sizeof(set), "B's SET_PROPERTY is not answered within 10 s");
    printf("  2. B sets ordinary x on w (SET_PROPERTY)\n");
    if (with_write) {
        uint8_t append[16] = {OP_WRITE_PROPERTY};
        put16(append + 1, w);
        append[3] = NS_RESTRICTED;
        put32(append + 4, x);
        append[8] = 2; /* append */
        put32(append + 9, 0);
        put16(append + 13, 1);
        append[15] = 'c';
        step(a, append, sizeof(append), "A's WRITE_PROPERTY is not answered within 10 s");
        printf("  3. A appends a byte to restricted x on w (WRITE_PROPERTY)\n");
    }
    read_notices(p_fd, "plain window manager P", w, x, a_id, b_id);
    read_notices(w_fd, "privileged window manager W", w, x, a_id, b_id);
    log_print_holdups(log_path);
    return 0;
}
