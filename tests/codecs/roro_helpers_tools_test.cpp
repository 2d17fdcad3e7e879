// Float image tools: bit-depth helpers, conversions, arithmetic, clamping,
// line helpers and the bounded string append.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Codecs/ZELTC/roro/tools.h"

namespace
{
// Checks float image tools on small inputs whose results can be worked out by hand.
// One-dimensional steps run in place on a vector built by line() and read back by expectLine(),
// while image steps work on FIMAGE records held by FImagePtr and on IMAGE byte pictures. Steps
// inside a test often depend on each other: an inverse takes the output of the forward call before
// it, and later image checks reuse pixels left by earlier ones. Refused arguments are covered by
// death tests, which need a build with assert active.
struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
using FImagePtr = std::unique_ptr<FIMAGE, FreeDeleter>;

// The same value goes to all four channels, so one float describes a pixel and a channel that is
// skipped or mixed up shows in expectLine().
FPIXEL grey(float v)
{
    return FPIXEL{{v, v, v, v}};
}

std::vector<FPIXEL> line(std::initializer_list<float> values)
{
    std::vector<FPIXEL> out;
    for (float v : values)
        out.push_back(grey(v));
    return out;
}

// The size is asserted first because the loop indexes got by the position in want. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void expectLine(const std::vector<FPIXEL>& got, std::initializer_list<float> want, float tolerance = 1e-5f)
{
    ASSERT_EQ(got.size(), want.size());
    size_t i = 0;
    for (float w : want)
    {
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(got[i].v[c], w, tolerance) << "position " << i << " channel " << c;
        ++i;
    }
}

TEST(RoroHelpersTools, BitDepthHelpers)
{
    // The inputs 8 and 9 sit on both sides of a 4-bit rounding point: 8 * 15 / 255 is about 0.47
    // and must give 0, 9 * 15 / 255 is about 0.53 and must give 1.
    const struct
    {
        int value, bits, low;
    } toLow[] = {{255, 5, 31}, {128, 5, 16}, {8, 4, 0}, {9, 4, 1}, {0, 5, 0}, {0, 4, 0}, {255, 4, 15}};
    for (const auto& c : toLow)
        EXPECT_EQ(c.low, C8ToLow(c.value, c.bits)) << c.value << "," << c.bits;
    EXPECT_EQ(255, CLowTo8(15, 4));
    // The expected bytes agree with repeating the top bits at the low end: 16 in 5 bits gives 128
    // + 4 = 132, and 31 gives 248 + 7 = 255, so full scale is reached.
    EXPECT_EQ(8, CLowTo8(1, 5));
    EXPECT_EQ(132, CLowTo8(16, 5));
    EXPECT_EQ(255, CLowTo8(31, 5));
    EXPECT_DEATH(CLowTo8(3, 6), "Assertion `0' failed");
    const unsigned char black[4] = {0, 0, 0, 0}, white[4] = {255, 255, 255, 255};
    EXPECT_EQ(4 * 255 * 255, SQColDist(black, white));
}

TEST(RoroHelpersTools, Reorderings)
{
    std::vector<FPIXEL> x = line({0, 1, 2, 3, 4, 5, 6, 7});
    // Direction 1 gathers the even positions in the first half and the odd ones in the second;
    // direction 0 undoes it.
    ReorderDataBoth(x.data(), 8, 1);
    expectLine(x, {0, 2, 4, 6, 1, 3, 5, 7});
    ReorderDataBoth(x.data(), 8, 0);
    expectLine(x, {0, 1, 2, 3, 4, 5, 6, 7});

    // Only the first half is rewritten, with the even samples 0, 2, 4, 6; the second half keeps 4,
    // 5, 6, 7.
    ReorderDataLFOnly(x.data(), 8, 1);
    expectLine(x, {0, 2, 4, 6, 4, 5, 6, 7});
    // Spreads the first half back over the even positions. Odd positions keep what they held, so
    // position 1 still has 2 and position 3 still has 6 from the call before.
    ReorderDataLFOnly(x.data(), 8, 0);
    expectLine(x, {0, 2, 2, 6, 4, 5, 6, 7});
}

TEST(RoroHelpersTools, CubicWavKnownLines)
{
    for (int wrap = 0; wrap < 2; ++wrap)
    {
        SCOPED_TRACE(wrap);
        std::vector<FPIXEL> x = line({0, 1, 4, 9, 16, 25, 36, 49});
        // Results stay interleaved, low values at even and details at odd positions. With wrap,
        // detail 1 is 1 - (9 * (0 + 4) - (36 + 16)) / 16 = 2, and low value 0 is 0 + (30 + 2) / 4
        // = 8. Without wrap the end samples are repeated, which makes detail 1 equal to -0.25.
        CubicWav(x.data(), 8, 1, wrap, 0, 0);
        if (wrap)
            expectLine(x, {8, 2, 4.5f, 0, 15, -4, 42.5f, 30});
        else
            expectLine(x, {-0.0625f, -0.25f, 3.9375f, 0, 15.5625f, -1.75f, 38.5f, 11.75f});
        CubicWav(x.data(), 8, 0, wrap, 0, 0);
        expectLine(x, {0, 1, 4, 9, 16, 25, 36, 49});

        // With the last argument set, the odd inputs 99, -7, 1000 and 3 must be ignored and
        // rebuilt from the even ones alone. Wrapped, position 1 becomes (9 * (0 + 2) - (6 + 4)) /
        // 16 = 0.5.
        std::vector<FPIXEL> p = line({0, 99, 2, -7, 4, 1000, 6, 3});
        CubicWav(p.data(), 8, 0, wrap, 0, 1);
        if (wrap)
            expectLine(p, {0, 0.5f, 2, 3, 4, 5.5f, 6, 3});
        else
            expectLine(p, {0, 0.875f, 2, 3, 4, 5.125f, 6, 6.125f});

        // A constant line has zero detail, and length 6 shows that an even length need not be a
        // power of two.
        std::vector<FPIXEL> c = line({7, 7, 7, 7, 7, 7});
        CubicWav(c.data(), 6, 1, wrap, 0, 0);
        expectLine(c, {7, 0, 7, 0, 7, 0});
        CubicWav(c.data(), 6, 0, wrap, 0, 0);
        expectLine(c, {7, 7, 7, 7, 7, 7});
    }
    std::vector<FPIXEL> x = line({1, 2, 3, 4, 5});
    EXPECT_DEATH(CubicWav(x.data(), 5, 1, 0, 0, 0), "Assertion `\\(Length & 0x1\\) == 0' failed");
    EXPECT_DEATH(CubicWav(x.data(), 2, 1, 0, 0, 0), "Assertion `Length >= 4' failed");
}

TEST(RoroHelpersTools, FImageRecordsAndCopies)
{
    FImagePtr a(NewFImage(5, 3));
    ASSERT_TRUE(a);
    EXPECT_EQ(5, a->MaxXDim);
    EXPECT_EQ(3, a->MaxYDim);
    // Rows lie next to each other at the requested width, and the entry after the last row is
    // null.
    EXPECT_EQ(a->Rows[1], a->Rows[0] + 5);
    EXPECT_EQ(nullptr, a->Rows[3]);
    a->xDim = 5;
    a->yDim = 3;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            a->Rows[y][x] = grey(static_cast<float>(10 * y + x));

    // Same shape: the whole block; a larger record: row by row.
    FImagePtr same(NewFImage(5, 3)), big(NewFImage(8, 8));
    CopyFImageStruct(same.get(), a.get());
    CopyFImageStruct(big.get(), a.get());
    for (FIMAGE* copy : {same.get(), big.get()})
    {
        EXPECT_EQ(5, copy->xDim);
        EXPECT_EQ(3, copy->yDim);
        EXPECT_EQ(21.0f, copy->Rows[2][1].v[2]);
    }
    FImagePtr small(NewFImage(4, 4));
    // Only the width is too large here, 5 against 4; the height of 3 would fit. The death test
    // runs in a child process, so small is unchanged afterwards.
    EXPECT_DEATH(CopyFImageStruct(small.get(), a.get()), "Assertion `pSrc->xDim <= pDst->MaxXDim' failed");
    EXPECT_DEATH(NewFImage(4097, 1), "Assertion `MaxXDimNeeded <= \\(4 \\* 1024\\)' failed");

    // Sum and difference, the result may be an operand.
    ComputeImageSum2(big.get(), a.get(), a.get());
    EXPECT_EQ(42.0f, big->Rows[2][1].v[0]);
    // The destination is also the first operand: 42 - 21 brings back 21.
    ComputeImageDiff2(big.get(), big.get(), a.get());
    EXPECT_EQ(21.0f, big->Rows[2][1].v[3]);
    small->xDim = 4;
    small->yDim = 4;
    EXPECT_DEATH(ComputeImageSum2(big.get(), a.get(), small.get()),
                 "Assertion `\\(pA->yDim==pB->yDim\\) && \\(pA->xDim==pB->xDim\\)' failed");
}

TEST(RoroHelpersTools, ByteImageConversionsAndError)
{
    std::unique_ptr<IMAGE> img(new IMAGE), other(new IMAGE);
    img->xDim = 3;
    img->yDim = 2;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c)
                img->Pixels[y][x].rgba[c] = static_cast<unsigned char>(40 * y + 10 * x + c);
    CopyImageStruct(other.get(), img.get());
    EXPECT_EQ(0.0, MeasureError(img.get(), other.get()));
    other->Pixels[1][2].rgba[3] += 3;
    other->Pixels[0][0].rgba[0] += 4;
    // The two changed bytes differ by 3 and 4, so the sum of squares is 9 + 16 = 25, without
    // division by the pixel count.
    EXPECT_EQ(25.0, MeasureError(img.get(), other.get()));
    other->xDim = 2;
    EXPECT_DEATH(MeasureError(img.get(), other.get()), "Assertion `pOrig->xDim==pOther->xDim' failed");

    FImagePtr f(NewFImage(4, 4));
    // With 0 as the second argument alpha is replaced by 255; with 1 the stored alpha, 40 + 20 + 3
    // = 63, is carried over.
    ToFloatForm(img.get(), 0, f.get());
    EXPECT_EQ(3, f->xDim);
    EXPECT_EQ(61.0f, f->Rows[1][2].v[1]);
    EXPECT_EQ(255.0f, f->Rows[1][2].v[3]);
    ToFloatForm(img.get(), 1, f.get());
    EXPECT_EQ(63.0f, f->Rows[1][2].v[3]);
    ComputeImageDiff(f.get(), f.get(), img.get());
    EXPECT_EQ(0.0f, f->Rows[1][2].v[0]);

    // Alpha to the colour bytes, clamped; the destination alpha untouched.
    f->Rows[0][0].v[3] = 254.9f;
    f->Rows[0][1].v[3] = -3.0f;
    f->Rows[0][2].v[3] = 255.5f;
    f->Rows[1][0].v[3] = 1e30f;
    f->Rows[1][1].v[3] = NAN;
    f->Rows[1][2].v[3] = 100.0f;
    TransToIntForm(f.get(), 1.0f, 0.0f, other.get());
    // Fractions are cut off and not rounded, so 254.9 gives 254. Values past either end stop at 0
    // or 255, and NaN must come out as 0.
    const unsigned char want[2][3] = {{254, 0, 255}, {255, 0, 100}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
        {
            EXPECT_EQ(want[y][x], other->Pixels[y][x].rgba[0]);
            EXPECT_EQ(want[y][x], other->Pixels[y][x].rgba[2]);
            EXPECT_EQ(img->Pixels[y][x].rgba[3] + (y == 1 && x == 2 ? 3 : 0), other->Pixels[y][x].rgba[3]);
        }
    CopyTransToRGB(img.get(), other.get());
    EXPECT_EQ(img->Pixels[1][1].rgba[3], other->Pixels[1][1].rgba[1]);
}

TEST(RoroHelpersTools, ClampWithDiffusion)
{
    FImagePtr f(NewFImage(3, 2));
    f->xDim = 1;
    f->yDim = 1;
    f->Rows[0][0] = grey(300.0f);
    // 1 x 1: every share lands on the pixel itself, then the plain pass.
    ClampImage(f.get(), 0.0f, 255.0f, 1);
    EXPECT_EQ(255.0f, f->Rows[0][0].v[0]);

    f->xDim = 3;
    f->yDim = 2;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            f->Rows[y][x] = grey(100.0f);
    f->Rows[0][1].v[0] = 140.0f; // 20 above: 5 each to left, right, itself (above), below
    f->Rows[1][2].v[1] = -8.0f;  // 8 below: -2 to left, itself twice (right, below), above
    ClampImage(f.get(), 0.0f, 120.0f, 1);
    EXPECT_EQ(105.0f, f->Rows[0][0].v[0]);
    EXPECT_EQ(120.0f, f->Rows[0][1].v[0]); // 120 + 5, clamped by the plain pass
    EXPECT_EQ(105.0f, f->Rows[0][2].v[0]);
    EXPECT_EQ(105.0f, f->Rows[1][1].v[0]);
    // A diagonal neighbour of the pixel that was too bright gets no share.
    EXPECT_EQ(100.0f, f->Rows[1][0].v[0]);
    EXPECT_EQ(98.0f, f->Rows[1][1].v[1]);
    EXPECT_EQ(98.0f, f->Rows[0][2].v[1]);
    // The two shares that fall back on the pixel make 0 - 4 = -4, which the plain pass lifts to 0.
    EXPECT_EQ(0.0f, f->Rows[1][2].v[1]);

    // Already inside: nothing changes.
    ClampImage(f.get(), 0.0f, 120.0f, 1);
    EXPECT_EQ(105.0f, f->Rows[0][0].v[0]);
    EXPECT_EQ(98.0f, f->Rows[1][1].v[1]);
    // With the last argument 0 the excess is dropped and not spread: 105 becomes 60 and 0 becomes
    // 50.
    ClampImage(f.get(), 50.0f, 60.0f, 0);
    EXPECT_EQ(60.0f, f->Rows[0][0].v[0]);
    EXPECT_EQ(50.0f, f->Rows[1][2].v[1]);
}

TEST(RoroHelpersTools, BoundedAppend)
{
    char text[16] = "abc";
    // The limit counts characters without the terminating zero: "abc" has room for two more, so
    // only "de" is added. A buffer therefore needs one byte more than its limit, as with 15 for
    // the 16 bytes here.
    strcat_s(text, 5, "defgh");
    EXPECT_STREQ("abcde", text);
    strcat_s(text, 5, "x");
    EXPECT_STREQ("abcde", text);
    strcat_s(text, 3, "x"); // already longer than the limit
    EXPECT_STREQ("abcde", text);
    strcat_s(text, 15, "xy");
    EXPECT_STREQ("abcdexy", text);
}
} // namespace
