/* The buffer budget of a composing server in a memory cgroup.
 *   buffer_limit enter PARENT LIMIT_MIB COMMAND [ARGS...]
 *       makes PARENT/PID (PID this process's), a memory cgroup of LIMIT_MIB
 *       MiB without swap, moves into it and runs COMMAND in its place: the
 *       server starts inside it, its pid the cgroup's name.
 *   buffer_limit draw|blit|inside SOCKET SERVER_PID FRAMES_DIR PARENT WINDOWS
 *       a bystander connects and makes a 16 x 16 window. A client of its own
 *       (a child process) then asks for WINDOWS windows of 4096 x 4096
 *       ABGR8888 with 2 buffers each, one after the other; for each window it
 *       gets it reads both buffers' descriptors, maps them and writes every
 *       page (draw), or does not touch them (blit), then BLITs the window and
 *       waits for the answer and for the remote framebuffer's next frame (in
 *       FRAMES_DIR). Inside does as draw, the client first moved into the
 *       server's cgroup (PARENT/SERVER_PID): the pages it writes are charged
 *       there. A refusal does not stop it, a lost connection does. After
 *       each window the bystander, outside the cgroup, makes a NOOP round
 *       trip. The end is when the client has asked for all windows: still
 *       connected, its buffers still mapped, it waits while the bystander
 *       makes one more round trip and the figures are taken, then closes.
 *       The server's VmRSS, RssAnon and RssShmem, and the cgroup's use and
 *       its shared memory, are sampled every 100 ms.
 *       Prints a line for each window, then the cells "| LABEL | VALUE": the
 *       windows made, the first BAD_ALLOC, the windows composed, whether the
 *       client's connection lasted, whether the server is alive at the end,
 *       the cgroup's OOM kills and peak, the server's memory and the
 *       cgroup's use at the end (or as last sampled before the server
 *       died), whether the bystander was served throughout and at the end,
 *       its slowest round trip, and whether the client was killed.
 * Every wait ends by itself: an answer within 8 s, a window, a BLIT and a
 * frame within 60 s. */
#define _GNU_SOURCE

#include "buffer_wire.h"
#include "memcg.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#define SIDE 4096
#define FORMAT_ABGR8888 3
#define BUFFERS 2
#define MAX_WINDOWS 1000
#define BYSTANDER_SIDE 16
#define LONG_CAP_MS 60000
#define SAMPLE_MS 100

/* ---- the server from /proc ------------------------------------------------------ */

struct memory {
    long rss, anon, shmem;      /* KiB */
    long long cgroup, cg_shmem; /* the cgroup's use and its shared memory, KiB */
};

/* VmRSS, RssAnon and RssShmem of /proc/PID/status: 1 when all were read. */
static int read_memory(long pid, struct memory *m)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/status", pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    static const char *const names[] = {"VmRSS:", "RssAnon:", "RssShmem:"};
    long v[3] = {-1, -1, -1};
    char *line = NULL;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0)
        for (int i = 0; i < 3; i++)
            if (strncmp(line, names[i], strlen(names[i])) == 0)
                v[i] = strtol(line + strlen(names[i]), NULL, 10);
    free(line);
    fclose(f);
    if (v[0] < 0 || v[1] < 0 || v[2] < 0)
        return 0;
    m->rss = v[0];
    m->anon = v[1];
    m->shmem = v[2];
    return 1;
}

/* The last memory figures read of the running server, every SAMPLE_MS. */
struct sampler {
    long pid;
    const struct memcg *g;
    pthread_t thread;
    pthread_mutex_t lock;
    volatile int stop;
    struct memory last;
    int seen;
};

static void *sampler_run(void *arg)
{
    struct sampler *s = arg;
    while (!s->stop) {
        struct memory m;
        if (server_alive(s->pid) && read_memory(s->pid, &m)) {
            m.cgroup = memcg_usage_kib(s->g);
            m.cg_shmem = memcg_shmem_kib(s->g);
            pthread_mutex_lock(&s->lock);
            s->last = m;
            s->seen = 1;
            pthread_mutex_unlock(&s->lock);
        }
        usleep(SAMPLE_MS * 1000);
    }
    return NULL;
}

static int sampled(struct sampler *s, struct memory *m)
{
    pthread_mutex_lock(&s->lock);
    int seen = s->seen;
    *m = s->last;
    pthread_mutex_unlock(&s->lock);
    return seen;
}

/* ---- the client of the big windows ------------------------------------------------ */

/* What became of one window the client asked for, sent to the bystander's
 * process through a pipe. */
enum { MADE, REFUSED, LOST, DONE };
enum { AT_CREATE, AT_BUFFERS, AT_BLIT, AT_FRAME, AT_START };
static const char *const lost_at[] = {"asking for the window", "reading its buffers", "the BLIT",
                                      "waiting for the frame", "connecting"};

struct step {
    int window; /* the try, from 1 */
    int outcome;
    int error;    /* REFUSED: the ERROR's code */
    int stage;    /* LOST: where */
    int drawn;    /* the pages were written */
    int composed; /* the BLIT answered and its frame came */
    double create_ms, draw_ms, compose_ms;
};

static const char *frames_dir;
static long server_pid;

/* Waits until the dump folder holds more than before frames, while the
 * server runs and the connection lasts: 1 when the frame came. */
static int wait_frame(const struct conn *c, unsigned before)
{
    double end = now_us() + LONG_CAP_MS * 1e3;
    while (wire_dumped_frames(frames_dir) <= before) {
        if (now_us() > end || !server_alive(server_pid) || peer_closed(c->fd))
            return 0;
        usleep(5000);
    }
    return 1;
}

struct mapping {
    void *p;
    size_t size;
};

/* Reads the descriptor of the window's buffer whose restricted property is
 * atom ("bufferN") and maps it: 1 when mapped; -1 when the connection ended
 * or nothing came; 0 for another answer. */
static int map_buffer(struct conn *c, unsigned window, uint32_t atom, struct mapping *m)
{
    uint8_t req[14] = {OP_READ_PROPERTY};
    put16(req + 1, window);
    req[3] = NS_RESTRICTED;
    put32(req + 4, atom);
    put16(req + 12, 4);
    struct outcome o = call_for(c, req, sizeof(req), CAP_MS);
    if (o.got != GOT_MESSAGE)
        return -1;
    if (o.op != OP_READ_PROPERTY)
        return 0;
    int fd = conn_take_fd(c);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return 0;
    }
    m->size = (size_t)st.st_size;
    m->p = mmap(NULL, m->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m->p == MAP_FAILED) {
        m->p = NULL;
        return 0;
    }
    return 1;
}

static void send_step(int out, const struct step *s)
{
    if (write(out, s, sizeof(*s)) != (ssize_t)sizeof(*s))
        fail("cannot tell the bystander");
}

/* After its last window the client says DONE and waits for a byte (or the
 * end) on in, still connected with its buffers mapped, while the end's
 * figures are taken. */
static void big_client(int out, int in, const char *mode, const char *socket_path,
                       const struct memcg *g, unsigned windows)
{
    int draw = strcmp(mode, "blit") != 0;
    if (strcmp(mode, "inside") == 0) {
        const char *why = memcg_join(g, 0);
        if (why)
            fail(why);
    }
    struct step s;
    memset(&s, 0, sizeof(s));
    struct mapping *maps = calloc((size_t)windows * BUFFERS, sizeof(*maps));
    if (!maps)
        fail("out of memory");
    int fd = connect_as(socket_path, 0, CAP_MS);
    struct conn *c = fd < 0 ? NULL : conn_new(fd);
    if (c)
        c->keep_fds = 1;
    uint32_t atoms[BUFFERS];
    int started = c != NULL;
    for (unsigned b = 0; b < BUFFERS && started; b++) {
        uint8_t req[2 + 7] = {OP_INTERN_ATOM, 7, 'b', 'u', 'f', 'f', 'e', 'r', (uint8_t)('0' + b)};
        struct outcome o = call_for(c, req, sizeof(req), CAP_MS);
        started = o.got == GOT_MESSAGE && o.op == OP_INTERN_ATOM;
        atoms[b] = started ? o.value : 0;
    }
    if (!started) {
        s.outcome = LOST;
        s.stage = AT_START;
        send_step(out, &s);
        return;
    }
    for (unsigned i = 0; i < windows; i++) {
        memset(&s, 0, sizeof(s));
        s.window = (int)i + 1;
        uint8_t create[16];
        create_window_request(create, SIDE, SIDE);
        create[11] = FORMAT_ABGR8888;
        create[15] = BUFFERS;
        struct outcome o = call_for(c, create, sizeof(create), LONG_CAP_MS);
        s.create_ms = o.us / 1e3;
        if (o.got != GOT_MESSAGE) {
            s.outcome = LOST;
            s.stage = AT_CREATE;
        } else if (o.op != OP_CREATE_WINDOW) {
            s.outcome = REFUSED;
            s.error = o.op == OP_ERROR ? o.error : -1;
            send_step(out, &s);
            continue;
        }
        unsigned window = s.outcome == MADE ? o.value : 0;
        if (s.outcome == MADE && draw) {
            double t0 = now_us();
            for (unsigned b = 0; b < BUFFERS && s.outcome == MADE; b++) {
                struct mapping *m = &maps[i * BUFFERS + b];
                int mapped = map_buffer(c, window, atoms[b], m);
                if (mapped < 0) {
                    s.outcome = LOST;
                    s.stage = AT_BUFFERS;
                } else if (mapped == 0) {
                    fail("a buffer cannot be mapped");
                } else {
                    memset(m->p, 0x40 + 0x10 * (int)(i % 8), m->size);
                }
            }
            s.drawn = s.outcome == MADE;
            s.draw_ms = (now_us() - t0) / 1e3;
        }
        if (s.outcome == MADE) {
            uint8_t blit[3] = {OP_BLIT};
            put16(blit + 1, window);
            unsigned before = wire_dumped_frames(frames_dir);
            double t0 = now_us();
            o = call_for(c, blit, sizeof(blit), LONG_CAP_MS);
            if (o.got != GOT_MESSAGE) {
                s.outcome = LOST;
                s.stage = AT_BLIT;
            } else if (o.op == OP_BLIT && wait_frame(c, before)) {
                s.composed = 1;
            } else if (peer_closed(c->fd) || !server_alive(server_pid)) {
                s.outcome = LOST;
                s.stage = AT_FRAME;
            }
            s.compose_ms = (now_us() - t0) / 1e3;
        }
        send_step(out, &s);
        if (s.outcome == LOST)
            break;
    }
    if (s.outcome != LOST) {
        memset(&s, 0, sizeof(s));
        s.outcome = DONE;
        send_step(out, &s);
        uint8_t go;
        while (read(in, &go, 1) < 0 && errno == EINTR)
            ;
    }
    for (size_t k = 0; k < (size_t)windows * BUFFERS; k++)
        if (maps[k].p)
            munmap(maps[k].p, maps[k].size);
    conn_free(c);
    free(maps);
}

/* ---- the launcher ------------------------------------------------------------------ */

static int enter(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s enter PARENT LIMIT_MIB COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    char *end;
    errno = 0;
    unsigned long limit = strtoul(argv[3], &end, 10);
    if (errno != 0 || *end != 0 || end == argv[3] || limit == 0)
        fail("LIMIT_MIB is a positive number of MiB");
    struct memcg g;
    const char *why = memcg_enter(&g, argv[2], (long)getpid(), limit, 1);
    if (why) {
        fprintf(stderr, "%s: %s (%s)\n", argv[0], why, g.dir);
        return 1;
    }
    execvp(argv[4], argv + 4);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[4], strerror(errno));
    return 127;
}

/* ---- the bystander and the figures ----------------------------------------------- */

static char text[160];

static const char *mib(long kib)
{
    if (kib < 0)
        snprintf(text, sizeof(text), "-");
    else
        snprintf(text, sizeof(text), "%.1f", kib / 1024.0);
    return text;
}

/* A NOOP round trip within CAP_MS: its time in ms, or -1. */
static double noop_ms(struct stream *s)
{
    if (!s)
        return -1;
    uint8_t noop = OP_NOOP;
    const uint8_t *r;
    double t0 = now_us();
    if (call(s, &noop, 1, CAP_MS, &r) != GOT_MESSAGE || r[0] != OP_NOOP)
        return -1;
    return (now_us() - t0) / 1e3;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "enter") == 0)
        return enter(argc, argv);
    if (argc != 7 || (strcmp(argv[1], "draw") != 0 && strcmp(argv[1], "blit") != 0 &&
                      strcmp(argv[1], "inside") != 0)) {
        fprintf(stderr,
                "usage: %s draw|blit|inside SOCKET SERVER_PID FRAMES_DIR PARENT WINDOWS\n"
                "       %s enter PARENT LIMIT_MIB COMMAND [ARGS...]\n",
                argv[0], argv[0]);
        return 2;
    }
    const char *mode = argv[1], *socket_path = argv[2];
    char *end;
    server_pid = strtol(argv[3], &end, 10);
    if (*end != 0 || server_pid <= 0)
        fail("SERVER_PID is a process id");
    frames_dir = argv[4];
    unsigned long windows = strtoul(argv[6], &end, 10);
    if (*end != 0 || windows == 0 || windows > MAX_WINDOWS)
        fail("WINDOWS is a number from 1 to 1000");
    struct memcg g;
    const char *why = memcg_at(&g, argv[5], argv[3]);
    if (why)
        fail(why);
    if (access(g.dir, F_OK) != 0)
        fail("the server has no memory cgroup");
    long long kills0 = memcg_oom_kills(&g);

    /* The server composes a frame at start. */
    double t0 = now_us();
    while (wire_dumped_frames(frames_dir) < 1) {
        if (now_us() - t0 > LONG_CAP_MS * 1e3 || !server_alive(server_pid))
            fail("no first frame");
        usleep(10000);
    }

    int by_fd = connect_as(socket_path, 0, CAP_MS);
    struct stream *by = by_fd < 0 ? NULL : stream_new(by_fd);
    int by_window = 0;
    if (by) {
        uint8_t req[16];
        const uint8_t *r;
        create_window_request(req, BYSTANDER_SIDE, BYSTANDER_SIDE);
        by_window =
            call(by, req, sizeof(req), CAP_MS, &r) == GOT_MESSAGE && r[0] == OP_CREATE_WINDOW;
    }

    int pipefd[2], back[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0)
        fail("pipe");
    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        close(pipefd[0]);
        close(back[1]);
        if (by)
            close(by->fd);
        big_client(pipefd[1], back[0], mode, socket_path, &g, (unsigned)windows);
        _exit(0);
    }
    close(pipefd[1]);
    close(back[0]);
    /* Started after the fork: the child has no thread but its own. */
    struct sampler sam;
    memset(&sam, 0, sizeof(sam));
    sam.pid = server_pid;
    sam.g = &g;
    pthread_mutex_init(&sam.lock, NULL);
    if (pthread_create(&sam.thread, NULL, sampler_run, &sam) != 0)
        fail("pthread_create");

    unsigned made = 0, composed = 0, bad_alloc = 0, other_refusals = 0, noops = 0, answered = 0;
    int first_bad_alloc = 0, lost = 0, lost_window = 0, lost_stage = 0, last_window = 0;
    double slowest = 0;
    struct step s;
    ssize_t k;
    while ((k = read(pipefd[0], &s, sizeof(s))) == (ssize_t)sizeof(s) && s.outcome != DONE) {
        char what[160];
        last_window = s.window;
        if (s.outcome == MADE || (s.outcome == LOST && s.stage != AT_CREATE && s.stage != AT_START))
            made++;
        composed += (unsigned)s.composed;
        if (s.outcome == REFUSED && s.error == ERR_BAD_ALLOC) {
            bad_alloc++;
            if (!first_bad_alloc)
                first_bad_alloc = s.window;
        }
        other_refusals += s.outcome == REFUSED && s.error != ERR_BAD_ALLOC;
        if (s.outcome == LOST) {
            lost = 1;
            lost_window = s.window;
            lost_stage = s.stage;
        }
        if (s.outcome == REFUSED)
            snprintf(what, sizeof(what), "refused (%s%d) in %.0f ms",
                     s.error == ERR_BAD_ALLOC ? "BAD_ALLOC, " : "error ", s.error, s.create_ms);
        else if (s.outcome == LOST && s.stage == AT_START)
            snprintf(what, sizeof(what), "the client could not connect");
        else if (s.outcome == LOST && s.stage == AT_CREATE)
            snprintf(what, sizeof(what), "connection lost asking for it (%.0f ms)", s.create_ms);
        else {
            char drawn[48] = "";
            if (s.drawn)
                snprintf(drawn, sizeof(drawn), ", drawn in %.0f ms", s.draw_ms);
            snprintf(what, sizeof(what), "made in %.0f ms%s, %s%s in %.0f ms", s.create_ms, drawn,
                     s.composed ? "composed" : "NOT composed",
                     s.outcome == LOST ? "; connection lost" : "", s.compose_ms);
        }
        if (s.outcome == LOST && s.stage != AT_CREATE && s.stage != AT_START)
            snprintf(what + strlen(what), sizeof(what) - strlen(what), " (%s)", lost_at[s.stage]);
        double ms = noop_ms(by);
        noops++;
        if (ms >= 0) {
            answered++;
            slowest = ms > slowest ? ms : slowest;
        }
        struct memory m;
        int seen = sampled(&sam, &m);
        char rt[32];
        if (ms >= 0)
            snprintf(rt, sizeof(rt), "%.2f ms", ms);
        else
            snprintf(rt, sizeof(rt), "NOT answered");
        int alive = server_alive(server_pid);
        if (alive && read_memory(server_pid, &m)) {
            m.cgroup = memcg_usage_kib(&g);
            m.cg_shmem = memcg_shmem_kib(&g);
            seen = 1;
        }
        printf("  window %d: %s; bystander's NOOP %s; server %s: VmRSS %.1f, RssAnon %.1f, "
               "RssShmem %.1f MiB; cgroup %.1f MiB, shared memory %.1f\n",
               s.window, what, rt, alive ? "alive" : "ENDED, as last sampled",
               seen ? m.rss / 1024.0 : -1.0, seen ? m.anon / 1024.0 : -1.0,
               seen ? m.shmem / 1024.0 : -1.0, seen ? m.cgroup / 1024.0 : -1.0,
               seen ? m.cg_shmem / 1024.0 : -1.0);
        fflush(stdout);
    }
    /* The end: the client still connected unless it was lost or killed. */
    double end_ms = noop_ms(by);
    noops++;
    if (end_ms >= 0) {
        answered++;
        slowest = end_ms > slowest ? end_ms : slowest;
    }
    sam.stop = 1;
    pthread_join(sam.thread, NULL);
    int alive = server_alive(server_pid);
    struct memory m;
    int at_end = alive && read_memory(server_pid, &m);
    if (at_end) {
        m.cgroup = memcg_usage_kib(&g);
        m.cg_shmem = memcg_shmem_kib(&g);
    }
    int seen = at_end || sampled(&sam, &m);
    long long kills = memcg_oom_kills(&g), peak = memcg_peak_kib(&g);
    close(back[1]);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;
    if (by) {
        close(by->fd);
        free(by);
    }

    printf("  cgroup %s %s; mode %s, %lu windows of %d x %d ABGR8888, %d buffers\n",
           g.v2 ? "v2" : "v1", g.dir, mode, windows, SIDE, SIDE, BUFFERS);
    snprintf(text, sizeof(text), "%u", made);
    cell("windows made", text);
    if (first_bad_alloc)
        snprintf(text, sizeof(text), "%d", first_bad_alloc);
    else
        snprintf(text, sizeof(text), "none");
    cell("first BAD_ALLOC at window", text);
    snprintf(text, sizeof(text), "%u", bad_alloc);
    cell("BAD_ALLOCs", text);
    if (other_refusals) {
        snprintf(text, sizeof(text), "%u", other_refusals);
        cell("other refusals", text);
    }
    snprintf(text, sizeof(text), "%u", composed);
    cell("windows composed", text);
    int killed = WIFSIGNALED(status);
    if (lost)
        snprintf(text, sizeof(text), "lost at window %d", lost_window);
    else if (killed)
        snprintf(text, sizeof(text), "killed at window %d", last_window + 1);
    else
        snprintf(text, sizeof(text), "kept");
    cell("client's connection", text);
    if (lost)
        cell("lost while", lost_at[lost_stage]);
    cell("server alive at the end", alive ? "yes" : "no");
    if (kills < 0 || kills0 < 0)
        snprintf(text, sizeof(text), "-");
    else
        snprintf(text, sizeof(text), "%lld", kills - kills0);
    cell("OOM kills in the cgroup", text);
    cell("cgroup peak, MiB", mib((long)peak));
    cell("server VmRSS, MiB", mib(seen ? m.rss : -1));
    cell("server RssAnon, MiB", mib(seen ? m.anon : -1));
    cell("server RssShmem, MiB", mib(seen ? m.shmem : -1));
    cell("cgroup's use, MiB", mib(seen ? (long)m.cgroup : -1));
    cell("of it shared memory, MiB", mib(seen ? (long)m.cg_shmem : -1));
    cell("memory figures as of", at_end ? "the end" : seen ? "the last sample" : "-");
    cell("bystander's window", by_window ? "made" : "NOT made");
    cell("bystander served throughout", by_window && answered == noops ? "yes" : "no");
    cell("bystander served at the end", end_ms >= 0 ? "yes" : "no");
    snprintf(text, sizeof(text), "%.2f", slowest);
    cell("bystander's slowest NOOP, ms", answered ? text : "-");
    if (killed) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        if (name)
            snprintf(text, sizeof(text), "yes, signal %s", name);
        else
            snprintf(text, sizeof(text), "yes, signal %d", WTERMSIG(status));
    } else {
        snprintf(text, sizeof(text), "no");
    }
    cell("client killed", text);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fprintf(stderr, "the client failed (exit %d)\n", WEXITSTATUS(status));
        return 1;
    }
    return 0;
}
