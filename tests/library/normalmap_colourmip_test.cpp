// Normal maps and colour-coded MIP levels.
#include <cmath>

#include "ImageOpsTestUtil.h"

using namespace imageopstest;
using V = std::vector<double>;

// Runs each typed test once for each entry of ChannelTypes, with TypeParam as the channel type.
template <typename T>
class NormalColour : public ::testing::Test
{
};
TYPED_TEST_SUITE(NormalColour, ChannelTypes);

// The largest channel value: 1 for float, all bits set for integers. The outer cast is needed
// because ~ promotes small types to int, where ~0 is -1; cast back to 8 bits it becomes 255.
template <typename T>
T Top()
{
    if constexpr (std::is_same<T, float>::value)
        return 1.0f;
    else
        return (T)~(T)0;
}

// Reads the surface as float, which is valid only after GenerateNormalMap has replaced the texture
// with a 32-bit float one. The index runs through rows and then slices.
static V PixelAt(const CZELTexture& t, uint32_t i, uint32_t level = 0, uint32_t member = 0, uint32_t face = 0)
{
    return Rgba(Surface<float>(t, level, member, face)[i]);
}

static void ExpectPixelNear(const V& got, const V& expected)
{
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(got[c], expected[c], 1e-5) << "channel " << c;
}

TYPED_TEST(NormalColour, FlatHeightMapPointsStraightUp)
{
    CZELTexture t = MakeTexture<TypeParam>(4, 3, 1, 2, 2, 6);
    Fill<TypeParam>(t, (TypeParam)0, (TypeParam)0, (TypeParam)0, (TypeParam)0);
    ASSERT_TRUE(GenerateNormalMap(t, 1.0f, CZELTString("xyz")));
    // The input type is not kept: whatever the channel type was, the result is RGBA with 32-bit
    // floats.
    EXPECT_EQ(t.getPixelType().value, ZELStandard32PixelType.value);
    EXPECT_EQ(t.getChannelType(), eZELTVarTypeSignedFloat);
    ASSERT_EQ(t.getNumMIPLevels(), 2u);
    ASSERT_EQ(t.getNumArrayMembers(), 2u);
    ASSERT_EQ(t.getNumFaces(), 6u);
    // A flat surface has the normal (0, 0, 1). Components are stored as n * 0.5 + 0.5, which gives
    // (0.5, 0.5, 1), and alpha is 1 because the order names no fourth channel.
    for (uint32_t l = 0; l < 2; ++l)
        for (uint32_t m = 0; m < 2; ++m)
            for (uint32_t f = 0; f < 6; ++f)
                for (uint32_t i = 0; i < PixelCount(t, l); ++i)
                    ASSERT_EQ(PixelAt(t, i, l, m, f), (V{0.5, 0.5, 1.0, 1.0}));
    EXPECT_TRUE(t.isBumpMap());
    EXPECT_FLOAT_EQ(t.getBumpMapScale(), 1.0f);
    EXPECT_STREQ(t.getBumpMapOrder().c_str(), "xyz");
}

// Row 0, 0, top, top: column 1 slopes down to the right, column 0 wraps to
// column 3 on its left.
TYPED_TEST(NormalColour, SlopesOfAStepRow)
{
    using T = TypeParam;
    // The slope is the right neighbour minus the left, times the scale. At column 1 and scale 1
    // the normal is (-1, 0, 1) / sqrt(2), stored as 0.5 - 0.5 / sqrt(2); at scale 2 it is (-2, 0,
    // 1) / sqrt(5), stored as 0.5 - 1 / sqrt(5). Column 0 has the same slope with the opposite
    // sign.
    struct Case
    {
        float scale;
        double column0, column1;
    } cases[] = {{1.0f, 0.5 + 0.5 / std::sqrt(2.0), 0.5 - 0.5 / std::sqrt(2.0)},
                 {2.0f, 0.5 + 1.0 / std::sqrt(5.0), 0.5 - 1.0 / std::sqrt(5.0)}};
    for (const Case& c : cases)
    {
        CZELTexture t = MakeTexture<T>(4, 1);
        Pixel<T>* p = Surface<T>(t);
        // The height is taken from red alone, scaled to 0..1, so the same expectations hold for
        // each channel type.
        for (int i = 0; i < 4; ++i)
            p[i] = Pixel<T>{{i < 2 ? (T)0 : Top<T>(), 0, 0, 0}};
        ASSERT_TRUE(GenerateNormalMap(t, c.scale, CZELTString("xyz")));
        EXPECT_NEAR(PixelAt(t, 1)[0], c.column1, 1e-6);
        EXPECT_NEAR(PixelAt(t, 0)[0], c.column0, 1e-6);
        EXPECT_NEAR(PixelAt(t, 1)[1], 0.5, 1e-6); // a single row: up and down are the pixel itself
    }
}

TEST(NormalMap, ChannelOrderStrings)
{
    // The 'h' letter stores the source height itself, here 128 of 255.
    const float h = 128.0f / 255.0f;
    struct Case
    {
        // The position of a letter selects the output channel, and channels without a known letter
        // become 1. For "xx" the later position wins, leaving red at 1 and green at 0.5; in
        // "hzyxh" the fifth letter lies beyond the four channels and has no effect.
        const char* order;
        V expected; // for a flat map of height 128
    } cases[] = {
        {"xyz", {0.5, 0.5, 1.0, 1.0}}, {"xyzh", {0.5, 0.5, 1.0, h}}, {"h", {h, 1.0, 1.0, 1.0}},
        {"zyx", {1.0, 0.5, 0.5, 1.0}}, {"", {1.0, 1.0, 1.0, 1.0}},   {"xx", {1.0, 0.5, 1.0, 1.0}},
        {"hzyxh", {h, 1.0, 0.5, 0.5}}, {"q", {1.0, 1.0, 1.0, 1.0}},
    };
    for (const Case& c : cases)
    {
        CZELTexture t = MakeTexture<uint8_t>(3, 3);
        Fill<uint8_t>(t, 128, 9, 9, 9);
        ASSERT_TRUE(GenerateNormalMap(t, 3.0f, CZELTString(c.order)));
        SCOPED_TRACE(c.order);
        ExpectPixelNear(PixelAt(t, 4), c.expected);
    }
    // zyx on a slope: z into red, x into blue.
    CZELTexture t = MakeTexture<uint8_t>(4, 1);
    for (int i = 0; i < 4; ++i)
        Surface<uint8_t>(t)[i] = Pixel<uint8_t>{{(uint8_t)(i < 2 ? 0 : 255), 0, 0, 0}};
    ASSERT_TRUE(GenerateNormalMap(t, 1.0f, CZELTString("zyx")));
    ExpectPixelNear(PixelAt(t, 1), V{0.5 + 0.5 / std::sqrt(2.0), 0.5, 0.5 - 0.5 / std::sqrt(2.0), 1.0});
}

TEST(NormalMap, UpperCaseOrderIsLowered)
{
    CZELTexture t = MakeTexture<uint8_t>(2, 2);
    ASSERT_TRUE(GenerateNormalMap(t, 2.5f, CZELTString("XYZ")));
    ExpectPixelNear(PixelAt(t, 0), V{0.5, 0.5, 1.0, 1.0});
    // The lower-case form is also what goes into the metadata.
    EXPECT_STREQ(t.getBumpMapOrder().c_str(), "xyz");
    EXPECT_FLOAT_EQ(t.getBumpMapScale(), 2.5f);
}

TEST(NormalMap, SinglePixelAndSlicesOfAVolume)
{
    CZELTexture one = MakeTexture<uint16_t>(1, 1);
    Fill<uint16_t>(one, 40000, 0, 0, 0);
    // Each neighbour of a single pixel wraps to the pixel itself, so the slope is 0 whatever the
    // height or scale.
    ASSERT_TRUE(GenerateNormalMap(one, 5.0f, CZELTString("xyz")));
    EXPECT_EQ(PixelAt(one, 0), (V{0.5, 0.5, 1.0, 1.0}));

    // 1 x 3 x 2: slice 0 flat, slice 1 rows 0, 0, top. Row 0 of slice 1 takes
    // its upper neighbour from row 2 of slice 1.
    CZELTexture v = MakeTexture<uint8_t>(1, 3, 2);
    Fill<uint8_t>(v, 0, 0, 0, 0);
    // Index 5 is slice 1, row 2, since each slice holds three pixels.
    Surface<uint8_t>(v)[5][0] = 255;
    ASSERT_TRUE(GenerateNormalMap(v, 1.0f, CZELTString("xyz")));
    EXPECT_NEAR(PixelAt(v, 3)[1], 0.5 + 0.5 / std::sqrt(2.0), 1e-6);
    // Index 2 is the last row of slice 0. It stays flat, as the step in slice 1 must not leak into
    // its neighbours.
    EXPECT_NEAR(PixelAt(v, 2)[1], 0.5, 1e-6);
}

TEST(NormalMap, ZeroScaleIsRefusedAndLeavesTheTexture)
{
    CZELTexture t = MakeTexture<uint8_t>(2, 2);
    Fill<uint8_t>(t, 1, 2, 3, 4);
    const CZELTexture before(t);
    EXPECT_FALSE(GenerateNormalMap(t, 0.0f, CZELTString("xyz")));
    // A scale of 0 has to be refused before anything is converted, so neither the pixels nor the
    // metadata change.
    EXPECT_TRUE(SameTexture(t, before));
    EXPECT_FALSE(t.isBumpMap());
}

TEST(NormalMap, KernelWithoutOrderWritesXYZ)
{
    Pixel<uint8_t> src[1] = {{{7, 0, 0, 0}}};
    Pixel<float> dst[1] = {};
    // Calls the per-surface function directly, where a null order means x, y, z in red, green and
    // blue with alpha 1. A null source is reported as false.
    ASSERT_TRUE(CreateNormalMap<uint8_t>(src, dst, 1, 1, 1, 1.0f, nullptr));
    EXPECT_EQ(Rgba(dst[0]), (V{0.5, 0.5, 1.0, 1.0}));
    EXPECT_FALSE(CreateNormalMap<uint8_t>(nullptr, dst, 1, 1, 1, 1.0f, nullptr));
}

// Level colours by level mod 6 of the grey 60 of (30, 60, 90).
TYPED_TEST(NormalColour, ColourMIPLevelTints)
{
    using T = TypeParam;
    CZELTexture t = MakeTexture<T>(1, 1, 1, 8, 2, 2);
    Fill<T>(t, 30, 60, 90, 200);
    ASSERT_TRUE(ColourMIPMaps(t));
    // Level 0 keeps its colours and does not take part in the cycle. Levels 1 to 5 show the grey
    // in green, blue, cyan, magenta and yellow, level 6 in red, and level 7 starts again with
    // green. Alpha stays at 200 throughout.
    const V expected[8] = {{30, 60, 90, 200}, {0, 60, 0, 200},  {0, 0, 60, 200},  {0, 60, 60, 200},
                           {60, 0, 60, 200},  {60, 60, 0, 200}, {60, 0, 0, 200},  {0, 60, 0, 200}};
    for (uint32_t l = 0; l < 8; ++l)
        for (uint32_t m = 0; m < 2; ++m)
            for (uint32_t f = 0; f < 2; ++f)
            {
                const Pixel<T>& p = Surface<T>(t, l, m, f)[0];
                EXPECT_EQ(Rgba(p), expected[l]) << "level " << l;
            }
}

TEST(ColourMIP, OneLevelIsUnchanged)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 4);
    Fill<uint8_t>(t, 30, 60, 90, 200);
    const CZELTexture before(t);
    // Having nothing to tint counts as success, not as an error.
    EXPECT_TRUE(ColourMIPMaps(t));
    EXPECT_TRUE(SameTexture(t, before));
}

TEST(ColourMIP, GreyValues)
{
    CZELTexture a = MakeTexture<uint8_t>(1, 1, 1, 2);
    Fill<uint8_t>(a, 1, 1, 0, 9);
    ASSERT_TRUE(ColourMIPMaps(a));
    // The grey of (1, 1, 0) is 2 / 3, which an integer channel truncates to 0 instead of rounding
    // to 1.
    EXPECT_EQ(Surface<uint8_t>(a, 1)[0][1], 0);

    CZELTexture b = MakeTexture<float>(1, 1, 1, 3);
    Fill<float>(b, 0.25f, 0.5f, 0.75f, 1.0f);
    ASSERT_TRUE(ColourMIPMaps(b));
    const Pixel<float> pb = Surface<float>(b, 2)[0];
    // Level 2 is the blue one, and floats keep the exact mean: (0.25 + 0.5 + 0.75) / 3 = 0.5.
    EXPECT_EQ(Rgba(pb), (V{0, 0, 0.5, 1.0}));

    CZELTexture c = MakeTexture<uint32_t>(1, 1, 1, 2);
    // Three times 2^31 exceeds 32 bits, so the channels have to be summed in a wider type for the
    // grey to come back as 2^31.
    Fill<uint32_t>(c, 2147483648u, 2147483648u, 2147483648u, 1);
    ASSERT_TRUE(ColourMIPMaps(c));
    EXPECT_EQ(Surface<uint32_t>(c, 1)[0][1], 2147483648u);

    // The grey of three maximal channels rounds to 2^32 and saturates.
    CZELTexture d = MakeTexture<uint32_t>(1, 1, 1, 2);
    Fill<uint32_t>(d, 4294967295u, 4294967295u, 4294967295u, 1);
    ASSERT_TRUE(ColourMIPMaps(d));
    EXPECT_EQ(Surface<uint32_t>(d, 1)[0][1], 4294967295u);
}

TEST(ColourMIP, ColoursAGeneratedChainDownToOnePixel)
{
    CZELTexture t = MakeTexture<uint8_t>(8, 8);
    Fill<uint8_t>(t, 30, 60, 90, 255);
    // The chain has to exist before ColourMIPMaps, which tints only the levels already there. The
    // requested count is cut to the four levels of 8x8, 4x4, 2x2 and 1x1, and nearest sampling
    // keeps the constant colour exact.
    ASSERT_TRUE(GenerateMIPMaps(t, eResizeNearest, 0xFFFFFFFFu));
    ASSERT_TRUE(ColourMIPMaps(t));
    ASSERT_EQ(t.getNumMIPLevels(), 4u);
    // The arguments after the texture are channel and level. Level 3 is cyan, so red is 0 while
    // green and blue hold the grey 60; level 1 has 16 pixels with green only.
    EXPECT_EQ(Channel<uint8_t>(t, 0, 3), V{0});
    EXPECT_EQ(Channel<uint8_t>(t, 1, 3), V{60});
    EXPECT_EQ(Channel<uint8_t>(t, 2, 3), V{60});
    EXPECT_EQ(Channel<uint8_t>(t, 1, 1), V(16, 60));
    EXPECT_EQ(Channel<uint8_t>(t, 0, 1), V(16, 0));
}
