// Legacy ZEL files: pixel-type tables both ways, header conversions, the
// version-1/2 readers and the version-2 writer.
#include "TextureFileTestUtil.h"
#include "ZELTextureLegacy.h"

#include <set>

using namespace texturefiletest;
using namespace zeltexture;

namespace
{
// One number and the four outputs it must produce. Colour space and channel type are raw
// enumerator values, so they are cast before they are compared.
struct ReadCase
{
    uint32_t number;
    PixelType format;
    uint32_t cs, ct;
    bool pre;
};

// The first five fields are the inputs of MapNewFormatToLegacyEnum and the last is the expected
// result, which is ZELTLEGACY_NO_NUMBER where the API has no match.
struct WriteCase
{
    PixelType format;
    uint32_t cs, ct;
    bool pre;
    ELegacyApi api;
    uint32_t number;
};

const PixelType kNone(eZELTPF_NumCompressedPFs);

// Legacy v2 header words.
Bytes V2Header(uint32_t height, uint32_t width, uint32_t mipCount, uint32_t flags, uint32_t surfaces)
{
    Bytes b;
    // Height comes before width, and the MIP count leaves out the top level. The data size and the
    // four channel masks are zero, yet the cube map fixture built on this header must load, so
    // readers cannot depend on those words.
    b.u32(52).u32(height).u32(width).u32(mipCount).u32(flags).u32(0).u32(32).u32(0).u32(0).u32(0).u32(0);
    // These two words are what version 2 adds to the 44-byte version-1 header, bringing it to 13
    // words or 52 bytes.
    b.u32(ZELTLEGACY_MAGIC).u32(surfaces);
    return b;
}
} // namespace

TEST(LegacyTable, ReadKnownRows)
{
    const ReadCase cases[] = {
        {0, PT("argb", 4, 4, 4, 4), 0, 4, false},
        {4, PT("rgb", 8, 8, 8), 0, 8, false},
        {6, PT("argb", 8, 3, 3, 2), 0, 4, false},
        {7, PT("i", 8), 0, 0, false},
        {8, PT("ai", 8, 8), 0, 4, false},
        {9, PixelType(eZELTPF_1BPP), 0, 0, false},
        {12, PixelType(eZELTPF_ZELTC1_2), 0, 0, false},
        {13, PixelType(eZELTPF_ZELTC1_4), 0, 0, false},
        {18, PT("rgba", 8, 8, 8, 8), 0, 0, false},
        {20, PT("rgbx", 5, 5, 5, 1), 0, 4, false},
        {22, PT("l", 8), 0, 0, false},
        {23, PT("la", 8, 8), 0, 0, false},
        {28, PixelType(eZELTPF_ZELTC2_4), 0, 0, false},
        {29, PixelType(eZELTPF_ZELTC2_2), 0, 0, false},
        {39, PT("lgr", 6, 5, 5), 0, 9, false},
        {44, PT("argb", 2, 10, 10, 10), 0, 8, false},
        {52, PT("gr", 32, 32), 0, 12, false},
        {54, PixelType(eZELTPF_ETC1), 0, 0, false},
        {69, PixelType(eZELTPF_UYVY), 0, 0, false},
        {70, PixelType(eZELTPF_YUY2), 0, 0, false},
        {80, PT("rgba", 32, 32, 32, 32), 0, 12, false},
        {90, PT("rgba", 16, 16, 16, 16), 0, 7, false},
        {98, PT("rgba", 8, 8, 8, 8), 1, 0, false},
        {123, PT("r", 8), 0, 0, false},
        {125, PixelType(eZELTPF_RGBE9995), 0, 12, false},
        {127, PixelType(eZELTPF_GRGB8888), 0, 0, false},
        {146, PT("rgba", 8, 8, 8, 8), 1, 0, true},
        {147, PT("rgb", 5, 6, 5), 1, 4, false},
        {155, PT("a", 8), 0, 0, false},
        {156, PixelType(eZELTPF_1BPP), 0, 0, false},
        {164, PT("argb", 8, 8, 8, 8), 0, 0, true},
        {170, PT("bgrx", 4, 4, 4, 4), 1, 4, false},
        {178, PT("xbgr", 4, 4, 4, 4), 1, 4, false},
        {181, PT("abgr", 8, 8, 8, 8), 0, 0, true},
    };
    for (const ReadCase& c : cases)
    {
        PixelType format;
        EZELTColourSpace cs = eZELTCSpacesRGB;
        EZELTVariableType ct = eZELTVarTypeSignedFloat;
        // Starting from the opposite flag shows that the mapping assigns it in both directions,
        // including back to false.
        bool pre = !c.pre;
        MapLegacyEnumToNewFormat(c.number, format, cs, ct, pre);
        EXPECT_EQ(format.value, c.format.value) << c.number;
        EXPECT_EQ((uint32_t)cs, c.cs) << c.number;
        EXPECT_EQ((uint32_t)ct, c.ct) << c.number;
        EXPECT_EQ(pre, c.pre) << c.number;
    }
}

TEST(LegacyTable, NumbersWithoutFormat)
{
    // Mostly the edges of the gaps in the numbering, then the first number after 181, both sides
    // of the 8-bit limit and the largest 32-bit value, which must not be used as an unchecked
    // table index.
    std::vector<uint32_t> numbers = {14, 15, 30, 31, 55, 63, 71, 79, 138, 143, 182, 200, 255, 256, 0xFFFFFFFFu};
    // Numbers 32 to 36, like 128 to 137 below, can be written for the block-compressed formats but
    // have no read mapping.
    for (uint32_t n = 32; n <= 36; ++n)
        numbers.push_back(n);
    for (uint32_t n = 128; n <= 137; ++n)
        numbers.push_back(n);
    for (uint32_t n : numbers)
    {
        // Goes through the entry point that returns the format as a plain 64-bit integer, so that
        // form is covered as well.
        unsigned long long format = 0;
        EZELTColourSpace cs = eZELTCSpacesRGB;
        EZELTVariableType ct = eZELTVarTypeUnsignedByteNorm;
        bool pre = true;
        ZELTMapLegacyTextureEnumToNewFormat(n, format, cs, ct, pre);
        // A number without a format still sets all four outputs. Callers recognise the failure by
        // the format count; the other values are fixed defaults and not left over from before the
        // call.
        EXPECT_EQ(format, (unsigned long long)eZELTPF_NumCompressedPFs) << n;
        EXPECT_EQ(cs, eZELTCSpacelRGB) << n;
        EXPECT_EQ(ct, eZELTVarTypeNumVarTypes) << n;
        EXPECT_FALSE(pre) << n;
    }
}

TEST(LegacyTable, WriteKnownRows)
{
    const WriteCase cases[] = {
        // OpenGL family (1, 2, 4): uncompressed need the channel type.
        {PT("rgba", 8, 8, 8, 8), 0, 0, false, eLegacyApiOGL, 18},
        {PT("rgba", 8, 8, 8, 8), 1, 0, true, eLegacyApiOGLES, 18},
        {PT("rgba", 8, 8, 8, 8), 0, 4, false, eLegacyApiOGL, ZELTLEGACY_NO_NUMBER},
        {PT("i", 8), 0, 0, false, eLegacyApiOGLES2, 22},
        {PT("l", 8), 0, 0, false, eLegacyApiOGL, ZELTLEGACY_NO_NUMBER},
        {PT("ai", 8, 8), 0, 0, false, eLegacyApiOGL, 23},
        {PixelType(eZELTPF_ZELTC1_2_RGB), 1, 9, false, eLegacyApiOGL, 24},
        {PixelType(eZELTPF_ZELTC1_4), 0, 0, false, eLegacyApiOGLES, 25},
        {PixelType(eZELTPF_ZELTC2_4), 0, 0, false, eLegacyApiOGL, 28},
        {PixelType(eZELTPF_ZELTC2_2), 0, 0, false, eLegacyApiOGL, 29},
        {PixelType(eZELTPF_ETC1), 1, 3, false, eLegacyApiOGL, 54},
        {PixelType(eZELTPF_ETC2_RGB), 0, 0, false, eLegacyApiOGL, ZELTLEGACY_NO_NUMBER},
        // Direct3D family (3, 5).
        {PT("argb", 4, 4, 4, 4), 0, 8, false, eLegacyApiDX9, 0},
        {PT("argb", 4, 4, 4, 4), 0, 4, false, eLegacyApiDX9, ZELTLEGACY_NO_NUMBER},
        {PT("argb", 8, 8, 8, 8), 1, 8, true, eLegacyApiD3DM, 5},
        {PixelType(eZELTPF_ZELTC1_2_RGB), 0, 0, false, eLegacyApiDX9, 12},
        {PixelType(eZELTPF_ZELTC1_4), 0, 0, false, eLegacyApiD3DM, 13},
        {PixelType(eZELTPF_BC1), 0, 0, false, eLegacyApiDX9, 32},
        {PixelType(eZELTPF_DXT2), 0, 0, false, eLegacyApiDX9, 33},
        {PixelType(eZELTPF_BC2), 0, 0, false, eLegacyApiDX9, 34},
        {PixelType(eZELTPF_DXT4), 0, 0, false, eLegacyApiDX9, 35},
        {PixelType(eZELTPF_BC3), 0, 0, false, eLegacyApiDX9, 36},
        {PT("abgr", 2, 10, 10, 10), 0, 8, false, eLegacyApiDX9, 42},
        {PT("abgr", 2, 10, 10, 10), 0, 9, false, eLegacyApiDX9, 44},
        {PT("argb", 2, 10, 10, 10), 0, 8, false, eLegacyApiDX9, 43},
        {PT("rg", 32, 32), 0, 12, false, eLegacyApiDX9, 52},
        {PT("gr", 32, 32), 0, 12, false, eLegacyApiDX9, ZELTLEGACY_NO_NUMBER},
        {PT("gr", 16, 16), 0, 12, false, eLegacyApiDX9, 49},
        {PT("al", 8, 8), 0, 8, false, eLegacyApiDX9, 68},
        {PixelType(eZELTPF_UYVY), 0, 0, false, eLegacyApiDX9, 69},
        {PixelType(eZELTPF_YUY2), 0, 0, false, eLegacyApiD3DM, 70},
        {PixelType(eZELTPF_ETC1), 0, 0, false, eLegacyApiDX9, ZELTLEGACY_NO_NUMBER},
        // DXGI family (6).
        {PT("rgba", 32, 32, 32, 32), 0, 11, false, eLegacyApiDX10, 82},
        {PT("rgba", 16, 16, 16, 16), 0, 5, false, eLegacyApiDX10, 89},
        {PT("rgba", 8, 8, 8, 8), 1, 0, true, eLegacyApiDX10, 97},
        {PT("rgba", 8, 8, 8, 8), 0, 1, false, eLegacyApiDX10, 100},
        {PT("r", 8), 0, 3, false, eLegacyApiDX10, 122},
        {PixelType(eZELTPF_RGBG8888), 1, 7, false, eLegacyApiDX10, 126},
        {PixelType(eZELTPF_BC1), 0, 8, false, eLegacyApiDX10, 128},
        {PixelType(eZELTPF_BC1), 1, 8, false, eLegacyApiDX10, 129},
        {PixelType(eZELTPF_BC1), 0, 0, false, eLegacyApiDX10, ZELTLEGACY_NO_NUMBER},
        {PixelType(eZELTPF_BC3), 1, 8, false, eLegacyApiDX10, 133},
        {PixelType(eZELTPF_BC4), 1, 9, false, eLegacyApiDX10, 135},
        {PixelType(eZELTPF_BC5), 0, 8, false, eLegacyApiDX10, 136},
        {PixelType(eZELTPF_1BPP), 0, 0, false, eLegacyApiDX10, ZELTLEGACY_NO_NUMBER},
        // OpenVG family (7).
        {PT("rgba", 8, 8, 8, 8), 1, 0, false, eLegacyApiOVG, 145},
        {PT("rgba", 8, 8, 8, 8), 1, 0, true, eLegacyApiOVG, 146},
        {PT("rgba", 8, 8, 8, 8), 0, 0, true, eLegacyApiOVG, 153},
        {PT("rgbx", 8, 8, 8, 8), 0, 0, true, eLegacyApiOVG, ZELTLEGACY_NO_NUMBER},
        {PT("a", 8), 0, 0, false, eLegacyApiOVG, 155},
        {PT("a", 8), 1, 0, false, eLegacyApiOVG, ZELTLEGACY_NO_NUMBER},
        {PT("rgb", 5, 6, 5), 1, 4, true, eLegacyApiOVG, 147},
        {PT("rgb", 5, 6, 5), 0, 4, false, eLegacyApiOVG, ZELTLEGACY_NO_NUMBER},
        {PT("bgra", 4, 4, 4, 4), 1, 4, false, eLegacyApiOVG, 170},
        {PT("abgr", 4, 4, 4, 4), 1, 4, false, eLegacyApiOVG, 178},
        {PixelType(eZELTPF_1BPP), 1, 12, true, eLegacyApiOVG, 156},
        // No family.
        {PT("rgba", 8, 8, 8, 8), 0, 0, false, eLegacyApiNone, ZELTLEGACY_NO_NUMBER},
        {PT("rgba", 8, 8, 8, 8), 0, 0, false, (ELegacyApi)8, ZELTLEGACY_NO_NUMBER},
    };
    for (const WriteCase& c : cases)
        EXPECT_EQ(MapNewFormatToLegacyEnum(c.format, (EZELTColourSpace)c.cs, (EZELTVariableType)c.ct, c.pre, c.api),
                  c.number)
            << std::hex << c.format.value << std::dec << " api " << c.api;
}

// Every number that reads as a format is written back as itself by some
// family, except the numbers whose two table directions differ.
TEST(LegacyTable, ReadThenWriteGivesSameNumberExceptKnownOnes)
{
    // Numbers 0 to 3 and 6 read with channel type 4 but are written from 8. Others come back as a
    // different number, such as 9 as 156, 10 as 70, 44 as 43, 98 as 97 and 123 as 119. The rest
    // read as a format or channel type that no family writes, for example 52, 125 and 170.
    const std::set<uint32_t> notOneToOne = {0,  1,  2,  3,  6,   7,   8,   9,   10,  11,  22,
                                            23, 44, 52, 98, 123, 124, 125, 170, 178};
    for (uint32_t n = 0; n <= 181; ++n)
    {
        PixelType format;
        EZELTColourSpace cs;
        EZELTVariableType ct;
        bool pre;
        MapLegacyEnumToNewFormat(n, format, cs, ct, pre);
        // Numbers without a format have nothing to write back, so they need no entry in the
        // exception set.
        if (format.value == eZELTPF_NumCompressedPFs)
            continue;
        bool found = false;
        // One matching API is enough, because a number belongs to a single family and the other
        // families give a different number or none.
        for (int api = 1; api <= 7; ++api)
            found = found || MapNewFormatToLegacyEnum(format, cs, ct, pre, (ELegacyApi)api) == n;
        // Checks both ways: an unlisted number that stops round-tripping fails, and so does a
        // listed one that starts to. A change to either table direction therefore has to update
        // the set.
        EXPECT_EQ(found, notOneToOne.count(n) == 0) << n;
    }
}

TEST(LegacyHeader, ConvertTo2KnownWords)
{
    // Five levels become a MIP count of 4, because the legacy header does not count the top level,
    // and flag 0x100 says that a chain is present. The data size covers all levels: 256 + 64 + 16
    // + 4 + 1 = 341 texels of 4 bytes, or 1364.
    CZELTextureHeader mips(PT("rgba", 8, 8, 8, 8).value, 16, 16, 1, 5);
    ZELTextureHeaderV2 v2 = ConvertTextureHeader3To2(mips, eLegacyApiOGL);
    EXPECT_EQ(v2.headerSize, 52u);
    EXPECT_EQ(v2.flags, 18u | 0x100u);
    EXPECT_EQ(v2.mipMapCount, 4u);
    EXPECT_EQ(v2.numSurfaces, 1u);
    EXPECT_EQ(v2.bitCount, 32u);
    // The masks stay zero even though the format has an alpha channel. Combining them with OR
    // checks all four at once.
    EXPECT_EQ(v2.redMask | v2.greenMask | v2.blueMask | v2.alphaMask, 0u);
    EXPECT_EQ(v2.magic, 0x214C455Au);
    EXPECT_EQ(v2.dataSize, mips.getDataSize(-1, true, true));
    EXPECT_EQ(v2.height, 16u);

    // Both variants write type 25, so the alpha information is carried by flag 0x8000 and an alpha
    // mask of 1. Without them the two headers would look the same.
    ZELTextureHeaderV2 alpha = ConvertTextureHeader3To2(CZELTextureHeader(eZELTPF_ZELTC1_4, 8, 8), eLegacyApiOGLES);
    EXPECT_EQ(alpha.flags, 25u | 0x8000u);
    EXPECT_EQ(alpha.alphaMask, 1u);
    ZELTextureHeaderV2 noAlpha =
        ConvertTextureHeader3To2(CZELTextureHeader(eZELTPF_ZELTC1_4_RGB, 8, 8), eLegacyApiOGLES);
    EXPECT_EQ(noAlpha.flags, 25u);
    EXPECT_EQ(noAlpha.alphaMask, 0u);

    // Two array members of six faces make 12 surfaces. The cube map, bump map and orientation each
    // add a flag, and 0x100 is absent because there is a single level.
    CZELTextureHeader flagged(PT("rgba", 8, 8, 8, 8).value, 4, 4, 1, 1, 2, 6);
    flagged.setBumpMap(2.0f, CZELTString("xyz"));
    flagged.setOrientation(eZELTOrientUp);
    ZELTextureHeaderV2 f = ConvertTextureHeader3To2(flagged, eLegacyApiOGL);
    EXPECT_EQ(f.flags, 18u | 0x1000u | 0x400u | 0x10000u);
    EXPECT_EQ(f.numSurfaces, 12u);

    // A format without a legacy number fills the whole flags word with ZELTLEGACY_NO_NUMBER, with
    // no other flags merged in. Code that converts a header has to test for this value before
    // using the result.
    EXPECT_EQ(ConvertTextureHeader3To2(CZELTextureHeader(eZELTPF_ETC2_RGB, 4, 4), eLegacyApiOGL).flags,
              ZELTLEGACY_NO_NUMBER);
}

TEST(LegacyHeader, ConvertFrom2Counts)
{
    struct Case
    {
        uint32_t surfaces, flags, mipCount;
        uint32_t members, faces, mips, toolsMembers, toolsMips;
    };
    // The two converters differ on purpose-built inputs. Zero surfaces become one array member in
    // the internal form but stay 0 in the tools form. A MIP count of 5 without flag 0x100 gives 6
    // levels internally and 1 in the tools form. With the cube flag, surfaces are divided by six
    // and the remainder is dropped, so 7 gives one member.
    const Case cases[] = {
        {12, 0x1000, 0, 2, 6, 1, 2, 1}, {7, 0x1000, 0, 1, 6, 1, 1, 1}, {0, 0, 0, 1, 1, 1, 0, 1},
        {3, 0, 0, 3, 1, 1, 3, 1},       {1, 0, 5, 1, 1, 6, 1, 1},      {1, 0x100, 5, 1, 1, 6, 1, 6},
    };
    for (const Case& c : cases)
    {
        // Height and width differ so that swapping the two words would be noticed.
        Bytes b = V2Header(8, 4, c.mipCount, 18 | c.flags, c.surfaces);
        ZELTextureHeaderV2 v2 = ReadLegacyHeaderV2(b.v.data());
        ZELTextureHeaderV3 v3;
        MetaDataMap meta;
        ConvertTextureHeader2To3(v2, v3, meta);
        EXPECT_EQ(v3.numArrayMembers, c.members) << c.surfaces;
        EXPECT_EQ(v3.numFaces, c.faces) << c.surfaces;
        EXPECT_EQ(v3.numMIPLevels, c.mips) << c.surfaces;
        EXPECT_EQ(v3.height, 8u);
        EXPECT_EQ(v3.width, 4u);
        EXPECT_EQ(v3.depth, 1u);
        EXPECT_EQ(v3.version, ZELTEX3_IDENT);

        ZEL_Texture_Header tools;
        // The public struct is filled from the raw bytes, so it must match the 13-word layout and
        // must not be larger than the 52 bytes built above.
        memcpy(&tools, b.v.data(), sizeof(tools));
        ZELTextureHeaderV3 t3;
        // The metadata map is optional in this form, and a null pointer is passed when only the
        // header is wanted.
        ZELTConvertOldTextureHeaderToV3(&tools, t3, nullptr);
        EXPECT_EQ(t3.numArrayMembers, c.toolsMembers) << c.surfaces;
        EXPECT_EQ(t3.numMIPLevels, c.toolsMips) << c.surfaces;
    }
}

TEST(LegacyHeader, FlagsBecomeMetadata)
{
    Bytes b = V2Header(4, 4, 0, 145 | 0x400 | 0x10000 | 0x8000, 1);
    // Byte 40 is the start of the eleventh header word, the alpha mask.
    b.v[40] = 0xFF; // masks have no effect
    ZELTextureHeaderV3 v3;
    MetaDataMap meta;
    // An entry under an unrelated key must be gone afterwards: the conversion replaces the map and
    // does not merge into it.
    meta[0x12345678][1] = MetaDataBlock(); // replaced contents
    ConvertTextureHeader2To3(ReadLegacyHeaderV2(b.v.data()), v3, meta);
    // Each entry costs 12 bytes on top of its data, so the bump map takes 12 + 8 and the
    // orientation 12 + 3, giving 35.
    EXPECT_EQ(v3.metaDataSize, 35u);
    EXPECT_EQ(v3.flags, 0u);
    EXPECT_EQ(v3.colourSpace, 1u);
    ASSERT_EQ(meta.GetCount(), 1u);
    EXPECT_EQ(meta.GetKeyAtIndex(0), ZELTEX3_IDENT);
    const MetaDataKeyMap& own = meta.GetDataAtIndex(0);
    ASSERT_EQ(own.GetCount(), 2u);
    EXPECT_EQ(own.GetKeyAtIndex(0), 1u);
    EXPECT_EQ(own.GetKeyAtIndex(1), 3u);
    const MetaDataBlock& bump = own.GetDataAtIndex(0);
    ASSERT_EQ(bump.dataSize, 8u);
    // The legacy flag stores neither scale nor channel order, so fixed values are filled in: 1.0
    // as a little-endian float, then the order "xyz" with a closing zero.
    EXPECT_EQ(std::vector<uint8_t>(bump.data, bump.data + 8),
              (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 'x', 'y', 'z', 0}));
    const MetaDataBlock& orient = own.GetDataAtIndex(1);
    // One byte per axis. The flip flag affects the middle one, Y, and leaves X and Z at 0.
    EXPECT_EQ(std::vector<uint8_t>(orient.data, orient.data + orient.dataSize), (std::vector<uint8_t>{0, 2, 0}));

    // Premultiplied legacy numbers set flag 2; the tools form fills the map too.
    Bytes pre = V2Header(4, 4, 0, 146 | 0x10000, 1);
    ZEL_Texture_Header tools;
    memcpy(&tools, pre.v.data(), sizeof(tools));
    MetaDataMap toolsMeta;
    ZELTConvertOldTextureHeaderToV3(&tools, v3, &toolsMeta);
    EXPECT_EQ(v3.flags, 2u);
    // Without 0x400 there is just the orientation entry: 12 + 3 bytes.
    EXPECT_EQ(v3.metaDataSize, 15u);
    EXPECT_EQ(toolsMeta.GetDataAtIndex(0).GetCount(), 1u);
}

TEST(LegacyFile, Version1Fixture)
{
    // 44-byte header, rgba 8.8.8.8 (18), 2x2 with 2 MIP levels, flipped.
    Bytes b;
    // Eleven words, ending after the masks with no magic or surface count. The pixel data is 16
    // bytes for the 2x2 level and 4 for the 1x1 level, matching the size word of 20.
    b.u32(44).u32(2).u32(2).u32(1).u32(18 | 0x100 | 0x10000).u32(20).u32(32).u32(0).u32(0).u32(0).u32(0);
    for (uint8_t i = 0; i < 20; ++i)
        b.v.push_back(i);
    CZELTexture t(b.v.data(), b.v.size());
    ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
    EXPECT_EQ(t.getNumMIPLevels(), 2u);
    EXPECT_EQ(t.getNumArrayMembers(), 1u);
    EXPECT_EQ(t.getPixelType().value, PT("rgba", 8, 8, 8, 8).value);
    EXPECT_EQ(t.getOrientation(eZELTAxisY), eZELTOrientUp);
    EXPECT_EQ(t.getMetaDataSize(), 15u);
    // The pixel bytes count up from 0, so the first byte of level 1 equals its offset, 16.
    EXPECT_EQ(t.getDataPtr(1, 0, 0)[0], 16);
    // Tries every cut from an empty buffer to one byte short of the full 64, inside the header as
    // well as inside the pixel data. Each must give an empty texture and not a partly filled one.
    for (size_t length = 0; length < b.v.size(); ++length)
    {
        // Copying the prefix gives it an allocation of its own, so a read beyond the given length
        // leaves the buffer instead of quietly finding the rest of the fixture.
        std::vector<uint8_t> prefix(b.v.begin(), b.v.begin() + (ptrdiff_t)length);
        EXPECT_TRUE(IsEmptyTexture(CZELTexture(prefix.data(), prefix.size()))) << length;
    }
}

// Legacy surfaces lie face by face, each face's MIP chain from level 0 down.
TEST(LegacyFile, Version2CubeMapFixtureIsFaceMajor)
{
    Bytes b = V2Header(2, 2, 1, 18 | 0x100 | 0x1000, 6);
    for (uint8_t face = 0; face < 6; ++face)
    {
        // The high digit of the fill value names the face and the low digit the level, so face 3,
        // level 1 is filled with 0x31 and any mix-up shows which surface was read.
        b.fill(16, (uint8_t)(0x10 * face + 0)); // level 0
        b.fill(4, (uint8_t)(0x10 * face + 1));  // level 1
    }
    CZELTexture t(b.v.data(), b.v.size());
    ASSERT_NE(t.getDataPtr(0, 0, 0), nullptr);
    EXPECT_EQ(t.getNumFaces(), 6u);
    EXPECT_EQ(t.getNumMIPLevels(), 2u);
    for (uint32_t face = 0; face < 6; ++face)
        for (uint32_t mip = 0; mip < 2; ++mip)
        {
            const uint8_t* s = t.getDataPtr(mip, 0, face);
            // The size of one face at one level, 16 or 4 bytes. Counting matches over the whole
            // range proves that the surface holds nothing from its neighbours.
            const size_t size = t.getDataSize((int32_t)mip, false, false);
            EXPECT_EQ(std::count(s, s + size, (uint8_t)(0x10 * face + mip)), (ptrdiff_t)size) << face << " " << mip;
        }
    // One byte short: refused.
    EXPECT_TRUE(IsEmptyTexture(CZELTexture(b.v.data(), b.v.size() - 1)));
}

// Adds nothing to its base; it gives the writer tests their own suite name while they use the Path
// and Listing helpers.
class LegacyWriter : public TempDirTest
{
};

TEST_F(LegacyWriter, FileLayoutIsFaceMajor)
{
    // Built without initial data; the loops below then fill each surface with a value made from
    // its face and level, as in the reader fixture.
    CZELTexture t(CZELTextureHeader(PT("rgba", 8, 8, 8, 8).value, 2, 2, 1, 2, 1, 6), nullptr);
    for (uint32_t face = 0; face < 6; ++face)
        for (uint32_t mip = 0; mip < 2; ++mip)
            memset(t.getDataPtr(mip, 0, face), 0x10 * face + mip, t.getDataSize((int32_t)mip, false, false));
    const std::string path = Path("cube.tex2");
    ASSERT_TRUE(t.saveFileLegacyZEL(CZELTString(path.c_str()), eLegacyApiOGL));
    std::vector<uint8_t> file = ReadFile(path);
    // Each face takes 16 + 4 = 20 bytes, so six faces follow the 52-byte header with no padding or
    // metadata block between them.
    ASSERT_EQ(file.size(), 52u + 6 * 20);
    EXPECT_EQ(ZELTReadLE32(&file[0]), 52u);
    EXPECT_EQ(ZELTReadLE32(&file[16]), 18u | 0x100u | 0x1000u);
    EXPECT_EQ(ZELTReadLE32(&file[20]), 120u);
    EXPECT_EQ(ZELTReadLE32(&file[44]), 0x214C455Au);
    EXPECT_EQ(ZELTReadLE32(&file[48]), 6u);
    // Face f starts at 52 + 20 * f and its second level 16 bytes later. For face 2 that is 92 and
    // 108.
    size_t offset = 52;
    for (uint32_t face = 0; face < 6; ++face)
    {
        EXPECT_EQ(file[offset], 0x10 * face);
        EXPECT_EQ(file[offset + 16], 0x10 * face + 1);
        offset += 20;
    }
    // The target must be the sole file left, so a temporary file used while writing would have to
    // be gone by now.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"cube.tex2"}));
}

TEST_F(LegacyWriter, RoundTrips)
{
    struct Shape
    {
        uint64_t format;
        uint32_t height, width, mips, members, faces;
        ELegacyApi api;
    };
    // The shapes vary what affects surface order: cube faces alone, array members with faces,
    // members alone, a block-compressed format and a single non-square surface. The second one has
    // 3 * 6 = 18 surfaces, which the reader must split again by means of the cube flag.
    const Shape shapes[] = {
        {PT("rgba", 8, 8, 8, 8).value, 8, 8, 4, 1, 6, eLegacyApiOGL},
        {PT("rgba", 8, 8, 8, 8).value, 8, 4, 3, 3, 6, eLegacyApiOGL},
        {PT("rgba", 8, 8, 8, 8).value, 4, 4, 3, 4, 1, eLegacyApiOGLES2},
        {eZELTPF_ETC1, 16, 16, 5, 1, 6, eLegacyApiOGLES},
        {PT("argb", 8, 8, 8, 8).value, 4, 8, 2, 1, 1, eLegacyApiDX9},
    };
    for (const Shape& s : shapes)
    {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " members " << s.members);
        CZELTextureHeader h(s.format, s.height, s.width, 1, s.mips, s.members, s.faces, eZELTCSpacelRGB,
                            s.format == PT("argb", 8, 8, 8, 8).value ? eZELTVarTypeUnsignedIntegerNorm
                                                                     : eZELTVarTypeUnsignedByteNorm);
        CZELTexture t = PatternTexture(h, 3);
        // The scale must be 1.0 and the order "xyz", because the file stores a single flag and the
        // reader fills in exactly these values. Any other setting would be lost and the comparison
        // would fail.
        t.setBumpMap(1.0f, CZELTString("xyz"));
        t.setOrientation(eZELTOrientUp);
        // The name is reused for each shape, so saving must also replace an existing file,
        // including one that is longer than the new content.
        const std::string path = Path("rt.zel");
        ASSERT_TRUE(t.saveFileLegacyZEL(CZELTString(path.c_str()), s.api));
        CZELTexture back(path.c_str());
        ExpectSameTexture(t, back);
        std::vector<uint8_t> image = ReadFile(path);
        // Reads the same bytes from memory as well, so that both ways of loading are held to the
        // same result.
        ExpectSameTexture(t, CZELTexture(image.data(), image.size()));
    }
}

TEST_F(LegacyWriter, RefusalsLeaveNoFile)
{
    CZELTexture ok = PatternTexture(CZELTextureHeader(PT("rgba", 8, 8, 8, 8).value, 2, 2));
    // The texture itself is writable; the refusal comes from API values that belong to no family.
    for (int api : {0, 8})
        EXPECT_FALSE(ok.saveFileLegacyZEL(CZELTString(Path("a.zel").c_str()), (ELegacyApi)api));
    // Here the API is valid each time, but none of the families has a number for this format.
    for (int api = 1; api <= 7; ++api)
        EXPECT_FALSE(PatternTexture(CZELTextureHeader(eZELTPF_ETC2_RGB, 4, 4))
                         .saveFileLegacyZEL(CZELTString(Path("b.zel").c_str()), (ELegacyApi)api));
    // The last argument is the depth: a volume texture is refused even though its format has an
    // OpenGL number.
    EXPECT_FALSE(PatternTexture(CZELTextureHeader(PT("rgba", 8, 8, 8, 8).value, 2, 2, 2))
                     .saveFileLegacyZEL(CZELTString(Path("c.zel").c_str()), eLegacyApiOGL));
    EXPECT_FALSE(CZELTexture().saveFileLegacyZEL(CZELTString(Path("d.zel").c_str()), eLegacyApiOGL));
    // Checked once at the end for all the refusals above: none may leave an empty or partial file
    // behind.
    EXPECT_TRUE(Listing().empty());
}

// All thirteen header words of a written file, with height and width
// different and the alpha mask set.
TEST_F(LegacyWriter, HeaderWordsKnownAnswer)
{
    CZELTexture t = PatternTexture(CZELTextureHeader(eZELTPF_ZELTC1_4, 4, 8, 1, 2));
    const std::string path = Path("words.zel");
    ASSERT_TRUE(t.saveFileLegacyZEL(CZELTString(path.c_str()), eLegacyApiOGL));
    std::vector<uint8_t> file = ReadFile(path);
    ASSERT_EQ(file.size(), 52u + 64u);
    // Two levels are stored as a MIP count of 1. At 4 bits per pixel the texels alone would need
    // 16 + 4 bytes, but the size is 64 because small levels of this format are padded to a minimum
    // size.
    const uint32_t expected[13] = {52, 4, 8, 1, 25 | 0x100 | 0x8000, 64, 4, 0, 0, 0, 1, 0x214C455A, 1};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(ZELTReadLE32(&file[4 * i]), expected[i]) << "word " << i;
    // With a single surface the legacy order is simply level after level, so the pixel data must
    // equal the texture's own memory, starting at level 0.
    EXPECT_EQ(memcmp(&file[52], t.getDataPtr(0, 0, 0), 64), 0);
}
