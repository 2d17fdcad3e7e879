// The encoder tabulates conversions of channels of at most 8 bits once it has
// been used often enough. A well-used encoder must give the same bytes as a
// newly built one, which still goes through the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ZELTPixelConversion.h"
#include "pixelconv_util.h"

using namespace zeltexture;
using pixelconv_test::pattern;

namespace
{
// The two values that a CPixelEncoder is constructed from.
struct Layout
{
    PixelType type;
    EZELTVariableType channelType;
};

// Layouts whose channels have at most 8 bits: the tabulated ones.
const Layout kSmallLayouts[] = {
    {ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm},
    {PixelType('b', 'g', 'r', 'a', 8, 8, 8, 8), eZELTVarTypeUnsignedByte},
    {PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm},
    {PixelType('a', 'r', 'g', 'b', 1, 5, 5, 5), eZELTVarTypeUnsignedByteNorm},
    {PixelType('r', 'g', 'b', 'a', 4, 4, 4, 4), eZELTVarTypeUnsignedByteNorm},
    {PixelType('r', 'g', 'b', 'x', 8, 8, 8, 8), eZELTVarTypeSignedByteNorm},
    {PixelType('r', 'g', 'b', 0, 3, 3, 2, 0), eZELTVarTypeSignedByteNorm},
    {PixelType('l', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm},
    {PixelType('l', 'a', 0, 0, 8, 8, 0, 0), eZELTVarTypeUnsignedByteNorm},
    {PixelType('i', 'a', 0, 0, 4, 4, 0, 0), eZELTVarTypeSignedByteNorm},
    {PixelType('a', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm},
};

// Destinations of every kind of writer.
const Layout kTargets[] = {
    {ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm},
    {PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm},
    {PixelType('r', 'g', 'b', 'a', 2, 2, 2, 2), eZELTVarTypeSignedByteNorm},
    {PixelType('l', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm},
    {PixelType('i', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm},
    {PixelType('l', 'a', 0, 0, 16, 16, 0, 0), eZELTVarTypeSignedShortNorm},
    {PixelType('r', 'g', 'b', 'x', 8, 8, 8, 8), eZELTVarTypeUnsignedByteNorm},
    {ZELStandard16PixelType, eZELTVarTypeSignedFloat},
    {ZELStandard16PixelType, eZELTVarTypeUnsignedFloat},
    {ZELStandard32PixelType, eZELTVarTypeSignedFloat},
    {ZELStandard32PixelType, eZELTVarTypeUnsignedIntegerNorm},
    {PixelType('r', 'g', 'b', 0, 11, 11, 10, 0), eZELTVarTypeUnsignedFloat},
    {PixelType('r', 'g', 'b', 'a', 10, 10, 10, 2), eZELTVarTypeUnsignedByteNorm},
};

// Each pair is in the argument order of ConvertToColourSpace, which names the target space first
// and the current one second. {sRGB, lRGB} therefore applies the linear-to-sRGB curve, as
// EightBitSRGBAgreesWithTheCurve confirms.
const EZELTColourSpace kDirections[2][2] = {{eZELTCSpacesRGB, eZELTCSpacelRGB}, {eZELTCSpacelRGB, eZELTCSpacesRGB}};

// Takes 16 bytes whatever the layout, room for four 32-bit channels. For smaller pixels the bytes
// behind the pixel are compared too, so both encoders must leave the same values there.
std::vector<uint8_t> bytes(const CPixelEncoder& e)
{
    return std::vector<uint8_t>(e.GetColourData(), e.GetColourData() + 16);
}

// Source pixels: every byte value in every byte position, then random ones.
std::vector<std::vector<uint8_t>> testPixels()
{
    std::vector<std::vector<uint8_t>> pixels;
    // One 16-byte noise pixel for each byte value, used again for each of the four positions.
    const std::vector<uint8_t> noise = pattern(16 * 256, 99);
    for (int position = 0; position < 4; ++position)
        for (int value = 0; value < 256; ++value)
        {
            std::vector<uint8_t> px(noise.begin() + value * 16, noise.begin() + value * 16 + 16);
            // Four positions are enough because no layout in kSmallLayouts is wider than 32 bits.
            // Together with the 1000 random pixels this makes 4 * 256 + 1000 = 2024.
            px[position] = (uint8_t)value;
            pixels.push_back(px);
        }
    const std::vector<uint8_t> random = pattern(16 * 1000, 7);
    for (size_t i = 0; i < random.size(); i += 16)
        pixels.emplace_back(random.begin() + i, random.begin() + i + 16);
    return pixels;
}

// A straight line near zero and a power curve above it, with 1.0 mapping to 1.0. The power is
// computed in double and rounded to float once at the end; results are compared as exact codes, so
// the constants and precision matter.
float linearToSRGB(float v)
{
    if (v <= 0.00304f)
        return v * 12.92f;
    return (float)(std::pow((double)v, 0.4166666567325592) * 1.0556000471115112 - 0.05559999868273735);
}
} // namespace

// Runs 11 layouts in 2 directions over 2024 pixels each.
TEST(EncoderTables, ColourSpaceTablesMatchTheFormulas)
{
    const std::vector<std::vector<uint8_t>> pixels = testPixels();
    for (const Layout& layout : kSmallLayouts)
        for (const auto& direction : kDirections)
        {
            // Built anew for each layout and direction, so it starts out on the formulas and moves
            // to the tables during the pixel loop. The comparison thus covers the changeover as
            // well.
            CPixelEncoder warm(layout.type, layout.channelType);
            ASSERT_EQ(warm.GetError(), 0u);
            for (const std::vector<uint8_t>& px : pixels)
            {
                warm.OverwriteColourData(px.data());
                warm.ConvertToColourSpace(direction[0], direction[1]);
                // Must be built inside the loop. An encoder kept across pixels would reach its own
                // tables, and the test would then compare tables with tables.
                CPixelEncoder fresh(layout.type, layout.channelType);
                fresh.OverwriteColourData(px.data());
                fresh.ConvertToColourSpace(direction[0], direction[1]);
                ASSERT_EQ(bytes(warm), bytes(fresh)) << std::hex << layout.type.value << " " << direction[0];
            }
        }
}

TEST(EncoderTables, EightBitSRGBAgreesWithTheCurve)
{
    CPixelEncoder e(PixelType('l', 0, 0, 0, 8, 0, 0, 0), eZELTVarTypeUnsignedByteNorm);
    for (int pass = 0; pass < 2; ++pass) // the second pass runs on the tables
        for (uint32_t code = 0; code < 256; ++code)
        {
            // One byte is enough, as a pixel of this layout is a single 8-bit channel.
            const uint8_t px[1] = {(uint8_t)code};
            e.OverwriteColourData(px);
            e.ConvertToColourSpace(eZELTCSpacesRGB, eZELTCSpacelRGB);
            // Uses the encoder's own widening and narrowing, so only the curve itself is
            // independent here. Code 0 is the one input on the straight segment; code 1 is about
            // 0.0039 and already lies past 0.00304.
            const uint32_t expected = e.ShrinkFloatToUNorm(linearToSRGB(e.GrowUNormToFloat(code, 8)), 8);
            ASSERT_EQ(e.GetColourData()[0], expected) << code << " pass " << pass;
        }
}

// Covers all 143 pairs of 11 sources and 13 targets, each with its own warm encoder.
TEST(EncoderTables, EncodeFromTablesMatchTheFormulas)
{
    const std::vector<std::vector<uint8_t>> pixels = testPixels();
    for (const Layout& from : kSmallLayouts)
        for (const Layout& to : kTargets)
        {
            CPixelEncoder source(from.type, from.channelType);
            CPixelEncoder warm(to.type, to.channelType);
            ASSERT_EQ(warm.GetError(), 0u);
            for (const std::vector<uint8_t>& px : pixels)
            {
                // Both encoders read this same source object, so any difference in their output
                // comes from the destination side.
                source.OverwriteColourData(px.data());
                warm.EncodeFrom(source);
                CPixelEncoder fresh(to.type, to.channelType);
                fresh.EncodeFrom(source);
                ASSERT_EQ(bytes(warm), bytes(fresh)) << std::hex << from.type.value << " -> " << to.type.value;
            }
        }
}

TEST(EncoderTables, SourceLayoutChangesAreFollowed)
{
    // One destination fed from alternating sources, after its tables exist.
    const std::vector<std::vector<uint8_t>> pixels = testPixels();
    CPixelEncoder a(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm);
    // This source has 5 and 6 bit channels and no alpha, while the other has four of 8 bits. A
    // table kept from one would be indexed with codes of the wrong width for the other.
    CPixelEncoder b(PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm);
    const PixelType kRGBA4444('r', 'g', 'b', 'a', 4, 4, 4, 4);
    CPixelEncoder warm(kRGBA4444, eZELTVarTypeUnsignedByteNorm);
    for (size_t i = 0; i < pixels.size(); ++i)
    {
        // Switches source every 300 pixels: 0 to 299 come from a, 300 to 599 from b, and so on.
        // The long runs give the tables time to be built before the layout changes, and later runs
        // return to a layout seen before.
        CPixelEncoder& source = (i / 300) % 2 ? b : a;
        source.OverwriteColourData(pixels[i].data());
        warm.EncodeFrom(source);
        // Has only ever seen the current source, so it cannot carry anything over from the
        // previous one.
        CPixelEncoder fresh(kRGBA4444, eZELTVarTypeUnsignedByteNorm);
        fresh.EncodeFrom(source);
        ASSERT_EQ(bytes(warm), bytes(fresh)) << i;
    }
}
