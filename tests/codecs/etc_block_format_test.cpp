// ETC1 block decoder, error metrics and fast encoders: known answers.
#include <gtest/gtest.h>

#include "etc_test_util.h"

using namespace zeltexture;
using namespace etc_test;

namespace
{
// The buffer holds 4 x 4 pixels of three bytes, decoded as an image four pixels wide.
Image decode(uint32_t w1, uint32_t w2)
{
    Image out(48, 0);
    decompressBlockDiffFlip(w1, w2, out.data(), 4, 0, 0);
    return out;
}

void expectPixel(const Image& image, int x, int y, int r, int g, int b)
{
    const uint8_t* p = &image[3 * (4 * y + x)];
    EXPECT_EQ(p[0], r) << x << "," << y;
    EXPECT_EQ(p[1], g) << x << "," << y;
    EXPECT_EQ(p[2], b) << x << "," << y;
}
} // namespace

TEST(EtcBlockDecoder, IndividualNibblesOfEight)
{
    // The nibble 8 widens to 0x88 = 136, and index code 0 of table 0 adds 2, which gives 138.
    const Image out = decode(0x88888800u, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            expectPixel(out, x, y, 138, 138, 138);
}

TEST(EtcBlockDecoder, DifferentialOverflowWrapsModulo256)
{
    // red 31 + 3 = 34, expanded to 24; sub-block 2 is columns 2-3 with flip 0.
    Image out = decode((31u << 27) | (3u << 24) | 2u, 0);
    // Expanding 34 gives (34 << 3) | (34 >> 2) = 280, which is 24 in eight bits; index code 0 then
    // adds 2. Green and blue are 0 + 2.
    expectPixel(out, 2, 0, 26, 2, 2);
    // Sub-block 1 keeps the undisturbed base 31, which expands to 255, and the added 2 is clamped
    // away.
    expectPixel(out, 0, 0, 255, 2, 2);
    // red 0 - 4 = 252, expanded to 255.
    out = decode((4u << 24) | 2u, 0);
    expectPixel(out, 3, 3, 255, 2, 2);
}

TEST(EtcBlockDecoder, ModifierClampsAndIndexCodes)
{
    // Individual, colour 1 nibbles 1 (17), colour 2 nibbles 6 (102), table code 7 both.
    const uint32_t w1 = (1u << 28) | (6u << 24) | (1u << 20) | (6u << 16) | (1u << 12) | (6u << 8) | (7u << 5) |
                        (7u << 2);
    // Every pixel of sub-block 1 (bits 0-7) index code 3, of sub-block 2 code 1.
    const uint32_t w2 = (0x00FFu << 16) | 0xFFFFu;
    // Code 3 of table 7 subtracts 183 and code 1 adds it: 17 - 183 clamps to 0 and 102 + 183
    // clamps to 255.
    const Image out = decode(w1, w2);
    expectPixel(out, 0, 0, 0, 0, 0);
    expectPixel(out, 3, 3, 255, 255, 255);
}

TEST(EtcBlockDecoder, FlipOneSecondWordBitTwo)
{
    // Flip 1, table codes 0; colour 8 everywhere (136).
    const Image out = decode(0x88888801u, 1u << 2);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            // Index bits run down the columns, so bit 2 belongs to pixel (0, 2). It is a low index
            // bit and selects code 1, which adds 8 in table 0, while code 0 adds 2.
            const int v = (x == 0 && y == 2) ? 136 + 8 : 136 + 2;
            expectPixel(out, x, y, v, v, v);
        }
}

TEST(EtcBlockMetrics, IdenticalAndOneGreenStep)
{
    Image a = uniformImage(4, 4, 10, 20, 30), b = a;
    EXPECT_EQ(calcBlockErrorRGB(a.data(), b.data(), 4, 0, 0), 0.0);
    EXPECT_EQ(calcBlockPerceptualErrorRGB(a.data(), b.data(), 4, 0, 0), 0.0);
    // Pixel 5 is (1, 1), and the + 1 picks its green byte. One step costs 1 in the plain metric
    // and the green weight 0.587 in the perceptual one.
    b[3 * 5 + 1] += 1;
    EXPECT_EQ(calcBlockErrorRGB(a.data(), b.data(), 4, 0, 0), 1.0);
    EXPECT_DOUBLE_EQ(calcBlockPerceptualErrorRGB(a.data(), b.data(), 4, 0, 0), 0.587);
}

TEST(EtcBlockMetrics, BigEndian)
{
    EXPECT_EQ(big_endian(0x11223344u), 0x44332211u);
    EXPECT_EQ(big_endian(big_endian(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(EtcFastEncoders, UniformBlockAllEncodersAgree)
{
    const Image img = uniformImage(4, 4, 100, 150, 200);
    // The 5-bit codes of 100, 150 and 200 are 12, 18 and 24. The offsets, table codes and flip bit
    // are 0, and the 2 marks differential mode.
    const uint32_t expected1 = (12u << 27) | (18u << 19) | (24u << 11) | 2u;
    using Encoder = void (*)(const uint8_t*, int, int, int, unsigned int&, unsigned int&);
    for (Encoder e : {compressBlockDiffFlipAverage, compressBlockDiffFlipAveragePerceptual,
                      compressBlockDiffFlipCombined, compressBlockDiffFlipCombinedPerceptual})
    {
        // w2 starts at 1 so that the check for 0 fails if an encoder leaves it unwritten.
        unsigned int w1 = 0, w2 = 1;
        e(img.data(), 4, 0, 0, w1, w2);
        EXPECT_EQ(w1, expected1);
        EXPECT_EQ(w2, 0u);
    }
    Image scratch(48);
    unsigned int w1, w2;
    // The codes expand to 99, 148 and 198, and the modifier of 2 makes them 101, 150 and 200. Only
    // red is off, by 1 in each of 16 pixels, which gives 16.
    EXPECT_EQ(compressBlockDiffFlipFast(img.data(), scratch.data(), 4, 0, 0, w1, w2), 16.0);
    EXPECT_EQ(w1, expected1);
}

TEST(EtcFastEncoders, BlackLeftWhiteRightIsIndividualFlipZero)
{
    Image img = uniformImage(4, 4, 0, 0, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 2; x < 4; ++x)
            setPixel(img, 4, x, y, 255, 255, 255);
    for (auto e : {compressBlockDiffFlipAverage, compressBlockDiffFlipCombined})
    {
        unsigned int w1, w2;
        e(img.data(), 4, 0, 0, w1, w2);
        // Black and white are 31 steps apart in 5-bit codes, far beyond the offset range of -4 to
        // 3, so the halves are stored as separate nibbles 0 and F with the differential bit clear.
        EXPECT_EQ(w1, 0x0F0F0F00u);
        // The first eight pixels have code 3 and the others code 0. On black both -2 and -8 clamp
        // to 0, and the more negative one wins the tie; on white +2 and +8 both clamp to 255, and
        // +2 is kept.
        EXPECT_EQ(w2, 0x00FF00FFu);
        EXPECT_EQ(blockError(decode(w1, w2), img), 0.0);
    }
}

TEST(EtcFastEncoders, FastReturnsErrorOfBlockWritten)
{
    std::mt19937 rng(7);
    Image scratch(48);
    for (int i = 0; i < 200; ++i)
    {
        const Image img = randomBlock(rng);
        unsigned int w1, w2;
        const double e = compressBlockDiffFlipFast(img.data(), scratch.data(), 4, 0, 0, w1, w2);
        // Decoding the written words again checks that the returned error belongs to them and not
        // to the rejected candidate.
        EXPECT_EQ(e, blockError(decode(w1, w2), img));
        // Ties go to the average encoder.
        unsigned int a1, a2, c1, c2;
        compressBlockDiffFlipAverage(img.data(), 4, 0, 0, a1, a2);
        compressBlockDiffFlipCombined(img.data(), 4, 0, 0, c1, c2);
        const double ea = blockError(decode(a1, a2), img), ec = blockError(decode(c1, c2), img);
        EXPECT_EQ(e, std::min(ea, ec));
        if (ec >= ea)
        {
            EXPECT_EQ(w1, a1);
            EXPECT_EQ(w2, a2);
        }
    }
}

TEST(EtcQuantisers, FiveBitKnownAnswers)
{
    struct Case
    {
        float in;
        // The input 254 has to give 30 although 31 is the nearest code, so this quantiser must not
        // be replaced by plain rounding.
        int code;
    } cases[] = {{255.f, 31}, {0.f, 0}, {254.f, 30}};
    for (const Case& c : cases)
    {
        const float avg[3] = {c.in, c.in, c.in};
        int codes[3];
        uint8_t expanded[3];
        quantize555ColorCombined(avg, codes, expanded);
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(codes[k], c.code) << c.in;
            EXPECT_EQ(expanded[k], (c.code << 3) | (c.code >> 2));
        }
    }
}

TEST(EtcQuantisers, FourBitKnownAnswers)
{
    const float avg[3] = {254.f, 254.f, 254.f};
    int codes[3];
    quantize444ColorCombined(avg, codes);
    EXPECT_EQ(codes[0], 15);
    EXPECT_EQ(codes[2], 15);
    quantize444ColorCombinedPerceptual(avg, codes);
    // For the same input of 254 the perceptual variant gives 14, which expands to 238, where the
    // plain one gives 15.
    EXPECT_EQ(codes[0], 14);
    EXPECT_EQ(codes[1], 14);
    // These values are 2, 7 and 15 times 17, exact 4-bit levels, and must keep their own codes.
    const float onLevels[3] = {34.f, 119.f, 255.f};
    quantize444ColorCombined(onLevels, codes);
    EXPECT_EQ(codes[0], 2);
    EXPECT_EQ(codes[1], 7);
    EXPECT_EQ(codes[2], 15);
}

TEST(EtcTableSearch, TiesKeepLowerTableAndMoreNegativeModifier)
{
    // Pixel 100 against base 100: +-2 of table 0 tie; the more negative wins (code 2).
    const Image img = uniformImage(4, 4, 100, 100, 100);
    const uint8_t base[3] = {100, 100, 100};
    unsigned int table = 9, msb = 0, lsb = 0;
    // Eight pixels with three channels each, all off by 2, give 8 * 3 * 4 = 96.
    EXPECT_EQ(tryalltables_3bittable2x4(img.data(), 4, 0, 0, base, table, msb, lsb), 8 * 3 * 4);
    EXPECT_EQ(table, 0u);
    // Code 2 has its high bit set and its low bit clear, so the eight pixels of the half fill msb
    // and leave lsb empty.
    EXPECT_EQ(msb, 0xFFu);
    EXPECT_EQ(lsb, 0u);
    EXPECT_EQ(tryalltables_3bittable4x2percep1000(img.data(), 4, 0, 0, base, table, msb, lsb), 8 * 1000 * 4);
    // In a half four pixels wide and two high, the column-ordered bits are the first two of each
    // group of four, which gives 0x3333.
    EXPECT_EQ(msb, 0x3333u);
}

TEST(EtcAverageOnly, OutOfRangeHalvesShareCode)
{
    // Left half black, right half red: flip 0 codes 0 and 31 leave the
    // differential range; the plain encoder re-quantises the mean of the averages.
    Image img = uniformImage(4, 4, 0, 0, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 2; x < 4; ++x)
            setPixel(img, 4, x, y, 255, 0, 0);
    unsigned int w1, w2;
    int c1[3], c2[3], flip;
    compressBlockOnlyDiffFlipAverage(img.data(), 4, 0, 0, w1, w2, c1, c2, flip);
    // The mean of red 0 and 255 is 127.5, which scales to 127.5 * 31 / 255 = 15.5 and rounds up to
    // 16.
    EXPECT_EQ(c1[0], 16);
    EXPECT_EQ(c2[0], 16);
    // Bit 1 is the differential bit: this encoder stays in differential mode even for halves that
    // are too far apart for it.
    EXPECT_EQ((w1 >> 1) & 1, 1u);
}
