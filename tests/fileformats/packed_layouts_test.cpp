// Packed layouts in the KTX and DDS containers: every packed layout the
// mapping tables write, with each channel alone at its largest value, lands
// at the bits the graphics API's own definition gives it, is described by the
// API value and masks that definition names, and reads back as the same
// layout with the same pixels. OpenGL packed types list components from the
// most significant bit, _REV types from the least; DXGI names list them from
// the least significant bit; Direct3D 9 formats follow their masks.
#include "fileformats_util.h"

#include "ZELTPixelConversion.h"
#include "ZELTranscode.h"

#include <cmath>

using namespace zeltexture;
using fftest::PF;

namespace
{
enum EContainer
{
    eKTX,   // OpenGL internal format and type
    eDDS,   // Direct3D 9 pixel-format record
    eDDS10  // DX10 header with a DXGI format (written for texture arrays)
};

enum EKind
{
    eUNorm, // the field all ones, reads as 1.0
    eUInt,  // the field all ones, an integer
    eSNorm, // the largest positive value, reads as 1.0
    eUFloat // 1.0 as an unsigned small float (5-bit exponent)
};

struct SChannel
{
    EChannelName name;
    uint64_t mask; // the channel's bits in the pixel word, as the API defines them
};

struct SPackedCase
{
    const char* label;
    uint64_t pixelFormat;
    uint32_t channelType;
    EContainer container;
    uint32_t apiFormat;   // GL internal format, D3DFORMAT or DXGI_FORMAT
    uint32_t glType;      // KTX only
    uint32_t recordMasks[4]; // DDS pixel-format record masks (first to fourth), masked D3D formats only
    EKind kind;
    std::vector<SChannel> channels;
};

// GL enumerants.
const uint32_t GL_UNSIGNED_BYTE_3_3_2 = 0x8032, GL_UNSIGNED_SHORT_4_4_4_4 = 0x8033,
               GL_UNSIGNED_SHORT_5_5_5_1 = 0x8034, GL_UNSIGNED_SHORT_5_6_5 = 0x8363,
               GL_UNSIGNED_INT_2_10_10_10_REV = 0x8368, GL_UNSIGNED_INT_10F_11F_11F_REV = 0x8C3B;
const uint32_t GL_RGB = 0x1907, GL_RGB565 = 0x8D62, GL_RGBA4 = 0x8056, GL_RGB5_A1 = 0x8057,
               GL_R11F_G11F_B10F = 0x8C3A, GL_RGB10_A2 = 0x8059, GL_RGB10_A2UI = 0x906F, GL_RGB10 = 0x8052;

const std::vector<SPackedCase>& Cases()
{
    static const std::vector<SPackedCase> cases = {
        // OpenGL: non-REV types from the most significant bit, REV from the least.
        {"GL_RGB 3_3_2", PF("rgb", 3, 3, 2), 0, eKTX, GL_RGB, GL_UNSIGNED_BYTE_3_3_2, {}, eUNorm,
         {{eRed, 0xE0}, {eGreen, 0x1C}, {eBlue, 0x03}}},
        {"GL_RGB565", PF("rgb", 5, 6, 5), 4, eKTX, GL_RGB565, GL_UNSIGNED_SHORT_5_6_5, {}, eUNorm,
         {{eRed, 0xF800}, {eGreen, 0x07E0}, {eBlue, 0x001F}}},
        {"GL_RGBA4", PF("rgba", 4, 4, 4, 4), 4, eKTX, GL_RGBA4, GL_UNSIGNED_SHORT_4_4_4_4, {}, eUNorm,
         {{eRed, 0xF000}, {eGreen, 0x0F00}, {eBlue, 0x00F0}, {eAlpha, 0x000F}}},
        {"GL_RGB5_A1", PF("rgba", 5, 5, 5, 1), 4, eKTX, GL_RGB5_A1, GL_UNSIGNED_SHORT_5_5_5_1, {}, eUNorm,
         {{eRed, 0xF800}, {eGreen, 0x07C0}, {eBlue, 0x003E}, {eAlpha, 0x0001}}},
        {"GL_R11F_G11F_B10F", PF("bgr", 10, 11, 11), 13, eKTX, GL_R11F_G11F_B10F, GL_UNSIGNED_INT_10F_11F_11F_REV, {},
         eUFloat, {{eRed, 0x000007FF}, {eGreen, 0x003FF800}, {eBlue, 0xFFC00000}}},
        {"GL_RGB10_A2", PF("abgr", 2, 10, 10, 10), 8, eKTX, GL_RGB10_A2, GL_UNSIGNED_INT_2_10_10_10_REV, {}, eUNorm,
         {{eRed, 0x000003FF}, {eGreen, 0x000FFC00}, {eBlue, 0x3FF00000}, {eAlpha, 0xC0000000}}},
        {"GL_RGB10_A2UI", PF("abgr", 2, 10, 10, 10), 10, eKTX, GL_RGB10_A2UI, GL_UNSIGNED_INT_2_10_10_10_REV, {}, eUInt,
         {{eRed, 0x000003FF}, {eGreen, 0x000FFC00}, {eBlue, 0x3FF00000}, {eAlpha, 0xC0000000}}},
        {"GL_RGB10", PF("xbgr", 2, 10, 10, 10), 8, eKTX, GL_RGB10, GL_UNSIGNED_INT_2_10_10_10_REV, {}, eUNorm,
         {{eRed, 0x000003FF}, {eGreen, 0x000FFC00}, {eBlue, 0x3FF00000}}},

        // Direct3D 9: the masks of the format's definition, first to fourth slot of the record.
        {"D3DFMT_R8G8B8", PF("rgb", 8, 8, 8), 8, eDDS, 20, 0, {0xFF0000, 0xFF00, 0xFF, 0}, eUNorm,
         {{eRed, 0xFF0000}, {eGreen, 0x00FF00}, {eBlue, 0x0000FF}}},
        {"D3DFMT_A8R8G8B8", PF("argb", 8, 8, 8, 8), 8, eDDS, 21, 0, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, eUNorm,
         {{eRed, 0x00FF0000}, {eGreen, 0x0000FF00}, {eBlue, 0x000000FF}, {eAlpha, 0xFF000000}}},
        {"D3DFMT_R5G6B5", PF("rgb", 5, 6, 5), 4, eDDS, 23, 0, {0xF800, 0x7E0, 0x1F, 0}, eUNorm,
         {{eRed, 0xF800}, {eGreen, 0x07E0}, {eBlue, 0x001F}}},
        {"D3DFMT_R5G6B5 ct 8", PF("rgb", 5, 6, 5), 8, eDDS, 23, 0, {0xF800, 0x7E0, 0x1F, 0}, eUNorm,
         {{eRed, 0xF800}, {eGreen, 0x07E0}, {eBlue, 0x001F}}},
        {"D3DFMT_X1R5G5B5", PF("xrgb", 1, 5, 5, 5), 4, eDDS, 24, 0, {0x7C00, 0x3E0, 0x1F, 0}, eUNorm,
         {{eRed, 0x7C00}, {eGreen, 0x03E0}, {eBlue, 0x001F}}},
        {"D3DFMT_A1R5G5B5", PF("argb", 1, 5, 5, 5), 4, eDDS, 25, 0, {0x7C00, 0x3E0, 0x1F, 0x8000}, eUNorm,
         {{eRed, 0x7C00}, {eGreen, 0x03E0}, {eBlue, 0x001F}, {eAlpha, 0x8000}}},
        {"D3DFMT_A4R4G4B4", PF("argb", 4, 4, 4, 4), 4, eDDS, 26, 0, {0xF00, 0xF0, 0xF, 0xF000}, eUNorm,
         {{eRed, 0x0F00}, {eGreen, 0x00F0}, {eBlue, 0x000F}, {eAlpha, 0xF000}}},
        {"D3DFMT_R3G3B2", PF("rgb", 3, 3, 2), 0, eDDS, 27, 0, {0xE0, 0x1C, 0x3, 0}, eUNorm,
         {{eRed, 0xE0}, {eGreen, 0x1C}, {eBlue, 0x03}}},
        {"D3DFMT_A8R3G3B2", PF("argb", 8, 3, 3, 2), 4, eDDS, 29, 0, {0xE0, 0x1C, 0x3, 0xFF00}, eUNorm,
         {{eRed, 0x00E0}, {eGreen, 0x001C}, {eBlue, 0x0003}, {eAlpha, 0xFF00}}},
        {"D3DFMT_A2B10G10R10", PF("abgr", 2, 10, 10, 10), 8, eDDS, 31, 0, {0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000},
         eUNorm, {{eRed, 0x000003FF}, {eGreen, 0x000FFC00}, {eBlue, 0x3FF00000}, {eAlpha, 0xC0000000}}},
        {"D3DFMT_G16R16", PF("gr", 16, 16), 8, eDDS, 34, 0, {0xFFFF, 0xFFFF0000, 0, 0}, eUNorm,
         {{eRed, 0x0000FFFF}, {eGreen, 0xFFFF0000}}},
        {"D3DFMT_A2R10G10B10", PF("argb", 2, 10, 10, 10), 8, eDDS, 35, 0, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
         eUNorm, {{eRed, 0x3FF00000}, {eGreen, 0x000FFC00}, {eBlue, 0x000003FF}, {eAlpha, 0xC0000000}}},
        {"D3DFMT_A16B16G16R16", PF("abgr", 16, 16, 16, 16), 8, eDDS, 36, 0, {}, eUNorm,
         {{eRed, 0xFFFFull}, {eGreen, 0xFFFFull << 16}, {eBlue, 0xFFFFull << 32}, {eAlpha, 0xFFFFull << 48}}},
        {"D3DFMT_A8L8", PF("al", 8, 8), 8, eDDS, 51, 0, {0xFF, 0, 0, 0xFF00}, eUNorm,
         {{eLuminance, 0x00FF}, {eAlpha, 0xFF00}}},
        {"D3DFMT_A4L4", PF("al", 4, 4), 0, eDDS, 52, 0, {0xF, 0, 0, 0xF0}, eUNorm,
         {{eLuminance, 0x0F}, {eAlpha, 0xF0}}},
        {"D3DFMT_V8U8", PF("gr", 8, 8), 9, eDDS, 60, 0, {0xFF, 0xFF00, 0, 0}, eSNorm,
         {{eRed, 0x00FF}, {eGreen, 0xFF00}}},
        {"D3DFMT_L6V5U5", PF("lgr", 6, 5, 5), 9, eDDS, 61, 0, {0x1F, 0x3E0, 0xFC00, 0}, eSNorm,
         {{eRed, 0x001F}, {eGreen, 0x03E0}}},
        {"D3DFMT_X8L8V8U8", PF("xlgr", 8, 8, 8, 8), 9, eDDS, 62, 0, {0xFF, 0xFF00, 0xFF0000, 0}, eSNorm,
         {{eRed, 0x0000FF}, {eGreen, 0x00FF00}}},
        {"D3DFMT_Q8W8V8U8", PF("abgr", 8, 8, 8, 8), 9, eDDS, 63, 0, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, eSNorm,
         {{eRed, 0x000000FF}, {eGreen, 0x0000FF00}, {eBlue, 0x00FF0000}, {eAlpha, 0xFF000000}}},
        {"D3DFMT_V16U16", PF("gr", 16, 16), 9, eDDS, 64, 0, {0xFFFF, 0xFFFF0000, 0, 0}, eSNorm,
         {{eRed, 0x0000FFFF}, {eGreen, 0xFFFF0000}}},
        {"D3DFMT_A2W10V10U10", PF("abgr", 2, 10, 10, 10), 9, eDDS, 67, 0, {0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000},
         eSNorm, {{eRed, 0x000003FF}, {eGreen, 0x000FFC00}, {eBlue, 0x3FF00000}}},

        // DXGI: components named from the least significant bit.
        {"DXGI R10G10B10A2_UNORM", PF("abgr", 2, 10, 10, 10), 8, eDDS10, 24, 0, {}, eUNorm,
         {{eRed, 0x000003FF}, {eGreen, 0x000FFC00}, {eBlue, 0x3FF00000}, {eAlpha, 0xC0000000}}},
        {"DXGI R10G10B10A2_UINT", PF("abgr", 2, 10, 10, 10), 10, eDDS10, 25, 0, {}, eUInt,
         {{eRed, 0x000003FF}, {eGreen, 0x000FFC00}, {eBlue, 0x3FF00000}, {eAlpha, 0xC0000000}}},
        {"DXGI R11G11B10_FLOAT", PF("bgr", 10, 11, 11), 12, eDDS10, 26, 0, {}, eUFloat,
         {{eRed, 0x000007FF}, {eGreen, 0x003FF800}, {eBlue, 0xFFC00000}}},
        {"DXGI B5G6R5_UNORM", PF("rgb", 5, 6, 5), 4, eDDS10, 85, 0, {}, eUNorm,
         {{eRed, 0xF800}, {eGreen, 0x07E0}, {eBlue, 0x001F}}},
        {"DXGI B5G5R5A1_UNORM", PF("argb", 1, 5, 5, 5), 4, eDDS10, 86, 0, {}, eUNorm,
         {{eRed, 0x7C00}, {eGreen, 0x03E0}, {eBlue, 0x001F}, {eAlpha, 0x8000}}},
    };
    return cases;
}

unsigned LowestBit(uint64_t mask)
{
    unsigned shift = 0;
    while (shift < 64 && !((mask >> shift) & 1))
        ++shift;
    return shift;
}

unsigned Width(uint64_t mask)
{
    unsigned bits = 0;
    for (; mask; mask &= mask - 1)
        ++bits;
    return bits;
}

// The pixel word of a channel alone at its largest value.
uint64_t WordOf(const SChannel& channel, EKind kind)
{
    const unsigned shift = LowestBit(channel.mask);
    const unsigned width = Width(channel.mask);
    switch (kind)
    {
    case eUNorm:
    case eUInt:
        return channel.mask;
    case eSNorm:
        return ((1ull << (width - 1)) - 1) << shift;
    case eUFloat:
        return (15ull << (width - 5)) << shift; // exponent 15 (bias 15), mantissa 0
    }
    return 0;
}

// Where the first surface's pixels begin in a file the library wrote.
size_t PixelOffset(const std::vector<uint8_t>& file, EContainer container)
{
    if (container == eKTX)
        return 64 + ZELTReadLE32(file.data() + 60) + 4;
    return container == eDDS10 ? 148 : 128;
}
} // namespace

namespace
{
void CheckBitsAndReadBack(const SPackedCase& c, const fftest::TempDir& dir)
{
    const uint32_t width = (uint32_t)c.channels.size();
    const uint32_t members = c.container == eDDS10 ? 2 : 1;
    const EZELTVariableType ct = (EZELTVariableType)c.channelType;
    CZELTextureHeader header(c.pixelFormat, 1, width, 1, 1, members, 1, eZELTCSpacelRGB, ct);
    CZELTexture texture(header);
    const uint32_t bytesPerPixel = texture.getBitsPerPixel() / 8;
    ASSERT_GT(bytesPerPixel, 0u);
    ASSERT_LE(bytesPerPixel, 8u);

    // Pixel k holds channel k alone, as the API defines its bits.
    std::vector<uint8_t> words;
    for (const SChannel& channel : c.channels)
    {
        const uint64_t word = WordOf(channel, c.kind);
        for (uint32_t b = 0; b < bytesPerPixel; ++b)
            words.push_back((uint8_t)(word >> (8 * b)));
    }
    for (uint32_t m = 0; m < members; ++m)
        memcpy(texture.getDataPtr(0, m, 0), words.data(), words.size());

    // The library's own reading of each pixel names the same channel.
    CPixelEncoder encoder(PixelType(c.pixelFormat), ct);
    ASSERT_EQ(encoder.GetError(), 0u);
    for (size_t k = 0; k < c.channels.size(); ++k)
    {
        encoder.OverwriteColourData(&words[k * bytesPerPixel]);
        for (const SChannel& other : c.channels)
        {
            const float value = encoder.GetChannelFloat(other.name);
            if (other.name != c.channels[k].name)
                EXPECT_EQ(value, 0.0f) << "pixel " << k << ", channel " << MapEnumToChar(other.name);
            else if (c.kind == eUInt)
                EXPECT_GT(value, 0.0f) << "pixel " << k << ", channel " << MapEnumToChar(other.name);
            else
                EXPECT_FLOAT_EQ(value, 1.0f) << "pixel " << k << ", channel " << MapEnumToChar(other.name);
        }
    }

    const std::string path = dir.path(c.container == eKTX ? "t.ktx" : "t.dds");
    ASSERT_TRUE(texture.saveFile(path.c_str()));
    const std::vector<uint8_t> file = fftest::readFile(path);
    ASSERT_GE(file.size(), c.container == eKTX ? 68u : c.container == eDDS ? 128u : 148u);

    // The file names the API's format for these bits.
    if (c.container == eKTX)
    {
        EXPECT_EQ(ZELTReadLE32(file.data() + 16), c.glType);
        EXPECT_EQ(ZELTReadLE32(file.data() + 28), c.apiFormat);
    }
    else if (c.container == eDDS10)
    {
        EXPECT_EQ(ZELTReadLE32(file.data() + 84), 0x30315844u); // "DX10"
        EXPECT_EQ(ZELTReadLE32(file.data() + 128), c.apiFormat);
    }
    else if (c.recordMasks[0] | c.recordMasks[1] | c.recordMasks[2] | c.recordMasks[3])
    {
        for (int slot = 0; slot < 4; ++slot)
            EXPECT_EQ(ZELTReadLE32(file.data() + 92 + 4 * slot), c.recordMasks[slot]) << "mask " << slot;
    }
    else
    {
        EXPECT_EQ(ZELTReadLE32(file.data() + 84), c.apiFormat); // a FourCC-style number
    }

    // The pixels are stored as they are, and read back as the same layout.
    const size_t offset = PixelOffset(file, c.container);
    ASSERT_GE(file.size(), offset + words.size());
    EXPECT_TRUE(std::equal(words.begin(), words.end(), file.begin() + (std::ptrdiff_t)offset));

    CZELTexture loaded(path.c_str());
    ASSERT_NE(loaded.getDataPtr(0, 0, 0), nullptr);
    EXPECT_EQ(loaded.getPixelType().value, c.pixelFormat);
    // Direct3D 9 formats read as 32-bit normalised fields (signed for the
    // bump formats), which hold the same packed values.
    const EZELTVariableType readCt = c.container != eDDS ? ct
                                     : c.kind == eSNorm  ? eZELTVarTypeSignedIntegerNorm
                                                         : eZELTVarTypeUnsignedIntegerNorm;
    EXPECT_EQ(loaded.getChannelType(), readCt);
    EXPECT_EQ(fftest::pixelBytes(loaded), fftest::pixelBytes(texture));
}
} // namespace

TEST(PackedLayouts, BitsSitWhereTheApiPutsThemAndReadBackUnchanged)
{
    fftest::TempDir dir;
    for (const SPackedCase& c : Cases())
    {
        SCOPED_TRACE(c.label);
        CheckBitsAndReadBack(c, dir);
    }
}

namespace
{
// A picture's colours survive conversion into each normalised packed layout,
// a trip through its container and conversion back.
void CheckColours(const SPackedCase& c, const fftest::TempDir& dir)
{
    const uint8_t colour[4] = {255, 60, 0, 255};
    const uint32_t members = c.container == eDDS10 ? 2 : 1;
    CZELTextureHeader header(ZELStandard8PixelType.value, 2, 2, 1, 1, members, 1);
    CZELTexture texture(header);
    for (uint32_t m = 0; m < members; ++m)
        for (int p = 0; p < 4; ++p)
            memcpy(texture.getDataPtr(0, m, 0) + 4 * p, colour, 4);
    ASSERT_TRUE(Transcode(texture, PixelType(c.pixelFormat), (EZELTVariableType)c.channelType, eZELTCSpacelRGB,
                          eZELTCNormal, false));
    const std::string path = dir.path(c.container == eKTX ? "c.ktx" : "c.dds");
    ASSERT_TRUE(texture.saveFile(path.c_str()));
    CZELTexture loaded(path.c_str());
    ASSERT_NE(loaded.getDataPtr(0, 0, 0), nullptr);
    ASSERT_TRUE(Transcode(loaded, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB,
                          eZELTCNormal, false));
    const uint8_t* back = loaded.getDataPtr(0, 0, 0);
    for (const SChannel& channel : c.channels)
    {
        if (channel.name < eRed || channel.name > eAlpha)
            continue;
        const int index = channel.name - eRed;
        // One step of the channel's width, in 8-bit units, rounded up.
        const int step = (int)std::ceil(255.0 / ((1u << Width(channel.mask)) - 1));
        EXPECT_NEAR(back[index], colour[index], step / 2 + 1) << "channel " << index;
    }
}
} // namespace

TEST(PackedLayouts, ColoursSurviveTheContainers)
{
    fftest::TempDir dir;
    for (const SPackedCase& c : Cases())
    {
        if (c.kind != eUNorm)
            continue;
        SCOPED_TRACE(c.label);
        CheckColours(c, dir);
    }
}
