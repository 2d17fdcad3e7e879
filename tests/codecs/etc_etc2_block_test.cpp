// ETC2 block layouts and decoders: mode tests, stuffing and known answers.
#include <gtest/gtest.h>

#include <random>

#include "etc_test_util.h"

using namespace zeltexture;
using namespace etc_test;

namespace
{
// Checks ETC2 block layouts and decoders on single 4x4 blocks. The mode tests decode the same two
// words twice, once through the decoder that picks the mode itself and once through the unpacking
// and decoding functions of the expected mode, so equal pixels show that the right mode was
// picked. The stuffing tests pack payloads into words and unpack them again. The remaining tests
// compare colour helpers, decoded pixels and alpha with values worked out by hand, or check that
// pixels around a block stay untouched.
Image decodeETC2(uint32_t w1, uint32_t w2)
{
    Image out(48, 0);
    decompressBlockETC2(w1, w2, out.data(), 4, 0, 0);
    return out;
}

// Goes straight to the T decoder: p receives the 27 colour and distance bits, i the 32 pixel index
// bits.
Image decodeT(uint32_t w1, uint32_t w2)
{
    unsigned int p, i;
    unstuff59bits(w1, w2, p, i);
    Image out(48, 0);
    decompressBlockTHUMB59T(p, i, out.data(), 4, 0, 0);
    return out;
}

// The same route for H blocks, whose p part is one bit shorter.
Image decodeH(uint32_t w1, uint32_t w2)
{
    unsigned int p, i;
    unstuff58bits(w1, w2, p, i);
    Image out(48, 0);
    decompressBlockTHUMB58H(p, i, out.data(), 4, 0, 0);
    return out;
}
} // namespace

TEST(Etc2BlockModes, RedOverflowIsT)
{
    const uint32_t w2 = 0x1234ABCDu;
    // Red sits in bits 31..27 and its signed 3-bit difference in bits 26..24, where 7 means -1.
    // The sum 0 - 1 leaves the range 0..31. Bit 1 marks the block as differential; without it no
    // overflow is considered. Green (21 + 3) and blue (25 - 3) stay in range.
    uint32_t w1 = (7u << 24) | 2u | 0x00ABCD00u; // red 0, difference -1
    EXPECT_EQ(decodeETC2(w1, w2), decodeT(w1, w2));
    w1 = (31u << 27) | (1u << 24) | 2u | 0x00123400u; // red 31, difference +1
    EXPECT_EQ(decodeETC2(w1, w2), decodeT(w1, w2));
}

TEST(Etc2BlockModes, GreenOverflowBeatsBlue)
{
    // red 10 + 0; green 31 + 3; blue 0 - 4.
    const uint32_t w1 = (10u << 27) | (31u << 19) | (3u << 16) | (4u << 8) | 2u;
    // Green and blue both leave 0..31 here. Blue alone would select planar mode, so getting H
    // shows that green is tested first.
    EXPECT_EQ(decodeETC2(w1, 0x55AA55AAu), decodeH(w1, 0x55AA55AAu));
}

TEST(Etc2BlockModes, IndividualAndInRangeDifferentialAreETC1)
{
    std::mt19937 rng(5);
    for (int n = 0; n < 100; ++n)
    {
        // With bit 1 clear the block is individual, so random colour bits cannot trigger an
        // overflow mode.
        const uint32_t w1 = rng() & ~2u, w2 = rng();
        Image expected(48, 0);
        decompressBlockDiffFlip(w1, w2, expected.data(), 4, 0, 0);
        EXPECT_EQ(decodeETC2(w1, w2), expected);
    }
    // Differential with sums 11, 10 and 10, so no channel overflows and the block stays plain
    // ETC1.
    const uint32_t w1 = (10u << 27) | (1u << 24) | (10u << 19) | (10u << 11) | 2u;
    Image expected(48, 0);
    decompressBlockDiffFlip(w1, 0x0F0F0F0Fu, expected.data(), 4, 0, 0);
    EXPECT_EQ(decodeETC2(w1, 0x0F0F0F0Fu), expected);
}

TEST(Etc2Stuffing, TForcedBits)
{
    // colour 0 red = 0b1011: bits 3..2 = 10 (x = 2), bits 1..0 = 11 (y = 3): x + y = 5.
    // colour 0 red = 0b0111: x = 1, y = 3: 4.  0b0110: x = 1, y = 2: 3.
    struct Case
    {
        // Colour 0 red as four bits, placed at payload bits 26..23.
        unsigned red;
        // Expected bits 31..29 of the first word, the free high bits of the red field.
        unsigned high;
        // Expected bit 26, the sign of the red difference.
        unsigned sign;
    } cases[] = {{0x6, 0, 1}, {0x7, 7, 0}, {0xB, 7, 0}};
    // The free bits must push red out of range whatever x and y are. Below a sum of 4 they are 0
    // and negative: 0x6 gives 1 + (2 - 4) = -1. From 4 on they are 7 and positive: 0x7 gives 28 +
    // 1 + 3 = 32.
    for (const Case& c : cases)
    {
        const unsigned int payload = (c.red << 23) | 0x5A5A5u;
        unsigned int w1, w2, back, idx;
        stuff59bits(payload, 0xCAFEF00Du, w1, w2);
        EXPECT_EQ(w1 >> 29, c.high);
        EXPECT_EQ((w1 >> 26) & 1, c.sign);
        EXPECT_EQ(w1 & 2, 2u);
        EXPECT_EQ(decodeETC2(w1, w2), decodeT(w1, w2));
        unstuff59bits(w1, w2, back, idx);
        EXPECT_EQ(back, payload);
        EXPECT_EQ(idx, 0xCAFEF00Du);
    }
}

TEST(Etc2Stuffing, RandomPayloadsRoundTripAndDecodeInTheirMode)
{
    std::mt19937 rng(9);
    for (int n = 0; n < 2000; ++n)
    {
        unsigned int w1, w2, a, b;
        // 27 payload bits plus 32 index bits make the 59 of T mode; the H payload below has 26,
        // making 58.
        const unsigned int t = rng() & 0x07FFFFFFu, idx = rng();
        stuff59bits(t, idx, w1, w2);
        unstuff59bits(w1, w2, a, b);
        ASSERT_EQ(a, t);
        ASSERT_EQ(decodeETC2(w1, w2), decodeT(w1, w2));
        // This variant leaves bit 1 clear, which the punch-through format reads as not opaque.
        stuff59bitsDiffFalse(t, idx, w1, w2);
        ASSERT_EQ(w1 & 2, 0u);

        const unsigned int h = rng() & 0x03FFFFFFu;
        stuff58bits(h, idx, w1, w2);
        unstuff58bits(w1, w2, a, b);
        ASSERT_EQ(a, h);
        ASSERT_EQ(decodeETC2(w1, w2), decodeH(w1, w2));

        // Planar carries 32 + 25 bits, so the low 7 bits of the second word have no place. The
        // 0x55 put there must come back as 0.
        const unsigned int p1 = rng(), p2 = rng() & ~0x7Fu;
        stuff57bits(p1, p2 | 0x55u, w1, w2);
        unstuff57bits(w1, w2, a, b);
        ASSERT_EQ(a, p1);
        ASSERT_EQ(b, p2);
        Image planar(48, 0);
        decompressBlockPlanar57(p1, p2, planar.data(), 4, 0, 0);
        ASSERT_EQ(decodeETC2(w1, w2), planar);
    }
}

TEST(Etc2Colours, SortAndConvert)
{
    // Colours compare as 12-bit numbers and must end up different and ascending. Two equal 0x100
    // become 0x0FF and 0x100. Black cannot go lower, so there the second becomes 0x001.
    uint8_t c[2][3] = {{1, 0, 0}, {1, 0, 0}};
    sortColorsRGB444(c);
    EXPECT_EQ(c[0][0], 0);
    EXPECT_EQ(c[0][1], 15);
    EXPECT_EQ(c[0][2], 15);
    EXPECT_EQ(c[1][0], 1);
    uint8_t black[2][3] = {};
    sortColorsRGB444(black);
    EXPECT_EQ(black[1][2], 1);
    EXPECT_EQ(black[0][2], 0);
    uint8_t swapped[2][3] = {{3, 0, 0}, {2, 15, 15}};
    sortColorsRGB444(swapped);
    EXPECT_EQ(swapped[0][0], 2);

    // Interleaved 2-bit codes are split into two planes: the first pixel's high bit moves from 31
    // to 16, the last pixel's low bit from 0 to 15.
    EXPECT_EQ(indexConversion((int)(1u << 31)), 1u << 16);
    EXPECT_EQ(indexConversion(1), 1u << 15);

    const uint8_t four[2][3] = {{15, 1, 0}, {0, 0, 0}};
    uint8_t eight[2][3];
    decompressColor(4, 4, 4, four, eight);
    EXPECT_EQ(eight[0][0], 255);
    EXPECT_EQ(eight[0][1], 17);
    const uint8_t wide[2][3] = {{8, 9, 255}, {0, 0, 0}};
    uint8_t narrow[2][3];
    compressColor(4, 4, 4, wide, narrow);
    // Rounds to the nearest multiple of 17: 8 / 17 is under a half and gives 0, 9 / 17 is over and
    // gives 1.
    EXPECT_EQ(narrow[0][0], 0);
    EXPECT_EQ(narrow[0][1], 1);
    EXPECT_EQ(narrow[0][2], 15);
}

TEST(Etc2Decoders, EqualHColoursUseOddDistance)
{
    // Both colours (5, 5, 5), distance bits 2..1 = 0: distance index 1 (6).
    const unsigned int payload = (5u << 22) | (5u << 18) | (5u << 14) | (5u << 10) | (5u << 6) | (5u << 2);
    Image out(48, 0);
    decompressBlockTHUMB58H(payload, 0, out.data(), 4, 0, 0); // every pixel code 0
    EXPECT_EQ(out[0], 85 + 6);
}

TEST(Etc2Decoders, PlanarRoundingAndClamping)
{
    Image out(48, 0);
    // O green 1 (7-bit, expands to 2), H and V green 0: pixel (x, 0) = 2 - x / 2,
    // so x = 1 gives 1.5 -> 2 and x = 3 gives 0.5 -> 1.
    decompressBlockPlanar57(1u << 19, 0, out.data(), 4, 0, 0);
    EXPECT_EQ(out[3 * 1 + 1], 2);
    EXPECT_EQ(out[3 * 3 + 1], 1);
    // O blue 1 (4), H and V blue 0: 4 - x - y is negative at (3, 3) and clamps to 0.
    decompressBlockPlanar57(1u << 13, 0, out.data(), 4, 0, 0);
    EXPECT_EQ(out[3 * 15 + 2], 0);
    // Pixel 5 is (1, 1): 4 - 1 - 1 = 2.
    EXPECT_EQ(out[3 * 5 + 2], 2);
    // O, H and V red 63 (255): 255 everywhere; H green 127 (255): x = 3 gives 191.
    decompressBlockPlanar57(63u << 26 | 63u << 7, 63u << 20, out.data(), 4, 0, 0);
    EXPECT_EQ(out[3 * 15], 255);
    decompressBlockPlanar57(127u, 0, out.data(), 4, 0, 0);
    // 255 * 3 / 4 = 191.25, rounded to 191.
    EXPECT_EQ(out[3 * 3 + 1], 191);
    EXPECT_EQ(out[1], 0);
}

TEST(Etc2Decoders, PunchThroughNonOpaque)
{
    // Differential colour (10, 10, 10) = 82, table codes 2, flip 0, opaque bit clear.
    const uint32_t w1 = (10u << 27) | (10u << 19) | (10u << 11) | (2u << 5) | (2u << 2);
    // pixel (0, 0) code 0, pixel (0, 1) code 2, pixel (0, 2) code 1, pixel (0, 3) code 3.
    const uint32_t w2 = (1u << (16 + 1)) | (1u << (16 + 3)) | (1u << 2) | (1u << 3);
    Image rgb(48, 0);
    uint8_t alpha[16];
    decompressBlockETC21BitAlpha(w1, w2, rgb.data(), alpha, 4, 0, 0);
    // Without the opaque bit code 0 adds nothing instead of 9, and code 2 means transparent black.
    // Codes 1 and 3 keep the large modifier 29.
    EXPECT_EQ(rgb[0], 82);
    EXPECT_EQ(alpha[0], 255);
    EXPECT_EQ(rgb[3 * 4], 0);
    EXPECT_EQ(alpha[4], 0);
    EXPECT_EQ(rgb[3 * 8], 82 + 29);
    EXPECT_EQ(rgb[3 * 12], 82 - 29);
    // Opaque: code 0 gets the small positive modifier, every alpha 255.
    decompressBlockETC21BitAlpha(w1 | 2u, w2, rgb.data(), alpha, 4, 0, 0);
    EXPECT_EQ(rgb[0], 82 + 9);
    EXPECT_EQ(alpha[4], 255);
}

TEST(Etc2Decoders, PunchThroughPlanarIsOpaque)
{
    unsigned int w1, w2;
    stuff57bits(0x12345678u, 0x9ABCDE00u, w1, w2);
    // Clearing bit 1 would mark other modes as not opaque; planar has no pixel codes to carry
    // transparency, so alpha must still be 255.
    w1 &= ~2u;
    Image rgb(48, 0);
    uint8_t alpha[16] = {};
    decompressBlockETC21BitAlpha(w1, w2, rgb.data(), alpha, 4, 0, 0);
    for (uint8_t a : alpha)
        EXPECT_EQ(a, 255);
}

TEST(Etc2Decoders, TAndHNonOpaqueCodeTwoIsTransparent)
{
    unsigned int w1, w2;
    stuff59bitsDiffFalse(0x07FFFFFFu, 0x00010000u, w1, w2); // pixel 0 code 2
    // Starts at 7 so that the 0 expected below must have been written by the decoder.
    Image rgb(48, 7);
    uint8_t alpha[16] = {};
    decompressBlockETC21BitAlpha(w1, w2, rgb.data(), alpha, 4, 0, 0);
    EXPECT_EQ(alpha[0], 0);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(alpha[1], 255);
    stuff58bitsDiffFalse(0x03FFFFFFu, 0x00010000u, w1, w2);
    decompressBlockETC21BitAlpha(w1, w2, rgb.data(), alpha, 4, 0, 0);
    EXPECT_EQ(alpha[0], 0);
    EXPECT_EQ(alpha[5], 255);
}

TEST(Etc2Decoders, DecodersTouchOnlyTheirBlock)
{
    // The block sits at (4, 4) in a 12x12 image, leaving a border of four pixels on each side to
    // reveal stray writes.
    Image big(3 * 12 * 12, 0x5A);
    std::vector<uint8_t> alpha(144, 0x5A);
    decompressBlockETC21BitAlpha(0x12345678u, 0x9ABCDEF0u, big.data(), alpha.data(), 12, 4, 4);
    decompressBlockETC2(0x87654321u, 0x0FEDCBA9u, big.data(), 12, 4, 4);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
            if (x < 4 || x >= 8 || y < 4 || y >= 8)
            {
                EXPECT_EQ(big[3 * (12 * y + x)], 0x5A);
                EXPECT_EQ(alpha[12 * y + x], 0x5A);
            }
}
