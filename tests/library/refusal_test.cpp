// Every operation refuses layouts other than the standard RGBA ones and
// textures whose data do not match their header, changing nothing.
#include <functional>
#include <string>

#include "ImageOpsTestUtil.h"

using namespace imageopstest;

namespace
{
struct Operation
{
    const char* name;
    std::function<bool(CZELTexture&)> run;
};

const Operation kOperations[] = {
    {"Flip", [](CZELTexture& t) { return Flip(t, eZELTAxisX); }},
    {"Rotate90", [](CZELTexture& t) { return Rotate90(t, eZELTAxisZ, true); }},
    {"Border", [](CZELTexture& t) { return Border(t, 2, 2, 0); }},
    {"Bleed", [](CZELTexture& t) { return Bleed(t); }},
    {"PreMultiplyAlpha", [](CZELTexture& t) { return PreMultiplyAlpha(t); }},
    {"Resize", [](CZELTexture& t) { return Resize(t, 8, 2, 1, eResizeLinear); }},
    {"GenerateMIPMaps", [](CZELTexture& t) { return GenerateMIPMaps(t, eResizeCubic, 0xFFFFFFFFu); }},
    {"GenerateNormalMap", [](CZELTexture& t) { return GenerateNormalMap(t, 1.0f, CZELTString("xyz")); }},
    {"ColourMIPMaps", [](CZELTexture& t) { return ColourMIPMaps(t); }},
};

struct Layouts
{
    const char* name;
    uint64_t pixelFormat;
    EZELTVariableType channelType;
};

const Layouts kNonStandard[] = {
    {"compressed", 6, eZELTVarTypeUnsignedByteNorm},
    {"rgba16 with byte channels", ZELStandard16PixelType.value, eZELTVarTypeUnsignedByteNorm},
    {"rgba8 with float channels", ZELStandard8PixelType.value, eZELTVarTypeSignedFloat},
    {"rgba32 signed integers", ZELStandard32PixelType.value, eZELTVarTypeSignedIntegerNorm},
    {"rgb888", PixelType('r', 'g', 'b', 0, 8, 8, 8, 0).value, eZELTVarTypeUnsignedByteNorm},
    {"bgra8888", PixelType('b', 'g', 'r', 'a', 8, 8, 8, 8).value, eZELTVarTypeUnsignedByteNorm},
};
} // namespace

TEST(Refusal, NonStandardLayoutsAreLeftUnchanged)
{
    for (const Layouts& layout : kNonStandard)
        for (const Operation& op : kOperations)
        {
            CZELTextureHeader header(layout.pixelFormat, 4, 4, 1, 2, 1, 1, eZELTCSpacelRGB, layout.channelType);
            CZELTexture t(header, nullptr);
            uint8_t* data = t.getDataPtr(0, 0, 0);
            for (size_t i = 0; i < t.getPixelDataSize(); ++i)
                data[i] = (uint8_t)(i * 7 + 3);
            t.setBorder(1, 1, 0);
            const CZELTexture before(t);
            EXPECT_FALSE(op.run(t)) << op.name << " on " << layout.name;
            EXPECT_TRUE(SameTexture(t, before)) << op.name << " on " << layout.name;
            EXPECT_FALSE(t.isBumpMap());
            EXPECT_FALSE(t.isPreMultiplied());
        }
}

// A header enlarged after the data were allocated: no surface is handed to a
// kernel, so nothing outside the data is read or written.
TEST(Refusal, DataSmallerThanTheHeaderSaysIsNotTouched)
{
    for (const Operation& op : kOperations)
    {
        CZELTexture t = MakeTexture<uint8_t>(2, 2);
        Fill<uint8_t>(t, 1, 2, 3, 4);
        t.setWidth(64);
        t.setHeight(64);
        EXPECT_FALSE(op.run(t)) << op.name;
    }
}

TEST(Refusal, EmptyTextureIsRefused)
{
    for (const Operation& op : kOperations)
    {
        CZELTexture t;
        EXPECT_FALSE(op.run(t)) << op.name;
        EXPECT_EQ(t.getDataPtr(0, 0, 0), nullptr);
    }
}
