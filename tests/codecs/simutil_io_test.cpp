// Retrying descriptor I/O: partial transfers, end of file and EINTR.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Codecs/ZELTC/libsimutil/util.h"

namespace
{
// Counts handler runs for the whole process and is never reset, so a test compares it with a value
// taken beforehand instead of with zero.
std::atomic<int> gSignals{0};

// Runs in signal context on the interrupted thread, so it does nothing beyond one atomic
// increment.
void onSignal(int)
{
    gSignals.fetch_add(1);
}

// Installs a SIGUSR1 handler without SA_RESTART so blocked calls fail with EINTR.
struct InterruptingSignal
{
    // The previous disposition, put back by the destructor. The guard must outlive the signalled
    // thread's work, because the default action of SIGUSR1 ends the process.
    struct sigaction old;
    InterruptingSignal()
    {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        // With SA_RESTART the kernel would resume a blocked read or write by itself, and the retry
        // path in the su_ functions would not be exercised.
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

// Owns both pipe ends. Either can be closed early, and -1 marks a closed end so the destructor
// does not close the same number twice.
struct Pipe
{
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fd)); }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    // Safe to repeat: the second call sees -1 and does nothing.
    void closeRead()
    {
        if (fd[0] >= 0)
            close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite()
    {
        if (fd[1] >= 0)
            close(fd[1]);
        fd[1] = -1;
    }
};

// Signals `target` a few times while it blocks, then runs `release`.
template <typename Release>
void interruptThenRelease(pthread_t target, Release release)
{
    for (int i = 0; i < 5; ++i)
    {
        // The pause lets the target get back into its blocking call. Standard signals do not
        // queue, so several sent at once could merge into one.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pthread_kill(target, SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release();
}

TEST(SimutilIoThreads, ReadRetriesAfterInterruption)
{
    InterruptingSignal guard;
    Pipe p;
    const int before = gSignals.load();
    std::vector<char> data(1000, 'x');
    std::vector<char> got(1000, 0);
    ssize_t result = 0;
    // A placeholder handle, replaced by the new thread's own before `started` is set.
    pthread_t reader = pthread_self();
    std::atomic<bool> started{false};
    std::thread t([&] {
        reader = pthread_self();
        // Stored after `reader`, so once the main thread sees true it also sees the right handle
        // to signal.
        started = true;
        result = su_readn(p.fd[0], got.data(), got.size());
    });
    while (!started)
        std::this_thread::yield();
    interruptThenRelease(reader, [&] {
        // Half of the request arrives first, so the read must go on at offset 500 after a short
        // transfer as well as after the interruptions.
        ASSERT_EQ(500, su_writen(p.fd[1], data.data(), 500));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(500, su_writen(p.fd[1], data.data() + 500, 500));
    });
    // `result` and `got` are plain variables; joining makes the thread's writes visible before
    // they are checked.
    t.join();
    EXPECT_GT(gSignals.load(), before);
    EXPECT_EQ(1000, result);
    EXPECT_EQ(data, got);
}

TEST(SimutilIoThreads, VectorReadRetriesAfterInterruption)
{
    InterruptingSignal guard;
    Pipe p;
    char a[3], b[7];
    struct iovec vec[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    ssize_t result = 0;
    pthread_t reader = pthread_self();
    std::atomic<bool> started{false};
    std::thread t([&] {
        reader = pthread_self();
        started = true;
        result = su_readvn(p.fd[0], vec, 2);
    });
    while (!started)
        std::this_thread::yield();
    interruptThenRelease(reader, [&] {
        // Four bytes cross the element border: "012" fills a and '3' lands in b[0]. The remaining
        // six must then go to b[1] through b[6].
        ASSERT_EQ(4, su_writen(p.fd[1], "0123", 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(6, su_writen(p.fd[1], "456789", 6));
    });
    t.join();
    EXPECT_EQ(10, result);
    EXPECT_EQ(0, std::memcmp(a, "012", 3));
    EXPECT_EQ(0, std::memcmp(b, "3456789", 7));
}

TEST(SimutilIoThreads, WritesRetryAfterInterruption)
{
    InterruptingSignal guard;
    Pipe p;
    const size_t capacity = static_cast<size_t>(fcntl(p.fd[1], F_GETPIPE_SZ));
    // More than the pipe holds, so the writer blocks until the reader drains.
    std::vector<char> first(capacity + 1000, 'a'), second(3000, 'b');
    struct iovec vec[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
    ssize_t result = 0;
    pthread_t writer = pthread_self();
    std::atomic<bool> started{false};
    std::thread t([&] {
        writer = pthread_self();
        started = true;
        result = su_writevn(p.fd[1], vec, 2);
    });
    while (!started)
        std::this_thread::yield();
    std::vector<char> got(first.size() + second.size());
    // Draining on the main thread frees space for the writer; asking for the full total keeps
    // reading until both elements have arrived.
    interruptThenRelease(writer, [&] { EXPECT_EQ(static_cast<ssize_t>(got.size()), su_readn(p.fd[0], got.data(), got.size())); });
    t.join();
    EXPECT_EQ(static_cast<ssize_t>(got.size()), result);
    EXPECT_EQ(0, std::memcmp(got.data(), first.data(), first.size()));
    EXPECT_EQ(0, std::memcmp(got.data() + first.size(), second.data(), second.size()));
}

TEST(SimutilIo, EndOfFileAndEmptyRequests)
{
    Pipe p;
    ASSERT_EQ(5, su_writen(p.fd[1], "hello", 5));
    // A reader sees end of file only when no write end remains open; otherwise the 16-byte read
    // below would block after five bytes.
    p.closeWrite();
    char buffer[16];
    // End of file after some data gives the short count, 5 of 16; the next call has nothing left
    // and gives 0.
    EXPECT_EQ(5, su_readn(p.fd[0], buffer, sizeof(buffer)));
    EXPECT_EQ(0, su_readn(p.fd[0], buffer, sizeof(buffer)));
    struct iovec vec[1] = {{buffer, 4}};
    EXPECT_EQ(0, su_readvn(p.fd[0], vec, 1));
    EXPECT_EQ(0, su_readvn(p.fd[0], vec, 0));
    // The descriptor is the read end, where a real write would fail with EBADF, so 0 shows that an
    // empty or negative count is not reported as an error.
    EXPECT_EQ(0, su_writevn(p.fd[0], vec, -1));
    struct iovec empty[1] = {{buffer, 0}};
    EXPECT_EQ(0, su_writevn(p.fd[0], empty, 1));
    // A bad descriptor returns the failing call's result.
    EXPECT_EQ(-1, su_writen(-1, "x", 1));
    EXPECT_EQ(-1, su_readn(-1, buffer, 1));
    EXPECT_EQ(-1, su_writevn(-1, vec, 1));
    EXPECT_EQ(-1, su_readvn(-1, vec, 1));
}

TEST(SimutilIoThreads, PartialVectorReadsContinueInTheRightElement)
{
    // Data arrives in pieces that end inside and exactly at element borders.
    Pipe p;
    char a[4], b[6];
    struct iovec vec[2] = {{a, 4}, {b, 6}};
    ssize_t result = 0;
    std::thread t([&] { result = su_readvn(p.fd[0], vec, 2); });
    // "0123" fills a exactly, "4" goes to b[0], and "56789" continues at b[1]. The pause after
    // each piece gives the reader time to take it alone, though the final contents do not depend
    // on that.
    for (const char* piece : {"0123", "4", "56789"})
    {
        ASSERT_EQ(static_cast<ssize_t>(std::strlen(piece)), su_writen(p.fd[1], piece, std::strlen(piece)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.join();
    EXPECT_EQ(10, result);
    EXPECT_EQ(0, std::memcmp(a, "0123", 4));
    EXPECT_EQ(0, std::memcmp(b, "456789", 6));
}
} // namespace
