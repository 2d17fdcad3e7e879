/*
 * Checks how a 64-bit pixel format turns into bits per pixel, a smallest block and finally a byte
 * count. A format whose upper 32 bits are zero is a number looked up in a table; otherwise its low
 * four bytes hold channel names and its high four bytes hold channel widths. The size tests build
 * on the earlier facts, since the expected sizes come from padding each level to the format's
 * minimum dimensions before multiplying by its bits per pixel. makeHeader supplies the records for
 * those tests, and a size of 0 also stands for a total that does not fit in 32 bits.
 */
#include <gtest/gtest.h>

#include "ZELTextureDefines.h"
#include "ZELTextureHeader.h"

using zeltexture::PixelType;

namespace
{
// One expected table entry. There is no minZ because the loop expects a minimum depth of 1 for
// each row.
struct FormatRow
{
    uint64_t format;
    uint32_t bpp, minX, minY;
};

// Rows with 0 bits per pixel (14, 15 and 27) pair that with a 1x1 minimum, so padding a dimension
// to a multiple of the minimum never works with zero.
const FormatRow kFormats[] = {
    {0, 2, 16, 8}, {1, 2, 16, 8}, {2, 4, 8, 8},  {3, 4, 8, 8},  {4, 2, 8, 4},  {5, 4, 4, 4},  {6, 4, 4, 4},
    {7, 4, 4, 4},  {8, 8, 4, 4},  {9, 8, 4, 4},  {10, 8, 4, 4}, {11, 8, 4, 4}, {12, 4, 4, 4}, {13, 8, 4, 4},
    {14, 0, 1, 1}, {15, 0, 1, 1}, {16, 16, 2, 1}, {17, 16, 2, 1}, {18, 1, 8, 1}, {19, 32, 1, 1}, {20, 16, 2, 1},
    {21, 16, 2, 1}, {22, 4, 4, 4}, {23, 8, 4, 4}, {24, 4, 4, 4}, {25, 4, 4, 4}, {26, 8, 4, 4}, {27, 0, 1, 1},
};
} // namespace

TEST(FormatFacts, EveryCompressedFormat)
{
    for (const FormatRow& row : kFormats)
    {
        // Adds the format number to a failure message, as the expectations below look the same for
        // each row.
        SCOPED_TRACE(row.format);
        EXPECT_EQ(ZELTGetBitsPerPixel(row.format), row.bpp);
        uint32_t x = 0, y = 0, z = 0;
        ZELTGetFormatMinDims(row.format, x, y, z);
        EXPECT_EQ(x, row.minX);
        EXPECT_EQ(y, row.minY);
        EXPECT_EQ(z, 1u);
    }
}

TEST(FormatFacts, UnlistedAndUncompressedValues)
{
    EXPECT_EQ(ZELTGetBitsPerPixel(28), 0u);
    EXPECT_EQ(ZELTGetBitsPerPixel(0xFFFFFFFFull), 0u);
    // Only the lowest width byte is set, so the value counts as an uncompressed format with one
    // channel of 1 bit, even though the channel has no name.
    EXPECT_EQ(ZELTGetBitsPerPixel(0x0000000100000000ull), 1u);
    // The result is the sum of the four width bytes: 8 + 8 + 8 + 8 = 32.
    EXPECT_EQ(ZELTGetBitsPerPixel(zeltexture::ZELStandard8PixelType.value), 32u);
    EXPECT_EQ(ZELTGetBitsPerPixel(zeltexture::ZELStandard32PixelType.value), 128u);
    // Names but no widths: a large format number.
    PixelType namesOnly('r', 'g', 'b', 'a', 0, 0, 0, 0);
    EXPECT_EQ(ZELTGetBitsPerPixel(namesOnly.value), 0u);
    uint32_t x = 0, y = 0, z = 0;
    ZELTGetFormatMinDims(namesOnly.value, x, y, z);
    // The sum of 3 stands for a 1x1x1 minimum, the fallback for a number outside the table.
    EXPECT_EQ(x + y + z, 3u);
    ZELTGetFormatMinDims(zeltexture::ZELStandard8PixelType.value, x, y, z);
    EXPECT_EQ(x + y + z, 3u);
}

TEST(PixelTypeValue, ByteLayout)
{
    // The first channel name sits in the lowest byte: 'r' is 0x72 and ends the hexadecimal number,
    // while the four widths fill the upper half in the same order. Files store this value, so the
    // layout must not change.
    EXPECT_EQ(zeltexture::ZELStandard8PixelType.value, 0x0808080861626772ull);
    EXPECT_EQ(zeltexture::ZELStandard16PixelType.value, 0x1010101061626772ull);
    EXPECT_EQ(zeltexture::ZELStandard32PixelType.value, 0x2020202061626772ull);
    PixelType argb4('a', 'r', 'g', 'b', 4, 4, 4, 4);
    EXPECT_EQ(argb4.value, 0x0404040462677261ull);
    EXPECT_EQ(argb4.channelName[0], 'a');
    EXPECT_EQ(argb4.channelBits[3], 4);
    EXPECT_EQ(PixelType().value, 0u); // format 0, not "no format"
}

namespace
{
// Builds a record with only the fields that affect the size; the rest keep the defaults of
// ZELTextureHeaderV3. Width comes before height here, whereas the CZELTextureHeader constructor
// takes height first.
ZELTextureHeaderV3 makeHeader(uint64_t format, uint32_t w, uint32_t h, uint32_t d, uint32_t mips, uint32_t members = 1,
                              uint32_t faces = 1)
{
    ZELTextureHeaderV3 hdr;
    hdr.pixelFormat = format;
    hdr.width = w;
    hdr.height = h;
    hdr.depth = d;
    hdr.numMIPLevels = mips;
    hdr.numArrayMembers = members;
    hdr.numFaces = faces;
    return hdr;
}

struct SizeCase
{
    const char* name;
    ZELTextureHeaderV3 header;
    // A level index, or -1 for the sum of the whole chain.
    int32_t mip;
    // Whether the size is multiplied by the number of array members and by the number of faces.
    bool members, faces;
    uint32_t expected;
};
} // namespace

TEST(TextureDataSize, KnownValues)
{
    const uint64_t rgba8 = zeltexture::ZELStandard8PixelType.value;
    const uint64_t l4 = PixelType('l', 0, 0, 0, 4, 0, 0, 0).value;
    // ETC1 at 6x6 is padded to 8x8, so level 0 takes 64 * 4 / 8 = 32 bytes; levels 1 and 2 (3x3
    // and 1x1) each fill one 4x4 block of 8 bytes, which makes 48 for the chain. Bits are summed
    // before the division by 8: two 4-bit levels give 1 byte, while a single one rounds down to 0.
    const SizeCase cases[] = {
        {"rgba8 level 0", makeHeader(rgba8, 100, 50, 1, 1), 0, false, false, 20000},
        {"rgba8 level 1 beyond count", makeHeader(rgba8, 100, 50, 1, 1), 1, false, false, 5000},
        {"rgba8 level 7 is 1x1", makeHeader(rgba8, 100, 50, 1, 1), 7, false, false, 4},
        {"etc1 6x6 level 0", makeHeader(6, 6, 6, 1, 3), 0, false, false, 32},
        {"etc1 6x6 level 1", makeHeader(6, 6, 6, 1, 3), 1, false, false, 8},
        {"etc1 6x6 chain", makeHeader(6, 6, 6, 1, 3), -1, false, false, 48},
        {"zeltc1_2 1x1", makeHeader(1, 1, 1, 1, 1), 0, false, false, 32},
        {"1bpp 1x1", makeHeader(18, 1, 1, 1, 1), 0, false, false, 1},
        {"l4 chain sums bits", makeHeader(l4, 1, 1, 1, 2), -1, false, false, 1},
        {"l4 single level rounds down", makeHeader(l4, 1, 1, 1, 2), 0, false, false, 0},
        {"mip count 0", makeHeader(rgba8, 64, 64, 1, 0), -1, true, true, 0},
        {"faces and members", makeHeader(rgba8, 4, 4, 1, 1, 4, 6), 0, true, true, 24 * 64},
        {"faces only", makeHeader(rgba8, 4, 4, 1, 1, 4, 6), 0, false, true, 6 * 64},
        {"members only", makeHeader(rgba8, 4, 4, 1, 1, 4, 6), 0, true, false, 4 * 64},
        {"chain 4x4 rgba8", makeHeader(rgba8, 4, 4, 1, 3), -1, false, false, 64 + 16 + 4},
        {"no format", makeHeader(27, 64, 64, 1, 1), -1, true, true, 0},
        {"3d volume", makeHeader(rgba8, 4, 4, 4, 1), 0, false, false, 256},
    };
    for (const SizeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZELTGetTextureDataSize(c.header, c.mip, c.members, c.faces), c.expected);
    }
}

TEST(TextureDataSize, SizesBeyond32BitsGiveZero)
{
    const uint64_t rgba32 = zeltexture::ZELStandard32PixelType.value;
    // 65536 x 65536 x 16 bytes: 64 GiB.
    EXPECT_EQ(ZELTGetTextureDataSize(makeHeader(rgba32, 65536, 65536, 1, 1), 0, false, false), 0u);
    EXPECT_EQ(ZELTGetTextureDataSize(makeHeader(rgba32, 65536, 65536, 1, 1), -1, true, true), 0u);
    // A level that fits, multiplied past 4 GiB by members and faces.
    ZELTextureHeaderV3 many = makeHeader(rgba32, 1024, 1024, 1, 1, 0xFFFFFFFFu, 6);
    // 1024 * 1024 pixels of 16 bytes make 16 MiB. The huge member count does not matter until the
    // members flag asks for it, and six faces still fit at 96 MiB.
    EXPECT_EQ(ZELTGetTextureDataSize(many, 0, false, false), 16u * 1024 * 1024);
    EXPECT_EQ(ZELTGetTextureDataSize(many, 0, true, true), 0u);
    EXPECT_EQ(ZELTGetTextureDataSize(many, 0, false, true), 6u * 16 * 1024 * 1024);
    // Width x height x depth that overflows 64 bits before the bit count.
    EXPECT_EQ(ZELTGetTextureDataSize(makeHeader(rgba32, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1), 0, false, false),
              0u);
}

TEST(TextureDataSize, HugeMipCountsEndQuickly)
{
    const uint64_t rgba8 = zeltexture::ZELStandard8PixelType.value;
    // Every level beyond the 32nd is 1x1: 4 bytes each.
    ZELTextureHeaderV3 hdr = makeHeader(rgba8, 1, 1, 1, 1000);
    EXPECT_EQ(ZELTGetTextureDataSize(hdr, -1, false, false), 4000u);
    hdr.numMIPLevels = 0xFFFFFFFFu;
    EXPECT_EQ(ZELTGetTextureDataSize(hdr, -1, false, false), 0u); // 16 GiB does not fit
    // Level 40 exceeds the 32 bits of a dimension, where a plain shift would be undefined, so the
    // level still has to come out as 1x1.
    EXPECT_EQ(ZELTGetTextureDataSize(hdr, 40, false, false), 4u);
    // Only -1 means the whole chain; other negative levels give 0.
    EXPECT_EQ(ZELTGetTextureDataSize(hdr, -2, false, false), 0u);
}
