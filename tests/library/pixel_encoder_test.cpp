#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ZELTPixelConversion.h"

using namespace zeltexture;

namespace
{
const PixelType kRGBA8 = ZELStandard8PixelType;
const PixelType kRGB565('r', 'g', 'b', 0, 5, 6, 5, 0);

uint32_t read16(const CPixelEncoder& e)
{
    return e.GetColourData()[0] | (e.GetColourData()[1] << 8);
}

uint32_t read32(const CPixelEncoder& e)
{
    uint32_t v;
    memcpy(&v, e.GetColourData(), 4);
    return v;
}

CPixelEncoder single(EZELTVariableType type, uint8_t bits)
{
    return CPixelEncoder(type, bits, 0, 0, 0, eRed, eNoChannel, eNoChannel, eNoChannel);
}
} // namespace

TEST(ChannelLetters, MapBothWays)
{
    const char letters[] = {'r', 'g', 'b', 'a', 'l', 'i', 'x'};
    for (int k = 0; k < 7; ++k)
    {
        EXPECT_EQ(MapCharToEnum((uint8_t)letters[k]), (EChannelName)(k + 1));
        EXPECT_EQ(MapEnumToChar((EChannelName)(k + 1)), (uint8_t)letters[k]);
    }
    for (uint8_t other : {(uint8_t)0, (uint8_t)'R', (uint8_t)'c', (uint8_t)'0', (uint8_t)255})
        EXPECT_EQ(MapCharToEnum(other), eNoChannel);
    EXPECT_EQ(MapEnumToChar(eNoChannel), 0);
    EXPECT_EQ(MapEnumToChar((EChannelName)8), 0);
}

TEST(StandardPixelType, AcceptsOnlyTheThreePairs)
{
    EXPECT_TRUE(isStandardPixelType(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm));
    EXPECT_TRUE(isStandardPixelType(ZELStandard16PixelType, eZELTVarTypeUnsignedShortNorm));
    EXPECT_TRUE(isStandardPixelType(ZELStandard32PixelType, eZELTVarTypeUnsignedIntegerNorm));
    EXPECT_TRUE(isStandardPixelType(ZELStandard32PixelType, eZELTVarTypeSignedFloat));
    EXPECT_FALSE(isStandardPixelType(ZELStandard32PixelType, eZELTVarTypeUnsignedFloat));
    EXPECT_FALSE(isStandardPixelType(ZELStandard8PixelType, eZELTVarTypeUnsignedByte));
    EXPECT_FALSE(isStandardPixelType(PixelType(eZELTPF_ETC1), eZELTVarTypeUnsignedByteNorm));
}

TEST(PixelEncoder, ReadsRGBA8)
{
    CPixelEncoder e(kRGBA8, eZELTVarTypeUnsignedByteNorm);
    EXPECT_EQ(e.GetError(), 0u);
    EXPECT_EQ(e.GetBitsPerPixel(), 32u);
    EXPECT_EQ(e.GetColourDataSize(), 4u);
    const uint8_t px[4] = {0xFF, 0x80, 0x00, 0x40};
    ASSERT_TRUE(e.OverwriteColourData(px));
    EXPECT_FALSE(e.OverwriteColourData(nullptr));
    EXPECT_FLOAT_EQ(e.GetChannelFloat(eRed), 1.0f);
    EXPECT_FLOAT_EQ(e.GetChannelFloat(eGreen), 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(e.GetChannelFloat(eBlue), 0.0f);
    EXPECT_FLOAT_EQ(e.GetChannelFloat(eAlpha), 64.0f / 255.0f);
}

TEST(PixelEncoder, Packed565MasksAndMissingChannels)
{
    CPixelEncoder e(kRGB565, eZELTVarTypeUnsignedByteNorm);
    EXPECT_EQ(e.GetError(), 0u);
    EXPECT_EQ(e.GenerateChannelByteMask(0), 0xF800u);
    EXPECT_EQ(e.GenerateChannelByteMask(1), 0x07E0u);
    EXPECT_EQ(e.GenerateChannelByteMask(2), 0x001Fu);
    const uint8_t blue[2] = {0x1F, 0x00};
    e.OverwriteColourData(blue);
    EXPECT_EQ(e.GetChannelFloat(eRed), 0.0f);
    EXPECT_EQ(e.GetChannelFloat(eGreen), 0.0f);
    EXPECT_EQ(e.GetChannelFloat(eBlue), 1.0f);
    EXPECT_EQ(e.GetChannelFloat(eAlpha), 1.0f);
    EXPECT_EQ(e.GetChannelFloat(eUnspecified), 1.0f);
    EXPECT_EQ(e.GetChannelFloat(eLuminance), 0.0f);

    // Writing one field leaves the others alone.
    e.SetChannelUNorm(eRed, 1.0f);
    EXPECT_EQ(read16(e), 0xF81Fu);
    e.SetChannelUNorm(eGreen, 0.5f); // 31.5 + 0.5 -> 32
    EXPECT_EQ(read16(e), 0xF81Fu | (32u << 5));
    e.SetChannelUNorm(eBlue, 0.0f);
    EXPECT_EQ(read16(e), 0xF800u | (32u << 5));
}

TEST(PixelEncoder, ErrorBits)
{
    struct Case
    {
        PixelType type;
        EZELTVariableType channelType;
        uint32_t expected;
    } cases[] = {
        {PixelType('r', 0, 'b', 0, 8, 0, 8, 0), eZELTVarTypeUnsignedByteNorm, 0x08},
        {PixelType('r', 'r', 0, 0, 8, 8, 0, 0), eZELTVarTypeUnsignedByteNorm, 0x01},
        {PixelType('r', 'g', 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm, 0x02},
        {PixelType('r', 0, 0, 0, 8, 8, 0, 0), eZELTVarTypeUnsignedByteNorm, 0x04},
        {PixelType('r', 'g', 'b', 0, 4, 4, 4, 0), eZELTVarTypeUnsignedByteNorm, 0x10},
        {PixelType('R', 'G', 'B', 'A', 8, 8, 8, 8), eZELTVarTypeUnsignedByteNorm, 0x04},
        // Layouts the encoder cannot hold.
        {PixelType('r', 'g', 'b', 'a', 32, 32, 32, 40), eZELTVarTypeUnsignedIntegerNorm, ePixelErrorTooWide},
        {PixelType('r', 'g', 'b', 'a', 200, 200, 200, 200), eZELTVarTypeUnsignedByteNorm, ePixelErrorTooWide},
        {PixelType('r', 'g', 'b', 0, 24, 24, 24, 0), eZELTVarTypeUnsignedByteNorm, ePixelErrorFieldBeyond64},
        {PixelType('r', 'g', 'b', 0, 16, 8, 8, 0), eZELTVarTypeUnsignedByteNorm, ePixelErrorOverlap},
        {PixelType('r', 'g', 0, 0, 40, 24, 0, 0), eZELTVarTypeUnsignedByteNorm, ePixelErrorOverlap},
        {PixelType('r', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeSignedFloat, ePixelErrorUnsupportedType},
        {PixelType('r', 0, 0, 0, 8, 0, 0, 0), (EZELTVariableType)14, ePixelErrorUnsupportedType},
        // Usable layouts.
        {kRGBA8, eZELTVarTypeUnsignedByteNorm, 0},
        {PixelType('r', 'g', 'b', 0, 11, 11, 10, 0), eZELTVarTypeUnsignedFloat, 0},
        {PixelType('a', 'r', 'g', 'b', 1, 5, 5, 5), eZELTVarTypeUnsignedByteNorm, 0},
        {PixelType('r', 'g', 'b', 'a', 32, 32, 32, 32), eZELTVarTypeSignedFloat, 0},
        {PixelType('r', 'g', 'b', 'a', 16, 16, 16, 16), eZELTVarTypeSignedFloat, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CPixelEncoder(c.type, c.channelType).GetError(), c.expected) << std::hex << c.type.value;
}

TEST(PixelEncoder, ChannelTypesAreUnsignedNumbers)
{
    // A channel type read from a file as 0x80000000 or 0xFFFFFFFF lies above 13.
    for (uint32_t raw : {14u, 0x80000000u, 0xFFFFFFFFu})
    {
        CPixelEncoder e(kRGBA8, (EZELTVariableType)raw);
        EXPECT_EQ(e.GetTypeSize(), 0u) << raw;
        EXPECT_NE(e.GetError() & ePixelErrorUnsupportedType, 0u) << raw;
        const uint8_t px[4] = {255, 255, 255, 255};
        e.OverwriteColourData(px);
        EXPECT_EQ(e.GetChannelFloat(eRed), 0.0f) << raw;
        EXPECT_EQ(e.GetChannelFloat(eAlpha), 0.0f) << raw;
    }
}

TEST(PixelEncoder, TooWideLayoutStaysInsideItsPixel)
{
    CPixelEncoder e(PixelType('r', 'g', 'b', 'a', 64, 64, 64, 64), eZELTVarTypeUnsignedByteNorm);
    EXPECT_NE(e.GetError() & ePixelErrorTooWide, 0u);
    EXPECT_LE(e.GetColourDataSize(), 16u);
    std::vector<uint8_t> exact(16, 0xAB); // heap block of exactly 16 bytes
    e.OverwriteColourData(exact.data());
    for (EChannelName c : {eRed, eGreen, eBlue, eAlpha})
    {
        e.SetChannelUNorm(c, 1.0f);
        (void)e.GetChannelFloat(c);
    }
}

TEST(PixelEncoder, CompressedFormatHoldsNothing)
{
    CPixelEncoder e(PixelType(eZELTPF_ETC1), eZELTVarTypeUnsignedByteNorm);
    EXPECT_EQ(e.GetError(), 0u);
    EXPECT_EQ(e.GetColourDataSize(), 0u);
    EXPECT_EQ(e.GetChannelFloat(eRed), 0.0f);
    EXPECT_EQ(e.GetChannelFloat(eAlpha), 1.0f);
}

TEST(PixelEncoder, UNormWidths)
{
    CPixelEncoder e(kRGBA8, eZELTVarTypeUnsignedByteNorm);
    struct Case
    {
        float value;
        uint8_t bits;
        uint32_t code;
    } cases[] = {{1.0f, 8, 255},        {0.5f, 8, 128},  {0.5f, 5, 16},
                 {1.0f, 32, 0xFFFFFFFF}, {1.0f, 16, 65535}, {-1.0f, 8, 0},
                 {std::nanf(""), 8, 0},  {2.0f, 8, 255},  {1.0f, 1, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(e.ShrinkFloatToUNorm(c.value, c.bits), c.code) << c.value << " " << (int)c.bits;
    EXPECT_EQ(e.GrowUNormToFloat(0xFFFFFFFFu, 32), 1.0f);
    EXPECT_EQ(e.GrowUNormToFloat(31, 5), 1.0f);
    EXPECT_FLOAT_EQ(e.GrowUNormToFloat(16, 5), 16.0f / 31.0f);
}

TEST(PixelEncoder, SNormIsSignAndMagnitude)
{
    CPixelEncoder byteNorm = single(eZELTVarTypeSignedByteNorm, 8);
    byteNorm.SetChannelSNorm(eRed, -0.5f);
    EXPECT_EQ(byteNorm.GetColourData()[0], 0xC0);
    EXPECT_FLOAT_EQ(byteNorm.GetChannelFloat(eRed), -0.5f);
    byteNorm.SetChannelSNorm(eRed, 1.0f);
    EXPECT_EQ(byteNorm.GetColourData()[0], 0x7F);
    EXPECT_FLOAT_EQ(byteNorm.GetChannelFloat(eRed), 1.0f);
    byteNorm.SetChannelSNorm(eRed, 0.5f);
    EXPECT_EQ(byteNorm.GetColourData()[0], 0x40);
    // -1.0 keeps its sign and the largest magnitude instead of becoming -0.
    byteNorm.SetChannelSNorm(eRed, -1.0f);
    EXPECT_EQ(byteNorm.GetColourData()[0], 0xFF);
    EXPECT_FLOAT_EQ(byteNorm.GetChannelFloat(eRed), -127.0f / 128.0f);

    CPixelEncoder intNorm = single(eZELTVarTypeSignedIntegerNorm, 32);
    intNorm.SetChannelSNorm(eRed, -0.25f);
    EXPECT_EQ(read32(intNorm), 0xA0000000u);
    EXPECT_FLOAT_EQ(intNorm.GetChannelFloat(eRed), -0.25f);

    CPixelEncoder uintNorm = single(eZELTVarTypeUnsignedIntegerNorm, 32);
    uintNorm.SetChannelUNorm(eRed, 1.0f);
    EXPECT_EQ(read32(uintNorm), 0xFFFFFFFFu);
    EXPECT_EQ(uintNorm.GetChannelFloat(eRed), 1.0f);

    EXPECT_EQ(byteNorm.GrowSNormToFloat(0, 1), 0.0f);
    EXPECT_TRUE(std::signbit(byteNorm.GrowSNormToFloat(1, 1)));
    EXPECT_EQ(byteNorm.GrowSNormToFloat(1, 1), 0.0f);
    // Packed signed field: the top bit of the field is the sign.
    CPixelEncoder packed(eZELTVarTypeSignedByteNorm, 4, 4, 0, 0, eRed, eGreen, eNoChannel, eNoChannel);
    const uint8_t px[1] = {0xC3}; // red 0xC (-4/8), green 0x3 (3/7)
    packed.OverwriteColourData(px);
    EXPECT_FLOAT_EQ(packed.GetChannelFloat(eRed), -0.5f);
    EXPECT_FLOAT_EQ(packed.GetChannelFloat(eGreen), 3.0f / 7.0f);
}

TEST(PixelEncoder, SmallFloats)
{
    CPixelEncoder half = single(eZELTVarTypeSignedFloat, 16);
    half.SetChannelSFloat(eRed, 1.0f);
    EXPECT_EQ(read16(half), 0x3C00u);
    EXPECT_EQ(half.GetChannelFloat(eRed), 1.0f);
    half.SetChannelSFloat(eRed, -2.0f);
    EXPECT_EQ(read16(half), 0xC000u);
    EXPECT_EQ(half.GetChannelFloat(eRed), -2.0f);
    EXPECT_EQ(half.GrowFloat(0x0000, 10, 5, 15, true), 0.0f);
    EXPECT_TRUE(std::isinf(half.GrowFloat(0x7C00, 10, 5, 15, true)));
    EXPECT_TRUE(std::isnan(half.GrowFloat(0x7E00, 10, 5, 15, true)));
    // Subnormal halves read as their value.
    EXPECT_EQ(half.GrowFloat(0x0001, 10, 5, 15, true), std::ldexp(1.0f, -24));
    EXPECT_EQ(half.GrowFloat(0x0200, 10, 5, 15, true), std::ldexp(1.0f, -15));
    EXPECT_EQ(half.ShrinkFloat(std::ldexp(1.0f, -15), 10, 5, 15, true, true), 0x0200u);

    EXPECT_EQ(half.ShrinkFloat(1.0f, 6, 5, 15, false, true), 0x3C0u);
    EXPECT_EQ(half.ShrinkFloat(1.0f, 5, 5, 15, false, true), 0x1E0u);
    EXPECT_EQ(half.ShrinkFloat(0.0f, 10, 5, 15, true, true), 0u);
    EXPECT_EQ(half.ShrinkFloat(1.0f + 1.0f / 4096, 10, 5, 15, true, true), 0x3C00u); // truncated
    // Out of range: largest finite, unsigned negatives 0, infinity kept.
    EXPECT_EQ(half.ShrinkFloat(1.0e6f, 10, 5, 15, true, true), 0x7BFFu);
    EXPECT_EQ(half.ShrinkFloat(-1.0f, 6, 5, 15, false, true), 0u);
    EXPECT_EQ(half.ShrinkFloat(std::numeric_limits<float>::infinity(), 10, 5, 15, true, true), 0x7C00u);

    CPixelEncoder r11g11b10(PixelType('r', 'g', 'b', 0, 11, 11, 10, 0), eZELTVarTypeUnsignedFloat);
    r11g11b10.SetChannelUFloat(eRed, 1.0f);
    r11g11b10.SetChannelUFloat(eBlue, 1.0f);
    EXPECT_EQ(read32(r11g11b10), (0x3C0u << 21) | 0x1E0u);
    EXPECT_EQ(r11g11b10.GetChannelFloat(eRed), 1.0f);
    EXPECT_EQ(r11g11b10.GetChannelFloat(eGreen), 0.0f);
    EXPECT_EQ(r11g11b10.GetChannelFloat(eBlue), 1.0f);

    CPixelEncoder f32 = single(eZELTVarTypeSignedFloat, 32);
    f32.SetChannelSFloat(eRed, -3.25f);
    EXPECT_EQ(f32.GetChannelFloat(eRed), -3.25f);
}

TEST(PixelEncoder, ResizeSInt)
{
    CPixelEncoder e(kRGBA8, eZELTVarTypeUnsignedByteNorm);
    EXPECT_EQ(e.ResizeSInt(0xFF, 8, 8), -1);
    EXPECT_EQ(e.ResizeSInt(0x80, 8, 8), -127);
    EXPECT_EQ(e.ResizeSInt(100, 8, 4), 7);
    EXPECT_EQ(e.ResizeSInt(-100, 32, 4), -7);
}

TEST(PixelEncoder, EncodeFromGreyRules)
{
    const uint8_t rgba[4] = {100, 200, 50, 77};
    CPixelEncoder source(kRGBA8, eZELTVarTypeUnsignedByteNorm);
    source.OverwriteColourData(rgba);
    const float r = 100 / 255.0f, g = 200 / 255.0f, b = 50 / 255.0f;

    CPixelEncoder l8(PixelType('l', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm);
    l8.EncodeFrom(source);
    EXPECT_EQ(l8.GetColourData()[0], (uint8_t)((0.2126f * r + 0.7152f * g + 0.0722f * b) * 255 + 0.5f)); // 168

    CPixelEncoder i8(PixelType('i', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm);
    i8.EncodeFrom(source);
    EXPECT_EQ(i8.GetColourData()[0], 117); // (100 + 200 + 50) / 3 = 116.67

    CPixelEncoder rgbaOut(kRGBA8, eZELTVarTypeUnsignedByteNorm);
    rgbaOut.EncodeFrom(l8);
    EXPECT_EQ(std::vector<uint8_t>(rgbaOut.GetColourData(), rgbaOut.GetColourData() + 4),
              (std::vector<uint8_t>{168, 168, 168, 255}));

    CPixelEncoder la(PixelType('l', 'a', 0, 0, 8, 8, 0, 0), eZELTVarTypeUnsignedByteNorm);
    const uint8_t laPx[2] = {90, 10};
    la.OverwriteColourData(laPx);
    i8.EncodeFrom(la);
    EXPECT_EQ(i8.GetColourData()[0], 90);

    const uint8_t iPx[1] = {33};
    CPixelEncoder iSrc(PixelType('i', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm);
    iSrc.OverwriteColourData(iPx);
    l8.EncodeFrom(iSrc);
    EXPECT_EQ(l8.GetColourData()[0], 33);
}

TEST(PixelEncoder, EncodeFromAlphaAndX)
{
    const PixelType rgbx('r', 'g', 'b', 'x', 8, 8, 8, 8);
    CPixelEncoder xSrc(rgbx, eZELTVarTypeUnsignedByteNorm);
    const uint8_t px[4] = {1, 2, 3, 44};
    xSrc.OverwriteColourData(px);
    CPixelEncoder rgba(kRGBA8, eZELTVarTypeUnsignedByteNorm);
    rgba.EncodeFrom(xSrc);
    EXPECT_EQ(rgba.GetColourData()[3], 44);

    CPixelEncoder xOut(rgbx, eZELTVarTypeUnsignedByteNorm);
    const uint8_t px2[4] = {1, 2, 3, 55};
    rgba.OverwriteColourData(px2);
    xOut.EncodeFrom(rgba);
    EXPECT_EQ(xOut.GetColourData()[3], 55);

    // No alpha and no x in the source: opaque.
    CPixelEncoder rgb(PixelType('r', 'g', 'b', 0, 8, 8, 8, 0), eZELTVarTypeUnsignedByteNorm);
    rgb.OverwriteColourData(px);
    rgba.EncodeFrom(rgb);
    EXPECT_EQ(rgba.GetColourData()[3], 255);
}

TEST(PixelEncoder, EncodeFromRefusesBrokenLayouts)
{
    CPixelEncoder broken(PixelType('r', 'r', 0, 0, 8, 8, 0, 0), eZELTVarTypeUnsignedByteNorm);
    CPixelEncoder rgba(kRGBA8, eZELTVarTypeUnsignedByteNorm);
    const uint8_t px[4] = {9, 8, 7, 6};
    rgba.OverwriteColourData(px);
    rgba.EncodeFrom(broken);
    EXPECT_EQ(rgba.GetColourData()[0], 9);
}

TEST(PixelEncoder, ColourSpaceConstants)
{
    CPixelEncoder e(PixelType('r', 'g', 'b', 'a', 32, 32, 32, 32), eZELTVarTypeSignedFloat);
    auto setRGBA = [&](float r, float g, float b, float a) {
        e.SetChannelSFloat(eRed, r);
        e.SetChannelSFloat(eGreen, g);
        e.SetChannelSFloat(eBlue, b);
        e.SetChannelSFloat(eAlpha, a);
    };
    setRGBA(0.002f, 0.00304f, 0.5f, 0.25f);
    e.ConvertToColourSpace(eZELTCSpacesRGB, eZELTCSpacelRGB);
    EXPECT_EQ(e.GetChannelFloat(eRed), 0.002f * 12.92f);
    EXPECT_EQ(e.GetChannelFloat(eGreen), 0.00304f * 12.92f); // threshold is inclusive
    EXPECT_EQ(e.GetChannelFloat(eBlue),
              (float)(std::pow(0.5, 0.4166666567325592) * 1.0556000471115112 - 0.05559999868273735));
    EXPECT_EQ(e.GetChannelFloat(eAlpha), 0.25f);

    setRGBA(0.03928f, 0.5f, 1.0f, 0.25f);
    e.ConvertToColourSpace(eZELTCSpacelRGB, eZELTCSpacesRGB);
    EXPECT_EQ(e.GetChannelFloat(eRed), 0.03928f / 12.92f);
    EXPECT_EQ(e.GetChannelFloat(eGreen), (float)std::pow((double)((0.5f + 0.0556f) / 1.0556f), 2.4000000953674316));
    EXPECT_NEAR(e.GetChannelFloat(eBlue), 1.0f, 1e-6);
    EXPECT_EQ(e.GetChannelFloat(eAlpha), 0.25f);

    setRGBA(0.5f, 0.5f, 0.5f, 0.5f);
    e.ConvertToColourSpace(eZELTCSpacelRGB, eZELTCSpacelRGB);
    e.ConvertToColourSpace(eZELTCSpacesRGB, eZELTCSpacesRGB);
    EXPECT_EQ(e.GetChannelFloat(eRed), 0.5f);

    // 8-bit: full red stays full, alpha untouched.
    CPixelEncoder e8(kRGBA8, eZELTVarTypeUnsignedByteNorm);
    const uint8_t px[4] = {255, 0, 1, 7};
    e8.OverwriteColourData(px);
    e8.ConvertToColourSpace(eZELTCSpacesRGB, eZELTCSpacelRGB);
    EXPECT_EQ(e8.GetColourData()[0], 255);
    EXPECT_EQ(e8.GetColourData()[2], 13); // 1/255 * 12.92 * 255 = 12.92
    EXPECT_EQ(e8.GetColourData()[3], 7);
}
