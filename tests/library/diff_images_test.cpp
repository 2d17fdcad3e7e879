/*
 * Feeds pairs of small textures to ColourDiff, BlendDiff and ToleranceDiff and checks the 8-bit
 * RGBA images they return. Typical tests build two textures with makeTexture, write chosen pixels
 * with fillSurface or through surface, run a diff and compare the result pixel by pixel with
 * expectPixel, or as a whole with expectUniformImage. Pixels that a test doesn't write are
 * expected to be zero in both inputs. Expected bytes follow from normalised values cut down, not
 * rounded, to 8 bits, so 0.5 becomes 127.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DiffFixtures.h"

using namespace zeltexture;
using namespace difftest;

namespace
{
void expectPixel(const Pixel<uint8_t>& p, int r, int g, int b, int a)
{
    EXPECT_EQ(p[0], r);
    EXPECT_EQ(p[1], g);
    EXPECT_EQ(p[2], b);
    EXPECT_EQ(p[3], a);
}

// Every pixel of every surface of an image equals (r, g, b, a).
void expectUniformImage(const CZELTexture& image, int r, int g, int b, int a)
{
    // Guards the pointer read below. A failed ASSERT leaves only this helper, so the calling test
    // carries on with its next check.
    ASSERT_FALSE(isEmptyTexture(image));
    const Pixel<uint8_t>* p = surface<uint8_t>(image);
    // Counts the pixels of all levels, array members and faces together, for example 16 + 4 = 20
    // for a 4x4 image with two levels. The loop then walks them as one run, which relies on the
    // surfaces lying back to back in memory.
    const uint32_t count = image.getTextureSize(-1, true, true);
    for (uint32_t i = 0; i < count; ++i)
        expectPixel(p[i], r, g, b, a);
}

// The type parameter is the channel type of the first texture; the fixture itself holds no state.
template <typename T>
class DiffImagesTyped : public ::testing::Test
{
};
typedef ::testing::Types<uint8_t, uint16_t, uint32_t, float> ChannelTypes;
TYPED_TEST_SUITE(DiffImagesTyped, ChannelTypes);

TYPED_TEST(DiffImagesTyped, IdenticalTexturesGiveBlackOpaqueImages)
{
    CZELTexture a = makeTexture<TypeParam>(4, 2, 2, 2, 6);
    // Writes only the last surface (level 1, member 1, face 5), so the inputs are not simply zero
    // everywhere. The copy below is taken afterwards and therefore carries the same pixels.
    fillSurface<TypeParam>(a, Pixel<TypeParam>{{TypeParam(1), TypeParam(0), TypeParam(1), TypeParam(0)}}, 1, 1, 5);
    const CZELTexture b(a);
    expectUniformImage(ColourDiff(a, b, 8.0f), 0, 0, 0, 255);
    expectUniformImage(ToleranceDiff(a, b, 0.5f), 0, 0, 0, 255);
}

TYPED_TEST(DiffImagesTyped, OutputIsEightBitWithTheSecondHeader)
{
    // The two inputs disagree on levels (3 and 2), members (2 and 3) and faces (6 and 1). The
    // image must take the smaller count of each, giving 2, 2 and 1.
    const CZELTexture a = makeTexture<TypeParam>(8, 4, 3, 2, 6);
    CZELTexture b = makeTexture<uint8_t>(8, 4, 2, 3, 1);
    b.setColourSpace(eZELTCSpacesRGB);
    b.setIsPreMultiplied(true);
    MetaDataBlock block;
    block.fourCC = 0x12345678;
    block.key = 3;
    block.dataSize = 2;
    block.data = new uint8_t[2]{7, 9};
    b.addMetaData(block);

    // The three functions share one signature, so a single loop covers them. The 0.5 serves as
    // multiplier, weight and tolerance in turn, and its value has no bearing on the header checks.
    for (auto diff : {ColourDiff, BlendDiff, ToleranceDiff})
    {
        const CZELTexture image = diff(a, b, 0.5f);
        EXPECT_EQ(image.getPixelType(), ZELStandard8PixelType);
        EXPECT_EQ(image.getChannelType(), eZELTVarTypeUnsignedByteNorm);
        EXPECT_EQ(image.getWidth(0), 8u);
        EXPECT_EQ(image.getHeight(0), 4u);
        EXPECT_EQ(image.getNumMIPLevels(), 2u);
        EXPECT_EQ(image.getNumArrayMembers(), 2u);
        EXPECT_EQ(image.getNumFaces(), 1u);
        EXPECT_EQ(image.getColourSpace(), eZELTCSpacesRGB);
        EXPECT_TRUE(image.isPreMultiplied());
        ASSERT_TRUE(image.hasMetaData(0x12345678, 3));
        EXPECT_EQ(image.getMetaData(0x12345678, 3).data[1], 9);
        // The pixel buffer must be exactly as large as the reduced surface counts require, with
        // nothing left over from the larger input.
        EXPECT_EQ(image.getPixelDataSize(), image.getDataSize(-1, true, true));
    }
}

// Colour channels hold the absolute difference times the multiplier, clamped to 1. Alpha runs the
// other way: it is 1 minus the scaled alpha difference, so equal alphas give an opaque pixel.
TEST(ColourDiff, ScaledDifferencesAndAlpha)
{
    CZELTexture a = makeTexture<float>(2, 1);
    CZELTexture b = makeTexture<float>(2, 1);
    // Pixel 0: red 0.5 apart, alpha equal. Pixel 1: alpha 1.0 against 0.5.
    surface<float>(a)[0] = Pixel<float>{{0.75f, 0.5f, 0.0f, 1.0f}};
    // Blue is larger here than in the first texture, which checks that the sign of a difference is
    // dropped. The values are all exact in binary, so no rounding error blurs the expected bytes.
    surface<float>(b)[0] = Pixel<float>{{0.25f, 0.25f, 0.125f, 1.0f}};
    surface<float>(a)[1] = Pixel<float>{{0.0f, 0.0f, 0.0f, 1.0f}};
    surface<float>(b)[1] = Pixel<float>{{0.0f, 0.0f, 0.0f, 0.5f}};

    CZELTexture image = ColourDiff(a, b, 4.0f);
    expectPixel(imagePixel(image, 0), 255, 255, 127, 255); // 4 x 0.125 = 0.5 -> 127
    expectPixel(imagePixel(image, 1), 0, 0, 0, 0);         // 4 x 0.5 > 1: alpha 0

    image = ColourDiff(a, b, 1.0f);
    // 0.25 x 255 = 63.75 gives 63 and 0.125 x 255 = 31.875 gives 31, which pins down truncation.
    expectPixel(imagePixel(image, 0), 127, 63, 31, 255);
    expectPixel(imagePixel(image, 1), 0, 0, 0, 127);

    // A multiplier that turns differences into NaN counts as no difference.
    image = ColourDiff(a, b, std::numeric_limits<float>::infinity());
    // Here the colours are the NaN channels, 0 x inf, and come out as 0, while the alpha
    // difference of 0.5 grows to infinity and takes alpha to 0.
    expectPixel(imagePixel(image, 1), 0, 0, 0, 0);
    expectPixel(imagePixel(image, 0), 255, 255, 255, 255); // inf x 0 is NaN for alpha
}

TEST(ColourDiff, EightBitAgainstFloatComparesNormalisedValues)
{
    CZELTexture a = makeTexture<uint8_t>(2, 2);
    CZELTexture b = makeTexture<float>(2, 2);
    fillSurface<uint8_t>(a, Pixel<uint8_t>{{255, 0, 0, 255}});
    fillSurface<float>(b, Pixel<float>{{1.0f, 0.0f, 0.0f, 1.0f}});
    expectUniformImage(ColourDiff(a, b, 1.0f), 0, 0, 0, 255);
    expectUniformImage(ToleranceDiff(a, b, 0.5f), 0, 0, 0, 255);
    // Mixing two equal values must give the value back, so red stays 255 and doesn't slip to 254.
    expectUniformImage(BlendDiff(a, b, 0.5f), 255, 0, 0, 255);
}

// The weight belongs to the first texture and the remainder to the second. At 0.25, red is 0.25 x
// 255 = 63.75 -> 63, green 0.75 x 255 = 191.25 -> 191 and blue 0.25 x 51 = 12.75 -> 12.
TEST(BlendDiff, WeightIsClampedToTheUnitRange)
{
    CZELTexture a = makeTexture<uint8_t>(2, 2);
    CZELTexture b = makeTexture<uint16_t>(2, 2);
    fillSurface<uint8_t>(a, Pixel<uint8_t>{{255, 0, 51, 255}});
    fillSurface<uint16_t>(b, Pixel<uint16_t>{{0, 65535, 0, 0}});
    expectUniformImage(BlendDiff(a, b, -1.0f), 0, 255, 0, 0);
    // A NaN weight acts like 0 and shows the second texture alone.
    expectUniformImage(BlendDiff(a, b, std::numeric_limits<float>::quiet_NaN()), 0, 255, 0, 0);
    expectUniformImage(BlendDiff(a, b, 5.0f), 255, 0, 51, 255);
    expectUniformImage(BlendDiff(a, b, 0.25f), 63, 191, 12, 63);
}

TEST(BlendDiff, FloatValuesOutsideTheUnitRangeSaturate)
{
    CZELTexture a = makeTexture<float>(1, 1);
    const CZELTexture b = makeTexture<float>(1, 1);
    // With weight 1 these values reach the 8-bit conversion as they are: 1.5 and 1e30 saturate to
    // 255, while -0.5 and NaN become 0.
    surface<float>(a)[0] = Pixel<float>{{1.5f, -0.5f, 1e30f, std::numeric_limits<float>::quiet_NaN()}};
    expectPixel(imagePixel(BlendDiff(a, b, 1.0f), 0), 255, 0, 255, 0);
}

struct ToleranceCase
{
    float difference;
    // An index from 0 to 3 puts the difference in that channel alone; 4 or more puts it in all
    // four.
    unsigned int channel;
    float tolerance;
    // Green and alpha have no field because they are 0 and 255 in each case.
    int red, blue;
};

class ToleranceDiffCases : public ::testing::TestWithParam<ToleranceCase>
{
};

TEST_P(ToleranceDiffCases, Classification)
{
    const ToleranceCase& c = GetParam();
    CZELTexture a = makeTexture<float>(2, 2);
    const CZELTexture b = makeTexture<float>(2, 2);
    Pixel<float> value{{0, 0, 0, 0}};
    if (c.channel < 4)
        value[c.channel] = c.difference;
    else
        value = Pixel<float>{{c.difference, c.difference, c.difference, c.difference}};
    fillSurface<float>(a, value);
    expectUniformImage(ToleranceDiff(a, b, c.tolerance), c.red, 0, c.blue, 255);
    // Swapping the inputs turns the difference negative and must not change the class.
    expectUniformImage(ToleranceDiff(b, a, c.tolerance), c.red, 0, c.blue, 255);
}

const unsigned int kAll = 4;
// Black means a difference below 1/255, blue one from there up to but excluding the tolerance, and
// red anything else. The difference is clamped to 1 before the comparison, so 7.0 is red at
// tolerance 1.0 but blue at 1.5.
INSTANTIATE_TEST_SUITE_P(ToleranceDiff, ToleranceDiffCases,
                         ::testing::Values(ToleranceCase{0.002f, kAll, 0.2f, 0, 0},       // below 1/255: agree
                                           ToleranceCase{0.1f, kAll, 0.2f, 0, 255},       // within tolerance
                                           ToleranceCase{0.1f, kAll, 0.1f, 255, 0},       // not below tolerance
                                           ToleranceCase{0.1f, 3, 0.05f, 255, 0},         // alpha counts
                                           ToleranceCase{1.0f / 255.0f, 3, 0.5f, 0, 255}, // 8-bit step
                                           ToleranceCase{7.0f, 0, 1.0f, 255, 0},          // clamped to 1, not below
                                           ToleranceCase{7.0f, 0, 1.5f, 0, 255}));         // clamped to 1, below

TEST(ToleranceDiff, EightBitOneStepDiffers)
{
    CZELTexture a = makeTexture<uint8_t>(2, 1);
    const CZELTexture b = makeTexture<uint8_t>(2, 1);
    // Sets blue of the second pixel one step up. 1/255 is about 0.0039, enough to count as a
    // difference yet below the tolerance of 0.01, so that pixel turns blue.
    surface<uint8_t>(a)[1][2] = 1;
    const CZELTexture image = ToleranceDiff(a, b, 0.01f);
    expectPixel(imagePixel(image, 0), 0, 0, 0, 255);
    expectPixel(imagePixel(image, 1), 0, 0, 255, 255);
}

// Both textures have 2 MIP levels; the first has 6 faces, the second 1. Every
// image pairs level 1 of the output with level 1 of both inputs.
TEST(DiffImages, SurfacesArePairedByIndexWhenCountsDiffer)
{
    CZELTexture a = makeTexture<uint8_t>(4, 4, 2, 1, 6);
    CZELTexture b = makeTexture<uint8_t>(4, 4, 2, 1, 1);
    const Pixel<uint8_t> level1{{255, 255, 255, 255}};
    fillSurface<uint8_t>(a, level1, 1, 0, 0);
    fillSurface<uint8_t>(b, level1, 1, 0, 0);
    // Face 1 of level 0 of the first texture directly follows its face 0; it
    // must not be mistaken for level 1.
    fillSurface<uint8_t>(a, Pixel<uint8_t>{{0, 0, 255, 255}}, 0, 0, 1);

    const CZELTexture colour = ColourDiff(a, b, 1.0f);
    const CZELTexture blend = BlendDiff(a, b, 1.0f);
    const CZELTexture tolerance = ToleranceDiff(a, b, 0.5f);
    for (const CZELTexture* image : {&colour, &blend, &tolerance})
    {
        ASSERT_EQ(image->getNumFaces(), 1u);
        ASSERT_EQ(image->getNumMIPLevels(), 2u);
        ASSERT_EQ(image->getTextureSize(-1, true, true), 20u);
    }
    for (uint32_t i = 0; i < 4; ++i)
    {
        expectPixel(imagePixel(colour, i, 1), 0, 0, 0, 255);
        expectPixel(imagePixel(blend, i, 1), 255, 255, 255, 255);
        expectPixel(imagePixel(tolerance, i, 1), 0, 0, 0, 255);
    }
    // With weight 1 level 0 shows face 0 of the first texture, which was never written, so it
    // stays zero even in alpha.
    for (uint32_t i = 0; i < 16; ++i)
        expectPixel(imagePixel(blend, i, 0), 0, 0, 0, 0);
}

TEST(DiffImages, ArrayMembersArePairedByIndex)
{
    CZELTexture a = makeTexture<uint16_t>(2, 2, 1, 3, 1);
    CZELTexture b = makeTexture<uint8_t>(2, 2, 1, 2, 1);
    // Only member 1 differs, and only in red. Alpha is 0 on both sides, so it still comes out as
    // 255 in the image.
    fillSurface<uint16_t>(a, Pixel<uint16_t>{{65535, 0, 0, 0}}, 0, 1, 0);
    const CZELTexture image = ColourDiff(a, b, 1.0f);
    ASSERT_EQ(image.getNumArrayMembers(), 2u);
    for (uint32_t i = 0; i < 4; ++i)
    {
        expectPixel(imagePixel(image, i, 0, 0, 0), 0, 0, 0, 255);
        expectPixel(imagePixel(image, i, 0, 1, 0), 255, 0, 0, 255);
    }
}
} // namespace
