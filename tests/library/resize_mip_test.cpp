/*
 * Pins down GenerateMIPMaps, Resize and the kernels StretchImage, ScaleLinear and ScaleCubic with
 * answers worked out by hand. A test builds a small texture, gives its pixels their index or a
 * chosen value, runs an operation and reads a channel back as doubles through Channel, so the same
 * expectations serve integer and float channels. Where a call on a texture must be refused, the
 * texture is copied first and compared afterwards, because a failed call has to leave it as it
 * was. One test takes its expected bytes from the ImageMagick command line tool instead.
 */
#include <cstring>
// Resampling filters, Resize and MIP chains.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "TestSupport.h"
#include "ImageOpsTestUtil.h"

using namespace imageopstest;
using V = std::vector<double>;

// The fixture is empty because the suite only needs the type parameter; the tests build their own
// textures, so no state passes between them.
template <typename T>
class Resample : public ::testing::Test
{
};
TYPED_TEST_SUITE(Resample, ChannelTypes);

// Gives the top of the range of a channel as a double: 1.0 for float, all bits set for integers.
// The operator ~ promotes uint8_t to int and yields -1, so the cast back to T is what makes it
// 255. A double holds 4294967295 exactly, which a float cannot.
template <typename T>
constexpr double MaxOf()
{
    if constexpr (std::is_same<T, float>::value)
        return 1.0;
    else
        return (double)(T)~(T)0;
}

TEST(MIPMaps, FullChainLengthsAndDimensions)
{
    CZELTexture t = MakeTexture<uint8_t>(256, 64);
    // The count 0xFFFFFFFF asks for the full chain: halving goes on until the longest side is 1,
    // so a width of 256 gives 9 levels. The height reaches 1 at level 6 and stays there instead of
    // falling to 0.
    ASSERT_TRUE(GenerateMIPMaps(t, eResizeLinear, 0xFFFFFFFFu));
    ASSERT_EQ(t.getNumMIPLevels(), 9u);
    const uint32_t w[9] = {256, 128, 64, 32, 16, 8, 4, 2, 1}, h[9] = {64, 32, 16, 8, 4, 2, 1, 1, 1};
    for (uint32_t l = 0; l < 9; ++l)
    {
        EXPECT_EQ(t.getWidth(l), w[l]);
        EXPECT_EQ(t.getHeight(l), h[l]);
    }

    CZELTexture s = MakeTexture<uint8_t>(4, 4);
    // An explicit count is taken as it is. 4x4 needs only 3 levels, so levels 3 and 4 repeat the
    // 1x1 size.
    ASSERT_TRUE(GenerateMIPMaps(s, eResizeCubic, 5));
    ASSERT_EQ(s.getNumMIPLevels(), 5u);
    const uint32_t sw[5] = {4, 2, 1, 1, 1};
    for (uint32_t l = 0; l < 5; ++l)
    {
        EXPECT_EQ(s.getWidth(l), sw[l]);
        EXPECT_EQ(s.getHeight(l), sw[l]);
    }

    CZELTexture one = MakeTexture<uint8_t>(1, 1);
    ASSERT_TRUE(GenerateMIPMaps(one, eResizeNearest, 0xFFFFFFFFu));
    EXPECT_EQ(one.getNumMIPLevels(), 1u);

    CZELTexture cube = MakeTexture<uint8_t>(4, 4, 4);
    ASSERT_TRUE(GenerateMIPMaps(cube, eResizeLinear, 0xFFFFFFFFu));
    ASSERT_EQ(cube.getNumMIPLevels(), 3u);
    // Depth halves together with width and height: 4, 2, 1.
    EXPECT_EQ(cube.getDepth(1), 2u);
    EXPECT_EQ(cube.getDepth(2), 1u);
}

TEST(MIPMaps, CountsPastTheFullChainAreKept)
{
    // 4x4 has a full chain of 3; the rest are 1x1 levels, each from the one above.
    CZELTexture t = MakeTexture<uint8_t>(4, 4);
    Number<uint8_t>(t);
    ASSERT_TRUE(GenerateMIPMaps(t, eResizeLinear, 100));
    ASSERT_EQ(t.getNumMIPLevels(), 100u);
    // Level 0 has 16 pixels of 4 bytes, level 1 has 4 pixels, and the 98 levels from 2 to 99 have
    // one each: 472 bytes.
    EXPECT_EQ(t.getPixelDataSize(), 64u + 16u + 4u * 98u);
    EXPECT_EQ(t.getWidth(99), 1u);
    const uint8_t* last = t.getDataPtr(99, 0, 0);
    const uint8_t* third = t.getDataPtr(2, 0, 0);
    ASSERT_NE(last, nullptr);
    // Filtering a 1x1 level must return the same pixel, so 97 further steps after level 2 may not
    // change a byte.
    EXPECT_EQ(0, memcmp(last, third, 4));
}

TEST(MIPMaps, OneLevelDropsTheChain)
{
    // The texture starts with five levels, so a count of 1 has to remove levels and not merely add
    // none.
    CZELTexture t = MakeTexture<uint8_t>(16, 16, 1, 5);
    Number<uint8_t>(t);
    const V level0 = Channel<uint8_t>(t);
    ASSERT_TRUE(GenerateMIPMaps(t, eResizeLinear, 1));
    EXPECT_EQ(t.getNumMIPLevels(), 1u);
    EXPECT_EQ(Channel<uint8_t>(t), level0);
}

TEST(MIPMaps, ZeroLevelsOrAbsurdCountsAreRefused)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 4, 1, 3);
    Number<uint8_t>(t);
    const CZELTexture before(t);
    EXPECT_FALSE(GenerateMIPMaps(t, eResizeLinear, 0));
    // One below the full chain marker is an ordinary count, and far too large to be granted.
    EXPECT_FALSE(GenerateMIPMaps(t, eResizeLinear, 0xFFFFFFFEu));
    EXPECT_FALSE(GenerateMIPMaps(t, (EResizeMode)3, 2));
    EXPECT_TRUE(SameTexture(t, before));
}

TEST(MIPMaps, EveryFaceAndMemberKeepsItsLevelZeroAndItsOwnChain)
{
    // The arguments after width and height are depth, MIP levels, members and faces.
    CZELTexture t = MakeTexture<uint8_t>(4, 4, 1, 1, 2, 6);
    for (uint32_t m = 0; m < 2; ++m)
        for (uint32_t f = 0; f < 6; ++f)
        {
            Pixel<uint8_t>* p = Surface<uint8_t>(t, 0, m, f);
            // Red identifies the surface (0, 10, up to 110) and green numbers its pixels from 0 to
            // 15. A chain built from another face would show in red, a wrong position within the
            // right face in green.
            for (int i = 0; i < 16; ++i)
                p[i] = Pixel<uint8_t>{{(uint8_t)(10 * (m * 6 + f)), (uint8_t)i, 0, 255}};
        }
    const CZELTexture before(t);
    ASSERT_TRUE(GenerateMIPMaps(t, eResizeNearest, 0xFFFFFFFFu));
    ASSERT_EQ(t.getNumMIPLevels(), 3u);
    for (uint32_t m = 0; m < 2; ++m)
        for (uint32_t f = 0; f < 6; ++f)
        {
            EXPECT_EQ(memcmp(t.getDataPtr(0, m, f), before.getDataPtr(0, m, f), 64), 0);
            const double v = 10.0 * (m * 6 + f);
            EXPECT_EQ(Channel<uint8_t>(t, 0, 1, m, f), V(4, v));
            EXPECT_EQ(Channel<uint8_t>(t, 0, 2, m, f), V(1, v));
            // Nearest picks from the level above: columns and rows 0 and 2, then 0.
            EXPECT_EQ(Channel<uint8_t>(t, 1, 1, m, f), (V{0, 2, 8, 10}));
            EXPECT_EQ(Channel<uint8_t>(t, 1, 2, m, f), (V{0}));
        }
}

TEST(MIPMaps, KeepsMetadataIncludingTheBorder)
{
    CZELTexture t = MakeTexture<uint8_t>(8, 8);
    t.setBorder(2, 2, 0);
    t.setOrientation(eZELTOrientUp);
    ASSERT_TRUE(GenerateMIPMaps(t, eResizeLinear, 0xFFFFFFFFu));
    uint32_t bx, by, bz;
    t.getBorder(bx, by, bz);
    // Adding levels does not change the size of level 0, so the border keeps its 2 pixels; only
    // Resize rescales it.
    EXPECT_EQ(bx, 2u);
    EXPECT_EQ(t.getOrientation(eZELTAxisY), eZELTOrientUp);
}

// Linear halving of a uniform surface: each stage truncates the two halves.
TYPED_TEST(Resample, LinearHalvingOfUniformSurfaces)
{
    using T = TypeParam;
    struct Case
    {
        double in, out;
    };
    std::vector<Case> cases;
    // Truncating each half gives 255 -> 127 + 127 = 254, 1 -> 0 + 0 = 0 and 3 -> 1 + 1 = 2. The
    // result of the first axis is even, so the second axis loses nothing more. The maximum of
    // uint32_t is the exception and is expected back unchanged. For float, 12.5 shows that the
    // linear filter does not clamp to 1.
    if (std::is_same<T, float>::value)
        cases = {{0.7, (double)0.7f}, {1.0, 1.0}, {0.0, 0.0}, {12.5, 12.5}};
    else
        cases = {{MaxOf<T>(), std::is_same<T, uint32_t>::value ? MaxOf<T>() : MaxOf<T>() - 1},
                 {254, 254},
                 {1, 0},
                 {3, 2}};
    for (const Case& c : cases)
    {
        CZELTexture t = MakeTexture<T>(8, 8);
        const T v = (T)c.in;
        Fill<T>(t, v, v, v, v);
        ASSERT_TRUE(GenerateMIPMaps(t, eResizeLinear, 2));
        const V got = Channel<T>(t, 0, 1);
        // The 8x8 surface leaves 16 pixels at level 1. Float expectations are rounded to float
        // before they are widened, since 0.7 has no exact float value.
        EXPECT_EQ(got, V(16, std::is_same<T, float>::value ? (double)(float)c.out : c.out)) << c.in;
        EXPECT_TRUE(ChannelsAgree<T>(t));
    }
}

TYPED_TEST(Resample, NearestHalvingPicksEvenColumnsAndDoublingRepeats)
{
    using T = TypeParam;
    CZELTexture t = MakeTexture<T>(6, 4);
    Number<T>(t);
    // Result column x takes source column 2x and row y takes row 2y. With six pixels to a row,
    // source row 2 starts at 12.
    ASSERT_TRUE(Resize(t, 3, 2, 1, eResizeNearest));
    EXPECT_EQ(Channel<T>(t), (V{0, 2, 4, 12, 14, 16}));

    CZELTexture u = MakeTexture<T>(2, 2);
    Number<T>(u);
    ASSERT_TRUE(Resize(u, 4, 4, 1, eResizeNearest));
    EXPECT_EQ(Channel<T>(u), (V{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
    EXPECT_TRUE(ChannelsAgree<T>(u));
}

// Upscaling 4 -> 8: destination column 0 samples column 0 exactly; the cubic
// taps before column 0 and past column 3 repeat the edge pixel.
TYPED_TEST(Resample, UpscalingSamplesTheEdgesAsTheyAre)
{
    using T = TypeParam;
    // Float values are scaled down to at most 0.2 because the cubic filter clamps floats at 1.
    const double unit = std::is_same<T, float>::value ? 0.001 : 1.0;
    for (EResizeMode mode : {eResizeLinear, eResizeCubic})
    {
        CZELTexture t = MakeTexture<T>(4, 1);
        Pixel<T>* p = Surface<T>(t);
        const double row[4] = {100, 200, 0, 80};
        for (int i = 0; i < 4; ++i)
            p[i] = Pixel<T>{{(T)(row[i] * unit), (T)(row[i] * unit), (T)(row[i] * unit), (T)(row[i] * unit)}};
        ASSERT_TRUE(Resize(t, 8, 1, 1, mode));
        const V got = Channel<T>(t);
        EXPECT_NEAR(got[0], 100 * unit, 1e-6);
        if (mode == eResizeCubic)
        {
            // Column 1 at 0.5: taps 0, 0, 1, 2 -> -100/16 + 9*100/16 + 9*200/16 - 0.
            const double expected1 = std::is_same<T, float>::value ? 0.1625 : 162;
            // The exact sum is 162.5; integer channels drop the fraction, hence 162 above.
            EXPECT_NEAR(got[1], expected1, 1e-5);
            // Column 7 at 3.5: taps 2, 3, 3, 3 -> -0/16 + 17*80/16.
            EXPECT_NEAR(got[7], 85 * unit, 1e-5);
        }
        else
        {
            EXPECT_NEAR(got[1], 150 * unit, 1e-5);
            EXPECT_NEAR(got[7], 80 * unit, 1e-5); // no right neighbour
        }
    }
}

TYPED_TEST(Resample, CubicClampsIntoTheChannelRange)
{
    using T = TypeParam;
    // A step overshoots on both sides with the cubic filter.
    CZELTexture t = MakeTexture<T>(4, 1);
    Pixel<T>* p = Surface<T>(t);
    const T hi = (T)MaxOf<T>();
    const T row[4] = {0, 0, hi, hi};
    for (int i = 0; i < 4; ++i)
        p[i] = Pixel<T>{{row[i], row[i], row[i], row[i]}};
    // Result column i samples position i / 4. Column 3 has taps 0, 0, 0, hi, and the negative
    // weight of the last one pulls the sum below 0. Column 9 has taps 0, hi, hi, hi, where the
    // negative weight falls on the 0 and the others add up to about 1.055 hi.
    ASSERT_TRUE(Resize(t, 16, 1, 1, eResizeCubic));
    const V got = Channel<T>(t);
    for (double v : got)
    {
        // For integer channels these bounds hold even if a value wrapped around, so the two exact
        // checks after the loop are the ones that detect missing clamping there.
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, MaxOf<T>());
    }
    EXPECT_EQ(got[3], 0.0);        // 0.75: undershoot
    EXPECT_EQ(got[9], MaxOf<T>()); // 2.25: overshoot
}

TEST(Resample, FloatValuesAboveOneAreClampedByCubicOnly)
{
    for (EResizeMode mode : {eResizeNearest, eResizeLinear, eResizeCubic})
    {
        CZELTexture t = MakeTexture<float>(4, 4);
        Fill<float>(t, 3.0f, 1.5f, 0.5f, 2.0f);
        ASSERT_TRUE(Resize(t, 8, 8, 1, mode));
        // Index 9 is column 1 of row 1 in the 8x8 result, which lies halfway between source pixels
        // on both axes.
        const Pixel<float> p = Surface<float>(t)[9];
        if (mode == eResizeCubic)
        {
            EXPECT_FLOAT_EQ(p[0], 1.0f);
            EXPECT_FLOAT_EQ(p[2], 0.5f);
        }
        else
        {
            EXPECT_FLOAT_EQ(p[0], 3.0f);
            EXPECT_FLOAT_EQ(p[3], 2.0f);
        }
    }
}

TEST(Resample, ThreeDimensionalFiltersBlendSlices)
{
    CZELTexture t = MakeTexture<uint8_t>(2, 2, 2);
    Pixel<uint8_t>* p = Surface<uint8_t>(t);
    for (int i = 0; i < 8; ++i)
        p[i] = Pixel<uint8_t>{{(uint8_t)(i < 4 ? 0 : 200), 0, 0, 255}};
    CZELTexture linear(t);
    ASSERT_TRUE(GenerateMIPMaps(linear, eResizeLinear, 0xFFFFFFFFu));
    ASSERT_EQ(linear.getNumMIPLevels(), 2u);
    // Slice 0 is 0 and slice 1 is 200, so the single pixel of level 1 is their average. A filter
    // that ignored depth would give 0 or 200.
    EXPECT_EQ(Channel<uint8_t>(linear, 0, 1), V{100});

    // Cubic on four slices: 0, 0, 200, 200 sampled at 1.5 gives the midpoint.
    CZELTexture c = MakeTexture<uint8_t>(1, 1, 4);
    Pixel<uint8_t>* q = Surface<uint8_t>(c);
    for (int i = 0; i < 4; ++i)
        q[i] = Pixel<uint8_t>{{(uint8_t)(i < 2 ? 0 : 200), 0, 0, 255}};
    // Slice 0 samples 0.5 (taps 0, 0, 0, 200: -12.5, clamped to 0), slice 1
    // samples 2.5 (taps 0, 200, 200, 200: 212.5).
    ASSERT_TRUE(Resize(c, 1, 1, 2, eResizeCubic));
    EXPECT_EQ(Channel<uint8_t>(c), (V{0, 212}));
}

TEST(Resize, ToTheSameSizeKeepsEverything)
{
    CZELTexture t = MakeTexture<uint8_t>(8, 4, 1, 4);
    Number<uint8_t>(t);
    const CZELTexture before(t);
    ASSERT_TRUE(Resize(t, 8, 4, 1, eResizeLinear));
    // An unchanged size is not resampled: the four-level chain survives as well. A real change of
    // size, as below, leaves only level 0.
    EXPECT_TRUE(SameTexture(t, before));
    ASSERT_TRUE(Resize(t, 4, 4, 1, eResizeLinear));
    EXPECT_EQ(t.getNumMIPLevels(), 1u);
}

TEST(Resize, RescalesTheBorder)
{
    struct Case
    {
        // The border scales with the side it belongs to and the fraction is dropped: 4 * 32 / 64 =
        // 2, and 3 * 5 / 10 = 1.5 becomes 1.
        uint32_t oldWidth, border, newWidth, expected;
    } cases[] = {{64, 4, 32, 2}, {10, 3, 5, 1}, {8, 0, 16, 0}};
    for (const Case& c : cases)
    {
        CZELTexture t = MakeTexture<uint8_t>(c.oldWidth, 2);
        if (c.border)
            t.setBorder(c.border, 1, 0);
        ASSERT_TRUE(Resize(t, c.newWidth, 4, 1, eResizeNearest));
        // Border metadata is expected after a resize even in the case that never set a border; its
        // values are then 0.
        ASSERT_TRUE(t.hasMetaData(ZELTEX3_IDENT, eZELTMetaDataBorderData));
        uint32_t bx, by, bz;
        t.getBorder(bx, by, bz);
        EXPECT_EQ(bx, c.expected);
        EXPECT_EQ(by, c.border ? 2u : 0u);
        EXPECT_EQ(bz, 0u);
    }
}

TEST(Resize, RefusesZeroSizesUnknownModesAndOversizedResults)
{
    CZELTexture t = MakeTexture<uint8_t>(4, 4);
    Number<uint8_t>(t);
    const CZELTexture before(t);
    EXPECT_FALSE(Resize(t, 0, 4, 1, eResizeLinear));
    EXPECT_FALSE(Resize(t, 4, 4, 0, eResizeLinear));
    EXPECT_FALSE(Resize(t, 8, 8, 1, (EResizeMode)3));
    // The pixel count alone is 2^32, which wraps to 0 in 32 bits, so the size must be judged in
    // wider arithmetic.
    EXPECT_FALSE(Resize(t, 65536, 65536, 1, eResizeNearest)); // 16 GiB
    EXPECT_TRUE(SameTexture(t, before));
}

TEST(Resize, EveryFaceAndMemberIsResampledOnItsOwn)
{
    // The values go up to 1000 * 2 + 100 + 3 = 2103, which needs 16-bit channels. Nearest keeps
    // pixel 0, so i drops out of the expected result.
    CZELTexture t = MakeTexture<uint16_t>(2, 2, 1, 1, 3, 2);
    for (uint32_t m = 0; m < 3; ++m)
        for (uint32_t f = 0; f < 2; ++f)
            for (int i = 0; i < 4; ++i)
                Surface<uint16_t>(t, 0, m, f)[i] = Pixel<uint16_t>{{(uint16_t)(1000 * m + 100 * f + i), 0, 0, 0}};
    ASSERT_TRUE(Resize(t, 1, 1, 1, eResizeNearest));
    for (uint32_t m = 0; m < 3; ++m)
        for (uint32_t f = 0; f < 2; ++f)
            EXPECT_EQ(Channel<uint16_t>(t, 0, 0, m, f), V{1000.0 * m + 100.0 * f});
}

TEST(Resample, KernelsRefuseNullSurfacesAndUnknownModes)
{
    Pixel<float> p[4] = {};
    EXPECT_FALSE(StretchImage<float>(nullptr, p, 2, 2, 1, 1, 1, 1, eResizeLinear));
    EXPECT_FALSE(StretchImage<float>(p, nullptr, 2, 2, 1, 1, 1, 1, eResizeLinear));
    // The value 5 is a marker: a refused call must not have written to the destination.
    Pixel<float> out = {{5, 5, 5, 5}};
    EXPECT_FALSE(StretchImage<float>(p, &out, 2, 2, 1, 1, 1, 1, (EResizeMode)3));
    EXPECT_EQ(out[0], 5.0f);
}

// Nearest upscaling by whole factors agrees with ImageMagick's point filter.
TEST(Resize, NearestUpscaleAgreesWithImageMagick)
{
    const char* tool = "/usr/bin/convert";
    MFTEST_REQUIRE_TOOL(access(tool, X_OK) == 0, "ImageMagick");
    mftest::TempDir temp("imageops_nearest");
    ASSERT_TRUE(temp.valid());
    const std::string dir = temp.str();
    const uint32_t w = 5, h = 3, nw = 15, nh = 6;
    CZELTexture t = MakeTexture<uint8_t>(w, h);
    uint8_t* bytes = t.getDataPtr(0, 0, 0);
    for (uint32_t i = 0; i < w * h * 4; ++i)
        bytes[i] = i % 4 == 3 ? 255 : (uint8_t)(i * 37 + 11);
    {
        // The enclosing block closes the stream, which flushes the file before the tool reads it.
        std::ofstream in(dir + "/in.rgba", std::ios::binary);
        in.write(reinterpret_cast<const char*>(bytes), w * h * 4);
    }
    // Raw RGBA has no header, so size and depth must be spelled out and have to match w, h, nw and
    // nh above. The exclamation mark forces exactly 15x6; without it the aspect ratio would be
    // kept and the result would be 10x6.
    const std::string cmd = std::string(tool) + " -size 5x3 -depth 8 rgba:'" + dir + "/in.rgba' -filter point -resize 15x6! -depth 8 rgba:'" +
                            dir + "/out.rgba'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream out(dir + "/out.rgba", std::ios::binary);
    std::vector<char> expected((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(Resize(t, nw, nh, 1, eResizeNearest));
    ASSERT_EQ(expected.size(), (size_t)nw * nh * 4);
    EXPECT_EQ(memcmp(expected.data(), t.getDataPtr(0, 0, 0), expected.size()), 0);
}

// Known answers of the integer filters: every weighted term of the linear
// filter is truncated on its own, and the cubic filter uses the Lagrange
// weights on -1, 0, 1, 2 (at t = 0.25: -0.0546875, 0.8203125, 0.2734375,
// -0.0390625).
template <typename T>
class IntegerFilters : public ::testing::Test
{
};
using IntegerChannelTypes = ::testing::Types<uint8_t, uint16_t, uint32_t>;
// Float is left out because these tests expect truncated whole numbers.
TYPED_TEST_SUITE(IntegerFilters, IntegerChannelTypes);

TYPED_TEST(IntegerFilters, LinearTruncatesEachTermOnItsOwn)
{
    using T = TypeParam;
    auto gray = [](T v) { return Pixel<T>{{v, v, v, v}}; };
    // 2 x 2 source sampled at (0.25, 0.5): top 7 + 2 = 9 (not 10), bottom
    // 22 + 12 = 34, result 4 + 17 = 21.
    const Pixel<T> square[4] = {gray(10), gray(11), gray(30), gray(50)};
    Pixel<T> out{};
    const uint32_t two = 2, one = 1;
    const float px = 0.25f, py = 0.5f, pz = 0.0f;
    // With a height of one only the top row is read, which checks the horizontal blend (9) before
    // the next call adds the vertical one.
    ScaleLinear<T>(square, &out, two, one, one, px, pz, pz);
    EXPECT_EQ(Rgba(out), V(4, 9));
    ScaleLinear<T>(square, &out, two, two, one, px, py, pz);
    EXPECT_EQ(Rgba(out), V(4, 21));

    // 5 -> 3 columns: sx = 5/3, offset 0.6; positions 0.6, 2.2667, 3.9333.
    CZELTexture t = MakeTexture<T>(5, 1);
    for (int i = 0; i < 5; ++i)
        Surface<T>(t)[i] = gray((T)(10 * i));
    CZELTexture nearest(t);
    ASSERT_TRUE(Resize(t, 3, 1, 1, eResizeLinear));
    // On paper the terms are 14 + 8 and 2 + 37. The expected 21 and 38 are one lower, because 30 *
    // 0.2667 and 30 * 0.0667 come out just under 8 and 2 in floating point and are truncated to 7
    // and 1.
    EXPECT_EQ(Channel<T>(t), (V{6, 21, 38}));
    ASSERT_TRUE(Resize(nearest, 3, 1, 1, eResizeNearest));
    // Nearest does not use the 0.6 offset: it takes the floor of i * 5 / 3, which is columns 0, 1
    // and 3. With the offset the middle pixel would come from column 2.
    EXPECT_EQ(Channel<T>(nearest), (V{0, 10, 30}));
}

TYPED_TEST(IntegerFilters, CubicUsesLagrangeWeights)
{
    using T = TypeParam;
    auto gray = [](T v) { return Pixel<T>{{v, v, v, v}}; };
    // Row 0, 100, 200, 40 at 1.25: 82.03 + 54.69 - 1.56 = 135.16 (a
    // Catmull-Rom spline would give 131).
    const Pixel<T> row[4] = {gray(0), gray(100), gray(200), gray(40)};
    Pixel<T> out{};
    const uint32_t four = 4, one = 1;
    const float px = 1.25f, zero = 0.0f;
    ScaleCubic<T>(row, &out, four, one, one, px, zero, zero);
    EXPECT_EQ(Rgba(out), V(4, 135));
    // Near the channel maximum the overshoot saturates.
    const T top = (T)~(T)0;
    const Pixel<T> step[4] = {gray(0), gray(top), gray(top), gray(top)};
    const float atOne = 1.5f;
    // At 1.5 the weights are -1/16, 9/16, 9/16 and -1/16, so the sum is 17/16 of top and does not
    // fit in T.
    ScaleCubic<T>(step, &out, four, one, one, atOne, zero, zero);
    EXPECT_EQ(Rgba(out), V(4, (double)top));
}
