// Resizing and MIP generation on several threads give byte for byte what one
// thread gives; the worker threads' calls cover their ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ThreadCountGuard.h"
#include "ZELTCCodec.h"
#include "Tools/ZELTParallel.h"
#include "ZELTexture.h"
#include "ZELTextureUtilities.h"

using namespace zeltexture;

namespace
{
using mftest::ThreadCountGuard;

// A pixel type and the channel type that belongs to it; the two must agree, since both go into the
// same header.
struct SLayout
{
    PixelType type;
    EZELTVariableType channelType;
};

const SLayout kLayouts[] = {{ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm},
                            {ZELStandard16PixelType, eZELTVarTypeUnsignedShortNorm},
                            {ZELStandard32PixelType, eZELTVarTypeSignedFloat}};

// A texture of noisy bytes (floats kept in [0, 1]).
CZELTexture NoiseTexture(const SLayout& layout, uint32_t width, uint32_t height, uint32_t depth, uint32_t members,
                         uint32_t seed)
{
    // The header takes height before width, the reverse of this function's parameters.
    CZELTextureHeader header(layout.type.value, height, width, depth, 1, members, 1, eZELTCSpacelRGB,
                             layout.channelType);
    CZELTexture texture(header);
    uint8_t* data = texture.getDataPtr(0, 0, 0);
    uint32_t state = seed * 2654435761u + 1u;
    if (layout.channelType == eZELTVarTypeSignedFloat)
    {
        for (size_t i = 0; i < texture.getPixelDataSize() / 4; ++i)
        {
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 lie in [0, 1) and fit a float exactly. Random
            // bytes would also produce NaN and infinities here.
            const float value = (float)(state >> 8) / 16777216.0f;
            memcpy(data + 4 * i, &value, 4);
        }
    }
    else
    {
        for (size_t i = 0; i < texture.getPixelDataSize(); ++i)
        {
            state = state * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods.
            data[i] = (uint8_t)(state >> 24);
        }
    }
    return texture;
}

// Copies the whole pixel data, with its levels and members, or gives an empty vector when there is
// no data.
std::vector<uint8_t> Bytes(const CZELTexture& texture)
{
    const uint8_t* data = texture.getDataPtr(0, 0, 0);
    return data ? std::vector<uint8_t>(data, data + texture.getPixelDataSize()) : std::vector<uint8_t>();
}

// Source size, member count and target size of one resize. The member count has no target because
// Resize leaves it alone.
struct SJob
{
    uint32_t width, height, depth, members;
    uint32_t newWidth, newHeight, newDepth;
};

// Sizes that do not divide evenly among threads, growing and shrinking, a
// volume and an array.
const SJob kJobs[] = {
    {301, 203, 1, 1, 150, 97, 1},  {257, 129, 1, 1, 513, 300, 1}, {600, 37, 1, 1, 599, 41, 1},
    {64, 48, 9, 1, 33, 50, 5},     {90, 70, 1, 3, 45, 140, 1},    {3, 2000, 1, 1, 7, 1003, 1},
};
} // namespace

TEST(ImageOpsThreads, ResizeAndMipChainMatchOneThread)
{
    ThreadCountGuard guard;
    const EResizeMode modes[3] = {eResizeNearest, eResizeLinear, eResizeCubic};
    for (size_t l = 0; l < 3; ++l)
        for (size_t j = 0; j < sizeof(kJobs) / sizeof(kJobs[0]); ++j)
        {
            // Each layout meets each filter on two of the jobs.
            const SLayout& layout = kLayouts[l];
            const SJob& job = kJobs[j];
            const EResizeMode mode = modes[(l + j) % 3];
            SCOPED_TRACE(::testing::Message() << "type " << layout.channelType << ", " << job.width << "x"
                                              << job.height << "x" << job.depth << " to " << job.newWidth << "x"
                                              << job.newHeight << "x" << job.newDepth << ", mode " << mode);
            const CZELTexture source = NoiseTexture(layout, job.width, job.height, job.depth, job.members, 7);

            // One thread produces the reference. Source and thread count are the only inputs that
            // matter, so each run below starts from a fresh copy of the same source.
            ZELTSetThreadCount(1);
            CZELTexture single(source);
            ASSERT_TRUE(Resize(single, job.newWidth, job.newHeight, job.newDepth, mode));
            // The chain is built from the resized texture, so a difference in either step reaches
            // the final bytes.
            ASSERT_TRUE(GenerateMIPMaps(single, mode));
            const std::vector<uint8_t> expected = Bytes(single);
            // Without this check two empty results would compare equal and the test would pass
            // without comparing anything.
            ASSERT_FALSE(expected.empty());

            // Counts of 2, 3 and 8 split the sizes in kJobs unevenly, for example 97 rows, which
            // none of them divides.
            for (unsigned threads : {2u, 3u, 8u})
            {
                ZELTSetThreadCount(threads);
                CZELTexture shared(source);
                ASSERT_TRUE(Resize(shared, job.newWidth, job.newHeight, job.newDepth, mode));
                ASSERT_TRUE(GenerateMIPMaps(shared, mode));
                EXPECT_EQ(shared.getNumMIPLevels(), single.getNumMIPLevels());
                // Comparing inside EXPECT_TRUE keeps a failure short: it prints the thread count
                // and the trace above instead of pixel bytes.
                EXPECT_TRUE(Bytes(shared) == expected) << threads << " threads";
            }
        }
}

TEST(ImageOpsThreads, LargeResizeMatchesOneThread)
{
    // Large enough that every thread gets many rows.
    ThreadCountGuard guard;
    const CZELTexture source = NoiseTexture(kLayouts[0], 1024, 768, 1, 1, 3);
    ZELTSetThreadCount(1);
    CZELTexture single(source);
    ASSERT_TRUE(Resize(single, 767, 1001, 1, eResizeCubic));
    ASSERT_TRUE(GenerateMIPMaps(single, eResizeLinear));
    // Zero is not a usable number of threads; after setting it, the getter still has to report at
    // least one.
    ZELTSetThreadCount(0);
    EXPECT_GE(ZELTGetThreadCount(), 1u);
    CZELTexture shared(source);
    ASSERT_TRUE(Resize(shared, 767, 1001, 1, eResizeCubic));
    ASSERT_TRUE(GenerateMIPMaps(shared, eResizeLinear));
    EXPECT_TRUE(Bytes(shared) == Bytes(single));
}

TEST(ParallelForThreads, EveryIndexOnceInContiguousRanges)
{
    ThreadCountGuard guard;
    for (unsigned threads : {1u, 2u, 5u, 16u})
        for (uint64_t count : {0ull, 1ull, 7ull, 100ull, 1001ull})
            for (uint64_t minimum : {0ull, 1ull, 10ull, 2000ull})
            {
                ZELTSetThreadCount(threads);
                // Atomics can be neither copied nor moved, so the vector is created at its final
                // size. The counters start at 0.
                std::vector<std::atomic<int>> seen(count);
                std::atomic<unsigned> ranges(0);
                ZELTParallelFor(count, minimum, [&](uint64_t begin, uint64_t end) {
                    // The body must never receive an empty range, so with a count of 0 it is not
                    // called at all.
                    EXPECT_LT(begin, end);
                    ++ranges;
                    for (uint64_t i = begin; i < end; ++i)
                        ++seen[i];
                });
                for (uint64_t i = 0; i < count; ++i)
                    EXPECT_EQ(seen[i].load(), 1) << "index " << i;
                // A call may use fewer ranges than threads, but not more.
                EXPECT_LE(ranges.load(), threads);
                // When the minimum exceeds the count, splitting cannot give any range enough
                // indices. With 7 indices and a minimum of 10, for instance, one range takes them
                // all.
                if (count > 0 && minimum > count)
                {
                    EXPECT_EQ(ranges.load(), 1u);
                }
            }
}

TEST(ParallelForThreads, WorkerIndicesStayBelowTheLimitAndNeverOverlap)
{
    ThreadCountGuard guard;
    for (unsigned threads : {1u, 3u, 8u})
        for (unsigned maxWorkers : {1u, 2u, 4u, 100u})
            for (uint64_t count : {1ull, 5ull, 64ull, 999ull})
            {
                ZELTSetThreadCount(threads);
                std::vector<std::atomic<int>> seen(count);
                std::vector<std::atomic<int>> busy(maxWorkers);
                std::atomic<unsigned> ranges(0);
                // The worker index exists so that a body can use scratch storage of its own. That
                // needs an index below maxWorkers and no two bodies running with the same index at
                // once.
                ZELTParallelFor(count, 1, maxWorkers, [&](uint64_t begin, uint64_t end, unsigned worker) {
                    // The assertion returns from the body only, not from the test, and so keeps a
                    // bad index from reaching busy.
                    ASSERT_LT(worker, maxWorkers);
                    // The old value must be 0; anything else means another body with the same
                    // index has not finished yet.
                    EXPECT_EQ(busy[worker].fetch_add(1), 0) << "worker " << worker << " twice at once";
                    ++ranges;
                    for (uint64_t i = begin; i < end; ++i)
                        ++seen[i];
                    --busy[worker];
                });
                for (uint64_t i = 0; i < count; ++i)
                    EXPECT_EQ(seen[i].load(), 1) << "index " << i;
                EXPECT_LE(ranges.load(), std::min(threads, maxWorkers));
                // Ranges are those of one thread split evenly: range k of n
                // begins at count k / n.
                const uint64_t n = std::min<uint64_t>({count, threads, maxWorkers});
                std::vector<std::atomic<int>> starts(count);
                ZELTParallelFor(count, 1, maxWorkers, [&](uint64_t begin, uint64_t end, unsigned worker) {
                    EXPECT_EQ(begin, count * worker / n);
                    EXPECT_EQ(end, count * (worker + 1) / n);
                    ++starts[begin];
                });
                // Since n is at most count, the n starting points are distinct, and each must have
                // been used once.
                for (uint64_t k = 0; k < n; ++k)
                    EXPECT_EQ(starts[count * k / n].load(), 1);
            }
}

TEST(ParallelForThreads, ChunksCoverEveryIndexOnceInChunkSteps)
{
    ThreadCountGuard guard;
    for (unsigned threads : {1u, 2u, 5u, 16u})
        for (uint64_t count : {0ull, 1ull, 7ull, 100ull, 1001ull})
            for (uint64_t chunk : {0ull, 1ull, 3ull, 64ull, 5000ull})
            {
                ZELTSetThreadCount(threads);
                // A chunk size of 0 is treated as 1.
                const uint64_t step = chunk ? chunk : 1;
                std::vector<std::atomic<int>> seen(count);
                ZELTParallelForChunks(count, chunk, [&](uint64_t begin, uint64_t end) {
                    EXPECT_LT(begin, end);
                    EXPECT_EQ(begin % step, 0u) << "begin " << begin;
                    // Only the range that ends at count may be shorter. With 100 indices and
                    // chunks of 64 the ranges are [0, 64) and [64, 100); with chunks of 5000 there
                    // is a single range.
                    if (end != count)
                    {
                        EXPECT_EQ(end - begin, step);
                    }
                    for (uint64_t i = begin; i < end; ++i)
                        ++seen[i];
                });
                for (uint64_t i = 0; i < count; ++i)
                    EXPECT_EQ(seen[i].load(), 1) << "index " << i << ", chunk " << chunk << ", " << threads
                                                 << " threads";
            }
}

// Calls from bodies and from several threads at once, many in a row: each
// covers its indices once and returns.
TEST(ParallelForThreads, NestedConcurrentAndRepeatedCalls)
{
    ThreadCountGuard guard;
    ZELTSetThreadCount(4);
    // Runs an outer loop whose body starts an inner loop, and returns how many of the outer *
    // inner indices were not visited exactly once. The counters are local, so the outer call may
    // return only after its bodies, and the inner calls in them, have finished.
    auto nested = [](uint64_t outer, uint64_t inner, bool chunks) {
        std::vector<std::atomic<int>> seen(outer * inner);
        auto body = [&](uint64_t begin, uint64_t end) {
            for (uint64_t o = begin; o < end; ++o)
                ZELTParallelFor(inner, 1, [&](uint64_t first, uint64_t last) {
                    for (uint64_t i = first; i < last; ++i)
                        ++seen[o * inner + i];
                });
        };
        if (chunks)
            ZELTParallelForChunks(outer, 1, body);
        else
            ZELTParallelFor(outer, 1, body);
        int wrong = 0;
        for (auto& s : seen)
            wrong += s.load() != 1;
        return wrong;
    };
    EXPECT_EQ(nested(6, 9, false), 0);
    EXPECT_EQ(nested(6, 9, true), 0);

    std::atomic<int> wrong(0);
    // Makes 300 calls in a row, alternating between the two functions, and adds the indices missed
    // or repeated to the shared counter.
    auto repeat = [&](unsigned seed) {
        for (unsigned round = 0; round < 300; ++round)
        {
            // Gives a count from 1 to 97 that varies with caller and round; seed 0 and round 1,
            // for example, give 67.
            const uint64_t count = 1 + (seed * 7919u + round * 104729u) % 97u;
            std::vector<std::atomic<int>> seen(count);
            auto count1 = [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i)
                    ++seen[i];
            };
            if (round & 1)
                ZELTParallelForChunks(count, 1 + round % 5, count1);
            else
                ZELTParallelFor(count, 1, count1);
            for (auto& s : seen)
                wrong += s.load() != 1;
        }
    };
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 3; ++t)
        callers.emplace_back(repeat, t);
    // The test's own thread takes part, so four callers compete for the workers at the same time.
    repeat(9);
    // The counter is complete only after the joins, and a std::thread destroyed while joinable
    // would end the program.
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ParallelForThreads, ExceptionOfTheCallersRangeReachesTheCaller)
{
    ThreadCountGuard guard;
    ZELTSetThreadCount(4);
    std::atomic<int> ran(0);
    // Four indices on four threads with a minimum of 1 make four ranges of one index each, and the
    // range that begins at 0 throws.
    EXPECT_THROW(ZELTParallelFor(4, 1,
                                 [&](uint64_t begin, uint64_t) {
                                     ++ran;
                                     if (begin == 0)
                                         throw std::runtime_error("range 0");
                                 }),
                 std::runtime_error);
    // The exception does not cancel the other ranges: all four have run by the time it reaches the
    // caller. They use ran by reference, so they must be finished before the call is left.
    EXPECT_EQ(ran.load(), 4);
    // The threads serve the next call.
    std::atomic<uint64_t> sum(0);
    ZELTParallelForChunks(1000, 10, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            sum += i;
    });
    EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
}

// A child forked after the threads started has none of them: its calls
// still finish (on threads of its own).
TEST(ParallelForThreads, ForkedChildRunsItsOwnCalls)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer stops a forked child that starts threads";
#elif defined(__SANITIZE_ADDRESS__)
    // Its allocator takes no lock around fork: a thread of the parent that
    // was allocating at the fork leaves the child's allocator locked.
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe";
#endif
    ThreadCountGuard guard;
    ZELTSetThreadCount(4);
    std::atomic<uint64_t> sum(0);
    auto add = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            sum += i;
    };
    // Makes sure the worker threads are running before the fork, which copies only the calling
    // thread into the child.
    ZELTParallelForChunks(100, 1, add);
    ASSERT_EQ(sum.load(), 4950u);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // If a call waited for threads that do not exist in the child, the alarm would end the
        // child by a signal after 10 seconds, and the parent's waitpid would return instead of
        // hanging.
        alarm(10);
        // The child inherits the value 4950 from the parent and has to start from 0.
        sum = 0;
        ZELTParallelForChunks(100, 1, add);
        ZELTParallelFor(100, 1, add);
        // The two calls add 4950 each. The result travels in the exit status because a failed
        // expectation in the child would not reach the parent, and _exit skips the exit handlers
        // and buffered output copied from the parent.
        _exit(sum.load() == 9900u ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status is meaningful only after a normal exit, so a child ended by the alarm stops
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The worker threads outlive the calls that start them: the shared library
// stays mapped after a dlclose, so their code does too.
TEST(ParallelForThreads, SharedLibraryStaysLoadedAfterClose)
{
    void* library = dlopen(MIPFORGE_SHARED_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The lookup uses the mangled C++ name, which encodes the parameter types. If a signature
    // changes, the string has to change with it; otherwise dlsym finds nothing and the assertions
    // below fail.
    auto setCount = reinterpret_cast<decltype(&ZELTSetThreadCount)>(dlsym(library, "_Z18ZELTSetThreadCountj"));
    auto compress = reinterpret_cast<decltype(&ZELTCCompress)>(
        dlsym(library, "_ZN10zeltexture13ZELTCCompressEPKvPvRKjS4_bbjj"));
    ASSERT_NE(setCount, nullptr);
    ASSERT_NE(compress, nullptr);
    // The library's own copy starts its workers.
    setCount(4);
    const uint32_t side = 64;
    // The output takes half a byte per pixel: 64 * 64 / 2 = 2048 bytes, which is also the size the
    // call must return.
    std::vector<uint8_t> pixels((size_t)side * side * 4, 0x80), blocks((size_t)side * side / 2);
    EXPECT_EQ(compress(pixels.data(), blocks.data(), side, side, true, false, 0, 0), blocks.size());
    ASSERT_EQ(dlclose(library), 0);
    // Gives the workers time to run after the close. If their code had been unmapped, they would
    // crash here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // RTLD_NOLOAD never loads anything: it returns a handle only if the library is still mapped,
    // so a null result means it was unloaded.
    void* still = dlopen(MIPFORGE_SHARED_LIB_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << "the library was unloaded under its workers";
    if (still)
    {
        // The successful dlopen added a reference, which is given back here.
        dlclose(still);
    }
}
