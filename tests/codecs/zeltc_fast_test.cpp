// The fast ZELTC-I compressor: tiling, initial colours, code and mode choice,
// colour step and block writing, against known answers and against the
// decoding and the single-precision arithmetic they stand for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Codecs/ZELTC/ZELTCMultiThreadedCompressor.h"
#include "Tools/ZELTDecompress.h"
#include "Codecs/ZELTC/zeltcMW.h"
#include "zeltc_test_util.h"

using namespace zeltexture;
using namespace zeltc_test;

namespace
{
// Records what the tiling driver asks of a compressor.
class RecordingCompressor : public ZELTCCompressor
{
public:
    // The two fours give the base class blocks of 4 x 4 pixels, so a 64 x 32 surface is a grid of
    // 16 x 8 blocks. The ranges recorded below count blocks, not pixels.
    RecordingCompressor(const Pixel<uint8_t>* source, uint32_t width, uint32_t height)
        : ZELTCCompressor(source, width, height, 4, 4)
    {
    }
    bool preprocess(bool expanded) override
    {
        // The flag is part of the event text, so a driver that dropped or flipped it would fail
        // the comparison.
        events.push_back(expanded ? "preprocess 1" : "preprocess 0");
        return true;
    }
    bool compress() override { return true; }
    bool getCompressedData(ZELTCBlockData*, bool) override { return true; }
    void calculateModulations(uint32_t c0, uint32_t c1, uint32_t r0, uint32_t r1) override
    {
        events.push_back("M " + rect(c0, c1, r0, r1));
    }
    void optimizeColoursAB(uint32_t c0, uint32_t c1, uint32_t r0, uint32_t r1) override
    {
        events.push_back("O " + rect(c0, c1, r0, r1));
    }
    void interpolateColoursAB() override { events.push_back("I"); }

    // Half-open ranges, columns before rows: the second tile of a row with 2 x 1 block tiles reads
    // "2-4,0-1". ExpectedIteration builds its strings here too, so both sides share one format.
    static std::string rect(uint32_t c0, uint32_t c1, uint32_t r0, uint32_t r1)
    {
        return std::to_string(c0) + "-" + std::to_string(c1) + "," + std::to_string(r0) + "-" + std::to_string(r1);
    }
    // The order of the entries is itself under test. Nothing locks this vector, so the recorder
    // relies on its methods being called one at a time.
    std::vector<std::string> events;
};

// Builds the events of one iteration: every tile's modulation pass in row order, a single
// interpolation, then every tile's colour step. The interpolation sits between the two passes
// because the colour step reads upscaled images of the whole surface, not of one tile. Tile sizes
// are in blocks.
std::vector<std::string> ExpectedIteration(uint32_t tilesAcross, uint32_t tilesDown, uint32_t tileW, uint32_t tileH)
{
    std::vector<std::string> tiles;
    for (uint32_t t = 0; t < tilesDown; ++t)
        for (uint32_t u = 0; u < tilesAcross; ++u)
            tiles.push_back(RecordingCompressor::rect(u * tileW, (u + 1) * tileW, t * tileH, (t + 1) * tileH));
    std::vector<std::string> events;
    for (const std::string& t : tiles)
        events.push_back("M " + t);
    events.push_back("I");
    for (const std::string& t : tiles)
        events.push_back("O " + t);
    return events;
}

TEST(ZeltcTiling, SplitsTheGridIntoUpToEightByEightTiles)
{
    struct Case
    {
        uint32_t width, height, tilesAcross, tilesDown, tileW, tileH;
    };
    // In these cases an axis with eight or more blocks is cut into eight tiles and a shorter one
    // stays whole. For 8 x 64 pixels, 2 blocks across give one tile of width 2, and 16 blocks down
    // give eight tiles of height 2.
    const Case cases[] = {
        {64, 32, 8, 8, 2, 1}, // 16 x 8 blocks
        {16, 16, 1, 1, 4, 4}, // 4 x 4 blocks: one tile
        {32, 8, 8, 1, 1, 2},  // 8 x 2 blocks: one row of tiles
        {8, 64, 1, 8, 2, 2},  // 2 x 16 blocks
    };
    for (const Case& c : cases)
    {
        // The pixel values do not matter, as the recorder's overrides never read them.
        std::vector<Pixel<uint8_t>> pixels((size_t)c.width * c.height);
        RecordingCompressor compressor(pixels.data(), c.width, c.height);
        // The count is set on the compressor before the driver is built around it. The two rounds
        // expected below show that the driver works with the wrapped compressor's count.
        compressor.setNumberOfIterations(2);
        ZELTCMultiThreadedCompressor driver(&compressor, 64);
        EXPECT_TRUE(driver.preprocess(true));
        EXPECT_TRUE(driver.compress());
        // Preprocessing is expected once, ahead of the iterations and not inside them.
        std::vector<std::string> expected = {"preprocess 1"};
        for (int i = 0; i < 2; ++i)
        {
            const auto one = ExpectedIteration(c.tilesAcross, c.tilesDown, c.tileW, c.tileH);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        // Comparing whole lists also rules out extra calls: no interpolation or modulation pass
        // may follow the last colour step.
        EXPECT_EQ(compressor.events, expected) << c.width << "x" << c.height;
    }
}

TEST(ZeltcTiling, NoIterationsDoNothing)
{
    std::vector<Pixel<uint8_t>> pixels(64 * 64);
    RecordingCompressor compressor(pixels.data(), 64, 64);
    ZELTCMultiThreadedCompressor driver(&compressor, 64);
    // A compressor left at its defaults reports no iterations and a recalculation interval of 1.
    // compress() must then still succeed, without touching the compressor.
    EXPECT_EQ(driver.getNumberOfIterations(), 0u);
    EXPECT_EQ(driver.getModulationRecalculationInterval(), 1u);
    EXPECT_TRUE(driver.compress());
    EXPECT_TRUE(compressor.events.empty());
}

// ---- initial colours ------------------------------------------------------

TEST(ZeltcInitialColours, EqualLuminanceOrdersByPackedValue)
{
    // The surface only serves to construct the compressor; the samples under test are passed to
    // the selection directly.
    std::vector<Pixel<uint8_t>> pixels(64);
    Open4 compressor(pixels.data(), 8, 8);
    // Both have luminance 3, so the packed value decides. With red in the lowest byte, red packs
    // to 10 and green to 6 x 256 = 1536, plus the same alpha, so red must become A.
    const Pixel<uint8_t> red = Px(10, 0, 0, 255), green = Px(0, 6, 0, 255);
    EXPECT_EQ(compressor.colourLuminance(red), 3);
    EXPECT_EQ(compressor.colourLuminance(green), 3);
    // Both input orders are tried, so that a selection which merely kept the order of the samples
    // would fail one of them.
    for (const auto& samples : {std::vector<Pixel<uint8_t>>{red, green}, std::vector<Pixel<uint8_t>>{green, red}})
    {
        Pixel<uint8_t> a, b;
        compressor.selectColoursAB_MaxDistance(samples.data(), 2, a, b);
        EXPECT_TRUE(Same(a, red));
        EXPECT_TRUE(Same(b, green));
    }
    // Darker first whatever the order; one sample gives A = B.
    const std::vector<Pixel<uint8_t>> two = {Px(200, 200, 200, 255), Px(20, 20, 20, 255)};
    Pixel<uint8_t> a, b;
    compressor.selectColoursAB_MaxDistance(two.data(), 2, a, b);
    EXPECT_TRUE(Same(a, two[1]) && Same(b, two[0]));
    // The count, not the array, limits the search: with a count of 1 the darker second sample must
    // be ignored.
    compressor.selectColoursAB_MaxDistance(two.data(), 1, a, b);
    EXPECT_TRUE(Same(a, two[0]) && Same(b, two[0]));
}

// The earliest pair (i < j) of largest distance, by the definition.
std::pair<unsigned, unsigned> BruteForcePair(const std::vector<Pixel<uint8_t>>& s)
{
    // The largest possible sum is 4 x 255 x 255 = 260100, so 32 bits are ample.
    uint32_t best = 0;
    std::pair<unsigned, unsigned> pair(0, 0);
    for (unsigned i = 0; i < s.size(); ++i)
        for (unsigned j = i + 1; j < s.size(); ++j)
        {
            uint32_t d = 0;
            for (int c = 0; c < 4; ++c)
                d += (uint32_t)((s[i].channels[c] - s[j].channels[c]) * (s[i].channels[c] - s[j].channels[c]));
            // The strict comparison keeps the first pair found among equal distances. With >= the
            // last one would win, and the expected colours would differ whenever several pairs
            // tie.
            if (d > best)
                best = d, pair = {i, j};
        }
    return pair;
}

TEST(ZeltcInitialColours, FarthestPairMatchesTheExhaustiveSearch)
{
    std::vector<Pixel<uint8_t>> pixels(64);
    Open4 compressor(pixels.data(), 8, 8);
    uint32_t seed = 1;
    for (unsigned count : {2u, 16u, 20u, 32u, 64u, 128u})
        for (int trial = 0; trial < 40; ++trial)
        {
            // Few distinct values make many equal distances.
            const int levels = trial % 2 ? 3 : 256;
            // Odd trials reduce each byte to 0, 100 or 200, so ties are common and the rule of the
            // earliest pair is really exercised. Even trials keep the full byte range. The seed
            // grows with each trial, so no two share their random bytes.
            std::vector<Pixel<uint8_t>> samples(count);
            const std::vector<uint8_t> bytes = RandomBytes(count * 4, ++seed);
            for (unsigned k = 0; k < count; ++k)
                for (int c = 0; c < 4; ++c)
                    samples[k].channels[c] = (uint8_t)(bytes[k * 4 + c] % levels * (levels == 3 ? 100 : 1));
            const auto pair = BruteForcePair(samples);
            Pixel<uint8_t> a, b;
            compressor.selectColoursAB_MaxDistance(samples.data(), count, a, b);
            const Pixel<uint8_t>& p = samples[pair.first];
            const Pixel<uint8_t>& q = samples[pair.second];
            const int lp = compressor.colourLuminance(p), lq = compressor.colourLuminance(q);
            // Red is the lowest byte and alpha the highest. Alpha is widened to unsigned before
            // the shift, since a value of 128 or more would otherwise reach the sign bit and upset
            // the ordering.
            auto packed = [](const Pixel<uint8_t>& x) {
                return x.channels[0] | x.channels[1] << 8 | x.channels[2] << 16 | (uint32_t)x.channels[3] << 24;
            };
            // The search fixes which two colours are chosen, and this line which of them is A: the
            // lower luminance, then the lower packed value. If both agree the colours are
            // identical and the order makes no difference.
            const bool pFirst = lp < lq || (lp == lq && packed(p) < packed(q));
            EXPECT_TRUE(Same(a, pFirst ? p : q) && Same(b, pFirst ? q : p)) << count << " trial " << trial;
        }
}

TEST(ZeltcInitialColours, ExpandedWindowWrapsAroundTheSurface)
{
    // 8 x 8 at 4 bpp: the window of block (0, 0) covers rows 6, 7, 0-5 and
    // columns 6, 7, 0-5. Only pixels (7, 7) and (5, 5) stand out.
    std::vector<Pixel<uint8_t>> pixels = Uniform(8, 8, Px(100, 100, 100, 255));
    // Seen from block (0, 0) this pixel lies at (-1, -1), so it is found only if the window wraps
    // on both axes. The bright pixel at (5, 5) is the window's far corner and tests its extent at
    // the other end.
    pixels[7 * 8 + 7] = Px(0, 0, 0, 255);
    pixels[5 * 8 + 5] = Px(250, 250, 250, 255);
    Open4 compressor(pixels.data(), 8, 8);
    Pixel<uint8_t> a, b;
    compressor.calculateColoursABForBlock(0, 0, a, b, true);
    EXPECT_TRUE(Same(a, Px(0, 0, 0, 255)));
    EXPECT_TRUE(Same(b, Px(250, 250, 250, 255)));
    // Without the expanded window only the block's own 4 x 4 pixels count. They are all grey 100,
    // so A and B must coincide.
    compressor.calculateColoursABForBlock(0, 0, a, b, false);
    EXPECT_TRUE(Same(a, Px(100, 100, 100, 255)) && Same(b, a));
}

// ---- upscaling ------------------------------------------------------------

TEST(ZeltcUpscaling, MatchesThePerPixelRuleAndWrapsAtPixelZero)
{
    std::vector<Pixel<uint8_t>> pixels(16 * 16);
    Open4 compressor(pixels.data(), 16, 16);
    const std::vector<uint8_t> bytes = RandomBytes(16 * 4, 5);
    // The random fill comes first, because the four corner blocks are then overwritten with known
    // values.
    memcpy(compressor.colourA(), bytes.data(), bytes.size());
    // Pixel (0, 0) is two pixels from the centre of its own block on each axis and two from the
    // centres of three wrapped neighbours, so all four weigh a quarter: (16 + 32 + 64 + 128) / 4 =
    // 60. The distinct values reveal a neighbour that is missed or taken twice.
    compressor.colourA()[3 * 4 + 3] = Px(16, 0, 0, 0);
    compressor.colourA()[3 * 4 + 0] = Px(32, 0, 0, 0);
    compressor.colourA()[0 * 4 + 3] = Px(64, 0, 0, 0);
    compressor.colourA()[0] = Px(128, 0, 0, 0);
    compressor.interpolateColoursAB();
    EXPECT_TRUE(Same(compressor.upscaledA()[0], Px(60, 0, 0, 0)));
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
        {
            Pixel<uint8_t> expected;
            // The single-pixel function serves as the reference for the whole-surface pass, so
            // both must keep the same rounding and wrapping.
            compressor.getInterpolatedColour(compressor.colourA(), x, y, &expected);
            ASSERT_TRUE(Same(compressor.upscaledA()[y * 16 + x], expected)) << x << "," << y;
        }
    // A block's own colour at its pixel (2, 2).
    EXPECT_TRUE(Same(compressor.upscaledA()[(4 + 2) * 16 + 8 + 2], compressor.colourA()[1 * 4 + 2]));
}

// ---- 4 bpp codes and modes ------------------------------------------------

TEST(Zeltc4bpp, CodesOfTheTranslucentPixelBetweenGreys)
{
    // In standard mode codes 1 and 2 decode to 137 and 162 per colour channel, at distances 13 and
    // 12 from 150, so code 2 wins narrowly. No standard code can give alpha 0 from two opaque
    // ends. Punch-through code 2 gives the midpoint 150 with alpha 0, an exact match.
    std::vector<Pixel<uint8_t>> pixels = Uniform(8, 8, Px(150, 150, 150, 0));
    Open4 compressor(pixels.data(), 8, 8);
    // The upscaled images are filled directly, without block colours or interpolation, as these
    // are what the modulation pass compares with the source.
    compressor.fillBlock(compressor.upscaledA(), 0, 0, Px(100, 100, 100, 255));
    compressor.fillBlock(compressor.upscaledB(), 0, 0, Px(200, 200, 200, 255));
    compressor.calculateModulations(0, 1, 0, 1);
    const auto& record = compressor.record(0, 0);
    for (int k = 0; k < 16; ++k)
    {
        EXPECT_EQ(record.standard[k], 2) << k; // (162, 162, 162, 255): 3 x 12^2 + 255^2
        EXPECT_EQ(record.punchThrough[k], 2) << k;
    }
    EXPECT_EQ(record.mode, ZELTC4bppCompressor::ePunchThrough);
    Pixel<uint8_t> decoded[16];
    compressor.decompressZELTCBlock(0, 0, decoded, ZELTC4bppCompressor::eStandard);
    EXPECT_TRUE(Same(decoded[0], Px(162, 162, 162, 255)));
    compressor.decompressZELTCBlock(0, 0, decoded, ZELTC4bppCompressor::ePunchThrough);
    EXPECT_TRUE(Same(decoded[0], Px(150, 150, 150, 0)));
    // Starts away from 0, so the check below also proves that the function writes its result.
    uint32_t error = 1;
    compressor.calculateImageBlockErrorMeanSquared(compressor.source(), decoded, error);
    EXPECT_EQ(error, 0u);
}

// The mode each block gets is the one whose decoded block has the smaller
// error (ties keep the standard mode).
TEST(Zeltc4bpp, ModeChoiceAgreesWithDecodedErrors)
{
    const std::vector<uint8_t> bytes = RandomBytes(32 * 32 * 4, 9);
    std::vector<Pixel<uint8_t>> pixels(32 * 32);
    memcpy(pixels.data(), bytes.data(), bytes.size());
    Open4 compressor(pixels.data(), 32, 32);
    // Chooses the block colours, upscales them and sets codes and modes, so the records can be
    // read without running an iteration.
    compressor.preprocess(false);
    int punchThrough = 0;
    for (uint32_t by = 0; by < 8; ++by)
        for (uint32_t bx = 0; bx < 8; ++bx)
        {
            Pixel<uint8_t> block[16];
            uint32_t standardError, punchThroughError;
            // Points at the block's first pixel inside the full-width image, while the decoded
            // block is packed. Both candidates are measured against the same pixels.
            const Pixel<uint8_t>* image = compressor.source() + by * 4 * 32 + bx * 4;
            compressor.decompressZELTCBlock(bx, by, block, ZELTC4bppCompressor::eStandard);
            compressor.calculateImageBlockErrorMeanSquared(image, block, standardError);
            compressor.decompressZELTCBlock(bx, by, block, ZELTC4bppCompressor::ePunchThrough);
            compressor.calculateImageBlockErrorMeanSquared(image, block, punchThroughError);
            const int expected = punchThroughError < standardError ? 1 : 0;
            EXPECT_EQ(compressor.record(bx, by).mode, expected) << bx << "," << by;
            punchThrough += expected;
        }
    EXPECT_GT(punchThrough, 0); // random alpha: both modes occur
    EXPECT_LT(punchThrough, 64);
}

// ---- colour step ----------------------------------------------------------

// The colour step as single-precision arithmetic on float residuals.
void ReferenceColourStep(const Pixel<uint8_t>* P, const Pixel<uint8_t>* A, const Pixel<uint8_t>* B,
                         const float* w, int count, float threshold, Pixel<uint8_t>& colourA,
                         Pixel<uint8_t>& colourB)
{
    // Both reciprocals are powers of two and so exact in single precision; taking the means adds
    // no rounding error beyond that of the sums.
    const float inverse = count == 16 ? 0.0625f : 0.03125f;
    float Sw = 0, Sww = 0, Sd[4] = {0, 0, 0, 0}, Sdw[4] = {0, 0, 0, 0};
    for (int k = 0; k < count; ++k)
    {
        Sw += w[k];
        Sww += w[k] * w[k];
        for (int c = 0; c < 4; ++c)
        {
            // The residual is what remains of the source after blending the upscaled colours by
            // the pixel's weight. Sums of d and of d * w are all that the fit below needs.
            const float d = (float)P[k].channels[c] - (1.0f - w[k]) * (float)A[k].channels[c] -
                            w[k] * (float)B[k].channels[c];
            Sd[c] += d;
            Sdw[c] += d * w[k];
        }
    }
    float m[4], length = 0;
    for (int c = 0; c < 4; ++c)
    {
        m[c] = Sd[c] * inverse;
        length += m[c] * m[c];
    }
    // A block whose mean residual is short keeps both colours. A squared length equal to the
    // threshold still updates, which the known answers check at exactly 32.
    if (length < threshold)
        return;
    // v is the variance of the weights. It is 0 when all pixels share one weight, and then no
    // slope can be fitted.
    const float mw = Sw * inverse, v = Sww * inverse - mw * mw;
    auto clampf = [](float x, float lo, float hi) { return x < lo ? lo : std::min(x, hi); };
    float a[4], b[4];
    for (int c = 0; c < 4; ++c)
    {
        a[c] = colourA.channels[c];
        b[c] = colourB.channels[c];
        if ((double)v >= 1e-10)
        {
            // Fits the residual as o + w * s by least squares: s is the covariance of residual and
            // weight divided by the variance. The line's value at weight 0 corrects A and at
            // weight 1 corrects B, each limited to 100 per channel. The order of operations
            // matters, because the results are compared exactly.
            const float s = (Sdw[c] * inverse - mw * m[c]) * (1.0f / v), o = m[c] - mw * s;
            a[c] += clampf(o, -100, 100);
            b[c] += clampf(o + s, -100, 100);
        }
        else
        {
            // With one shared weight the mean residual is split by that weight, then the gap
            // between the colours is narrowed. For weight 0, colours 100 and mean 4: a1 = 104, b1
            // = 100, g = -4, so A stays at 104 and B becomes 100 + 0.5 * 4 = 102.
            const float a1 = clampf(a[c] + (1 - mw) * m[c], 0, 255), b1 = clampf(b[c] + mw * m[c], 0, 255);
            float g = b1 - a1;
            if (std::fabs(g) < 1)
                g = 0;
            a[c] = a1 + 0.5f * mw * g;
            b[c] = b1 - 0.5f * (1 - mw) * g;
        }
        // The clamp must precede the cast, which drops the fraction and does not round.
        colourA.channels[c] = (uint8_t)clampf(a[c], 0, 255);
        colourB.channels[c] = (uint8_t)clampf(b[c], 0, 255);
    }
}

// Sets up block (0, 0) of an 8 x 8 surface: source, upscaled colours and
// codes; returns the colours after one colour step.
struct StepResult
{
    Pixel<uint8_t> a, b;
};

// Pixels with code 3 get source3 and the others source. Both upscaled images get the same colour,
// so a pixel's residual is its source minus up whatever its code; the codes act only through the
// weights.
StepResult Step4(Pixel<uint8_t> source, Pixel<uint8_t> up, const uint8_t (&codes)[16], Pixel<uint8_t> source3,
                 Pixel<uint8_t> colour)
{
    std::vector<Pixel<uint8_t>> pixels = Uniform(8, 8, source);
    Open4 compressor(pixels.data(), 8, 8);
    for (int k = 0; k < 16; ++k)
        if (codes[k] == 3)
            compressor.source()[(k / 4) * 8 + k % 4] = source3;
    compressor.fillBlock(compressor.upscaledA(), 0, 0, up);
    compressor.fillBlock(compressor.upscaledB(), 0, 0, up);
    // The block colours are stored apart from the upscaled images. The step measures residuals on
    // the images but adds its corrections to these.
    compressor.colourA()[0] = compressor.colourB()[0] = colour;
    memcpy(compressor.record(0, 0).standard, codes, 16);
    compressor.record(0, 0).mode = ZELTC4bppCompressor::eStandard;
    compressor.optimizeColoursAB(0, 1, 0, 1);
    return {compressor.colourA()[0], compressor.colourB()[0]};
}

TEST(Zeltc4bpp, ColourStepKnownAnswers)
{
    const uint8_t zeros[16] = {};
    // Eight weights of 0 and eight of 1 give a mean of 0.5 and a variance of 0.5 - 0.25 = 0.25, so
    // this pattern takes the least-squares branch, while the zeros take the other.
    const uint8_t halves[16] = {0, 3, 0, 3, 3, 0, 3, 0, 0, 3, 0, 3, 3, 0, 3, 0};
    const Pixel<uint8_t> grey = Px(100, 100, 100, 255);
    // Mean residual (4, 4, 0, 0): squared length 32, updated. All codes 0:
    // A takes the whole mean, B moves half way towards it.
    StepResult r = Step4(Px(104, 104, 100, 255), grey, zeros, grey, grey);
    EXPECT_TRUE(Same(r.a, Px(104, 104, 100, 255)));
    EXPECT_TRUE(Same(r.b, Px(102, 102, 100, 255)));
    // Squared length 31.8125 (5.5 and 1.25): unchanged.
    {
        std::vector<Pixel<uint8_t>> pixels = Uniform(8, 8, grey);
        Open4 compressor(pixels.data(), 8, 8);
        // Red differs by 5 in eight pixels and by 6 in eight, mean 5.5. Green differs by 5 in four
        // of sixteen, mean 1.25. The squares 30.25 and 1.5625 add up to just under the threshold
        // of 32.
        for (int k = 0; k < 16; ++k)
            compressor.source()[(k / 4) * 8 + k % 4] = Px(100 + (k < 8 ? 5 : 6), 100 + (k < 4 ? 5 : 0), 100, 255);
        compressor.fillBlock(compressor.upscaledA(), 0, 0, grey);
        compressor.fillBlock(compressor.upscaledB(), 0, 0, grey);
        compressor.colourA()[0] = compressor.colourB()[0] = grey;
        compressor.record(0, 0).mode = ZELTC4bppCompressor::eStandard;
        compressor.optimizeColoursAB(0, 1, 0, 1);
        EXPECT_TRUE(Same(compressor.colourA()[0], grey));
        EXPECT_TRUE(Same(compressor.colourB()[0], grey));
    }
    // Least squares: B would move by 250 in red, limited to 100.
    r = Step4(Px(0, 0, 0, 255), Px(0, 0, 0, 255), halves, Px(250, 0, 0, 255), Px(0, 0, 0, 255));
    EXPECT_TRUE(Same(r.a, Px(0, 0, 0, 255)));
    EXPECT_TRUE(Same(r.b, Px(100, 0, 0, 255)));
    // Equal weights: no limit, only the clamp to 0-255.
    r = Step4(Px(250, 0, 0, 255), Px(0, 0, 0, 255), zeros, Px(0, 0, 0, 255), Px(0, 0, 0, 255));
    EXPECT_TRUE(Same(r.a, Px(250, 0, 0, 255)));
    EXPECT_TRUE(Same(r.b, Px(125, 0, 0, 255)));
}

TEST(ZeltcColourStep, BothRatesMatchSinglePrecisionArithmetic)
{
    for (int rate = 0; rate < 2; ++rate)
        for (uint32_t seed = 1; seed <= 4; ++seed)
        {
            // Blocks are 4 or 8 pixels wide and 4 high, so both rates give a grid of 8 x 8 blocks
            // and the checks can share their indexing.
            const uint32_t W = rate ? 8 : 4, width = 8 * W, height = 32;
            const std::vector<uint8_t> bytes = RandomBytes((size_t)width * height * 4, seed * 7 + rate);
            std::vector<Pixel<uint8_t>> pixels((size_t)width * height);
            memcpy(pixels.data(), bytes.data(), bytes.size());
            std::unique_ptr<ZELTCCompressor> owner;
            std::vector<Pixel<uint8_t>> before, expectedA, expectedB;
            // Generic in the compressor type, as the two rates have different record layouts;
            // weightOf hides that difference by returning one weight per pixel.
            auto check = [&](auto& compressor, auto weightOf) {
                compressor.preprocess(false);
                // Smooth the colours so that both branches and the clamps occur.
                for (uint32_t i = 0; i < 64; ++i)
                    if (i % 5 == 0)
                        compressor.colourB()[i] = compressor.colourA()[i];
                // The colours were just edited, so the upscaled images must be rebuilt first and
                // the codes then chosen from them. In the other order the codes would belong to
                // the old colours.
                compressor.interpolateColoursAB();
                compressor.calculateModulations();
                // Copied before optimizeColoursAB overwrites the colours in place. The reference
                // then updates these copies block by block from the same images and codes.
                std::vector<Pixel<uint8_t>> a(compressor.colourA(), compressor.colourA() + 64);
                std::vector<Pixel<uint8_t>> b(compressor.colourB(), compressor.colourB() + 64);
                for (uint32_t by = 0; by < 8; ++by)
                    for (uint32_t bx = 0; bx < 8; ++bx)
                    {
                        std::vector<Pixel<uint8_t>> P, A, B;
                        for (uint32_t y = 0; y < 4; ++y)
                            for (uint32_t x = 0; x < W; ++x)
                            {
                                const size_t at = (size_t)(by * 4 + y) * width + bx * W + x;
                                P.push_back(compressor.source()[at]);
                                A.push_back(compressor.upscaledA()[at]);
                                B.push_back(compressor.upscaledB()[at]);
                            }
                        float w[32];
                        weightOf(compressor, bx, by, w);
                        // The threshold grows from 32 to 128 for the blocks of 32 pixels.
                        ReferenceColourStep(P.data(), A.data(), B.data(), w, (int)(4 * W), rate ? 128.0f : 32.0f,
                                            a[by * 8 + bx], b[by * 8 + bx]);
                    }
                compressor.optimizeColoursAB();
                for (uint32_t i = 0; i < 64; ++i)
                {
                    // A failed assertion leaves only the lambda, so the remaining seeds and rates
                    // still run.
                    ASSERT_TRUE(Same(compressor.colourA()[i], a[i])) << "rate " << rate << " block " << i;
                    ASSERT_TRUE(Same(compressor.colourB()[i], b[i])) << "rate " << rate << " block " << i;
                }
            };
            if (rate == 0)
            {
                Open4 compressor(pixels.data(), width, height);
                check(compressor, [](Open4& c, uint32_t bx, uint32_t by, float* w) {
                    // The four codes as fractions 0, 3/8, 5/8 and 1 of the way from A to B. The
                    // colour step uses this table for the codes of both modes.
                    static const float table[4] = {0, 0.375f, 0.625f, 1};
                    const auto& r = c.record(bx, by);
                    for (int k = 0; k < 16; ++k)
                        w[k] = table[(r.mode ? r.punchThrough : r.standard)[k]];
                });
            }
            else
            {
                Open2 compressor(pixels.data(), width, height);
                check(compressor, [](Open2& c, uint32_t bx, uint32_t by, float* w) {
                    uint8_t weights[32];
                    c.getModulationValues(bx, by, (ZELTC2bppCompressor::eZELTCMode)c.record(bx, by).mode, weights);
                    // The weights are whole eighths, so the division is exact. They already
                    // include the pixels that a checkerboard mode interpolates from their
                    // neighbours.
                    for (int k = 0; k < 32; ++k)
                        w[k] = weights[k] / 8.0f;
                });
            }
        }
}

// ---- 2 bpp ----------------------------------------------------------------

TEST(Zeltc2bpp, ModulationWeightsAtTheBlockEdges)
{
    std::vector<Pixel<uint8_t>> pixels(16 * 8);
    Open2 compressor(pixels.data(), 16, 8);
    auto& record = compressor.record(0, 0);
    uint8_t w[32];
    memset(record.checkerboard, 3, 32);
    compressor.getModulationValues(0, 0, ZELTC2bppCompressor::eBothDirections, w);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 32), std::vector<uint8_t>(32, 8));
    memset(record.checkerboard, 0, 32);
    // Only pixels with an even x + y hold a code of their own in these modes. Pixel (7, 0) is
    // interpolated, and as its right neighbour lies in another block, it takes the left one's 5
    // unaveraged. Likewise (1, 0) has no pixel above it and takes the 3 below.
    record.checkerboard[6] = 2;          // (6, 0): T 5
    record.checkerboard[8 * 1 + 1] = 1;  // (1, 1): T 3
    compressor.getModulationValues(0, 0, ZELTC2bppCompressor::eHorizontalOnly, w);
    EXPECT_EQ(w[7], 5); // one horizontal neighbour
    compressor.getModulationValues(0, 0, ZELTC2bppCompressor::eVerticalOnly, w);
    EXPECT_EQ(w[1], 3); // one vertical neighbour
    memset(record.checkerboard, 0, 32);
    record.checkerboard[0] = 3;
    compressor.getModulationValues(0, 0, ZELTC2bppCompressor::eHorizontalOnly, w);
    // Pixel (1, 0) lies between weights 8 and 0; the added 1 rounds halves up.
    EXPECT_EQ(w[1], 4); // (8 + 0 + 1) / 2
    record.direct[5] = 3;
    compressor.getModulationValues(0, 0, ZELTC2bppCompressor::eDirect, w);
    EXPECT_EQ(w[5], 8);
    EXPECT_EQ(w[4], 0);
}

TEST(Zeltc2bpp, TheBothDirectionsModeCountsAQuarter)
{
    // Red only: A 0, B 8, so a pixel decodes to its weight. Mode errors
    // (direct, both, horizontal, vertical): 24, 100, 95, 107 and 26, 100, 97, 122.
    const uint8_t reds[2][32] = {
        {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 6},
        {0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 2}};
    // The errors of the other three modes are multiplied by 4 before the comparison. In the first
    // case direct costs 4 * 24 = 96, below 100, and wins. In the second it costs 4 * 26 = 104, so
    // both-directions wins with 100. Without the factor direct would win twice.
    const int expectedMode[2] = {ZELTC2bppCompressor::eDirect, ZELTC2bppCompressor::eBothDirections};
    for (int c = 0; c < 2; ++c)
    {
        std::vector<Pixel<uint8_t>> pixels = Uniform(16, 8, Px(0, 0, 0, 0));
        Open2 compressor(pixels.data(), 16, 8);
        for (int k = 0; k < 32; ++k)
            compressor.source()[(k / 8) * 16 + k % 8] = Px(reds[c][k], 0, 0, 0);
        compressor.fillBlock(compressor.upscaledA(), 0, 0, Px(0, 0, 0, 0));
        compressor.fillBlock(compressor.upscaledB(), 0, 0, Px(8, 0, 0, 0));
        compressor.calculateModulations(0, 1, 0, 1);
        EXPECT_EQ(compressor.record(0, 0).mode, expectedMode[c]) << "case " << c;
    }
}

TEST(Zeltc2bpp, ModeChoiceAgreesWithWeightedDecodedErrors)
{
    const std::vector<uint8_t> bytes = RandomBytes(64 * 16 * 4, 3);
    std::vector<Pixel<uint8_t>> pixels(64 * 16);
    // Smooth on the left, two colours on the right, so that modes of both kinds occur.
    for (size_t i = 0; i < pixels.size(); ++i)
        for (int c = 0; c < 4; ++c)
            pixels[i].channels[c] = i % 64 < 32 ? (uint8_t)((i % 64) * 3 + (i / 64) * 5 * c + bytes[i * 4 + c] % 40)
                                                : (uint8_t)(bytes[i * 4] & 1 ? 255 : 0);
    Open2 compressor(pixels.data(), 64, 16);
    compressor.preprocess(true);
    int seen[4] = {0, 0, 0, 0};
    for (uint32_t by = 0; by < 4; ++by)
        for (uint32_t bx = 0; bx < 8; ++bx)
        {
            uint32_t best = 0;
            int mode = 0;
            for (int m = 0; m < 4; ++m)
            {
                Pixel<uint8_t> block[32];
                uint32_t error;
                compressor.decompressZELTCBlock(bx, by, block, (ZELTC2bppCompressor::eZELTCMode)m);
                compressor.calculateImageBlockErrorMeanSquared(compressor.source() + by * 4 * 64 + bx * 8, block,
                                                               error);
                // Applies the same factor as the compressor, to errors measured on really decoded
                // blocks.
                error *= m == 1 ? 1 : 4;
                // Mode 0 sets the starting value and the strict comparison then keeps the lower
                // mode number on a tie.
                if (m == 0 || error < best)
                    best = error, mode = m;
            }
            EXPECT_EQ(compressor.record(bx, by).mode, mode) << bx << "," << by;
            ++seen[mode];
        }
    EXPECT_GT(seen[0] + seen[2] + seen[3], 0);
    EXPECT_GT(seen[1], 0);
}

TEST(Zeltc2bpp, WritesTheInterpolationSignalAfterTheCodes)
{
    std::vector<Pixel<uint8_t>> pixels = Uniform(16, 8, Px(9, 9, 9, 255));
    Open2 compressor(pixels.data(), 16, 8);
    for (uint32_t i = 0; i < 4; ++i)
        compressor.colourA()[i] = compressor.colourB()[i] = Px(9, 9, 9, 255);
    auto& record = compressor.record(0, 0);
    memset(record.checkerboard, 3, 32); // codes 3 everywhere: bits 0, 20 and 21 set
    std::vector<ZELTCBlockData> blocks(4);
    // Sixteen stored codes of 3 fill all 32 bits, so a cleared bit can only come from the mode
    // signal: mode 1 clears bit 0, mode 2 clears bit 20 and mode 3 leaves both set. The entry for
    // mode 0 is never read, as the loop starts at 1.
    const uint32_t expected[4] = {0, 0xFFFFFFFEu, 0xFFEFFFFFu, 0xFFFFFFFFu};
    for (uint8_t mode = 1; mode < 4; ++mode)
    {
        record.mode = mode;
        compressor.getCompressedData(blocks.data(), true);
        EXPECT_EQ(blocks[0].modulationData, expected[mode]) << (int)mode;
        // The lowest bit of the colour word tells the interpolating modes from the direct one.
        EXPECT_EQ(blocks[0].colourData & 1u, 1u);
    }
    record.mode = 0;
    memset(record.direct, 0, 32);
    // Direct mode stores one bit per pixel, so code 3 at pixel 9 sets bit 9 and no other.
    record.direct[9] = 3;
    compressor.getCompressedData(blocks.data(), true);
    EXPECT_EQ(blocks[0].modulationData, 1u << 9);
    EXPECT_EQ(blocks[0].colourData & 1u, 0u);
}

TEST(Zeltc2bpp, PreprocessFlagChangesNothing)
{
    const std::vector<uint8_t> bytes = RandomBytes(32 * 16 * 4, 4);
    std::vector<uint8_t> out[2];
    for (int flag = 0; flag < 2; ++flag)
    {
        // At 2 bits per pixel, 32 x 16 pixels take 128 bytes.
        out[flag].resize(32 * 16 / 4);
        EXPECT_EQ(zeltcCompress2bppMW(bytes.data(), out[flag].data(), 32, 16, false, flag == 1, 3), 128u);
    }
    EXPECT_EQ(out[0], out[1]);
}

// ---- whole surfaces ---------------------------------------------------------

TEST(ZeltcFast, UniformSurfaces)
{
    for (const Pixel<uint8_t> colour : {Px(200, 100, 50, 255), Px(30, 60, 90, 128)})
    {
        // The expected colour word comes from the block's own setters, so the comparison allows
        // for the precision lost in packing.
        ZELTCBlockData expected;
        expected.setColourA(colour);
        expected.setColourB(colour);
        for (int twoBpp = 0; twoBpp < 2; ++twoBpp)
        {
            const uint32_t width = twoBpp ? 32 : 16, height = 16;
            const std::vector<Pixel<uint8_t>> pixels = Uniform(width, height, colour);
            std::vector<ZELTCBlockData> blocks(width * height / (twoBpp ? 32 : 16));
            EXPECT_EQ(zeltcCompressMW(pixels.data(), blocks.data(), width, height, true, true, twoBpp, 8),
                      blocks.size() * 8);
            for (const ZELTCBlockData& b : blocks)
            {
                // With A equal to B every standard code reproduces the colour, so these values pin
                // down which code is written on a tie: code 0 at 4 bpp, set bits at 2 bpp.
                ASSERT_EQ(b.modulationData, twoBpp ? 0xFFFFFFFFu : 0u);
                ASSERT_EQ(b.colourData, expected.colourData);
            }
            // The upscaled images equal the source.
            if (!twoBpp)
            {
                Open4 compressor(pixels.data(), width, height);
                // Blending equal colours must lose nothing to rounding; otherwise a flat surface
                // would show residuals.
                compressor.preprocess(true);
                for (size_t i = 0; i < pixels.size(); ++i)
                    ASSERT_TRUE(Same(compressor.upscaledA()[i], colour) && Same(compressor.upscaledB()[i], colour));
            }
        }
    }
}

TEST(ZeltcFast, NoIterationsWriteWhatPreprocessChose)
{
    const std::vector<uint8_t> bytes = RandomBytes(32 * 32 * 4, 11);
    for (int twoBpp = 0; twoBpp < 2; ++twoBpp)
    {
        std::vector<ZELTCBlockData> fromEntry(twoBpp ? 32 : 64), direct(fromEntry.size());
        // A count of 0 must skip the iterations but still preprocess and write the blocks. The
        // flag before the rate is true, to match preprocess(true) below.
        zeltcCompressMW(bytes.data(), fromEntry.data(), 32, 32, false, true, twoBpp, 0);
        const auto* pixels = reinterpret_cast<const Pixel<uint8_t>*>(bytes.data());
        if (twoBpp)
        {
            ZELTC2bppCompressor compressor(pixels, 32, 32);
            compressor.preprocess(true);
            compressor.getCompressedData(direct.data(), true);
        }
        else
        {
            ZELTC4bppCompressor compressor(pixels, 32, 32);
            compressor.preprocess(true);
            compressor.getCompressedData(direct.data(), true);
        }
        EXPECT_EQ(0, memcmp(fromEntry.data(), direct.data(), direct.size() * 8)) << twoBpp;
    }
}

TEST(ZeltcFast, AlphaFlagChangesNothingAndSizesFollowTheRate)
{
    const std::vector<uint8_t> bytes = RandomBytes(16 * 8 * 4, 12);
    for (int twoBpp = 0; twoBpp < 2; ++twoBpp)
    {
        const uint32_t width = twoBpp ? 16 : 8;
        // Four blocks of 8 bytes at either rate: 8 x 8 pixels at 4 bpp or 16 x 8 at 2 bpp. The
        // source has random alpha, so a flag that did affect alpha would show in the blocks.
        std::vector<uint8_t> with(32), without(32);
        EXPECT_EQ(zeltcCompressMW(bytes.data(), with.data(), width, 8, true, true, twoBpp, 8), 32u);
        EXPECT_EQ(zeltcCompressMW(bytes.data(), without.data(), width, 8, false, true, twoBpp, 8), 32u);
        EXPECT_EQ(with, without);
    }
}

// RGB PSNR of a decoded smooth picture (periodic, as the format wraps around).
double SmoothPicturePSNR(bool twoBpp)
{
    const uint32_t side = 64;
    std::vector<uint8_t> pixels(side * side * 4);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x)
        {
            uint8_t* p = &pixels[(y * side + x) * 4];
            // One full period spans the picture, so opposite edges meet smoothly. A jump there
            // would disturb the edge blocks, whose colours are blended with those of the far side.
            // The waves stay within 28 to 228 and never clip.
            const double t = 6.283185307179586 / side;
            p[0] = (uint8_t)(128 + 100 * std::sin(x * t));
            p[1] = (uint8_t)(128 + 100 * std::cos(y * t));
            p[2] = (uint8_t)(128 + 60 * std::sin((x + y) * t));
            p[3] = 255;
        }
    std::vector<uint8_t> blocks(side * side / (twoBpp ? 4 : 2)), decoded(pixels.size());
    zeltcCompressMW(pixels.data(), blocks.data(), side, side, true, true, twoBpp, 8);
    // The decoder's return value must equal the size of the compressed data. EXPECT is needed
    // here, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ZELTDecompressZELTC(blocks.data(), twoBpp ? 1 : 0, side, side, decoded.data()), blocks.size());
    double sum = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
        if (i % 4 != 3)
            sum += (pixels[i] - decoded[i]) * (pixels[i] - decoded[i]);
    // The mean is taken over three channels, as alpha is skipped above. A perfect match would
    // divide by zero and give infinity, which still passes the tests.
    return 10 * std::log10(255.0 * 255.0 / (sum / (side * side * 3)));
}

TEST(ZeltcFast, SmoothPictureSurvivesTheRoundTrip)
{
    // 35 dB corresponds to a mean squared error of about 20.6 and 30 dB to about 65; the lower
    // rate is allowed the larger loss.
    EXPECT_GT(SmoothPicturePSNR(false), 35.0);
    EXPECT_GT(SmoothPicturePSNR(true), 30.0);
}
} // namespace
