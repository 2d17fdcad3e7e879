// EAC alpha and 11-bit blocks: known answers of the decoders and encoders.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>

#include "ETCCodec.h"

using namespace zeltexture;

namespace
{
using Block = std::array<uint8_t, 8>;

// The modifiers for 8-bit alpha, filled on construction. A row is picked by multiplier * 16 +
// table code and holds one modifier for each of the eight pixel indices.
struct AlphaTable
{
    int rows[256][8];
    AlphaTable() { setupAlphaTable(false, rows); }
};

// Owns the lookup table for 11-bit values. The table is released through the library's own
// clean-up function, so it must not be passed to delete. Signed and unsigned formats need separate
// tables.
struct ValueTable
{
    std::unique_ptr<int[], void (*)(int*)> table;
    explicit ValueTable(bool isSigned) : table(setupValtableAlpha(isSigned), clearUpValtableAlpha) {}
};

Block encodeAlpha(const std::array<uint8_t, 16>& alpha, bool slow)
{
    // Built at the first call and shared by later ones, since the contents do not depend on the
    // block.
    static const AlphaTable table;
    Block out{};
    if (slow)
        compressBlockAlphaSlow(alpha.data(), 0, 0, 4, 4, out.data(), table.rows);
    else
        compressBlockAlphaFast(alpha.data(), 0, 0, 4, 4, out.data(), table.rows);
    return out;
}
} // namespace

TEST(EacAlphaBlock, ModifierTableRowsFollowTheCodes)
{
    AlphaTable t;
    // The modifiers of table code 0 at multiplier 1; other multipliers scale them, as the row for
    // 3 shows.
    const int code0[8] = {-3, -6, -9, -15, 2, 5, 8, 14};
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(t.rows[16 * 1 + 0][i], code0[i]);
        EXPECT_EQ(t.rows[16 * 3 + 0][i], 3 * code0[i]);
        // Multiplier 0 wipes out the modifiers, so such a block decodes to its base value alone.
        EXPECT_EQ(t.rows[0 * 16 + 5][i], 0);
    }
}

TEST(EacAlphaBlock, UniformBlockBothEncoders)
{
    std::array<uint8_t, 16> alpha;
    alpha.fill(200);
    // The base byte is 200 (0xC8). With multiplier 0 the indices have no effect and stay 0.
    const Block expected = {0xC8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encodeAlpha(alpha, false), expected);
    EXPECT_EQ(encodeAlpha(alpha, true), expected);
}

TEST(EacAlphaBlock, HalfBlackHalfWhite)
{
    std::array<uint8_t, 16> alpha{};
    for (int i = 8; i < 16; ++i)
        alpha[i] = 255; // rows 2 and 3
    // Base 96, multiplier 12, table 0. Index 2 gives 96 - 108, clamped to 0, and index 7 gives 96
    // + 168, clamped to 255, so the block is exact. Indices run down the columns: 2, 2, 7, 7.
    EXPECT_EQ(encodeAlpha(alpha, false), (Block{0x60, 0xC0, 0x4B, 0xF4, 0xBF, 0x4B, 0xF4, 0xBF}));
    // The slow search settles on base 132 and multiplier 9, also exact: 132 - 135 clamps to 0 and
    // 132 + 126 to 255.
    EXPECT_EQ(encodeAlpha(alpha, true), (Block{0x84, 0x90, 0x6F, 0xF6, 0xFF, 0x6F, 0xF6, 0xFF}));
}

TEST(EacAlphaBlock, DecodeRoundTripAndErrorBound)
{
    AlphaTable t;
    // The fixed seed gives the same blocks on each run.
    std::mt19937 rng(3);
    for (int n = 0; n < 200; ++n)
    {
        std::array<uint8_t, 16> alpha;
        const int base = (int)(rng() % 256), spread = (int)(rng() % 64);
        for (auto& a : alpha)
        {
            // Noise of up to spread on either side of the base; a spread of 0 gives a flat block.
            const int v = base + (int)(rng() % (2 * spread + 1)) - spread;
            a = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        for (bool slow : {false, true})
        {
            const Block b = encodeAlpha(alpha, slow);
            std::array<uint8_t, 16> decoded{};
            decompressBlockAlpha(b.data(), decoded.data(), 4, 4, 0, 0, t.rows);
            int error = 0;
            for (int i = 0; i < 16; ++i)
                error += (decoded[i] - alpha[i]) * (decoded[i] - alpha[i]);
            // A flat block at the average is always available.
            int avgError = 0, sum = 0;
            for (auto a : alpha)
                sum += a;
            // Rounds to nearest, so the comparison uses the best flat value.
            const int avg = (int)(sum / 16.0 + 0.5);
            for (auto a : alpha)
                avgError += (a - avg) * (a - avg);
            EXPECT_LE(error, avgError);
        }
    }
}

TEST(EacValues, ElevenBitKnownAnswers)
{
    // In 11 bits, base 0 gives 0 * 8 + 4, and modifier -3 at multiplier 0 is added unscaled: 1,
    // which widens to 1 << 5 = 32.
    EXPECT_EQ(get16bits11bits(0, 0, 0, 0, false), 32);
    // 255 * 8 + 4 plus a large positive modifier is clamped to 2047, which widens to all ones.
    EXPECT_EQ(get16bits11bits(255, 0, 15, 7, false), 0xFFFF);
    // Signed values are biased by 0x8000. Base 128 stands for zero and index 4 adds 2, so the
    // result is 0x8000 + (2 << 5).
    EXPECT_EQ(get16bits11signed(128, 0, 0, 4), 0x8040);
    for (int t = 0; t < 16; ++t)
        for (int m = 0; m < 16; ++m)
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(get16bits11signed(0, t, m, i), get16bits11signed(1, t, m, i));
    // Positions in the value table are base * 2048 + table * 128 + multiplier * 8 + index, so the
    // order of arguments matters.
    EXPECT_EQ(getPremulIndex(1, 2, 3, 4), 2048 + 256 + 24 + 4);
}

TEST(EacElevenBit, AllZeroUnsignedBlock)
{
    ValueTable v(false);
    ASSERT_TRUE(v.table);
    uint16_t plane[16] = {};
    Block b{};
    compressBlockAlpha16(plane, 0, 0, 4, 4, b.data(), false, v.table.get());
    // Base, multiplier and table are all 0. Index 0 would decode to 32, while index 1 gives 4 - 6,
    // clamped to 0, so each pixel takes index 1.
    EXPECT_EQ(b, (Block{0x00, 0x00, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49}));
}

TEST(EacElevenBit, OffsetZeroSignedBlock)
{
    ValueTable v(true);
    ASSERT_TRUE(v.table);
    uint16_t plane[16];
    for (auto& p : plane)
        p = 0x8000;
    Block b{};
    compressBlockAlpha16(plane, 0, 0, 4, 4, b.data(), true, v.table.get());
    // Byte 0x82 is base -126 and 0x90 is multiplier 9 with table 0. Index 7 adds 14 * 9 = 126 and
    // cancels the base exactly.
    EXPECT_EQ(b, (Block{0x82, 0x90, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    uint16_t decoded[16];
    decompressBlockAlpha16bit(b.data(), decoded, 4, 4, 0, 0, true);
    for (auto d : decoded)
        EXPECT_EQ(d, 0x8000);
}

TEST(EacElevenBit, CalcErrorBoundZeroStopsAfterFirstPixel)
{
    ValueTable v(false);
    uint16_t plane[16] = {};
    // Index 1 matches these zero pixels exactly, yet the result is 2^30 and not 0: with a bound of
    // 0 the sum is abandoned.
    EXPECT_EQ(calcError(plane, 0, 0, 4, 4, 0, 0, 0, 0.0, v.table.get()), 1073741824.0);
}

TEST(EacElevenBit, ReachesTheSearchOptimumOnRandomBlocks)
{
    for (bool isSigned : {false, true})
    {
        ValueTable v(isSigned);
        std::mt19937 rng(isSigned ? 11 : 12);
        for (int n = 0; n < 4; ++n)
        {
            uint16_t plane[16];
            const int base = (int)(rng() % 65536);
            for (auto& p : plane)
            {
                const int x = base + (int)(rng() % 8001) - 4000;
                p = (uint16_t)(x < 0 ? 0 : x > 65535 ? 65535 : x);
            }
            Block b{};
            compressBlockAlpha16(plane, 0, 0, 4, 4, b.data(), isSigned, v.table.get());
            uint16_t decoded[16];
            decompressBlockAlpha16bit(b.data(), decoded, 4, 4, 0, 0, isSigned);
            double error = 0;
            for (int i = 0; i < 16; ++i)
                error += ((double)decoded[i] - plane[i]) * ((double)decoded[i] - plane[i]);
            // No configuration does better.
            double best = 1e300;
            for (int base8 = 0; base8 < 256; ++base8)
                for (int t = 0; t < 16; ++t)
                    for (int m = 0; m < 16; ++m)
                        best = std::min(best, calcError(plane, 0, 0, 4, 4, base8, t, m, 1e300, v.table.get()));
            // Exact comparison is sound: the errors are sums of whole squares, far below the point
            // where double loses integers.
            EXPECT_EQ(error, best);
        }
    }
}

TEST(EacElevenBit, EqualsTheOrderedSearch)
{
    // The search in order base, table code, multiplier, a configuration
    // replacing the best only when strictly better.
    for (bool isSigned : {false, true})
    {
        ValueTable v(isSigned);
        std::mt19937 rng(isSigned ? 41 : 42);
        for (int n = 0; n < 6; ++n)
        {
            uint16_t plane[16];
            const int base = (int)(rng() % 65536), spread = n < 3 ? 3000 : 300;
            for (auto& p : plane)
            {
                const int x = base + (int)(rng() % (2 * spread + 1)) - spread;
                p = (uint16_t)(x < 0 ? 0 : x > 65535 ? 65535 : x);
            }
            if (n == 5)
                for (auto& p : plane)
                    p = plane[0]; // flat: many configurations tie
            // Sixteen squared 16-bit differences total less than 2^36, so the first configuration
            // is below this starting 2^40 and sets the best.
            double best = 1099511627776.0;
            int b0 = 0, t0 = 0, m0 = 0;
            for (int b = 0; b < 256; ++b)
                for (int t = 0; t < 16; ++t)
                    for (int m = 0; m < 16; ++m)
                    {
                        const double e = calcError(plane, 0, 0, 4, 4, b, t, m, best, v.table.get());
                        if (e < best)
                        {
                            best = e;
                            b0 = b;
                            t0 = t;
                            m0 = m;
                        }
                    }
            Block out{};
            compressBlockAlpha16(plane, 0, 0, 4, 4, out.data(), isSigned, v.table.get());
            // The search counts bases from 0 to 255, but signed blocks store them less 128 in
            // two's complement: 2 becomes 0x82.
            EXPECT_EQ(out[0], isSigned ? (uint8_t)(int8_t)(b0 - 128) : (uint8_t)b0) << n;
            // The multiplier occupies the high nibble and the table code the low one.
            EXPECT_EQ(out[1], (uint8_t)(m0 * 16 + t0)) << n;
        }
    }
}
