// Exhaustive ETC1 encoders: bound-0 starts, never worse than the fast
// encoder, and equal to a brute-force search over every block.
#include <gtest/gtest.h>

#include <algorithm>

#include "etc_test_util.h"

using namespace zeltexture;
using namespace etc_test;

namespace
{
// Tests the exhaustive ETC1 encoders, plain and perceptual, on single 4x4 blocks, most of them
// random from fixed seeds. The properties build on one another: an error bound of 0 leaves the
// starting encoding in place, the returned error equals that of the decoded words, and the result
// does not lose to the fast encoder. The last test compares with a reference search that scores
// half blocks for each possible base colour and then combines the halves that one block can hold.
uint8_t expand5(int v)
{
    return (uint8_t)((v << 3) | (v >> 2));
}

Image decodeBlock(uint32_t w1, uint32_t w2)
{
    Image out(48, 0);
    decompressBlockDiffFlip(w1, w2, out.data(), 4, 0, 0);
    return out;
}

// Integer weights that add up to 1000 keep the sum exact. The worst case, 16 * 1000 * 255 * 255 =
// 1040400000, still fits 32 bits.
unsigned int percep1000Error(const Image& a, const Image& b)
{
    unsigned int e = 0;
    for (int i = 0; i < 16; ++i)
    {
        const int dr = a[3 * i] - b[3 * i], dg = a[3 * i + 1] - b[3 * i + 1], db = a[3 * i + 2] - b[3 * i + 2];
        e += (unsigned int)(299 * dr * dr + 587 * dg * dg + 114 * db * db);
    }
    return e;
}

// Best error over every individual and every differential block.
unsigned int bruteForce(const Image& img, bool perceptual)
{
    // Lowest error of one half for a given base colour, over the modifier tables and pixel codes.
    // The chosen table and codes (t, m, l) are dropped because the search needs just the error.
    auto half = [&](const uint8_t* base, int which) {
        unsigned int t, m, l;
        const int x = which == 3 ? 2 : 0, y = which == 1 ? 2 : 0;
        if (which < 2)
            return (unsigned int)(perceptual ? tryalltables_3bittable4x2percep1000(img.data(), 4, x, y, base, t, m, l)
                                             : tryalltables_3bittable4x2(img.data(), 4, x, y, base, t, m, l));
        return (unsigned int)(perceptual ? tryalltables_3bittable2x4percep1000(img.data(), 4, x, y, base, t, m, l)
                                         : tryalltables_3bittable2x4(img.data(), 4, x, y, base, t, m, l));
    };
    // Halves: 0 top, 1 bottom, 2 left, 3 right.
    unsigned int best4[4] = {~0u, ~0u, ~0u, ~0u};
    // Individual mode: 4 bits per channel, expanded by 17 (15 gives 255). The two halves choose
    // their colours freely, so each half's minimum can be found alone and added afterwards.
    for (int c = 0; c < 4096; ++c)
    {
        const uint8_t base[3] = {(uint8_t)(17 * (c >> 8)), (uint8_t)(17 * ((c >> 4) & 15)), (uint8_t)(17 * (c & 15))};
        for (int h = 0; h < 4; ++h)
            best4[h] = std::min(best4[h], half(base, h));
    }
    // Top pairs with bottom and left with right; the other pairings are not blocks.
    unsigned int best = std::min(best4[0] + best4[1], best4[2] + best4[3]);
    // Differential mode ties the two colours together, so per-half minima are not enough. The
    // errors of the four halves are stored for all 32 * 32 * 32 colours, which turns the pair
    // search below into table lookups.
    std::vector<unsigned int> e5(4 * 32768);
    for (int c = 0; c < 32768; ++c)
    {
        const uint8_t base[3] = {expand5(c >> 10), expand5((c >> 5) & 31), expand5(c & 31)};
        for (int h = 0; h < 4; ++h)
            e5[4 * c + h] = half(base, h);
    }
    for (int r1 = 0; r1 < 32; ++r1)
        for (int g1 = 0; g1 < 32; ++g1)
            for (int b1 = 0; b1 < 32; ++b1)
            {
                const unsigned int* first = &e5[4 * ((r1 << 10) | (g1 << 5) | b1)];
                // The 3-bit difference covers -4..3 and the sum must stay in 0..31: r1 = 30 allows
                // 26..31, r1 = 2 allows 0..5.
                for (int r2 = std::max(0, r1 - 4); r2 <= std::min(31, r1 + 3); ++r2)
                    for (int g2 = std::max(0, g1 - 4); g2 <= std::min(31, g1 + 3); ++g2)
                        for (int b2 = std::max(0, b1 - 4); b2 <= std::min(31, b1 + 3); ++b2)
                        {
                            const unsigned int* second = &e5[4 * ((r2 << 10) | (g2 << 5) | b2)];
                            // The first colour belongs to the top or left half, the second to the
                            // bottom or right.
                            best = std::min(best, std::min(first[0] + second[1], first[2] + second[3]));
                        }
            }
    return best;
}
} // namespace

TEST(EtcExhaustive, BoundZeroReturnsTheStartingEncoding)
{
    std::mt19937 rng(21);
    for (int n = 0; n < 20; ++n)
    {
        const Image img = randomBlock(rng);
        unsigned int s1, s2, w1, w2, top, bottom, left, right;
        int c1[3], c2[3], cT[3], cB[3], cL[3], cR[3], flip;
        // The averaging encoder supplies the expected start: its words s1, s2 and the errors of
        // both splits.
        compressBlockOnlyIndividualAverage(img.data(), 4, 0, 0, s1, s2, c1, c2, flip, top, bottom, left, right, cT,
                                           cB, cL, cR);
        // With a bound of 0 no candidate can score below it, so the words and the error of the
        // better split come back unchanged.
        EXPECT_EQ(compressBlockIndividualExhaustive(img.data(), 4, 0, 0, w1, w2, 0),
                  std::min(top + bottom, left + right));
        EXPECT_EQ(w1, s1);
        EXPECT_EQ(w2, s2);

        const unsigned int e0 = compressBlockOnlyDiffFlipAverage(img.data(), 4, 0, 0, s1, s2, c1, c2, flip);
        EXPECT_EQ(compressBlockDifferentialExhaustive(img.data(), 4, 0, 0, w1, w2, 0), e0);
        EXPECT_EQ(w1, s1);
        EXPECT_EQ(w2, s2);

        const unsigned int p0 = compressBlockOnlyDiffFlipAveragePerceptual1000(img.data(), 4, 0, 0, s1, s2);
        EXPECT_EQ(compressBlockDifferentialExhaustivePerceptual(img.data(), 4, 0, 0, w1, w2, 0), p0);
        EXPECT_EQ(w1, s1);
    }
}

TEST(EtcExhaustive, EqualFlipSumsWriteFlipZero)
{
    // A uniform block: every split scores the same.
    const Image img = uniformImage(4, 4, 37, 91, 203);
    unsigned int w1, w2;
    // The bound is the largest possible block error, 16 * 3 * 255 * 255 = 3121200, so it does not
    // cut the search short.
    compressBlockIndividualExhaustive(img.data(), 4, 0, 0, w1, w2, 3121200u);
    // Bit 0 is the flip bit; on a tie it must be 0.
    EXPECT_EQ(w1 & 1, 0u);
    // Bit 1 clear marks an individual block.
    EXPECT_EQ(w1 & 2, 0u);
}

TEST(EtcExhaustive, ReturnedErrorsAreTheBlocksErrors)
{
    std::mt19937 rng(22);
    for (int n = 0; n < 5; ++n)
    {
        const Image img = randomBlock(rng);
        unsigned int w1, w2;
        const unsigned int i = compressBlockIndividualExhaustive(img.data(), 4, 0, 0, w1, w2, 3121200u);
        EXPECT_EQ(w1 & 2, 0u);
        // The errors are whole numbers far below 2^53, so comparing them as doubles is exact.
        EXPECT_EQ((double)i, blockError(decodeBlock(w1, w2), img));
        const unsigned int d = compressBlockDifferentialExhaustive(img.data(), 4, 0, 0, w1, w2, 3121200u);
        EXPECT_EQ(w1 & 2, 2u);
        EXPECT_EQ((double)d, blockError(decodeBlock(w1, w2), img));
        // The perceptual bound is the weighted worst case, 16 * 1000 * 255 * 255.
        const unsigned int dp =
            compressBlockDifferentialExhaustivePerceptual(img.data(), 4, 0, 0, w1, w2, 1040400000u);
        EXPECT_EQ(dp, percep1000Error(decodeBlock(w1, w2), img));
        const unsigned int ip = compressBlockIndividualExhaustivePerceptual(img.data(), 4, 0, 0, w1, w2, 1040400000u);
        EXPECT_EQ(ip, percep1000Error(decodeBlock(w1, w2), img));
    }
}

TEST(EtcExhaustive, NeverWorseThanFast)
{
    std::mt19937 rng(23);
    Image scratch(48);
    for (int n = 0; n < 16; ++n)
    {
        const Image img = randomBlock(rng);
        unsigned int f1, f2, w1, w2;
        const double fast = compressBlockDiffFlipFast(img.data(), scratch.data(), 4, 0, 0, f1, f2);
        const unsigned int e = compressBlockETC1Exhaustive(img.data(), scratch.data(), 4, 0, 0, w1, w2);
        EXPECT_LE((double)e, fast);
        EXPECT_EQ((double)e, blockError(decodeBlock(w1, w2), img));

        compressBlockDiffFlipFastPerceptual(img.data(), scratch.data(), 4, 0, 0, f1, f2);
        // Both perceptual results are measured again from their decoded words, so they are
        // compared in one metric whatever scale the encoders use internally.
        const double fastP = calcBlockPerceptualErrorRGB(img.data(), decodeBlock(f1, f2).data(), 4, 0, 0);
        compressBlockETC1ExhaustivePerceptual(img.data(), scratch.data(), 4, 0, 0, w1, w2);
        const double exP = calcBlockPerceptualErrorRGB(img.data(), decodeBlock(w1, w2).data(), 4, 0, 0);
        // The slack allows for rounding in the floating-point sums.
        EXPECT_LE(exP, fastP + 1e-3);
    }
}

TEST(EtcExhaustiveSlow, EqualsBruteForce)
{
    std::mt19937 rng(24);
    Image scratch(48);
    // Just two blocks, because each reference search tries up to 32768 * 512 colour pairs, about
    // 16 million, and runs twice per block.
    for (int n = 0; n < 2; ++n)
    {
        const Image img = randomBlock(rng);
        unsigned int w1, w2, f1, f2;
        const unsigned int fast = (unsigned int)compressBlockDiffFlipFast(img.data(), scratch.data(), 4, 0, 0, f1, f2);
        const unsigned int e = compressBlockETC1Exhaustive(img.data(), scratch.data(), 4, 0, 0, w1, w2);
        EXPECT_EQ(e, std::min(fast, bruteForce(img, false))) << n;

        const unsigned int dp =
            compressBlockDifferentialExhaustivePerceptual(img.data(), 4, 0, 0, w1, w2, 1040400000u);
        const unsigned int ip = compressBlockIndividualExhaustivePerceptual(img.data(), 4, 0, 0, w1, w2, 1040400000u);
        // The perceptual encoders are called per mode, while the reference covers both modes, so
        // the lower of the two errors is the one to compare.
        EXPECT_EQ(std::min(dp, ip), bruteForce(img, true)) << n;
    }
}
