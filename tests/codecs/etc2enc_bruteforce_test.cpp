// Slow: brute force over every T pair, every H pair and every planar triple.
// The exhaustive encoders and the exhaustive choice reach the least error.
#include <gtest/gtest.h>

#include <algorithm>

#include "etc2enc_util.h"

using namespace zeltexture;
using etc2test::Rgb;

namespace
{
// Each offset is added to all three channels alike, so the colours made from a base lie on a grey
// diagonal through it. The index d matches the order of the inner tables below.
const int kDist[8] = {3, 6, 11, 16, 23, 32, 41, 64};

// The parameters are int so differences can go negative. One pixel reaches at most 3 * 255 * 255 =
// 195075, and sixteen of them 3121200, so a block sum fits in unsigned.
unsigned dist2(const uint8_t* p, int r, int g, int b)
{
    return unsigned((p[0] - r) * (p[0] - r) + (p[1] - g) * (p[1] - g) + (p[2] - b) * (p[2] - b));
}

int sat(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Least T error over all ordered pairs of 4-bit colours.
unsigned bruteT(Rgb& img)
{
    // Errors are worked out once per colour, distance and pixel. The pair search covers 4096 *
    // 4096 * 8 combinations and then needs only minimums and additions.
    std::vector<unsigned> single(4096 * 16), triple(4096 * 8 * 16);
    for (int c = 0; c < 4096; ++c)
    {
        // c packs three 4-bit channels with red on top. Multiplying by 17 repeats the nibble, so
        // 10 becomes 170 and 15 becomes 255.
        int r = (c >> 8) * 17, g = ((c >> 4) & 15) * 17, b = (c & 15) * 17;
        for (int p = 0; p < 16; ++p)
        {
            const uint8_t* px = img.at(p % 4, p / 4);
            single[c * 16 + p] = dist2(px, r, g, b);
            for (int d = 0; d < 8; ++d)
            {
                int t = kDist[d];
                // Colours are clamped before measuring, as 255 + 64 must count as 255. The entry
                // is the best of the base colour and its two shifted versions.
                triple[(c * 8 + d) * 16 + p] = std::min({dist2(px, r, g, b), dist2(px, sat(r + t), sat(g + t), sat(b + t)),
                                                         dist2(px, sat(r - t), sat(g - t), sat(b - t))});
            }
        }
    }
    unsigned best = ~0u;
    // The order of the pair matters: c1 supplies three paint colours and c0 only one, so both
    // arrangements are tried.
    for (int c1 = 0; c1 < 4096; ++c1)
        for (int d = 0; d < 8; ++d)
        {
            const unsigned* q = &triple[(c1 * 8 + d) * 16];
            for (int c0 = 0; c0 < 4096; ++c0)
            {
                const unsigned* s = &single[c0 * 16];
                unsigned sum = 0;
                for (int p = 0; p < 16; ++p)
                    sum += std::min(s[p], q[p]);
                best = std::min(best, sum);
            }
        }
    return best;
}

// Least H error over all pairs of distinct 4-bit colours.
unsigned bruteH(Rgb& img)
{
    // The distance is the outermost index here, because both colours of an H pair share one
    // distance and the search fixes d first.
    std::vector<unsigned> pairOf(4096 * 8 * 16);
    for (int c = 0; c < 4096; ++c)
    {
        int r = (c >> 8) * 17, g = ((c >> 4) & 15) * 17, b = (c & 15) * 17;
        for (int d = 0; d < 8; ++d)
            for (int p = 0; p < 16; ++p)
            {
                const uint8_t* px = img.at(p % 4, p / 4);
                int t = kDist[d];
                pairOf[(d * 4096 + c) * 16 + p] =
                    std::min(dist2(px, sat(r + t), sat(g + t), sat(b + t)), dist2(px, sat(r - t), sat(g - t), sat(b - t)));
            }
    }
    unsigned best = ~0u;
    for (int d = 0; d < 8; ++d)
        for (int a = 0; a < 4096; ++a)
        {
            const unsigned* A = &pairOf[(d * 4096 + a) * 16];
            // Swapping a and b gives the same sum, so half the pairs are enough. Equal colours can
            // be skipped as well: min(A, B) is never above A, so a distinct partner does at least
            // as well.
            for (int b = a + 1; b < 4096; ++b)
            {
                const unsigned* B = &pairOf[(d * 4096 + b) * 16];
                unsigned sum = 0;
                for (int p = 0; p < 16; ++p)
                    sum += std::min(A[p], B[p]);
                best = std::min(best, sum);
            }
        }
    return best;
}

unsigned brutePlanar(Rgb& img)
{
    unsigned total = 0;
    for (int ch = 0; ch < 3; ++ch)
    {
        // Green has 7 bits per corner value, red and blue 6. The expansion repeats the top bits
        // below, so 127 and 63 both become 255.
        const int n = ch == 1 ? 128 : 64;
        auto expand = [ch](int v) { return ch == 1 ? (v << 1) | (v >> 6) : (v << 2) | (v >> 4); };
        unsigned best = ~0u;
        // The channels do not affect each other, so each is searched alone and the least errors
        // add up. Green takes 128 * 128 * 128 = 2097152 triples.
        for (int O = 0; O < n; ++O)
            for (int H = 0; H < n; ++H)
                for (int V = 0; V < n; ++V)
                {
                    int o = expand(O), h = expand(H), v = expand(V);
                    unsigned e = 0;
                    for (int y = 0; y < 4; ++y)
                        for (int x = 0; x < 4; ++x)
                        {
                            // The plane is o at the origin, h at x = 4 and v at y = 4, rounded by
                            // the 2 before the shift. With o = 0, h = 255, x = 1, y = 0 it gives
                            // 257 >> 2 = 64. Clamping comes last since extrapolation may leave the
                            // byte range.
                            int d = sat((4 * o + x * (h - o) + y * (v - o) + 2) >> 2) - img.at(x, y)[ch];
                            e += d * d;
                        }
                    best = std::min(best, e);
                }
        total += best;
    }
    return total;
}

TEST(ETC2EncSlowBruteForce, ExhaustiveQualitiesReachTheLeastError)
{
    if (etc2test::kSanitized)
        GTEST_SKIP() << "brute force runs in the optimised build only";
    std::mt19937 rng(77);
    ETC2SearchTables tables;
    ASSERT_TRUE(tables.valid());
    Rgb dec(4, 4);
    for (int kind : {1, 2})
    {
        Rgb img = etc2test::randomBlock(rng, kind);
        unsigned w1, w2, s1, s2;
        const unsigned tMin = bruteT(img);
        // The limit passed in, 3121200, equals the largest error a block can have. The returned
        // error is checked first, then the packed words are measured on their own, so a packing
        // mistake shows up separately.
        EXPECT_EQ(compressBlockTHUMB59TExhaustive(img.data(), 4, 0, 0, w1, w2, 3121200, &tables), tMin);
        stuff59bits(w1, w2, s1, s2);
        EXPECT_EQ(etc2test::plainError(img, s1, s2), tMin);

        const unsigned hMin = bruteH(img);
        EXPECT_EQ(compressBlockTHUMB58HExhaustive(img.data(), 4, 0, 0, w1, w2, 3121200, &tables), hMin);
        stuff58bits(w1, w2, s1, s2);
        EXPECT_EQ(etc2test::plainError(img, s1, s2), hMin);

        const unsigned pMin = brutePlanar(img);
        unsigned e1, e2;
        // ETC1 has no brute force here; the error of its exhaustive encoder stands in as the
        // fourth candidate for the minimum below.
        compressBlockETC1Exhaustive(img.data(), dec.data(), 4, 0, 0, e1, e2);
        const unsigned etc1Min = etc2test::plainError(img, e1, e2);

        compressBlockETC2Exhaustive(img.data(), dec.data(), 4, 0, 0, w1, w2, &tables);
        EXPECT_EQ(etc2test::plainError(img, w1, w2), std::min({tMin, hMin, pMin, etc1Min})) << "kind " << kind;
    }
}
} // namespace
