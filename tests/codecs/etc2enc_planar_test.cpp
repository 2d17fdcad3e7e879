// Planar-mode encoders: least-squares fit and exhaustive search.
#include <gtest/gtest.h>

#include <cstdlib>

#include "etc2enc_util.h"

using namespace zeltexture;
using etc2test::Rgb;

namespace
{
// Reads one 6- or 7-bit field out of the 57-bit planar word pair, before any conversion to a real
// block. The first word holds O of the three channels and H of red and green; blue H and the three
// V fields are in the second word. Green fields have 7 bits, red and blue 6.
int fieldOf(unsigned w1, unsigned w2, int channel, int which)
{
    // which: 0 = O, 1 = H, 2 = V
    static const int shift1[3][2] = {{26, 7}, {19, 0}, {13, -1}};
    if (which == 0)
        return (w1 >> shift1[channel][0]) & (channel == 1 ? 127 : 63);
    if (which == 1)
        return channel == 0 ? (w1 >> 7) & 63 : channel == 1 ? w1 & 127 : (w2 >> 26) & 63;
    return channel == 0 ? (w2 >> 20) & 63 : channel == 1 ? (w2 >> 13) & 127 : (w2 >> 7) & 63;
}

// A flat block needs a plane without slope, so O, H and V of a channel must all quantise to the
// same code.
TEST(ETC2EncPlanar, FlatBlockFitsItsColour)
{
    struct Case
    {
        int r, g, b;
    };
    for (Case c : {Case{0, 0, 0}, Case{255, 255, 255}, Case{100, 37, 201}})
    {
        Rgb img(4, 4);
        img.fill(c.r, c.g, c.b);
        unsigned w1 = 0, w2 = 0;
        compressBlockPlanar57(img.data(), 4, 0, 0, w1, w2);
        // Rounds to the nearest code on the 6- or 7-bit scale. For (100, 37, 201) this gives 24.7
        // to 25, 18.4 to 18 and 49.7 to 50.
        const int expect[3] = {static_cast<int>(c.r / (255.0 / 63) + 0.5), static_cast<int>(c.g / (255.0 / 127) + 0.5),
                               static_cast<int>(c.b / (255.0 / 63) + 0.5)};
        for (int ch = 0; ch < 3; ++ch)
            for (int which = 0; which < 3; ++which)
                EXPECT_EQ(fieldOf(w1, w2, ch, which), expect[ch]) << ch << " " << which;
        // The second word ends with blue V at bits 7 to 12, so the seven bits under it carry no
        // field and must stay clear.
        EXPECT_EQ(w2 & 127u, 0u);
    }
}

TEST(ETC2EncPlanar, FitClampsToTheRange)
{
    // A steep ramp whose fitted extrapolations leave 0..255.
    Rgb img(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            // Red is 0, 0, 0, 255 along each row. The least-squares line has mean 63.75 and slope
            // 76.5, which gives -51 at x = 0 and 255 at x = 4, where H lies. Green is the mirror
            // image, with 306 and 0, so the O values need clamping and the H values end up at the
            // limits of the range.
            int v = x == 3 ? 255 : 0;
            img.set(x, y, v, 255 - v, v);
        }
    unsigned w1 = 0, w2 = 0;
    compressBlockPlanar57(img.data(), 4, 0, 0, w1, w2);
    EXPECT_EQ(fieldOf(w1, w2, 0, 1), 63);   // red H above 255
    EXPECT_EQ(fieldOf(w1, w2, 1, 1), 0);    // green H below 0
    EXPECT_EQ(fieldOf(w1, w2, 2, 1), 63);
}

TEST(ETC2EncPlanar, MatrixHelpers)
{
    double a[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
    double b[3] = {1, 0, -1};          // 3 x 1
    // The initialiser order is width, height, data, with the data stored row by row. The product
    // is therefore 1 - 3 = -2 and 4 - 6 = -2, one column of two rows.
    dMatrix A{3, 2, a};
    dMatrix B{1, 3, b};
    dMatrix* p = multiplyMatrices(&A, &B);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->width, 1);
    EXPECT_EQ(p->height, 2);
    EXPECT_DOUBLE_EQ(p->data[0], -2.0);
    EXPECT_DOUBLE_EQ(p->data[1], -2.0);
    // The product and its data are two separate malloc blocks owned by the caller. The data goes
    // first, because its pointer is read through p.
    std::free(p->data);
    std::free(p);
    EXPECT_EQ(multiplyMatrices(&B, &A), nullptr);  // 1 column against 2 rows
    // The transpose happens in place: width and height swap, and the caller's own array a is
    // rewritten in the new order, which is why the check below reads a.
    transposeMatrix(&A);
    EXPECT_EQ(A.width, 2);
    EXPECT_EQ(A.height, 3);
    const double t[6] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(a[i], t[i]);
}

// Error of one channel of a planar triple over the block, by the decoder's rule.
unsigned channelError(Rgb& img, int channel, int O, int H, int V, unsigned weight)
{
    // Widens a code to 8 bits by repeating its top bits at the bottom, so that the largest code
    // reaches 255: 63 becomes 252 | 3, and 25 becomes 100 | 1 = 101.
    auto expand = [channel](int v) { return channel == 1 ? (v << 1) | (v >> 6) : (v << 2) | (v >> 4); };
    int o = expand(O), h = expand(H), v = expand(V);
    unsigned e = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            // H and V belong to x = 4 and y = 4, just outside the block, so the sum is in quarters
            // and the 2 rounds it. Inside the block it can still overshoot: with o = 0 and h = v =
            // 255, pixel (3, 3) gives 1532 >> 2 = 383, clamped to 255.
            int value = (4 * o + x * (h - o) + y * (v - o) + 2) >> 2;
            value = value < 0 ? 0 : value > 255 ? 255 : value;
            int d = value - img.at(x, y)[channel];
            // The weight is unsigned, so a negative d wraps in the first product and wraps back in
            // the second. Even with weight 587, sixteen pixels add up to at most 610714800, which
            // fits.
            e += weight * d * d;
        }
    return e;
}

// Every triple of every channel: the search reaches the least error.
TEST(ETC2EncPlanar, ExhaustiveReachesBruteForceMinimum)
{
    std::mt19937 rng(11);
    for (int kind = 0; kind < 3; ++kind)
    {
        Rgb img = etc2test::randomBlock(rng, kind);
        unsigned w1 = 0, w2 = 0;
        compressBlockPlanar57(img.data(), 4, 0, 0, w1, w2);
        unsigned err[3];
        // The error of the fit on each channel serves as that channel's starting bound for the
        // search and as the yardstick for the result.
        for (int ch = 0; ch < 3; ++ch)
            err[ch] = channelError(img, ch, fieldOf(w1, w2, ch, 0), fieldOf(w1, w2, ch, 1), fieldOf(w1, w2, ch, 2), 1);
        unsigned e1 = w1, e2 = w2;
        // e1 and e2 are both input and output: they enter holding the fit. A 4 x 4 RGB block
        // cannot have a plain error above 16 * 3 * 255 * 255 = 3121200, so the total leaves the
        // search room and the channel bounds do the limiting.
        compressBlockPlanar57Exhaustive(img.data(), 4, 0, 0, e1, e2, 3121200, err[0], err[1], err[2]);
        for (int ch = 0; ch < 3; ++ch)
        {
            int n = ch == 1 ? 128 : 64;
            unsigned best = ~0u;
            // Tries 64 * 64 * 64 = 262144 triples for red and blue and 128 * 128 * 128 = 2097152
            // for green, each over sixteen pixels, so raising the number of kinds is costly.
            for (int O = 0; O < n; ++O)
                for (int H = 0; H < n; ++H)
                    for (int V = 0; V < n; ++V)
                        best = std::min(best, channelError(img, ch, O, H, V, 1));
            // Compares errors and not triples, since several triples can share the least error and
            // the search may return a different one of them.
            EXPECT_EQ(channelError(img, ch, fieldOf(e1, e2, ch, 0), fieldOf(e1, e2, ch, 1), fieldOf(e1, e2, ch, 2), 1),
                      best)
                << "kind " << kind << " channel " << ch;
            EXPECT_LE(best, err[ch]);
        }
    }
}

TEST(ETC2EncPlanar, ExhaustiveNeverWorseThanItsStartWithinTheBound)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 8; ++i)
    {
        Rgb img = etc2test::randomBlock(rng, i);
        unsigned w1 = 0, w2 = 0;
        compressBlockPlanar57(img.data(), 4, 0, 0, w1, w2);
        unsigned err[3];
        for (int ch = 0; ch < 3; ++ch)
            err[ch] = channelError(img, ch, fieldOf(w1, w2, ch, 0), fieldOf(w1, w2, ch, 1), fieldOf(w1, w2, ch, 2), 1);
        // This is the tightest total the starting triples themselves still meet, so a bound test
        // that cut off too early would show up here.
        unsigned total = err[0] + err[1] + err[2];
        unsigned e1 = w1, e2 = w2;
        compressBlockPlanar57Exhaustive(img.data(), 4, 0, 0, e1, e2, total, err[0], err[1], err[2]);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_LE(channelError(img, ch, fieldOf(e1, e2, ch, 0), fieldOf(e1, e2, ch, 1), fieldOf(e1, e2, ch, 2), 1),
                      err[ch]);
    }
}

// A channel with no triple inside its bound keeps the values passed in.
TEST(ETC2EncPlanar, ExhaustiveKeepsPassedTripleWhenNothingFits)
{
    std::mt19937 rng(8);
    // Kind 2 is sixteen unrelated pixels, which no plane reproduces exactly, so no triple can
    // reach the zero bounds passed below.
    Rgb img = etc2test::randomBlock(rng, 2);
    unsigned w1 = 0, w2 = 0;
    compressBlockPlanar57(img.data(), 4, 0, 0, w1, w2);
    unsigned e1 = w1, e2 = w2;
    compressBlockPlanar57Exhaustive(img.data(), 4, 0, 0, e1, e2, 0, 0, 0, 0);
    EXPECT_EQ(e1, w1);
    EXPECT_EQ(e2, w2);
}

TEST(ETC2EncPlanar, PerceptualSearchGivesUpUnderATightBound)
{
    std::mt19937 rng(4);
    Rgb img = etc2test::randomBlock(rng, 2);
    unsigned w1 = 0, w2 = 0;
    compressBlockPlanar57(img.data(), 4, 0, 0, w1, w2);
    unsigned e1 = w1, e2 = w2;
    // Here the total of 1 cannot be met although the channel bounds are wide. The expected result
    // is two zero words, not the passed fit, so a caller must keep its own copy of the start.
    compressBlockPlanar57ExhaustivePerceptual(img.data(), 4, 0, 0, e1, e2, 1, 1040400000, 1040400000, 1040400000);
    EXPECT_EQ(e1, 0u);
    EXPECT_EQ(e2, 0u);

    // With room, the result beats or equals the fit on the perceptual scale.
    unsigned err[3];
    const unsigned weight[3] = {299, 587, 114};
    for (int ch = 0; ch < 3; ++ch)
        err[ch] = channelError(img, ch, fieldOf(w1, w2, ch, 0), fieldOf(w1, w2, ch, 1), fieldOf(w1, w2, ch, 2),
                               weight[ch]);
    // The call above cleared both words, so the fit has to be loaded again before the second
    // search.
    e1 = w1;
    e2 = w2;
    compressBlockPlanar57ExhaustivePerceptual(img.data(), 4, 0, 0, e1, e2, 1040400000, err[0], err[1], err[2]);
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_LE(channelError(img, ch, fieldOf(e1, e2, ch, 0), fieldOf(e1, e2, ch, 1), fieldOf(e1, e2, ch, 2),
                               weight[ch]),
                  err[ch]);
}

// The channel functions split the block into disjoint pixel sets.
TEST(ETC2EncPlanar, ChannelPiecesAddUpToTheChannelError)
{
    std::mt19937 rng(9);
    Rgb img = etc2test::randomBlock(rng, 0);
    unsigned char block[64];
    // Lays the pixels out row by row, four bytes each with the fourth byte 0, as the channel
    // functions expect.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int k = 0; k < 4; ++k)
                block[16 * y + 4 * x + k] = k < 3 ? img.at(x, y)[k] : 0;
    for (int t = 0; t < 50; ++t)
    {
        int O = rng() % 64, H = rng() % 64, V = rng() % 64, G = rng() % 128;
        // In the formula of channelError a pixel with y = 0 depends on O and H alone, one with x =
        // 0 on O and V alone, and one with x + y = 4 on H and V alone, because O cancels there.
        // This is what lets a piece be computed from two of the three fields. The bound ~0u keeps
        // the sums from being cut short.
        unsigned low = calcLowestPossibleRedOH(block, O, H, ~0u);
        unsigned total = calcErrorPlanarOnlyRed(block, O, H, V, low, calcBBBred(block, O, V), calcCCCred(block, H, V), ~0u);
        EXPECT_EQ(total, channelError(img, 0, O, H, V, 1));
        low = calcLowestPossibleGreenOHperceptual(block, G, G, ~0u);
        // The green pieces come back unweighted and are scaled by 587 here, while low already
        // carries the weight. The blue perceptual pieces further down are weighted by their own
        // functions.
        total = calcErrorPlanarOnlyGreenPerceptual(block, G, G, G, low, 587 * calcBBBgreen(block, G, G),
                                                   587 * calcCCCgreen(block, G, G), ~0u);
        EXPECT_EQ(total, channelError(img, 1, G, G, G, 587));
        low = calcLowestPossibleBlueOHperceptual(block, O, H, ~0u);
        total = calcErrorPlanarOnlyBluePerceptual(block, O, H, V, low, calcBBBbluePerceptual(block, O, V),
                                                  calcCCCbluePerceptual(block, H, V), ~0u);
        EXPECT_EQ(total, channelError(img, 2, O, H, V, 114));
    }
}
} // namespace
