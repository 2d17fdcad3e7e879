/*
 * Checks the five error statistics on pairs of small textures whose differences are known, and
 * that textures which cannot be compared give -1 in the five result fields. Textures come from
 * makeTexture, pixels are written through surface or fillSurface, and results go through
 * expectFields. The typed suite repeats the basic answers for four channel types. The table
 * kIncomparable drives one parameterised test, which also covers the difference images ColourDiff,
 * BlendDiff and ToleranceDiff.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "DiffFixtures.h"

using namespace zeltexture;
using namespace difftest;

namespace
{
// The three integers select the MIP level, array member and face to measure, in that order.
typedef SChannelErrors (*Statistic)(const CZELTexture&, const CZELTexture&, const unsigned int&, const unsigned int&,
                                    const unsigned int&);
const Statistic kStatistics[] = {GetMeanErrorValue, GetMaxDifference, GetStandardDeviation, GetRMSErrorValue,
                                 GetPSNRValue};

// Compares to within 4 units in the last place, so expectations may be computed in float or
// double.
void expectFields(const SChannelErrors& e, float red, float green, float blue, float alpha, float overall)
{
    EXPECT_FLOAT_EQ(e.red, red);
    EXPECT_FLOAT_EQ(e.green, green);
    EXPECT_FLOAT_EQ(e.blue, blue);
    EXPECT_FLOAT_EQ(e.alpha, alpha);
    EXPECT_FLOAT_EQ(e.overall, overall);
}

// A result that could not be computed is marked by -1 in the five fields, overall included.
void expectNotComparable(const SChannelErrors& e)
{
    expectFields(e, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f);
}

template <typename T>
class StatisticsTyped : public ::testing::Test
{
};
typedef ::testing::Types<uint8_t, uint16_t, uint32_t, float> ChannelTypes;
TYPED_TEST_SUITE(StatisticsTyped, ChannelTypes);

TYPED_TEST(StatisticsTyped, IdenticalSurfacesHaveNoErrorAndInfinitePSNR)
{
    CZELTexture a = makeTexture<TypeParam>(4, 4);
    fillSurface<TypeParam>(a, Pixel<TypeParam>{{TypeParam(3), TypeParam(7), TypeParam(11), TypeParam(13)}});
    const CZELTexture b(a);
    for (Statistic s : {GetMeanErrorValue, GetMaxDifference, GetStandardDeviation, GetRMSErrorValue})
        expectFields(s(a, b, 0, 0, 0), 0, 0, 0, 0, 0);
    const float inf = std::numeric_limits<float>::infinity();
    const SChannelErrors psnr = GetPSNRValue(a, b, 0, 0, 0);
    // Exact equality is used here because a float comparison with tolerance would also accept the
    // largest finite float.
    EXPECT_EQ(psnr.red, inf);
    EXPECT_EQ(psnr.green, inf);
    EXPECT_EQ(psnr.blue, inf);
    EXPECT_EQ(psnr.alpha, inf);
    EXPECT_EQ(psnr.overall, inf);
}

// One red value differing by 10 in a 4x4 surface.
TYPED_TEST(StatisticsTyped, OneRedDifferenceOfTenKnownAnswers)
{
    CZELTexture a = makeTexture<TypeParam>(4, 4);
    const Pixel<TypeParam> base{{TypeParam(20), TypeParam(40), TypeParam(60), TypeParam(80)}};
    fillSurface<TypeParam>(a, base);
    CZELTexture b(a);
    surface<TypeParam>(b)[5][0] = TypeParam(30);

    // One difference of 10 over 16 pixels is 0.625, and a quarter of that over the four channels
    // is 0.15625.
    expectFields(GetMeanErrorValue(a, b, 0, 0, 0), 0.625f, 0, 0, 0, 0.15625f);
    expectFields(GetMaxDifference(a, b, 0, 0, 0), 10, 0, 0, 0, 10);
    // Red is sqrt(100 / 16) = 2.5. The overall value is the square root of that 2.5, about 1.58,
    // and not an average of the channels.
    expectFields(GetRMSErrorValue(a, b, 0, 0, 0), 2.5f, 0, 0, 0, std::sqrt(2.5f));
    // Absolute differences 10 and fifteen 0 about their mean 0.625.
    const float sd = std::sqrt((9.375f * 9.375f + 15 * 0.625f * 0.625f) / 16);
    // The sum of squares is divided by 16, the full pixel count, and not by 15.
    expectFields(GetStandardDeviation(a, b, 0, 0, 0), sd, 0, 0, 0, 0.25f * sd);

    const double peak = Layout<TypeParam>::peak;
    const SChannelErrors psnr = GetPSNRValue(a, b, 0, 0, 0);
    // The ratio depends on the peak of the channel type: 255 gives about 40.2 dB, while a float
    // peak of 1 gives about -8 dB, so negative results are legitimate.
    EXPECT_FLOAT_EQ(psnr.red, (float)(20 * std::log10(peak / 2.5)));
    EXPECT_EQ(psnr.green, std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(psnr.overall, (float)(20 * std::log10(peak / std::sqrt(2.5))));

    // Swapping the textures changes nothing: differences are absolute.
    expectFields(GetMeanErrorValue(b, a, 0, 0, 0), 0.625f, 0, 0, 0, 0.15625f);
}

TYPED_TEST(StatisticsTyped, SelectedSurfaceIsTheOneMeasured)
{
    // 2 members, 6 faces, 2 MIP levels: only member 1, face 4, level 1 differs.
    CZELTexture a = makeTexture<TypeParam>(4, 4, 2, 2, 6);
    CZELTexture b(a);
    // Pixel 3 is the last one of the 2x2 level and channel 2 is blue. The expected difference of 8
    // relies on makeTexture giving pixels of value 0.
    surface<TypeParam>(b, 1, 1, 4)[3][2] = TypeParam(8);
    for (unsigned int mip = 0; mip < 2; ++mip)
        for (unsigned int member = 0; member < 2; ++member)
            for (unsigned int face = 0; face < 6; ++face)
            {
                const bool selected = mip == 1 && member == 1 && face == 4;
                const SChannelErrors max = GetMaxDifference(a, b, mip, member, face);
                EXPECT_FLOAT_EQ(max.blue, selected ? 8.0f : 0.0f) << mip << member << face;
                // Level 1 is 2x2: one difference of 8 over 4 pixels.
                if (selected)
                {
                    EXPECT_FLOAT_EQ(GetMeanErrorValue(a, b, mip, member, face).blue, 2.0f);
                }
            }
}

TEST(Statistics, StandardDeviationOfSeveralDifferences)
{
    // Green differences 0, 2, 4, 6: mean 3, spread sqrt(5); alpha differences all 5: spread 0.
    CZELTexture a = makeTexture<uint8_t>(2, 2);
    CZELTexture b = makeTexture<uint8_t>(2, 2);
    for (uint32_t i = 0; i < 4; ++i)
    {
        surface<uint8_t>(a)[i][1] = (uint8_t)(100 + 2 * i);
        surface<uint8_t>(b)[i][1] = 100;
        surface<uint8_t>(a)[i][3] = 255;
        surface<uint8_t>(b)[i][3] = 250;
    }
    const SChannelErrors sd = GetStandardDeviation(a, b, 0, 0, 0);
    // The squared distances from the mean are 9, 1, 1 and 9, which is 20 / 4 = 5. Alpha differs by
    // a constant, so it has a mean of 5 but no spread.
    expectFields(sd, 0, std::sqrt(5.0f), 0, 0, 0.25f * std::sqrt(5.0f));
    const SChannelErrors mean = GetMeanErrorValue(a, b, 0, 0, 0);
    expectFields(mean, 0, 3, 0, 5, 2);
}

TEST(Statistics, EightBitAgainstFloatComparesRawValues)
{
    CZELTexture a = makeTexture<uint8_t>(2, 2);
    CZELTexture b = makeTexture<float>(2, 2);
    fillSurface<uint8_t>(a, Pixel<uint8_t>{{255, 0, 0, 255}});
    fillSurface<float>(b, Pixel<float>{{1.0f, 0.0f, 0.0f, 1.0f}});
    // Values are not normalised first: 255 against 1.0 differs by 254, although both mean full
    // intensity. The overall mean is (254 + 254) / 4 = 127.
    expectFields(GetMeanErrorValue(a, b, 0, 0, 0), 254, 0, 0, 254, 127);
    expectFields(GetMaxDifference(b, a, 0, 0, 0), 254, 0, 0, 254, 254);
    // The peak comes from the first texture.
    EXPECT_FLOAT_EQ(GetPSNRValue(a, b, 0, 0, 0).red, (float)(20 * std::log10(255.0 / 254.0)));
    EXPECT_FLOAT_EQ(GetPSNRValue(b, a, 0, 0, 0).red, (float)(20 * std::log10(1.0 / 254.0)));
}

TEST(Statistics, ThirtyTwoBitValuesAreReadUnsigned)
{
    CZELTexture a = makeTexture<uint32_t>(1, 1);
    CZELTexture b = makeTexture<uint32_t>(1, 1);
    surface<uint32_t>(a)[0][0] = 0xFFFFFFFFu;
    // Read as signed, the value would be -1 and the difference 1. The expected 4294967296 is
    // 4294967295 rounded to the nearest float.
    expectFields(GetMaxDifference(a, b, 0, 0, 0), 4294967296.0f, 0, 0, 0, 4294967296.0f);
}

TEST(Statistics, VolumeTexturesCountEverySlice)
{
    CZELTexture a = makeTexture<uint16_t>(2, 2, 1, 1, 1, 4);
    CZELTexture b(a);
    surface<uint16_t>(b)[15][0] = 16; // last pixel of the last slice
    // A difference of 16 over 2 * 2 * 4 pixels gives 1; measuring the first slice alone would give
    // 0.
    EXPECT_FLOAT_EQ(GetMeanErrorValue(a, b, 0, 0, 0).red, 1.0f);
}

// ---- textures that cannot be compared ---------------------------------------

struct Incomparable
{
    // Becomes part of the test name, so names must stay distinct after other characters are turned
    // into underscores.
    const char* name;
    // Alters a pair that starts out equal: 4x4 with 2 MIP levels, 2 members and 2 faces.
    std::function<void(CZELTexture&, CZELTexture&)> prepare;
    // The surface to ask for after prepare has run.
    unsigned int mip, member, face;
};

// Returns a copy of the header with another format and channel type, keeping the dimensions, so
// that a refusal cannot come from a difference in size.
CZELTextureHeader withFormat(const CZELTextureHeader& h, PixelType format, EZELTVariableType type)
{
    CZELTextureHeader out(h);
    out.setPixelFormat(format);
    out.setChannelType(type);
    return out;
}

// The two MIP entries ask for level 2 when just one texture has three levels, once on each side,
// so the index must be checked against both.
const Incomparable kIncomparable[] = {
    {"width differs", [](CZELTexture& a, CZELTexture&) { a = makeTexture<uint8_t>(8, 4, 2, 2, 2); }, 0, 0, 0},
    {"height differs", [](CZELTexture& a, CZELTexture&) { a = makeTexture<uint8_t>(4, 8, 2, 2, 2); }, 0, 0, 0},
    {"depth differs", [](CZELTexture& a, CZELTexture&) { a = makeTexture<uint8_t>(4, 4, 2, 2, 2, 2); }, 0, 0, 0},
    {"mip equals first count", [](CZELTexture& a, CZELTexture& b) { b = makeTexture<uint8_t>(4, 4, 3, 2, 2); (void)a; }, 2,
     0, 0},
    {"mip equals second count", [](CZELTexture& a, CZELTexture&) { a = makeTexture<uint8_t>(4, 4, 3, 2, 2); }, 2, 0, 0},
    {"member out of range", [](CZELTexture&, CZELTexture&) {}, 0, 2, 0},
    {"face out of range", [](CZELTexture&, CZELTexture&) {}, 0, 0, 2},
    {"signed 8-bit channels",
     [](CZELTexture& a, CZELTexture&) {
         a = CZELTexture(withFormat(a.getHeader(), ZELStandard8PixelType, eZELTVarTypeSignedByteNorm), nullptr);
     },
     0, 0, 0},
    {"compressed format",
     [](CZELTexture& a, CZELTexture& b) {
         // Both textures get the compressed format, so the refusal comes from the format itself
         // and not from a mismatch.
         a = CZELTexture(withFormat(a.getHeader(), PixelType(eZELTPF_ETC1), eZELTVarTypeUnsignedByteNorm), nullptr);
         b = a;
     },
     0, 0, 0},
    {"float pixel type with 8-bit channels",
     [](CZELTexture& a, CZELTexture&) {
         a = CZELTexture(withFormat(a.getHeader(), ZELStandard32PixelType, eZELTVarTypeUnsignedByteNorm), nullptr);
     },
     0, 0, 0},
    {"empty texture", [](CZELTexture& a, CZELTexture&) { a = CZELTexture(); }, 0, 0, 0},
    // Headers grown after the pixel data was allocated: the data no longer
    // holds the surfaces the header describes.
    {"both headers grown past their data",
     [](CZELTexture& a, CZELTexture& b) {
         a.setWidth(64);
         b.setWidth(64);
     },
     0, 0, 0},
    {"counts raised past the data",
     [](CZELTexture& a, CZELTexture& b) {
         // Face 5 exists according to the raised count, but the data was allocated for two faces.
         a.setNumFaces(6);
         b.setNumFaces(6);
     },
     0, 0, 5},
};

class IncomparableTextures : public ::testing::TestWithParam<Incomparable>
{
};

TEST_P(IncomparableTextures, EveryStatisticGivesMinusOne)
{
    CZELTexture a = makeTexture<uint8_t>(4, 4, 2, 2, 2);
    CZELTexture b = makeTexture<uint8_t>(4, 4, 2, 2, 2);
    GetParam().prepare(a, b);
    const CZELTexture aBefore(a), bBefore(b);
    for (Statistic s : kStatistics)
    {
        expectNotComparable(s(a, b, GetParam().mip, GetParam().member, GetParam().face));
        // The arguments are also swapped, so a check made on the first texture alone is not
        // enough.
        expectNotComparable(s(b, a, GetParam().mip, GetParam().member, GetParam().face));
    }
    // The difference functions take no surface index. Entries that ask for another surface may
    // hold textures that are comparable as such, so they are left out here.
    if (GetParam().mip == 0 && GetParam().member == 0 && GetParam().face == 0)
    {
        for (auto diff : {ColourDiff, BlendDiff, ToleranceDiff})
        {
            EXPECT_TRUE(isEmptyTexture(diff(a, b, 1.0f)));
            EXPECT_TRUE(isEmptyTexture(diff(b, a, 1.0f)));
        }
    }
    ASSERT_EQ(a.getPixelDataSize(), aBefore.getPixelDataSize());
    // The empty texture has no bytes to compare.
    if (a.getPixelDataSize())
    {
        EXPECT_EQ(0, std::memcmp(a.getDataPtr(0, 0, 0), aBefore.getDataPtr(0, 0, 0), a.getPixelDataSize()));
    }
}

INSTANTIATE_TEST_SUITE_P(Statistics, IncomparableTextures, ::testing::ValuesIn(kIncomparable),
                         [](const ::testing::TestParamInfo<Incomparable>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

TEST(Statistics, DifferentStandardTypesOfEqualShapeAreComparable)
{
    const CZELTexture a = makeTexture<uint16_t>(4, 4, 2, 2, 2);
    const CZELTexture b = makeTexture<uint32_t>(4, 4, 3, 3, 3);
    // Only width, height and depth have to match. The counts may differ as long as the requested
    // surface exists in both.
    expectFields(GetMeanErrorValue(a, b, 1, 1, 1), 0, 0, 0, 0, 0);
}
} // namespace
