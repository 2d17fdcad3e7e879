// Two-colour clustering of a block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "etc2enc_util.h"

using namespace zeltexture;
using etc2test::Rgb;

namespace
{
using Clustering = void (*)(unsigned char*, int, int, int, unsigned char (*)[3]);
// The order matters: the thread test keeps reference results by index and expects
// computeColorLBGHalfIntensityFast at index 4.
const Clustering kAll[5] = {computeColorLBG, computeColorLBGfast, computeColorLBGNotIntensity,
                            computeColorLBGNotIntensityFast, computeColorLBGHalfIntensityFast};

TEST(ETC2EncCluster, UniformBlockGivesItsColourTwice)
{
    Rgb img(4, 4);
    img.fill(37, 200, 91);
    for (Clustering f : kAll)
    {
        unsigned char out[2][3];
        f(img.data(), 4, 0, 0, out);
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ(out[c][0], 37);
            EXPECT_EQ(out[c][1], 200);
            EXPECT_EQ(out[c][2], 91);
        }
    }
}

TEST(ETC2EncCluster, TwoColourBlockSplitsIntoItsColours)
{
    // A checkerboard with eight pixels of each colour, so neither cluster is larger and position
    // gives no hint of the split.
    Rgb img(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            if ((x + y) % 2)
                img.set(x, y, 250, 10, 10);
            else
                img.set(x, y, 10, 20, 240);
    for (Clustering f : kAll)
    {
        unsigned char out[2][3];
        f(img.data(), 4, 0, 0, out);
        // The order of the two clusters is not part of the contract. The red one is found by its
        // red value, then both are checked in full.
        bool firstRed = out[0][0] == 250;
        const unsigned char* red = out[firstRed ? 0 : 1];
        const unsigned char* blue = out[firstRed ? 1 : 0];
        EXPECT_EQ(red[0], 250);
        EXPECT_EQ(red[1], 10);
        EXPECT_EQ(red[2], 10);
        EXPECT_EQ(blue[0], 10);
        EXPECT_EQ(blue[1], 20);
        EXPECT_EQ(blue[2], 240);
    }
}

// Greys have no chroma: the chroma-only members return their first seeds, two
// greys at the first and fourth draws scaled into the intensity range.
TEST(ETC2EncCluster, GreyBlockWithoutIntensityGivesTheSeeds)
{
    Rgb img(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            int v = 16 * (4 * y + x);
            img.set(x, y, v, v, v);
        }
    const double c3 = 0.5773502691896258;
    // Intensity is the projection on the grey axis, with c3 = 1 / sqrt(3) per channel. Black gives
    // 0, and the brightest grey here, 16 * 15 = 240, gives about 415.7.
    double qMin = 0.0, qMax = c3 * 240 + c3 * 240 + c3 * 240;
    double first = 595422259 / 2147483647.0 * (qMax - qMin) + qMin;
    double fourth = 1197619615 / 2147483647.0 * (qMax - qMin) + qMin;
    // Multiplying by c3 turns an intensity back into a channel value. The first draw is about
    // 0.277 of the range and gives 67; the fourth is about 0.558 and gives 134.
    int g0 = static_cast<int>(c3 * first + 0.5);
    int g1 = static_cast<int>(c3 * fourth + 0.5);
    for (Clustering f : {computeColorLBGNotIntensity, computeColorLBGNotIntensityFast})
    {
        unsigned char out[2][3];
        f(img.data(), 4, 0, 0, out);
        for (int k = 0; k < 3; ++k)
        {
            // One step of tolerance allows for rounding differences in the floating-point path.
            EXPECT_NEAR(out[0][k], g0, 1);
            EXPECT_NEAR(out[1][k], g1, 1);
        }
    }
}

// The clustering's generator is private: the host's sequence is not reset and
// results do not depend on what else draws numbers, or on which thread runs.
TEST(ETC2EncClusterThreads, PrivateGeneratorRepeatable)
{
    std::mt19937 rng(5);
    Rgb img = etc2test::randomBlock(rng, 2);
    unsigned char ref[5][2][3];
    for (int i = 0; i < 5; ++i)
        kAll[i](img.data(), 4, 0, 0, ref[i]);

    // The first number after this seed is recorded, then the seed is set again. If the clustering
    // drew from or reseeded the host generator, the next std::rand would no longer match.
    std::srand(77);
    int expected = std::rand();
    std::srand(77);
    unsigned char again[2][3];
    computeColorLBGHalfIntensityFast(img.data(), 4, 0, 0, again);
    EXPECT_EQ(std::rand(), expected);
    EXPECT_EQ(std::memcmp(again, ref[4], sizeof again), 0);

    std::vector<std::thread> pool;
    // Each thread writes only its own element, so no lock is needed. The flags are read after
    // every thread has been joined.
    bool same[4] = {true, true, true, true};
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&, t] {
            for (int rep = 0; rep < 50; ++rep)
                for (int i = 0; i < 5; ++i)
                {
                    unsigned char out[2][3];
                    kAll[i](img.data(), 4, 0, 0, out);
                    if (std::memcmp(out, ref[i], sizeof out) != 0)
                        same[t] = false;
                }
        });
    for (auto& t : pool)
        t.join();
    for (bool s : same)
        EXPECT_TRUE(s);
}
} // namespace
