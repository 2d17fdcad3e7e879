/* What an event costs beside many idle clients. One case a run (the script
 * starts the server for each):
 *   props SOCKET SERVER_LOG SERVER_PID N[,N...] WARM_MS SPAN_MS
 *       a client makes a window, then for each N (ascending) the idle
 *       connections are opened up to N (each connected and announced with
 *       flags 0, then doing nothing) and the client changes a property of
 *       its own window (SET_PROPERTY, one byte), keeping 64 changes
 *       outstanding: as many more sent, in one write, as replies read. Each
 *       change sends a PROPERTY_NOTIFY to the window's owner, the client
 *       itself. Over SPAN_MS after WARM_MS: changes answered a second, and
 *       the events it got for each, against the first N's.
 *   create SOCKET SERVER_LOG SERVER_PID N[,N...] SAMPLES
 *       for each N (ascending) the idle connections are opened up to N; then
 *       one client makes SAMPLES windows one after another (after 20 not
 *       counted), each destroyed once made: the time of each CREATE_WINDOW
 *       from its write to its reply, the median and 90th percentile, against
 *       the first N's.
 * Every answer is awaited at most CAP_MS, opening the idle connections
 * IDLE_OPEN_CAP_MS. Lines "| LABEL | VALUE" are the cells of the script's
 * table.
 * Usage: event_fanout props|create SOCKET SERVER_LOG SERVER_PID ARGS... */
#include "buffer_wire.h"
#include "idle_set.h"

#define MAX_STEPS 16
#define OUTSTANDING 64
#define IDLE_OPEN_CAP_MS 60000
#define MAX_SAMPLES 10000
#define WARM_CREATES 20

static void usage(const char *self)
{
    fprintf(stderr,
            "usage: %s props SOCKET SERVER_LOG SERVER_PID N[,N...] WARM_MS SPAN_MS\n"
            "       %s create SOCKET SERVER_LOG SERVER_PID N[,N...] SAMPLES\n",
            self, self);
    exit(2);
}

/* A client of its own window. */
static struct stream *owner_with_window(const char *socket_path, unsigned *window)
{
    int fd = connect_as(socket_path, 0, CAP_MS);
    if (fd < 0)
        fail("the changer cannot connect");
    struct stream *s = stream_new(fd);
    if (!create_windows(s, 10, 10, window, 1))
        fail("the changer has no window");
    return s;
}

/* ---- property changes --------------------------------------------------------- */

struct change_figures {
    double per_s;      /* changes answered a second over the span */
    double events_per; /* PROPERTY_NOTIFY it got for each change answered */
    const char *failed;
};

/* Changes of atom on window, OUTSTANDING at a time, for warm_ms + span_ms;
 * then every change still outstanding is read before it returns. */
static struct change_figures changes(struct stream *s, unsigned window, uint32_t atom,
                                     int warm_ms, int span_ms)
{
    struct change_figures r = {0, 0, NULL};
    static uint8_t req[OUTSTANDING * 11];
    for (unsigned i = 0; i < OUTSTANDING; i++)
        set_property_request(req + 11 * i, window, NS_NORMAL, atom, (uint8_t)i);
    if (!wire_send_all(s->fd, req, sizeof(req))) {
        r.failed = "the changer's connection ended";
        return r;
    }
    unsigned outstanding = OUTSTANDING;
    double t0 = now_us(), from = t0 + warm_ms * 1e3, to = from + span_ms * 1e3;
    unsigned long replies = 0, events = 0;
    int counting = 0, done = 0;
    while (outstanding > 0) {
        const uint8_t *m;
        int got = next_message_within(s, CAP_MS, &m);
        if (got != GOT_MESSAGE) {
            r.failed = got == GOT_TIMEOUT ? "no answer for 8 s" : "the changer's connection ended";
            return r;
        }
        double now = now_us();
        if (!counting && now >= from) {
            counting = 1;
            replies = events = 0;
        }
        if (counting && now >= to)
            done = 1;
        if (m[0] == OP_EVENT) {
            events += m[1] == EV_PROPERTY_NOTIFY;
            continue;
        }
        if (m[0] != OP_SET_PROPERTY) {
            r.failed = "an answer other than SET_PROPERTY's";
            return r;
        }
        outstanding--;
        if (done)
            continue;
        replies++;
        /* Refill once every complete message read so far is taken. */
        size_t left = message_length(s->buf + s->at, s->have - s->at);
        if (left == 0 || left == SIZE_MAX || s->at + left > s->have) {
            unsigned more = OUTSTANDING - outstanding;
            if (!wire_send_all(s->fd, req, 11 * (size_t)more)) {
                r.failed = "the changer's connection ended";
                return r;
            }
            outstanding += more;
        }
    }
    /* Whatever is still on its way comes before a NOOP's reply. */
    uint8_t noop = OP_NOOP;
    const uint8_t *m;
    if (!wire_send_all(s->fd, &noop, 1)) {
        r.failed = "the changer's connection ended";
        return r;
    }
    while (next_message_within(s, CAP_MS, &m) == GOT_MESSAGE && m[0] != OP_NOOP)
        ;
    r.per_s = replies / (span_ms / 1e3);
    r.events_per = replies ? (double)events / replies : 0;
    return r;
}

static void props(const char *socket_path, const char *idle_list, int warm_ms, int span_ms)
{
    unsigned idle[MAX_STEPS];
    unsigned n_idle = parse_list(idle_list, idle, MAX_STEPS);
    unsigned window = 0;
    struct stream *s = owner_with_window(socket_path, &window);
    uint32_t atom = intern(s, "fanout");
    if (atom == 0)
        fail("no atom");
    struct change_figures base = {0, 0, "not measured"};
    struct idle_set set = {NULL, 0, 0};
    for (unsigned i = 0; i < n_idle; i++) {
        char label[64], text[96], a[16];
        struct change_figures r = {0, 0, idle_open_to(&set, socket_path, idle[i])};
        if (!r.failed)
            r = changes(s, window, atom, warm_ms, span_ms);
        if (i == 0)
            base = r;
        snprintf(label, sizeof(label), "%u idle: changes/s (events each)", idle[i]);
        if (r.failed) {
            printf("  %u idle: %s\n", idle[i], r.failed);
            snprintf(text, sizeof(text), "failed: %s", r.failed);
            cell(label, text);
            continue;
        }
        ratio_text(a, sizeof(a), r.per_s, base.failed ? -1 : base.per_s);
        printf("  %u idle: %.0f changes/s (%s), %.2f PROPERTY_NOTIFY each\n", idle[i], r.per_s, a,
               r.events_per);
        snprintf(text, sizeof(text), "%.1fk (%s) (%.2f)", r.per_s / 1e3, a, r.events_per);
        cell(label, text);
    }
    idle_close(&set);
    close(s->fd);
    free(s);
}

/* ---- CREATE_WINDOW ------------------------------------------------------------ */

struct create_figures {
    double median, p90; /* microseconds */
    const char *failed;
};

static struct create_figures creates(struct stream *s, unsigned samples)
{
    struct create_figures r = {0, 0, NULL};
    static double us[MAX_SAMPLES];
    /* The first WARM_CREATES are not counted. */
    for (unsigned i = 0; i < WARM_CREATES + samples; i++) {
        uint8_t create[16], destroy[3] = {OP_DESTROY_WINDOW};
        const uint8_t *m;
        create_window_request(create, 10, 10);
        double t1 = now_us();
        if (call(s, create, sizeof(create), CAP_MS, &m) != GOT_MESSAGE ||
            m[0] != OP_CREATE_WINDOW) {
            r.failed = "a CREATE_WINDOW failed";
            return r;
        }
        if (i >= WARM_CREATES)
            us[i - WARM_CREATES] = now_us() - t1;
        put16(destroy + 1, get16(m + 1));
        if (call(s, destroy, sizeof(destroy), CAP_MS, &m) != GOT_MESSAGE ||
            m[0] != OP_DESTROY_WINDOW) {
            r.failed = "a DESTROY_WINDOW failed";
            return r;
        }
    }
    qsort(us, samples, sizeof(double), cmp);
    r.median = us[samples / 2];
    r.p90 = us[(size_t)(samples * 0.9)];
    return r;
}

static void create(const char *socket_path, const char *idle_list, unsigned samples)
{
    unsigned idle[MAX_STEPS];
    unsigned n_idle = parse_list(idle_list, idle, MAX_STEPS);
    if (samples < 1 || samples > MAX_SAMPLES)
        fail("SAMPLES is 1 to 10000");
    int fd = connect_as(socket_path, 0, CAP_MS);
    if (fd < 0)
        fail("the creator cannot connect");
    struct stream *s = stream_new(fd);
    struct create_figures base = {0, 0, "not measured"};
    struct idle_set set = {NULL, 0, 0};
    for (unsigned i = 0; i < n_idle; i++) {
        char label[64], text[96], a[16], b[16];
        struct create_figures r = {0, 0, idle_open_to(&set, socket_path, idle[i])};
        if (!r.failed)
            r = creates(s, samples);
        if (i == 0)
            base = r;
        snprintf(label, sizeof(label), "%u idle: CREATE_WINDOW med/p90", idle[i]);
        if (r.failed) {
            printf("  %u idle: %s\n", idle[i], r.failed);
            snprintf(text, sizeof(text), "failed: %s", r.failed);
            cell(label, text);
            continue;
        }
        ratio_text(a, sizeof(a), r.median, base.failed ? -1 : base.median);
        ratio_text(b, sizeof(b), r.p90, base.failed ? -1 : base.p90);
        printf("  %u idle: CREATE_WINDOW over %u: median %.1f us (%s), p90 %.1f us (%s)\n",
               idle[i], samples, r.median, a, r.p90, b);
        snprintf(text, sizeof(text), "%.0f / %.0f us (%s / %s)", r.median, r.p90, a, b);
        cell(label, text);
    }
    idle_close(&set);
    close(s->fd);
    free(s);
}

int main(int argc, char **argv)
{
    const char *kind = argc > 1 ? argv[1] : "";
    setvbuf(stdout, NULL, _IOLBF, 0); /* what was found stays when the run is cut short */
    if (strcmp(kind, "props") == 0 && argc == 8)
        props(argv[2], argv[5], atoi(argv[6]), atoi(argv[7]));
    else if (strcmp(kind, "create") == 0 && argc == 7)
        create(argv[2], argv[5], (unsigned)strtoul(argv[6], NULL, 10));
    else
        usage(argv[0]);
    return 0;
}
