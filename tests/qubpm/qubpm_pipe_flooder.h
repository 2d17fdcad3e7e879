// A writer that keeps a named pipe full of input events, for the
// compositor's tests and benchmarks.
#ifndef QUBPM_PIPE_FLOODER_H
#define QUBPM_PIPE_FLOODER_H

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace qubpm {

// Keeps a pipe full of pointer moves (one right, one left, ...) from a
// thread of its own until stopped.
class PipeFlooder {
public:
    explicit PipeFlooder(const std::string &sPath) : m_sThread([this, sPath] { Run(sPath); }) {}
    ~PipeFlooder() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_sThread.joinable())
            m_sThread.join();
    }
    // Bytes written so far.
    size_t Written() const { return m_uiWritten; }

private:
    void Run(const std::string &sPath)
    {
        // A reader that goes away gives EPIPE here, not the end of the process.
        sigset_t sPipe;
        sigemptyset(&sPipe);
        sigaddset(&sPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &sPipe, nullptr);
        std::vector<struct input_event> asChunk(256);
        for (size_t i = 0; i < asChunk.size(); i++) {
            asChunk[i].type = EV_REL;
            asChunk[i].code = REL_X;
            asChunk[i].value = (i % 2) ? -1 : 1;
        }
        const char *pc = reinterpret_cast<const char *>(asChunk.data());
        const size_t uiChunk = asChunk.size() * sizeof(struct input_event);
        int iFD = -1;
        while (!m_bStop && (iFD = open(sPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            usleep(5000);
        size_t uiOffset = 0;  // into the chunk, so that events stay whole
        while (!m_bStop && iFD >= 0) {
            struct pollfd sPoll = {iFD, POLLOUT, 0};
            if (poll(&sPoll, 1, 50) <= 0)
                continue;
            ssize_t iGot = write(iFD, pc + uiOffset, uiChunk - uiOffset);
            if (iGot < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (iGot > 0) {
                uiOffset = (uiOffset + static_cast<size_t>(iGot)) % uiChunk;
                m_uiWritten += static_cast<size_t>(iGot);
            }
        }
        if (iFD >= 0)
            close(iFD);
    }

    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_uiWritten{0};
    std::thread m_sThread;
};

}  // namespace qubpm

#endif
