// Mirrored borders, alpha bleeding and alpha pre-multiplication.
#include "ImageOpsTestUtil.h"

using namespace imageopstest;
using V = std::vector<double>;

// The fixture holds no state. It exists so that each TYPED_TEST below runs once per entry of
// ChannelTypes, with TypeParam as the channel type.
template <typename T>
class BorderBleed : public ::testing::Test
{
};
TYPED_TEST_SUITE(BorderBleed, ChannelTypes);

// The widths start at 99, a value no test here uses, so a getBorder that leaves an output
// untouched fails the comparison. ASSERT_TRUE returns from this helper only, and the calling test
// carries on.
static void ExpectBorder(const CZELTexture& t, uint32_t x, uint32_t y, uint32_t z)
{
    ASSERT_TRUE(t.hasMetaData(ZELTEX3_IDENT, eZELTMetaDataBorderData));
    uint32_t bx = 99, by = 99, bz = 99;
    t.getBorder(bx, by, bz);
    EXPECT_EQ(bx, x);
    EXPECT_EQ(by, y);
    EXPECT_EQ(bz, z);
}

TYPED_TEST(BorderBleed, BorderMirrorsTheFourByThreePicture)
{
    // The texture starts with three mip levels so that the later check for one level shows that
    // Border drops the rest of the chain.
    CZELTexture t = MakeTexture<TypeParam>(4, 3, 1, 3);
    Number<TypeParam>(t);
    ASSERT_TRUE(Border(t, 3, 3, 0));
    EXPECT_EQ(t.getWidth(0), 10u);
    EXPECT_EQ(t.getHeight(0), 9u);
    EXPECT_EQ(t.getDepth(0), 1u);
    EXPECT_EQ(t.getNumMIPLevels(), 1u);
    // The source rows are 0-3, 4-7 and 8-11. The mirror repeats the edge pixel: left of 8 come 8,
    // 9, 10, read outwards. r0, r1 and r2 are source rows 2, 1 and 0, so the loop below lists rows
    // 2, 1, 0 for the top border, 0, 1, 2 for the picture and 2, 1, 0 for the bottom.
    const V r0{10, 9, 8, 8, 9, 10, 11, 11, 10, 9}, r1{6, 5, 4, 4, 5, 6, 7, 7, 6, 5}, r2{2, 1, 0, 0, 1, 2, 3, 3, 2, 1};
    V expected;
    for (const V* row : {&r0, &r1, &r2, &r2, &r1, &r0, &r0, &r1, &r2})
        expected.insert(expected.end(), row->begin(), row->end());
    EXPECT_EQ(Channel<TypeParam>(t), expected);
    EXPECT_TRUE(ChannelsAgree<TypeParam>(t));
    ExpectBorder(t, 3, 3, 0);
}

TYPED_TEST(BorderBleed, BorderMirrorsSlicesInDepth)
{
    CZELTexture t = MakeTexture<TypeParam>(2, 2, 3);
    Number<TypeParam>(t);
    ASSERT_TRUE(Border(t, 1, 1, 2));
    ASSERT_EQ(t.getWidth(0), 4u);
    ASSERT_EQ(t.getHeight(0), 4u);
    ASSERT_EQ(t.getDepth(0), 7u);
    const V got = Channel<TypeParam>(t);
    // Depth grows from 3 to 3 + 2 x 2 = 7. The front border mirrors slices 1, 0, the originals
    // follow as 0, 1, 2, and the back border gives 2, 1.
    const int sourceSlice[7] = {1, 0, 0, 1, 2, 2, 1};
    for (int z = 0; z < 7; ++z)
    {
        const double b = 4.0 * sourceSlice[z]; // slice s holds b, b+1 / b+2, b+3
        const V slice(got.begin() + 16 * z, got.begin() + 16 * (z + 1));
        EXPECT_EQ(slice, (V{b, b, b + 1, b + 1, b, b, b + 1, b + 1, b + 2, b + 2, b + 3, b + 3, b + 2, b + 2,
                            b + 3, b + 3}))
            << "slice " << z;
    }
}

TYPED_TEST(BorderBleed, BorderWiderThanTheImageKeepsReflecting)
{
    CZELTexture t = MakeTexture<TypeParam>(2, 1);
    Number<TypeParam>(t);
    // A border of 5 around 2 pixels passes the far edge of the image, so the reflection has to
    // turn back again. Going left from the image the sources are 0, 1, 1, 0, 0, which gives a
    // width of 2 + 2 x 5 = 12.
    ASSERT_TRUE(Border(t, 5, 0, 0));
    EXPECT_EQ(Channel<TypeParam>(t), (V{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}));

    CZELTexture one = MakeTexture<TypeParam>(1, 1);
    Fill<TypeParam>(one, 1, 2, 3, 4);
    // With a single pixel each reflection lands on that pixel, so the 17 x 17 x 17 result must be
    // uniform. Four different channel values would expose a swapped channel.
    ASSERT_TRUE(Border(one, 8, 8, 8));
    ASSERT_EQ(one.getWidth(0), 17u);
    ASSERT_EQ(one.getDepth(0), 17u);
    const Pixel<TypeParam>* p = Surface<TypeParam>(one);
    for (uint32_t i = 0; i < 17 * 17 * 17; ++i)
        ASSERT_TRUE(p[i][0] == 1 && p[i][1] == 2 && p[i][2] == 3 && p[i][3] == 4) << i;
}

TEST(Border, ZeroWidthsChangeNothing)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 4, 1, 3);
    Number<uint8_t>(t);
    // The snapshot is taken before the call, so SameTexture can show that the header and the
    // pixels both stayed as they were.
    const CZELTexture before(t);
    // Zero widths count as success, yet no border metadata is added and the three mip levels
    // remain, unlike with a real border.
    EXPECT_TRUE(Border(t, 0, 0, 0));
    EXPECT_TRUE(SameTexture(t, before));
    EXPECT_FALSE(t.hasMetaData(ZELTEX3_IDENT, eZELTMetaDataBorderData));
}

TEST(Border, LastCallDecidesTheRecordedWidths)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 4);
    ASSERT_TRUE(Border(t, 4, 4, 0));
    // The second border goes around the already enlarged picture: 4 + 2 x 4 = 12, then 12 + 2 x 2
    // = 16. The metadata holds the last widths, 2 and 2, not the sum of 6.
    ASSERT_TRUE(Border(t, 2, 2, 0));
    EXPECT_EQ(t.getWidth(0), 16u);
    ExpectBorder(t, 2, 2, 0);
}

TEST(Border, SizesBeyondThirtyTwoBitsAreRefused)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 4);
    Number<uint8_t>(t);
    const CZELTexture before(t);
    // Twice 0x80000000 is 2^32, so a 32-bit sum would wrap back to a width of 4 and look valid.
    EXPECT_FALSE(Border(t, 0x80000000u, 0, 0));
    // Each side would be 4 + 80000 = 80004, which fits in 32 bits. The byte size, 80004 x 80004 x
    // 4, does not.
    EXPECT_FALSE(Border(t, 40000, 40000, 0)); // more than 4 GiB of pixels
    EXPECT_TRUE(SameTexture(t, before));
}

TEST(Border, FacesAndMembersAreBorderedEach)
{
    CZELTexture t = MakeTexture<uint8_t>(2, 1, 1, 1, 2, 6);
    Number<uint8_t>(t, true);
    ASSERT_TRUE(Border(t, 1, 0, 0));
    for (uint32_t m = 0; m < 2; ++m)
        for (uint32_t f = 0; f < 6; ++f)
        {
            const double b = 100.0 * (m * 6 + f);
            // Number stores 8-bit values, so a base of 300 or more has wrapped and no longer
            // equals b. The comparison therefore covers bases 0, 100 and 200.
            if (b > 200)
                continue;
            EXPECT_EQ(Channel<uint8_t>(t, 0, 0, m, f), (V{b, b, b + 1, b + 1}));
        }
}

// The bleed row: pixel 0, 3 and 11 opaque (3 only just), the rest transparent.
TYPED_TEST(BorderBleed, BleedFillsTransparentPixelsWithTheOpaqueMean)
{
    using T = TypeParam;
    const bool isFloat = std::is_same<T, float>::value;
    // Float alpha runs from 0 to 1; the 8-bit alphas are scaled by 1/255.
    auto alpha = [&](double a) { return isFloat ? (T)(float)(a / 255.0) : (T)a; };
    CZELTexture t = MakeTexture<T>(12, 1);
    Pixel<T>* p = Surface<T>(t);
    // Colour 99 marks pixels that the bleed has yet to replace. Odd pixels get alpha 7, the
    // highest value still treated as transparent, and even ones get 0; pixels 0, 3 and 11 are then
    // overwritten.
    for (int i = 0; i < 12; ++i)
        p[i] = Pixel<T>{{99, 99, 99, alpha(i % 2 ? 7 : 0)}};
    p[0] = Pixel<T>{{10, 20, 30, alpha(255)}};
    p[3] = Pixel<T>{{1, 2, 3, alpha(8)}};
    p[11] = Pixel<T>{{100, 100, 100, alpha(200)}};
    if (isFloat)
        p[5][3] = (T)(7.0f / 255.0f); // exactly at the threshold: transparent

    ASSERT_TRUE(Bleed(t));
    auto rgb = [&](int i) { return V{(double)p[i][0], (double)p[i][1], (double)p[i][2]}; };
    if (isFloat)
    {
        // The mean covers opaque pixels up to 8 places away. Pixel 1 sees pixels 0 and 3, so red
        // is (10 + 1) / 2 = 5.5. Pixel 4 sees 0, 3 and 11, giving (10 + 1 + 100) / 3 = 37. Pixel 9
        // sees 3 and 11, giving (1 + 100) / 2 = 50.5.
        const V expected1{5.5, 11, 16.5}, expected4{37, 122.0 / 3, 133.0 / 3}, expected9{50.5, 51, 51.5};
        for (int c = 0; c < 3; ++c)
        {
            EXPECT_NEAR(rgb(1)[c], expected1[c], 1e-4);
            EXPECT_NEAR(rgb(4)[c], expected4[c], 1e-4);
            EXPECT_NEAR(rgb(9)[c], expected9[c], 1e-4);
        }
    }
    else
    {
        // Integer layouts drop the fraction of the same means: 5.5 becomes 5, 122 / 3 becomes 40
        // and 51.5 becomes 51.
        EXPECT_EQ(rgb(1), (V{5, 11, 16}));
        EXPECT_EQ(rgb(4), (V{37, 40, 44}));
        EXPECT_EQ(rgb(9), (V{50, 51, 51}));
    }
    // Opaque pixels feed the mean but keep their own colour, even pixel 3, whose alpha of 8 is
    // just above the threshold.
    EXPECT_EQ(rgb(3), (V{1, 2, 3}));
    EXPECT_EQ(rgb(0), (V{10, 20, 30}));
    EXPECT_NE(rgb(5)[0], 99.0);
    // Bleeding changes colour only, so each pixel must still carry the alpha it was given above.
    for (int i = 0; i < 12; ++i)
    {
        const double a = i == 0 ? 255 : i == 3 ? 8 : i == 11 ? 200 : i % 2 ? 7 : 0;
        EXPECT_EQ((double)p[i][3], (double)alpha(a)) << i;
    }
}

TYPED_TEST(BorderBleed, BleedWithoutOpaquePixelsBlackensTheColour)
{
    using T = TypeParam;
    CZELTexture t = MakeTexture<T>(5, 4, 2);
    Fill<T>(t, 9, 8, 7, 0);
    // With no opaque pixel in reach there is nothing to average, and the colour becomes 0 instead
    // of staying at 9, 8, 7. The depth of 2 brings a second slice into the check, 5 x 4 x 2 = 40
    // pixels.
    ASSERT_TRUE(Bleed(t));
    const Pixel<T>* p = Surface<T>(t);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(p[i][0] == 0 && p[i][1] == 0 && p[i][2] == 0 && p[i][3] == 0);
}

TEST(Bleed, HalfTransparentFloatPixelsAreOpaque)
{
    CZELTexture t = MakeTexture<float>(4, 4);
    // Float alpha has to be judged on its 0 to 1 scale. Truncated to an integer, 0.5 would become
    // 0 and the pixel would wrongly count as transparent.
    Fill<float>(t, 0.25f, 0.5f, 0.75f, 0.5f);
    const CZELTexture before(t);
    ASSERT_TRUE(Bleed(t));
    EXPECT_TRUE(SameTexture(t, before));
}

TEST(Bleed, WindowReachesEightPixels)
{
    CZELTexture t = MakeTexture<uint8_t>(20, 1);
    Fill<uint8_t>(t, 0, 0, 0, 0);
    Surface<uint8_t>(t)[0] = Pixel<uint8_t>{{200, 100, 50, 255}};
    ASSERT_TRUE(Bleed(t));
    const Pixel<uint8_t>* p = Surface<uint8_t>(t);
    // Pixel 8 is exactly 8 away from the opaque pixel and takes its full 200, since the
    // transparent zeros do not enter the mean. Pixel 9 is out of reach and stays black.
    EXPECT_EQ(p[8][0], 200);
    EXPECT_EQ(p[9][0], 0);
}

TEST(PreMultiply, EightBitPixels)
{
    CZELTexture t = MakeTexture<uint8_t>(3, 1);
    Pixel<uint8_t>* p = Surface<uint8_t>(t);
    // Colour is scaled by alpha / 255 and truncated: 200 x 128 / 255 = 100.4 gives 100, and 50 x
    // 128 / 255 = 25.1 gives 25. Alpha 255 must leave the colour exact, and alpha 0 must clear it.
    p[0] = Pixel<uint8_t>{{200, 100, 50, 128}};
    p[1] = Pixel<uint8_t>{{200, 100, 50, 255}};
    p[2] = Pixel<uint8_t>{{200, 100, 50, 0}};
    ASSERT_TRUE(PreMultiplyAlpha(t));
    EXPECT_TRUE(t.isPreMultiplied());
    auto px = [&](int i) { return Rgba(p[i]); };
    EXPECT_EQ(px(0), (V{100, 50, 25, 128}));
    EXPECT_EQ(px(1), (V{200, 100, 50, 255}));
    EXPECT_EQ(px(2), (V{0, 0, 0, 0}));
}

TEST(PreMultiply, SixteenThirtyTwoBitAndFloatPixels)
{
    CZELTexture a = MakeTexture<uint16_t>(1, 1);
    // The divisor is the type's maximum, 65535: 32768 x 32768 / 65535 = 16384.25, stored as 16384.
    Fill<uint16_t>(a, 65535, 32768, 1000, 32768);
    ASSERT_TRUE(PreMultiplyAlpha(a));
    const Pixel<uint16_t> pa = *Surface<uint16_t>(a);
    EXPECT_EQ(Rgba(pa), (V{32768, 16384, 500, 32768}));

    CZELTexture b = MakeTexture<uint32_t>(1, 1);
    // The full-scale red must come out as exactly the alpha value, which needs more precision than
    // a float offers. Blue shows the truncation: 7 at half alpha is 3.5, stored as 3.
    Fill<uint32_t>(b, 4294967295u, 1000000, 7, 2147483648u);
    ASSERT_TRUE(PreMultiplyAlpha(b));
    const Pixel<uint32_t> pb = *Surface<uint32_t>(b);
    EXPECT_EQ(pb[0], 2147483648u);
    EXPECT_EQ(pb[1], 500000u);
    EXPECT_EQ(pb[2], 3u);
    EXPECT_EQ(pb[3], 2147483648u);

    CZELTexture c = MakeTexture<float>(1, 1);
    // Float colours are multiplied without being clamped first: 2.0 x 0.5 gives 1.0, where
    // clamping to 1 beforehand would give 0.5.
    Fill<float>(c, 0.8f, 0.4f, 2.0f, 0.5f);
    ASSERT_TRUE(PreMultiplyAlpha(c));
    const Pixel<float> pc = *Surface<float>(c);
    EXPECT_FLOAT_EQ(pc[0], 0.4f);
    EXPECT_FLOAT_EQ(pc[1], 0.2f);
    EXPECT_FLOAT_EQ(pc[2], 1.0f);
    EXPECT_FLOAT_EQ(pc[3], 0.5f);
}

TEST(PreMultiply, SecondCallIsRefusedAndChangesNothing)
{
    CZELTexture t = MakeTexture<uint8_t>(2, 2, 1, 2);
    Fill<uint8_t>(t, 200, 100, 50, 128);
    ASSERT_TRUE(PreMultiplyAlpha(t));
    const CZELTexture once(t);
    // A second multiplication would darken red from 100 to 50. The pre-multiplied state left by
    // the first call makes this one return false before it touches a pixel.
    EXPECT_FALSE(PreMultiplyAlpha(t));
    EXPECT_TRUE(SameTexture(t, once));
    // Level 1 holds 100 as well, so the single successful call also covered the smaller mip level.
    EXPECT_EQ(Surface<uint8_t>(t, 1)[0][0], 100);
}
