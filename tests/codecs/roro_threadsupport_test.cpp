// Worker threads and flushed formatted output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/roro/colourtools.h"
#include "Codecs/ZELTC/roro/decomp.h"
#include "Codecs/ZELTC/roro/eigenvec.h"
#include "Codecs/ZELTC/roro/morton.h"
#include "Codecs/ZELTC/roro/singtabmatch.h"
#include "Codecs/ZELTC/roro/threadsupport.h"
#include "Codecs/ZELTC/roro/tools.h"

namespace
{
// Exercises LaunchThread and WaitForThreads, with and without a WorkerScope, and the flushing
// print calls. Thread functions receive a pointer to a job or counter owned by the test, write
// into it, and the test reads it once the wait or the scope's end has returned; these objects must
// therefore outlive the work launched on them. The output tests look at what has left the process
// and not just at return values: the size of a file on disk and the bytes a child sends through a
// pipe.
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

// One worker's share: best matches, eigenvectors, boxes and a decode, folded
// into a checksum.
struct HelperJob
{
    int seed;
    uint64_t checksum;
};

// Each result is mixed in by multiplying by 31 and adding, so order counts as well as value, and
// the unsigned sum simply wraps. The inputs depend on the seed alone, which makes runs with equal
// seeds comparable.
void* runHelpers(void* argument)
{
    HelperJob* job = static_cast<HelperJob*>(argument);
    uint64_t sum = 0;
    for (int i = 0; i < 200; ++i)
    {
        const uint8_t colour[4] = {static_cast<uint8_t>(i * 7 + job->seed), static_cast<uint8_t>(i * 13),
                                   static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i + job->seed)};
        uint8_t a[4], b[4];
        int same[4];
        // The low three bits of i run through the flag combinations: i = 5 gives mode1 = 1, isII =
        // 0 and second = 1.
        sum = sum * 31 + GetSingleColourBestMatchReps(colour, i & 1, (i >> 1) & 1, (i >> 2) & 1, a, b, same);
        sum = sum * 31 + a[0] + b[3] + static_cast<uint64_t>(SQColDist(a, b));
        COVAR_SUM cs{};
        UpdateCovarSumI(&cs, 0, colour, 1.0f);
        UpdateCovarSumI(&cs, 0, a, 2.0f);
        UpdateCovarSumI(&cs, 0, b, 1.5f);
        float mean[4], values[4], vectors[16];
        // The three points weigh 1 + 2 + 1.5 = 4.5, so the mean and the covariance sums are both
        // divided by that total before the eigenvectors are taken.
        for (int c = 0; c < 4; ++c)
            mean[c] = (colour[c] + 2.0f * a[c] + 1.5f * b[c]) / 4.5f;
        for (double& v : cs.Sums)
            v /= 4.5;
        CovarSumToSortedEigenVecs(&cs, mean, values, vectors);
        ORIENTED_BBOX box;
        InitOrientedBBox(&box, vectors);
        AddIColourToOrientedBBox(&box, a);
        AddIColourToOrientedBBox(&box, b);
        // The scale keeps three decimals that the integer cast would otherwise drop.
        sum = sum * 31 + static_cast<uint64_t>(SizeOfOrientedBBox(&box) * 1000.0f);
        sum = sum * 31 + TwiddleUV(8, 16, static_cast<uint32_t>(i % 8), static_cast<uint32_t>(i % 16), 0);
    }
    // A 32 x 32 picture in 4 x 4 blocks has 8 * 8 = 64 blocks, at 8 bytes each.
    std::vector<uint8_t> blocks(64 * 8);
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = static_cast<uint8_t>(i * 37 + static_cast<size_t>(job->seed));
    BITMAP* bm = new_bitmap(32, 32, 1, nullptr);
    Decompress(blocks.data(), 0, 1, 4, 4, 32, 32, 1, 1, bm, 0);
    for (int x = 0; x < 32; ++x)
        for (int y = 0; y < 32; ++y)
            sum = sum * 31 + bm->pixels[x][y];
    delete_bitmap(bm);
    job->checksum = sum;
    return nullptr;
}

TEST(RoroWorkerThreads, HelpersKeepNoStateBetweenWorkers)
{
    const int kWorkers = 8;
    // Both vectors get their final size here, so the element pointers handed to the workers stay
    // valid until the join.
    std::vector<HelperJob> alone(kWorkers), together(kWorkers);
    for (int i = 0; i < kWorkers; ++i)
    {
        // Seeds repeat as 0, 1, 2, so equal and different inputs run side by side. The lone runs
        // come first and give the reference checksums.
        alone[i].seed = together[i].seed = i % 3;
        runHelpers(&alone[i]);
    }
    std::vector<pthread_t> handles;
    for (int i = 0; i < kWorkers; ++i)
        handles.push_back(LaunchThread(runHelpers, &together[i]));
    WaitForThreads(handles.data(), kWorkers);
    for (int i = 0; i < kWorkers; ++i)
        EXPECT_EQ(alone[i].checksum, together[i].checksum) << i;
}

// With a count of zero or less the handle array must not be touched, since it is null here.
TEST(RoroWorkerThreads, NothingToJoin)
{
    WaitForThreads(nullptr, 0);
    WaitForThreads(nullptr, -3);
}

// One phase's job: which thread ran it, and that it ran to its end.
struct PhaseJob
{
    pthread_t ranOn;
    // Shared by the jobs that point at it, hence atomic; the job does not own it.
    std::atomic<int>* finished;
};

void* recordThread(void* argument)
{
    PhaseJob* job = static_cast<PhaseJob*>(argument);
    job->ranOn = pthread_self();
    // The pause stands before the count, so a wait that returned too early would find the number
    // too low.
    usleep(1000);
    job->finished->fetch_add(1);
    return nullptr;
}

TEST(RoroWorkerPoolThreads, PhasesRunOnKeptWorkers)
{
    const int kPhases = 4, kWorkers = 6;
    std::vector<pthread_t> seen;
    {
        WorkerScope scope;
        for (int phase = 0; phase < kPhases; ++phase)
        {
            // Lives for one phase. The wait below has to cover all jobs before this goes out of
            // scope, because the workers write through the pointer.
            std::atomic<int> finished{0};
            PhaseJob jobs[kWorkers];
            pthread_t handles[kWorkers];
            for (int i = 0; i < kWorkers; ++i)
            {
                jobs[i] = {pthread_t(), &finished};
                handles[i] = LaunchThread(recordThread, &jobs[i]);
            }
            WaitForThreads(handles, kWorkers);
            // The wait covers every function of the phase.
            ASSERT_EQ(kWorkers, finished.load());
            for (int i = 0; i < kWorkers; ++i)
            {
                EXPECT_FALSE(pthread_equal(jobs[i].ranOn, pthread_self()));
                // Inside a scope the handle is the thread id of the worker that ran the job.
                EXPECT_TRUE(pthread_equal(jobs[i].ranOn, handles[i]));
                // Thread ids are compared with pthread_equal, hence the linear search. Four phases
                // launch 24 jobs, yet just the first may add handles, which leaves six.
                bool known = false;
                for (pthread_t t : seen)
                    known = known || pthread_equal(t, handles[i]);
                if (!known)
                    seen.push_back(handles[i]);
            }
        }
    }
    // Later phases reuse the first phase's workers.
    EXPECT_EQ(static_cast<size_t>(kWorkers), seen.size());
}

TEST(RoroWorkerPoolThreads, ScopeEndRunsWhatWasNotWaitedFor)
{
    std::atomic<int> finished{0};
    PhaseJob jobs[3];
    {
        WorkerScope scope;
        for (PhaseJob& job : jobs)
        {
            job = {pthread_t(), &finished};
            // The handle is dropped, so nothing but the end of the scope waits for these jobs; the
            // array and the counter are declared outside to outlive it.
            LaunchThread(recordThread, &job);
        }
    }
    EXPECT_EQ(3, finished.load());
    // Outside a scope every launch is a thread of its own again.
    pthread_t handle = LaunchThread(recordThread, &jobs[0]);
    WaitForThreads(&handle, 1);
    EXPECT_EQ(4, finished.load());
}

TEST(RoroWorkerDeathTest, JoinFailureAborts)
{
    // A thread cannot join itself (EDEADLK).
    pthread_t self = pthread_self();
    // The pattern pins the source position printed in the message, so moving that check within its
    // file changes this expectation. The .+ leaves the system's error text open.
    EXPECT_DEATH(WaitForThreads(&self, 1), "Join thread at \"Codecs/ZELTC/roro/threadsupport.cpp\":117: .+");
}

TEST(RoroFlushedOutput, FileStreamsAreNotFlushed)
{
    EXPECT_EQ(nullptr, GlobDebugOutput);
    const std::string path = std::string(testing::TempDir()) + "roro_flush_" + std::to_string(getpid());
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    // The result is the number of characters, here the five of ab-12.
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
    // Text still buffered at the fork would exist in both processes and could come out twice.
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
        // Standard error is unbuffered by default; without a full buffer its unflushed text would
        // reach the pipe at once.
        setvbuf(stderr, errBuffer, _IOFBF, sizeof(errBuffer));
        printf_flush("mark %d;", 42);
        fprintf_flush(stderr, "%03d;", 7);
        fprintf_flush(stdout, "x%sy;", "ab");
        printf("lost");
        fprintf(stderr, "lost");
        // _exit skips the stdio flush that exit performs, so both unflushed texts end with the
        // child.
        _exit(0);
    }
    // The read loop stops at end of file, which arrives once every write end is closed, the
    // parent's copy included.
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
