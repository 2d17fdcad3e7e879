/* 100 destroy/create cycles near the memory budget, composing: a client
 * makes four 2048x2048 ARGB8888 one-buffer windows (16 MiB each) and has
 * each composed (BLIT, then the frame is waited for); then each cycle
 * destroys the oldest window, makes a new one (a BAD_ALLOC refusal is
 * counted and the CREATE_WINDOW tried again 1 ms later, for at most 10 s)
 * and has it composed. A bystander makes a NOOP round trip a millisecond
 * during the cycles. Prints the refusals, the cycles' total and slowest
 * time, and the bystander's round trip. The frames are counted in the
 * remote framebuffer's dump folder.
 * Usage: budget_cycles SOCKET FRAMES_DIR */
#include "bounded_wire.h"

#define WINDOWS 4
#define CYCLES 100
#define SIDE 2048
#define REPLY_MS 30000
#define FRAME_MS 30000
#define RETRY_FOR_MS 10000

static const char *frames_dir;

static int wait_frames(unsigned want)
{
    double end = now_us() + FRAME_MS * 1e3;
    while (wire_dumped_frames(frames_dir) < want) {
        if (now_us() > end)
            return 0;
        usleep(2000);
    }
    return 1;
}

/* A window, retried 1 ms after each BAD_ALLOC for at most RETRY_FOR_MS:
 * its id, or 0 (the error, or -1 for a lost reply, in *error). */
static unsigned create_window(struct stream *s, unsigned *refusals, int *error)
{
    uint8_t create[16];
    const uint8_t *r;
    create_window_request(create, SIDE, SIDE);
    double end = now_us() + RETRY_FOR_MS * 1e3;
    for (;;) {
        if (call(s, create, 16, REPLY_MS, &r) != GOT_MESSAGE) {
            *error = -1;
            return 0;
        }
        if (r[0] == OP_CREATE_WINDOW)
            return get16(r + 1);
        *error = r[0] == OP_ERROR ? r[1] : -1;
        if (*error != ERR_BAD_ALLOC)
            return 0;
        ++*refusals;
        if (now_us() > end)
            return 0;
        usleep(1000);
    }
}

/* BLIT and the frame it asks for; 1 when the frame came. */
static int compose(struct stream *s, unsigned window)
{
    uint8_t blit[3] = {OP_BLIT};
    const uint8_t *r;
    put16(blit + 1, window);
    unsigned before = wire_dumped_frames(frames_dir);
    return call(s, blit, sizeof(blit), REPLY_MS, &r) == GOT_MESSAGE && r[0] == OP_BLIT &&
           wait_frames(before + 1);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOCKET FRAMES_DIR\n", argv[0]);
        return 2;
    }
    frames_dir = argv[2];
    if (!wait_frames(1)) {
        fprintf(stderr, "budget_cycles: no first frame\n");
        return 1;
    }
    int fd = connect_as(argv[1], 0, 10000), bystander_fd = connect_as(argv[1], 0, 10000);
    if (fd < 0 || bystander_fd < 0) {
        fprintf(stderr, "budget_cycles: cannot connect\n");
        return 1;
    }
    struct stream *s = stream_new(fd);

    unsigned windows[WINDOWS], oldest = 0, refusals = 0;
    int error = 0, made = 0;
    for (; made < WINDOWS; made++) {
        windows[made] = create_window(s, &refusals, &error);
        if (windows[made] == 0 || !compose(s, windows[made]))
            break;
    }
    printf("  %d of %d windows of %dx%d made and composed", made, WINDOWS, SIDE, SIDE);
    if (made < WINDOWS)
        printf(" (%s %d)", error ? "error" : "frame missing, window", error ? error : (int)windows[made]);
    printf("; %u BAD_ALLOC on the way\n", refusals);
    if (made == 0)
        return 1;

    struct bystander by;
    bystander_start(&by, bystander_fd, -1, 0);
    unsigned cycles = 0, refused_cycles = 0, missing_frames = 0;
    refusals = 0;
    double t0 = now_us(), slowest = 0;
    const char *stop = NULL;
    for (; cycles < CYCLES; cycles++) {
        double t1 = now_us();
        uint8_t destroy[3] = {OP_DESTROY_WINDOW};
        const uint8_t *r;
        put16(destroy + 1, windows[oldest]);
        if (call(s, destroy, sizeof(destroy), REPLY_MS, &r) != GOT_MESSAGE ||
            r[0] != OP_DESTROY_WINDOW) {
            stop = "DESTROY_WINDOW not answered within 30 s or refused";
            break;
        }
        unsigned before = refusals;
        error = 0;
        windows[oldest] = create_window(s, &refusals, &error);
        refused_cycles += refusals != before;
        if (windows[oldest] == 0) {
            stop = error == ERR_BAD_ALLOC ? "still refused (BAD_ALLOC) after 10 s of retries"
                                          : "CREATE_WINDOW failed otherwise";
            break;
        }
        missing_frames += !compose(s, windows[oldest]);
        oldest = (oldest + 1) % (unsigned)made;
        double took = now_us() - t1;
        if (took > slowest)
            slowest = took;
    }
    double total = now_us() - t0;
    printf("  %u of %d destroy/create/compose cycles in %.3f s (slowest %.1f ms)%s%s\n", cycles,
           CYCLES, total / 1e6, slowest / 1e3, stop ? "; stopped: " : "", stop ? stop : "");
    printf("  BAD_ALLOC refusals: %u, in %u of the cycles (retried after 1 ms)\n", refusals,
           refused_cycles);
    if (missing_frames)
        printf("  frames not seen within %d s: %u\n", FRAME_MS / 1000, missing_frames);
    bystander_stop_and_print(&by);
    free(s);
    close(fd);
    return 0;
}
