// The fast ZELTC-I entry functions against the tiling driver over a
// compressor object (the step-by-step form of the same method), at any
// thread count and with calls running at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "Codecs/ZELTC/ZELTC2bppCompressor.h"
#include "Codecs/ZELTC/ZELTC4bppCompressor.h"
#include "Codecs/ZELTC/ZELTCMultiThreadedCompressor.h"
#include "ZELTThreads.h"
#include "Codecs/ZELTC/zeltcMW.h"
#include "ThreadCountGuard.h"
#include "zeltc_test_util.h"

using namespace zeltexture;
using namespace zeltc_test;

namespace
{
using mftest::ThreadCountGuard;

// Smooth colours with noise and an alpha ramp: blocks settle at different
// iterations, so that some keep their colours while their neighbours move.
std::vector<uint8_t> Picture(uint32_t width, uint32_t height, uint32_t seed)
{
    // Four noise bytes are drawn for each pixel, so p and n below can share one index. The
    // generator is seeded, so equal arguments give equal pictures.
    std::vector<uint8_t> noise = RandomBytes((size_t)width * height * 4, seed);
    std::vector<uint8_t> pixels(noise.size());
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
        {
            uint8_t* p = &pixels[((size_t)y * width + x) * 4];
            const uint8_t* n = &noise[((size_t)y * width + x) * 4];
            // Splits the picture into 8 x 8 tiles and makes every third diagonal of tiles one flat
            // colour. With seed 0, tiles (0, 0), (1, 2) and (2, 1) are flat.
            const bool flat = ((x / 8 + y / 8 + seed) % 3) == 0;
            // Red stays in a byte: 128 - 100 = 28 at the least and 128 + 100 + 15 = 243 at the
            // most. Blue has no such bound and wraps through the & 255.
            p[0] = (uint8_t)(flat ? 90 : 128 + 100 * std::sin(x * 0.21 + seed) + (n[0] & 15));
            p[1] = (uint8_t)(flat ? 160 : 128 + 90 * std::cos(y * 0.17) + (n[1] & 15));
            p[2] = (uint8_t)(flat ? 40 : (x * 3 + y * 5 + n[2] % 20) & 255);
            // An odd seed gives an opaque picture, an even one a ramp from 0 in the first column
            // to 255 in the last. The width must be at least 2, or the divisor is 0.
            p[3] = (uint8_t)(seed % 2 ? 255 : (x * 255) / (width - 1));
        }
    return pixels;
}

// The blocks the driver gives over a compressor object, on this thread.
template <class Compressor>
std::vector<ZELTCBlockData> Stepwise(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                     bool preprocess, uint32_t iterations)
{
    Compressor compressor(reinterpret_cast<const Pixel<uint8_t>*>(pixels.data()), width, height);
    compressor.setNumberOfIterations(iterations);
    {
        // The driver holds a pointer to the compressor, so it lives in an inner scope and is gone
        // before the blocks are read out.
        ZELTCMultiThreadedCompressor driver(&compressor, 64);
        driver.preprocess(preprocess);
        driver.compress();
    }
    std::vector<ZELTCBlockData> blocks(compressor.getBlocksAcross() * compressor.getBlocksDown());
    compressor.getCompressedData(blocks.data(), true);
    return blocks;
}

std::vector<ZELTCBlockData> Entry(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, bool twoBpp,
                                  bool preprocess, uint32_t iterations)
{
    // A block covers 8 x 4 = 32 pixels at 2 bpp and 4 x 4 = 16 at 4 bpp, so 64 x 16 at 2 bpp takes
    // 32 blocks. The sides must be whole numbers of blocks for this to be exact.
    std::vector<ZELTCBlockData> blocks(width * height / (twoBpp ? 32 : 16));
    zeltcCompressMW(pixels.data(), blocks.data(), width, height, true, preprocess, twoBpp, (int)iterations);
    return blocks;
}

bool Same(const std::vector<ZELTCBlockData>& a, const std::vector<ZELTCBlockData>& b)
{
    // The sizes are compared first, so memcmp never reads past the shorter vector.
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(ZELTCBlockData)) == 0;
}

struct Case
{
    uint32_t width, height;
    bool twoBpp, preprocess;
};

// The smallest surface of each rate is 2 x 2 blocks: 8 x 8 at 4 bpp and 16 x 8 at 2 bpp. Each rate
// runs both with and without preprocessing.
const Case kCases[] = {
    {8, 8, false, true},    {16, 16, false, false}, {64, 32, false, true}, {128, 64, false, true},
    {32, 128, false, true}, {16, 8, true, false},   {64, 16, true, true},  {256, 32, true, true},
};

// The stepwise blocks are made once for each picture and iteration count, then every thread count
// is held against those same bytes.
TEST(ZeltcFastThreads, EntryMatchesTheStepwiseDriverAtEveryThreadCount)
{
    ThreadCountGuard guard;
    for (const Case& c : kCases)
        for (uint32_t iterations : {0u, 1u, 2u, 3u, 8u, 11u})
        {
            // The widths are all even, so the iteration count decides the parity of the seed: 1, 3
            // and 11 give opaque pictures, 0, 2 and 8 the alpha ramp.
            const std::vector<uint8_t> pixels = Picture(c.width, c.height, c.width + iterations);
            const std::vector<ZELTCBlockData> expected =
                c.twoBpp ? Stepwise<ZELTC2bppCompressor>(pixels, c.width, c.height, c.preprocess, iterations)
                         : Stepwise<ZELTC4bppCompressor>(pixels, c.width, c.height, c.preprocess, iterations);
            for (unsigned threads : {1u, 3u, 8u})
            {
                ZELTSetThreadCount(threads);
                EXPECT_TRUE(Same(Entry(pixels, c.width, c.height, c.twoBpp, c.preprocess, iterations), expected))
                    << c.width << " x " << c.height << (c.twoBpp ? " 2bpp" : " 4bpp") << ", " << iterations
                    << " iterations, " << threads << " threads";
            }
        }
}

// Calls at once, of the same and of other sizes, each give the bytes of a
// call alone.
TEST(ZeltcFastThreads, ConcurrentCallsGiveTheSameBytes)
{
    ThreadCountGuard guard;
    // Set once before any thread starts, so the count does not change while calls run.
    ZELTSetThreadCount(2);
    struct Job
    {
        uint32_t width, height;
        bool twoBpp;
        std::vector<uint8_t> pixels;
        std::vector<ZELTCBlockData> alone;
    };
    std::vector<Job> jobs;
    // Jobs 2 and 5 are 128 wide, the others 64, and odd jobs are 2 bpp. Their seeds 41, 43 and 45
    // also make them opaque, while the 4 bpp jobs carry the ramp.
    for (unsigned k = 0; k < 6; ++k)
    {
        Job job;
        job.width = k % 3 == 2 ? 128 : 64;
        job.height = 64;
        job.twoBpp = k % 2 == 1;
        job.pixels = Picture(job.width, job.height, 40 + k);
        // The reference is made here, before any thread exists, so no other call can overlap it.
        job.alone = Entry(job.pixels, job.width, job.height, job.twoBpp, true, 8);
        jobs.push_back(std::move(job));
    }
    // Sized up front so that each thread assigns only its own element and needs no lock. Calls t
    // and t + 6 run the same job, which puts equal calls side by side.
    std::vector<std::vector<ZELTCBlockData>> results(jobs.size() * 2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            // The jobs are shared by reference and only read from here on; t is captured by value
            // because the loop goes on changing it.
            const Job& job = jobs[t % jobs.size()];
            results[t] = Entry(job.pixels, job.width, job.height, job.twoBpp, true, 8);
        });
    // Every thread is joined before a result is read, and a std::thread must be joined before its
    // destructor runs.
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < results.size(); ++t)
        EXPECT_TRUE(Same(results[t], jobs[t % jobs.size()].alone)) << "call " << t;
}
} // namespace
