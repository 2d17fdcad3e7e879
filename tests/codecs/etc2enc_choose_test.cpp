// ETC2 mode choosers and the punch-through encoders.
#include <gtest/gtest.h>

#include <cstring>

#include "etc2enc_util.h"

using namespace zeltexture;
using etc2test::Rgb;

namespace
{
// A 4x4 alpha plane, one byte per pixel in row order, so at(3, 2) is index 11. It starts fully
// opaque, and a test that leaves it alone therefore encodes an opaque block.
struct Alpha
{
    std::vector<uint8_t> a = std::vector<uint8_t>(16, 255);
    uint8_t* data() { return a.data(); }
    uint8_t& at(int x, int y) { return a[4 * y + x]; }
};

// Decodes the words as a punch-through block and measures the colour error against img. The
// weighting uses the source alpha, not the decoded one, so callers that care about transparency
// must ask for decodedAlpha and compare it themselves.
unsigned rgbaError(Rgb& img, Alpha& alpha, unsigned w1, unsigned w2, std::vector<uint8_t>* decodedAlpha = nullptr)
{
    Rgb dec(4, 4);
    // 7 is neither 0 nor 255, so a pixel the decoder did not write would fail the callers' alpha
    // checks.
    std::vector<uint8_t> da(16, 7);
    decompressBlockETC21BitAlpha(w1, w2, dec.data(), da.data(), 4, 0, 0);
    if (decodedAlpha)
        *decodedAlpha = da;
    return static_cast<unsigned>(calcBlockErrorRGBA(img.data(), dec.data(), alpha.data(), 4, 0, 0));
}

TEST(ETC2EncChoose, FastChoiceIsNoWorseThanAnyCandidate)
{
    std::mt19937 rng(31);
    Rgb dec(4, 4);
    // The loop index doubles as the block kind for randomBlock, so the blocks vary as well as the
    // random numbers.
    for (int i = 0; i < 80; ++i)
    {
        Rgb img = etc2test::randomBlock(rng, i);
        Alpha alpha;
        unsigned w1, w2;
        compressBlockETC2Fast(img.data(), alpha.data(), dec.data(), 4, 4, 0, 0, w1, w2, eZELTPF_ETC2_RGB);
        unsigned chosen = etc2test::plainError(img, w1, w2);

        unsigned c1, c2, s1, s2;
        // The words of this encoder can be measured directly. Planar, T and H encoders return
        // unpacked words that first go through the matching stuff57bits, stuff59bits or
        // stuff58bits.
        compressBlockDiffFlipFast(img.data(), dec.data(), 4, 0, 0, c1, c2);
        EXPECT_LE(chosen, etc2test::plainError(img, c1, c2));
        compressBlockPlanar57(img.data(), 4, 0, 0, c1, c2);
        stuff57bits(c1, c2, s1, s2);
        EXPECT_LE(chosen, etc2test::plainError(img, s1, s2));
        compressBlockTHUMB59TFastest(img.data(), 4, 0, 0, c1, c2);
        stuff59bits(c1, c2, s1, s2);
        EXPECT_LE(chosen, etc2test::plainError(img, s1, s2));
        compressBlockTHUMB58HFastest(img.data(), 4, 0, 0, c1, c2);
        stuff58bits(c1, c2, s1, s2);
        EXPECT_LE(chosen, etc2test::plainError(img, s1, s2));

        // The RGBA colour path is the RGB path.
        unsigned a1, a2;
        compressBlockETC2Fast(img.data(), alpha.data(), dec.data(), 4, 4, 0, 0, a1, a2, eZELTPF_ETC2_RGBA);
        EXPECT_EQ(a1, w1);
        EXPECT_EQ(a2, w2);

        unsigned p1, p2;
        // The perceptual chooser is held to the perceptual error, and only against its ETC1
        // candidate, since a choice made by one measure may lose by the other.
        compressBlockETC2FastPerceptual(img.data(), dec.data(), 4, 0, 0, p1, p2);
        compressBlockDiffFlipFastPerceptual(img.data(), dec.data(), 4, 0, 0, c1, c2);
        EXPECT_LE(etc2test::perceptualError(img, p1, p2), etc2test::perceptualError(img, c1, c2));
    }
}

TEST(ETC2EncChoose, SmoothGradientPicksPlanar)
{
    Rgb img(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            img.set(x, y, 20 + 40 * x + 8 * y, 200 - 30 * y, 60 + 25 * x + 25 * y);
    Alpha alpha;
    Rgb dec(4, 4);
    unsigned w1, w2;
    compressBlockETC2Fast(img.data(), alpha.data(), dec.data(), 4, 4, 0, 0, w1, w2, eZELTPF_ETC2_RGB);
    EXPECT_EQ(etc2test::blockMode(w1), 4);
    // Planar blocks are signalled by an overflow in differential coding, so the differential bit
    // has to be set too.
    EXPECT_TRUE(w1 & 2);
}

TEST(ETC2EncChoose, ExactBlockStaysExact)
{
    Rgb img(4, 4);
    // ETC1 reaches this colour exactly, for example with the 5-bit bases 0, 1 and 2, which expand
    // to 0, 8 and 16, plus the modifier 8.
    img.fill(8, 16, 24);  // 5-bit representable
    Alpha alpha;
    Rgb dec(4, 4);
    unsigned w1, w2;
    compressBlockETC2Fast(img.data(), alpha.data(), dec.data(), 4, 4, 0, 0, w1, w2, eZELTPF_ETC2_RGB);
    EXPECT_EQ(etc2test::plainError(img, w1, w2), 0u);
    // The tables argument is left out, so this call also covers the default.
    compressBlockETC2Exhaustive(img.data(), dec.data(), 4, 0, 0, w1, w2);
    EXPECT_EQ(etc2test::plainError(img, w1, w2), 0u);
    EXPECT_LT(etc2test::blockMode(w1), 2);  // the ETC1 candidate reached 0 first
}

TEST(ETC2EncChoose, ExhaustiveNeverWorseThanETC1AndFast)
{
    std::mt19937 rng(41);
    ETC2SearchTables tables;
    ASSERT_TRUE(tables.valid());
    Rgb dec(4, 4);
    // The exhaustive encoders are slow under a sanitizer, so fewer kinds are run there.
    for (int kind : etc2test::kSanitized ? std::vector<int>{0, 1} : std::vector<int>{0, 1, 3, 5})
    {
        Rgb img = etc2test::randomBlock(rng, kind);
        Alpha alpha;
        unsigned w1, w2, f1, f2, e1, e2;
        compressBlockETC2Exhaustive(img.data(), dec.data(), 4, 0, 0, w1, w2, &tables);
        compressBlockETC2Fast(img.data(), alpha.data(), dec.data(), 4, 4, 0, 0, f1, f2, eZELTPF_ETC2_RGB);
        compressBlockETC1Exhaustive(img.data(), dec.data(), 4, 0, 0, e1, e2);
        // All three encoders see the same block, and the comparison uses errors measured from the
        // final words instead of any value the encoders report.
        unsigned ex = etc2test::plainError(img, w1, w2);
        EXPECT_LE(ex, etc2test::plainError(img, f1, f2));
        EXPECT_LE(ex, etc2test::plainError(img, e1, e2));

        // The same ordering is checked again with perceptual encoders and perceptual error; the
        // plain result above says nothing about it.
        compressBlockETC2ExhaustivePerceptual(img.data(), dec.data(), 4, 0, 0, w1, w2, &tables);
        compressBlockETC2FastPerceptual(img.data(), dec.data(), 4, 0, 0, f1, f2);
        compressBlockETC1ExhaustivePerceptual(img.data(), dec.data(), 4, 0, 0, e1, e2);
        unsigned px = etc2test::perceptualError(img, w1, w2);
        EXPECT_LE(px, etc2test::perceptualError(img, f1, f2));
        EXPECT_LE(px, etc2test::perceptualError(img, e1, e2));
    }
}

// ---- punch-through ---------------------------------------------------------------

TEST(ETC2EncPunchThrough, AllTransparentBlock)
{
    std::mt19937 rng(51);
    Rgb img = etc2test::randomBlock(rng, 2);
    Alpha alpha;
    std::fill(alpha.a.begin(), alpha.a.end(), 0);
    unsigned w1, w2;
    // With no opaque pixel nothing counts towards the error, so 0 is expected whatever the colours
    // are. The exact words are pinned below because many encodings would tie.
    EXPECT_EQ(compressBlockDifferentialWithAlpha(true, img.data(), alpha.data(), 4, 0, 0, w1, w2), 0);
    EXPECT_EQ(w1 & 3u, 0u);               // non-opaque, not flipped
    EXPECT_EQ((w1 >> 2) & 63u, 0u);       // both tables 0
    // The upper half of w2 holds the high bit of each pixel code and the lower half the low bit.
    // All high bits set and all low bits clear gives binary 10 for each pixel.
    EXPECT_EQ(w2, 0xFFFF0000u);           // code 2 everywhere
    std::vector<uint8_t> da;
    EXPECT_EQ(rgbaError(img, alpha, w1, w2, &da), 0u);
    for (uint8_t a : da)
        EXPECT_EQ(a, 0);

    Rgb dec(4, 4);
    // The chooser may pick another mode for this block, so only the cleared opaque bit and the
    // decoded alpha are checked, not the exact words.
    compressBlockETC2Fast(img.data(), alpha.data(), dec.data(), 4, 4, 0, 0, w1, w2, eZELTPF_ETC2_RGB_A1);
    EXPECT_EQ(w1 & 2u, 0u);
    rgbaError(img, alpha, w1, w2, &da);
    for (uint8_t a : da)
        EXPECT_EQ(a, 0);
}

TEST(ETC2EncPunchThrough, OpaqueBlockEitherFlag)
{
    std::mt19937 rng(52);
    for (int i = 0; i < 20; ++i)
    {
        Rgb img = etc2test::randomBlock(rng, i);
        Alpha alpha;
        unsigned w1, w2;
        // Passing false asks for the opaque form, which sets bit 1 of w1; passing true below
        // clears it. Both must report the error that the decoder produces.
        int e = compressBlockDifferentialWithAlpha(false, img.data(), alpha.data(), 4, 0, 0, w1, w2);
        EXPECT_EQ(w1 & 2u, 2u);
        EXPECT_EQ(rgbaError(img, alpha, w1, w2), static_cast<unsigned>(e));
        e = compressBlockDifferentialWithAlpha(true, img.data(), alpha.data(), 4, 0, 0, w1, w2);
        EXPECT_EQ(w1 & 2u, 0u);
        // A bit survives the mask only where the high code bit is 1 and the low one 0. Code 2
        // means transparent once the opaque bit is clear, so an opaque pixel may not use it.
        EXPECT_EQ((w2 >> 16) & ~w2 & 0xFFFFu, 0u);  // no pixel has code 2
        std::vector<uint8_t> da;
        EXPECT_EQ(rgbaError(img, alpha, w1, w2, &da), static_cast<unsigned>(e));
        for (uint8_t a : da)
            EXPECT_EQ(a, 255);
    }
}

// Alpha 128 is opaque to the encoders, left out of the opaque-pixel error;
// returned errors equal the decoded ones.
TEST(ETC2EncPunchThrough, MixedAlphaErrorsMatchTheDecoder)
{
    std::mt19937 rng(53);
    for (int i = 0; i < 40; ++i)
    {
        Rgb img = etc2test::randomBlock(rng, i);
        Alpha alpha;
        // About one pixel in three becomes transparent. Only 0 and 255 occur, so the decoded alpha
        // can be compared directly with the source.
        for (auto& a : alpha.a)
            a = (rng() % 3 == 0) ? 0 : 255;
        unsigned w1, w2, s1, s2;
        int e = compressBlockDifferentialWithAlpha(true, img.data(), alpha.data(), 4, 0, 0, w1, w2);
        EXPECT_EQ(rgbaError(img, alpha, w1, w2), static_cast<unsigned>(e));
        double t = compressBlockTHUMB59TAlpha(img.data(), alpha.data(), 4, 0, 0, w1, w2);
        // The DiffFalse packers are needed here: with bit 1 set, a punch-through block would
        // decode as opaque and lose its transparent pixels.
        stuff59bitsDiffFalse(w1, w2, s1, s2);
        std::vector<uint8_t> da;
        EXPECT_EQ(rgbaError(img, alpha, s1, s2, &da), static_cast<unsigned>(t));
        for (int p = 0; p < 16; ++p)
            EXPECT_EQ(da[p], alpha.a[p]);
        double h = compressBlockTHUMB58HAlpha(img.data(), alpha.data(), 4, 0, 0, w1, w2);
        stuff58bitsDiffFalse(w1, w2, s1, s2);
        EXPECT_EQ(rgbaError(img, alpha, s1, s2, &da), static_cast<unsigned>(h));
        for (int p = 0; p < 16; ++p)
            EXPECT_EQ(da[p], alpha.a[p]);

        Rgb dec(4, 4);
        compressBlockETC2Fast(img.data(), alpha.data(), dec.data(), 4, 4, 0, 0, w1, w2, eZELTPF_ETC2_RGB_A1);
        unsigned chosen = rgbaError(img, alpha, w1, w2, &da);
        // One transparent pixel is enough to rule out the opaque form. A block that happens to
        // have none may use either form, so the flag is then left unchecked.
        bool anyTransparent = std::count(alpha.a.begin(), alpha.a.end(), 0) > 0;
        if (anyTransparent)
        {
            EXPECT_EQ(w1 & 2u, 0u);
        }
        for (int p = 0; p < 16; ++p)
            EXPECT_EQ(da[p], alpha.a[p]) << p;
        // The chooser has to match the best of the three transparent-capable candidates. e is
        // widened to double because std::min needs a single type in its list.
        EXPECT_LE(chosen, static_cast<unsigned>(std::min({double(e), t, h})));
    }
}

// A wholly opaque block turns opaque only when an opaque candidate is strictly
// better than every transparent-capable one.
TEST(ETC2EncPunchThrough, OpaqueBlockPrefersTransparentCapableOnTies)
{
    std::mt19937 rng(54);
    // Counts the blocks that took the opaque form, so the test can tell whether its strict branch
    // ran at all.
    int opaqueChosen = 0;
    for (int i = 0; i < 40; ++i)
    {
        Rgb img = etc2test::randomBlock(rng, i);
        Alpha alpha;
        unsigned w1, w2, s1, s2;
        compressBlockDifferentialWithAlpha(true, img.data(), alpha.data(), 4, 0, 0, w1, w2);
        // best gathers the least decoded error of the differential, T and H candidates with the
        // opaque bit clear. Opaque candidates are deliberately absent from it.
        unsigned best = rgbaError(img, alpha, w1, w2);
        compressBlockTHUMB59TAlpha(img.data(), alpha.data(), 4, 0, 0, w1, w2);
        stuff59bitsDiffFalse(w1, w2, s1, s2);
        best = std::min(best, rgbaError(img, alpha, s1, s2));
        compressBlockTHUMB58HAlpha(img.data(), alpha.data(), 4, 0, 0, w1, w2);
        stuff58bitsDiffFalse(w1, w2, s1, s2);
        best = std::min(best, rgbaError(img, alpha, s1, s2));

        Rgb dec(4, 4);
        compressBlockETC2Fast(img.data(), alpha.data(), dec.data(), 4, 4, 0, 0, w1, w2, eZELTPF_ETC2_RGB_A1);
        const unsigned chosen = rgbaError(img, alpha, w1, w2);
        EXPECT_LE(chosen, best);
        // The opaque form is justified only by a strictly smaller error. Otherwise the choice came
        // from the three candidates above and must equal their minimum exactly.
        if (w1 & 2u)
        {
            ++opaqueChosen;
            EXPECT_LT(chosen, best);
        }
        else
        {
            EXPECT_EQ(chosen, best);
        }
    }
    // Without at least one opaque choice, the strict comparison would have gone untested while the
    // test still passed.
    EXPECT_GT(opaqueChosen, 0);
}

TEST(ETC2EncPunchThrough, AlphaTests)
{
    Alpha alpha;
    EXPECT_FALSE(hasAlpha(alpha.data(), 0, 0, 4));
    std::fill(alpha.a.begin(), alpha.a.end(), 128);
    EXPECT_FALSE(hasAlpha(alpha.data(), 0, 0, 4));
    // A single pixel at 127 is enough to make the block count as having alpha, while a block
    // filled with 128 does not: the limit lies between the two.
    alpha.at(3, 2) = 127;
    EXPECT_TRUE(hasAlpha(alpha.data(), 0, 0, 4));

    Rgb img(4, 4), dec(4, 4);
    img.fill(10, 10, 10);
    dec.fill(13, 10, 10);
    std::fill(alpha.a.begin(), alpha.a.end(), 129);
    // Pixels at 128 and 0 are both left out of the error, while those at 129 count. That leaves 14
    // pixels, each off by 3 in red, so 14 * 9 = 126.
    alpha.at(0, 0) = 128;
    alpha.at(1, 0) = 0;
    EXPECT_EQ(calcBlockErrorRGBA(img.data(), dec.data(), alpha.data(), 4, 0, 0), 14 * 9.0);
}
} // namespace
