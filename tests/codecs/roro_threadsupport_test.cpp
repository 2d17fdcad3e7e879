// Worker threads and flushed formatted output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../../Library/Source/Codecs/ZELTC/roro/threadsupport.h"

namespace
{
void* work(void* argument)
{
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return nullptr;
}

TEST(RoroWorkerThreads, LaunchAndJoinEveryWorker)
{
    std::atomic<int> done{0};
    std::vector<pthread_t> handles;
    for (int i = 0; i < 8; ++i)
        handles.push_back(LaunchThread(work, &done));
    WaitForThreads(handles.data(), static_cast<int>(handles.size()));
    EXPECT_EQ(8, done.load());
}

TEST(RoroWorkerThreads, NothingToJoin)
{
    WaitForThreads(nullptr, 0);
    WaitForThreads(nullptr, -3);
}

TEST(RoroWorkerDeathTest, JoinFailureAborts)
{
    // A thread cannot join itself (EDEADLK).
    pthread_t self = pthread_self();
    EXPECT_DEATH(WaitForThreads(&self, 1), "Join thread at \"Codecs/ZELTC/roro/threadsupport.cpp\":117: .+");
}

TEST(RoroFlushedOutput, FileStreamsAreNotFlushed)
{
    EXPECT_EQ(nullptr, GlobDebugOutput);
    const std::string path = std::string(testing::TempDir()) + "roro_flush_" + std::to_string(getpid());
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(5, fprintf_flush(file, "%s-%d", "ab", 12));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0, st.st_size); // still in the stream's buffer
    fflush(file);
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(5, st.st_size);
    fclose(file);
    remove(path.c_str());
}

TEST(RoroFlushedOutput, StandardStreamsAreFlushed)
{
    // A child with fully buffered standard streams that ends without flushing:
    // only what the flushing calls wrote arrives.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        static char outBuffer[4096], errBuffer[4096];
        setvbuf(stdout, outBuffer, _IOFBF, sizeof(outBuffer));
        setvbuf(stderr, errBuffer, _IOFBF, sizeof(errBuffer));
        printf_flush("mark %d;", 42);
        fprintf_flush(stderr, "%03d;", 7);
        fprintf_flush(stdout, "x%sy;", "ab");
        printf("lost");
        fprintf(stderr, "lost");
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0)
        got.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ("mark 42;007;xaby;", got);

    testing::internal::CaptureStdout();
    EXPECT_EQ(8, printf_flush("mark %d\n", 42));
    EXPECT_EQ("mark 42\n", testing::internal::GetCapturedStdout());
}
} // namespace
