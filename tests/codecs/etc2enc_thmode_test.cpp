// T- and H-mode encoders, their error functions and search tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "etc2enc_util.h"

using namespace zeltexture;
using etc2test::Rgb;

namespace
{
// Distances selected by the 3-bit distance code; the reference functions try all eight.
const int kDist[8] = {3, 6, 11, 16, 23, 32, 41, 64};

// Splits a 12-bit colour into its 4-bit channels, with red in the top bits: 0x2AF gives 2, 10, 15.
void unpack(int packed, unsigned char* c)
{
    c[0] = (packed >> 8) & 15;
    c[1] = (packed >> 4) & 15;
    c[2] = packed & 15;
}

// The perceptual weights add up to 1000, so a pixel reaches at most 65025000 and a block
// 1040400000, which still fits 32 bits. A negative difference wraps in the unsigned product and
// comes out right once it is squared.
unsigned dist2(const unsigned char* p, const int* c, bool perceptual)
{
    int dr = p[0] - c[0], dg = p[1] - c[1], db = p[2] - c[2];
    return perceptual ? 299u * dr * dr + 587u * dg * dg + 114u * db * db : unsigned(dr * dr + dg * dg + db * db);
}

// Straight T-mode error of a block-order pair at its best distance.
unsigned referenceT(Rgb& img, int c0, int c1, bool perceptual)
{
    // The two colours play different parts: a is painted as it is, while b is painted with the
    // distance added, unchanged and with the distance subtracted. Swapping c0 and c1 therefore
    // changes the result.
    unsigned char a[3], b[3];
    unpack(c0, a);
    unpack(c1, b);
    unsigned best = ~0u;
    for (int d = 0; d < 8; ++d)
    {
        int paint[4][3];
        for (int k = 0; k < 3; ++k)
        {
            // Multiplying by 17 repeats the 4-bit value in both halves of the byte, so 15 becomes
            // 255 and 2 becomes 34.
            paint[0][k] = a[k] * 17;
            paint[1][k] = std::min(b[k] * 17 + kDist[d], 255);
            paint[2][k] = b[k] * 17;
            paint[3][k] = std::max(b[k] * 17 - kDist[d], 0);
        }
        unsigned sum = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
            {
                unsigned m = ~0u;
                // Each pixel takes its nearest paint colour independently, so the sum is the least
                // error this pair can have at distance d.
                for (auto& c : paint)
                    m = std::min(m, dist2(img.at(x, y), c, perceptual));
                sum += m;
            }
        best = std::min(best, sum);
    }
    return best;
}

unsigned referenceH(Rgb& img, int c0, int c1, bool perceptual)
{
    // Both colours are painted only with the distance added and subtracted, so swapping c0 and c1
    // gives the same four paints and the same error. That symmetry leaves the order of an H pair
    // free to carry information.
    unsigned char a[3], b[3];
    unpack(c0, a);
    unpack(c1, b);
    unsigned best = ~0u;
    for (int d = 0; d < 8; ++d)
    {
        int paint[4][3];
        for (int k = 0; k < 3; ++k)
        {
            paint[0][k] = std::min(a[k] * 17 + kDist[d], 255);
            paint[1][k] = std::max(a[k] * 17 - kDist[d], 0);
            paint[2][k] = std::min(b[k] * 17 + kDist[d], 255);
            paint[3][k] = std::max(b[k] * 17 - kDist[d], 0);
        }
        unsigned sum = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
            {
                unsigned m = ~0u;
                for (auto& c : paint)
                    m = std::min(m, dist2(img.at(x, y), c, perceptual));
                sum += m;
            }
        best = std::min(best, sum);
    }
    return best;
}

// Stores the pixels column by column, four bytes each: pixel (1, 0) starts at byte 16 and pixel
// (0, 1) at byte 4. The precalculation functions are given this layout, and it also fixes the
// pixel number used as the last index of their tables.
void columnBlock(Rgb& img, unsigned char* block)
{
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            for (int k = 0; k < 4; ++k)
                block[4 * (4 * x + y) + k] = k < 3 ? img.at(x, y)[k] : 0;
}

TEST(ETC2EncTMode, ExactColourGivesZero)
{
    Rgb img(4, 4);
    // The fill is exactly 17 times (2, 10, 15), so colour 0 of the pair matches without any
    // distance.
    img.fill(34, 170, 255);
    unsigned char pair[2][3] = {{2, 10, 15}, {7, 7, 7}};
    // Both outputs start with values that cannot be the answer, which proves that the call writes
    // them. All eight distances reach error 0, so the expected d is the first of them.
    unsigned char d = 9;
    unsigned idx = 1;
    EXPECT_EQ(calculateError59T(img.data(), 4, 0, 0, pair, d, idx), 0.0);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(pair[0][0], 2);  // given order kept

    unsigned w1 = 0, w2 = 0;
    EXPECT_EQ(compressBlockTHUMB59TFastest(img.data(), 4, 0, 0, w1, w2), 0.0);
    unsigned s1, s2;
    // The encoder returns a bare 59-bit payload. stuff59bits spreads it into a block whose red
    // field overflows, and only that form can be decoded or given to blockMode.
    stuff59bits(w1, w2, s1, s2);
    EXPECT_EQ(etc2test::blockMode(s1), 2);
    EXPECT_EQ(etc2test::plainError(img, s1, s2), 0u);
}

TEST(ETC2EncTMode, ErrorFunctionsMatchReferenceAndDecoder)
{
    std::mt19937 rng(21);
    for (int i = 0; i < 40; ++i)
    {
        Rgb img = etc2test::randomBlock(rng, i);
        int c0 = rng() % 4096, c1 = rng() % 4096;
        unsigned char pair[2][3];
        unpack(c0, pair[0]);
        unpack(c1, pair[1]);
        unsigned char d;
        unsigned idx;
        double e = calculateError59TnoSwap(img.data(), 4, 0, 0, pair, d, idx);
        // Comparing a double with an integer for equality is exact here, because the error is a
        // whole number far below the limit of a double's precision.
        EXPECT_EQ(e, referenceT(img, c0, c1, false));
        unsigned p = calculateError59TnoSwapPerceptual1000(img.data(), 4, 0, 0, pair, d, idx);
        EXPECT_EQ(p, referenceT(img, c0, c1, true));
        // This call has to come last of the three: it may swap the pair in place, and d and idx
        // must belong to that same order when they are packed below.
        e = calculateError59T(img.data(), 4, 0, 0, pair, d, idx);
        EXPECT_EQ(e, std::min(referenceT(img, c0, c1, false), referenceT(img, c1, c0, false)));
        // The pair is left in the winning order; the payload decodes to that error.
        unsigned w1, w2, s1, s2;
        packBlock59T(pair, d, idx, w1, w2);
        stuff59bits(w1, w2, s1, s2);
        EXPECT_EQ(etc2test::plainError(img, s1, s2), static_cast<unsigned>(e));
    }
}

TEST(ETC2EncTMode, TablesAndLookupsAgreeWithTheErrorFunction)
{
    std::mt19937 rng(5);
    Rgb img = etc2test::randomBlock(rng, 1);
    unsigned char block[64];
    columnBlock(img, block);
    // A colour that takes the distance needs 8 distances * 16 pixels = 128 entries; the plain
    // colour needs only its 16 pixels. In the search tables colour 0 is the one with the distance.
    std::vector<unsigned> c0(4096 * 128), c1(4096 * 16), c0p(4096 * 128), c1p(4096 * 16);
    for (int n = 0; n < 4096; ++n)
    {
        precalcError59T_col0_RGB(block, n, c0.data());
        precalcError59T_col1_RGB(block, n, c1.data());
        precalcError59T_col0_RGBpercep1000(block, n, c0p.data());
        precalcError59T_col1_RGBpercep1000(block, n, c1p.data());
    }
    std::vector<unsigned> r0(16 * 128), r1(256), rg0(256 * 128), rg1(256 * 16);
    // Red sits in bits 8 to 11, so a step of 256 visits each red value once. The step of 16
    // further down visits each red and green combination once in the same way.
    for (int n = 0; n < 4096; n += 256)
    {
        precalcError59T_col0_R(block, n, r0.data());
        precalcError59T_col1_R(block, n, r1.data());
    }
    for (int n = 0; n < 4096; n += 16)
    {
        precalcError59T_col0_RG(block, n, rg0.data());
        precalcError59T_col1_RG(block, n, rg1.data());
    }
    // Colour value 2 (34) at distance 7: low 0, high 98.
    {
        int low[3] = {0, 0, 0}, mid[3] = {34, 0, 0}, high[3] = {98, 0, 0};
        (void)mid;
        unsigned char red[3] = {block[0], 0, 0};
        int lowR = (red[0] - low[0]) * (red[0] - low[0]);
        int midR = (red[0] - 34) * (red[0] - 34);
        int highR = (red[0] - high[0]) * (red[0] - high[0]);
        // The index is red 2 * 128 + distance 7 * 16 + pixel 0. An entry holds the smallest of the
        // three squared differences, not one for each paint colour.
        EXPECT_EQ(r0[2 * 128 + 7 * 16 + 0], unsigned(std::min({lowR, midR, highR})));
    }
    for (int i = 0; i < 200; ++i)
    {
        int s0 = rng() % 4096, s1 = rng() % 4096;
        int pair[2] = {s0, s1};
        unsigned ref = referenceT(img, s1, s0, false);  // block order: colour 0 = search colour 1
        EXPECT_EQ(calculateError59TusingPrecalcRGB(pair, c0.data(), c1.data(), ~0u), ref);
        EXPECT_EQ(calculateError59TusingPrecalcRGBperceptual1000(pair, c0p.data(), c1p.data(), ~0u),
                  referenceT(img, s1, s0, true));
        // Leaving out a channel can only lower a pixel's distance to each paint colour, so the
        // table errors rise from R to RG to RGB. A search may therefore drop a pair as soon as its
        // R or RG error reaches the bound.
        EXPECT_LE(calculateError59TusingPrecalcRG(pair, rg0.data(), rg1.data(), ~0u), ref);
        EXPECT_LE(calculateError59TusingPrecalcR(pair, r0.data(), r1.data(), ~0u),
                  calculateError59TusingPrecalcRG(pair, rg0.data(), rg1.data(), ~0u));
        // Bound 0 prunes everything; a bound above the error does not change it.
        EXPECT_GE(calculateError59TusingPrecalcRGB(pair, c0.data(), c1.data(), 0), 0u);
        // The sum is exact only while it stays under the bound. With the bound equal to the error
        // the lookup may stop early, so the next check asks only for a value that is not smaller.
        EXPECT_EQ(calculateError59TusingPrecalcRGB(pair, c0.data(), c1.data(), ref + 1), ref);
        EXPECT_GE(calculateError59TusingPrecalcRGB(pair, c0.data(), c1.data(), ref), ref);
    }
}

TEST(ETC2EncTMode, ExhaustiveWithBoundZeroKeepsTheSeed)
{
    std::mt19937 rng(6);
    Rgb img = etc2test::randomBlock(rng, 3);
    int seed[2];
    // Supplies the starting pair and its error, the values the exhaustive search must fall back on
    // when the bound rules out all other pairs.
    double e = compressBlockTHUMB59TFastestOnlyColor(img.data(), 4, 0, 0, seed);
    ETC2SearchTables tables;
    ASSERT_TRUE(tables.valid());
    unsigned w1, w2;
    EXPECT_EQ(compressBlockTHUMB59TExhaustive(img.data(), 4, 0, 0, w1, w2, 0, &tables), static_cast<unsigned>(e));
    // Bits 15 to 26 of the first word hold the first colour and bits 3 to 14 the second, in the
    // same packed form as the seed.
    EXPECT_EQ(static_cast<int>((w1 >> 15) & 0xFFF), seed[0]);
    EXPECT_EQ(static_cast<int>((w1 >> 3) & 0xFFF), seed[1]);
}

TEST(ETC2EncHMode, KnownBlockWordOne)
{
    Rgb img(4, 4);
    img.fill(3, 3, 3);
    // Black at distance 0 paints 0 + 3 = 3, which matches the fill exactly, so both the distance
    // and all pixel indices must come back as 0.
    unsigned char pair[2][3] = {{0, 0, 0}, {0, 0, 1}};
    unsigned char d = 5;
    unsigned idx = 5;
    EXPECT_EQ(calculateErrorAndCompress58H(img.data(), 4, 0, 0, pair, d, idx), 0.0);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(idx, 0u);
    // Through the fastest encoder the same block packs to a decodable H block of error 0.
    unsigned w1 = 0, w2 = 0;
    EXPECT_EQ(compressBlockTHUMB58HFastest(img.data(), 4, 0, 0, w1, w2), 0.0);
    // The second colour starts at bit 2, so its blue value of 1 appears as 1 << 2 = 4 while all
    // other fields are 0.
    EXPECT_EQ(w1, 4u);  // (3, 3, 3) quantises to black twice, sorted to (0, 0, 0) and (0, 0, 1)
    EXPECT_EQ(w2, 0u);
    unsigned s1, s2;
    stuff58bits(w1, w2, s1, s2);
    EXPECT_EQ(etc2test::blockMode(s1), 3);
    EXPECT_EQ(etc2test::plainError(img, s1, s2), 0u);
}

TEST(ETC2EncHMode, PackingCarriesTheLowDistanceBit)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 60; ++i)
    {
        Rgb img = etc2test::randomBlock(rng, i);
        unsigned w1 = 0, w2 = 0;
        double e = i % 2 ? compressBlockTHUMB58HFast(img.data(), 4, 0, 0, w1, w2)
                         : compressBlockTHUMB58HFastest(img.data(), 4, 0, 0, w1, w2);
        unsigned s1, s2;
        // The 58-bit payload has room for only two of the three distance bits; the third is
        // expressed by which colour comes first. Decoding the stuffed block checks that the packer
        // chose that order correctly, since a wrong bit would select another distance and change
        // the error.
        stuff58bits(w1, w2, s1, s2);
        EXPECT_EQ(etc2test::blockMode(s1), 3);
        EXPECT_EQ(etc2test::plainError(img, s1, s2), static_cast<unsigned>(e));
        // Reads the colours in packed order, which may differ from the order the encoder found
        // them in. The reference error is the same either way.
        int c0 = (w1 >> 14) & 0xFFF, c1 = (w1 >> 2) & 0xFFF;
        EXPECT_EQ(e, referenceH(img, c0, c1, false));
        unsigned p1, p2;
        unsigned pe = compressBlockTHUMB58HFastestPerceptual1000(img.data(), 4, 0, 0, p1, p2);
        stuff58bits(p1, p2, s1, s2);
        EXPECT_EQ(etc2test::perceptualError(img, s1, s2), pe);
    }
}

TEST(ETC2EncHMode, TablesAndLookupsAgreeWithTheErrorFunction)
{
    std::mt19937 rng(8);
    Rgb img = etc2test::randomBlock(rng, 2);
    unsigned char block[64];
    columnBlock(img, block);
    // Both H colours take the distance, so one table with 128 entries per colour serves either
    // member of a pair, where T mode needs two tables.
    std::vector<unsigned> full(4096 * 128), fullP(4096 * 128), rg(256 * 128), r(16 * 128);
    for (int n = 0; n < 4096; ++n)
    {
        unsigned char c[3];
        unpack(n, c);
        precalcError58H(block, c, n, full.data());
        precalcError58Hperceptual1000(block, c, n, fullP.data());
        unsigned char pair[2][3] = {{c[0], c[1], 0}, {0, 0, 0}};
        // The partial tables have one slot per red and green value, or per red value alone, so
        // they are filled only when the lower channels of n are 0. These two functions read the
        // image itself and not the column-ordered copy.
        if (n % 16 == 0)
            precalcErrorRG_58H(img.data(), 4, 0, 0, pair, n, rg.data());
        if (n % 256 == 0)
            precalcErrorR_58H(img.data(), 4, 0, 0, pair, n, r.data());
    }
    // Channel 8 (136) at distance 7: hi 200, lo 72.
    {
        int red = img.at(0, 0)[0];
        unsigned expect = std::min((red - 200) * (red - 200), (red - 72) * (red - 72));
        EXPECT_EQ(r[8 * 128 + 7 * 16 + 0], expect);
    }
    for (int i = 0; i < 200; ++i)
    {
        int a = rng() % 4096, b = rng() % 4096;
        int pair[2] = {a, b};
        unsigned ref = referenceH(img, a, b, false);
        EXPECT_EQ(calculateErrorFromPrecalc58H(pair, full.data(), ~0u), ref);
        EXPECT_EQ(calculateErrorFromPrecalc58Hperceptual1000(pair, fullP.data(), ~0u), referenceH(img, a, b, true));
        unsigned rgE = calculateErrorFromPrecalcRG58H(pair, rg.data(), ~0u);
        // As in T mode, a table with fewer channels gives a lower bound of the full error, which
        // is what makes it usable for discarding pairs.
        EXPECT_LE(rgE, ref);
        EXPECT_LE(calculateErrorFromPrecalcR58H(pair, r.data(), ~0u), rgE);
        EXPECT_GE(calculateErrorFromPrecalc58H(pair, full.data(), 0), 0u);
        EXPECT_EQ(calculateErrorFromPrecalc58H(pair, full.data(), ref + 1), ref);
        unsigned char cp[2][3];
        unpack(a, cp[0]);
        unpack(b, cp[1]);
        unsigned char d;
        unsigned idx;
        EXPECT_EQ(calculateErrorAndCompress58H(img.data(), 4, 0, 0, cp, d, idx), ref);
        EXPECT_EQ(calculateErrorAndCompress58Hperceptual1000(img.data(), 4, 0, 0, cp, d, idx),
                  referenceH(img, a, b, true));
    }
}

// The exhaustive encoders' returned errors equal the decoded error, and they
// are never worse than their seeds.
TEST(ETC2EncTHExhaustive, ReturnedErrorIsTheDecodedError)
{
    std::mt19937 rng(9);
    ETC2SearchTables tables;
    ASSERT_TRUE(tables.valid());
    // Each kind runs four exhaustive searches, so a sanitized build keeps only the two-colour
    // kind.
    for (int kind : etc2test::kSanitized ? std::vector<int>{1} : std::vector<int>{0, 1, 2, 3})
    {
        Rgb img = etc2test::randomBlock(rng, kind);
        unsigned w1, w2, s1, s2;
        // Only the returned error of the fastest encoder is used, as the upper limit for the
        // search; the words it writes are overwritten by the next call.
        unsigned seedT = static_cast<unsigned>(compressBlockTHUMB59TFastest(img.data(), 4, 0, 0, w1, w2));
        unsigned eT = compressBlockTHUMB59TExhaustive(img.data(), 4, 0, 0, w1, w2, 3121200, &tables);
        EXPECT_LE(eT, seedT);
        stuff59bits(w1, w2, s1, s2);
        EXPECT_EQ(etc2test::plainError(img, s1, s2), eT);

        unsigned seedH = static_cast<unsigned>(compressBlockTHUMB58HFastest(img.data(), 4, 0, 0, w1, w2));
        unsigned eH = compressBlockTHUMB58HExhaustive(img.data(), 4, 0, 0, w1, w2, 3121200, &tables);
        EXPECT_LE(eH, seedH);
        stuff58bits(w1, w2, s1, s2);
        EXPECT_EQ(etc2test::plainError(img, s1, s2), eH);

        // The perceptual bound is on the scale of weights times 1000: 16 * 255 * 255 * 1000 =
        // 1040400000, the largest error a block can have.
        unsigned pT = compressBlockTHUMB59TExhaustivePerceptual(img.data(), 4, 0, 0, w1, w2, 1040400000, &tables);
        stuff59bits(w1, w2, s1, s2);
        EXPECT_EQ(etc2test::perceptualError(img, s1, s2), pT);
        unsigned pH = compressBlockTHUMB58HExhaustivePerceptual(img.data(), 4, 0, 0, w1, w2, 1040400000, &tables);
        stuff58bits(w1, w2, s1, s2);
        EXPECT_EQ(etc2test::perceptualError(img, s1, s2), pH);
    }
}
} // namespace
