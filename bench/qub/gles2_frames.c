/* A GLES2 client's frames on a composing server: runs the client program
 * in CLIENT_DIR (it finds its shaders there; its output goes to
 * CLIENT_DIR/client.log) for at most 120 s and times it, while a bystander
 * makes a NOOP round trip a millisecond. Prints the client's time and exit
 * status, the frames the remote framebuffer dumped while it ran and until
 * their count stood still for a second (at most 10 s more), and the
 * bystander's round trip while the client ran.
 * Usage: gles2_frames SOCKET FRAMES_DIR CLIENT_DIR PROGRAM [ARGS...] */
#include "bounded_wire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#define CLIENT_CAP_MS 120000
#define SETTLE_MS 1000
#define SETTLE_CAP_MS 10000

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s SOCKET FRAMES_DIR CLIENT_DIR PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const char *frames_dir = argv[2], *client_dir = argv[3];
    double end = now_us() + 20e6;
    while (wire_dumped_frames(frames_dir) < 1 && now_us() < end)
        usleep(10000);
    unsigned before = wire_dumped_frames(frames_dir);
    if (before < 1)
        fail("no first frame within 20 s");
    int fd = connect_as(argv[1], 0, 10000);
    if (fd < 0)
        fail("the bystander cannot connect");
    struct bystander by;
    bystander_start(&by, fd, -1, 0);

    double t0 = now_us();
    pid_t pid = fork();
    if (pid < 0)
        fail("cannot fork");
    if (pid == 0) {
        int log = -1;
        if (chdir(client_dir) == 0)
            log = open("client.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execv(argv[4], argv + 4);
        _exit(127);
    }
    int status = 0, ended = 0;
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && now_us() - t0 < CLIENT_CAP_MS * 1e3)
        usleep(2000);
    double took = now_us() - t0;
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    bystander_stop(&by);
    unsigned at_end = wire_dumped_frames(frames_dir), last = at_end;
    double still_since = now_us(), settle_start = still_since;
    while (now_us() - still_since < SETTLE_MS * 1e3 &&
           now_us() - settle_start < SETTLE_CAP_MS * 1e3) {
        usleep(20000);
        unsigned now = wire_dumped_frames(frames_dir);
        if (now != last) {
            last = now;
            still_since = now_us();
        }
    }

    if (!ended)
        printf("  client: still running after %d s, killed\n", CLIENT_CAP_MS / 1000);
    else if (WIFEXITED(status))
        printf("  client: ended with status %d after %.3f s\n", WEXITSTATUS(status), took / 1e6);
    else
        printf("  client: killed by signal %d after %.3f s\n", WTERMSIG(status), took / 1e6);
    printf("  composed frames: %u while the client ran, %u in all after it (%u before it "
           "started)\n",
           at_end - before, last - before, before);
    bystander_print(&by);
    return 0;
}
