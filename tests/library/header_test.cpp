/*
 * Checks the texture header class: its defaults, per-level dimensions, flag bits, metadata size
 * and the 52-byte record written to files. Most tests build a CZELTextureHeader, change it through
 * its setters and read the result back through getters or getFileHeader. The field constructor
 * takes height before width, then depth, MIP levels, array members and faces, so swapped arguments
 * compile without complaint.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ZELTexture/ZELTHeaderRecord.h"
#include "ZELTextureHeader.h"

using namespace zeltexture;

TEST(TextureHeader, NewHeaderDefaults)
{
    CZELTextureHeader h;
    ZELTextureHeaderV3 r = h.getFileHeader();
    // In little-endian order these are the bytes 'Z', 'E', 'L', 3, which open the file record.
    EXPECT_EQ(r.version, 0x034C455Au);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.pixelFormat, 27u);
    EXPECT_EQ(r.colourSpace, 0u);
    EXPECT_EQ(r.channelType, 0u);
    // Six fields that each default to 1. A zero in one of them would make the data size vanish.
    EXPECT_EQ(r.width + r.height + r.depth + r.numArrayMembers + r.numFaces + r.numMIPLevels, 6u);
    EXPECT_EQ(r.metaDataSize, 0u);
    // Format 27 has 0 bits per pixel, so a new header describes no data despite its 1x1x1 size.
    EXPECT_EQ(h.getDataSize(-1, true, true), 0u);
    EXPECT_EQ(h.getWidth(0), 1u);
    EXPECT_EQ(h.getWidth(1), 1u);
    // The level may equal the MIP count but not exceed it: with one level, index 1 still answers
    // and index 2 gives 0.
    EXPECT_EQ(h.getWidth(2), 0u);
}

TEST(TextureHeader, PerMipDimensions)
{
    CZELTextureHeader h(ZELStandard8PixelType.value, 32, 256, 8, 1);
    EXPECT_EQ(h.getWidth(1), 128u);
    EXPECT_EQ(h.getWidth(2), 0u);
    h.setNumMIPLevels(9);
    // Each level halves the dimension, rounds down and stops at 1. With nine levels, index 9 is
    // the last that answers, hence ten entries.
    const uint32_t widths[] = {256, 128, 64, 32, 16, 8, 4, 2, 1, 1};
    const uint32_t heights[] = {32, 16, 8, 4, 2, 1, 1, 1, 1, 1};
    const uint32_t depths[] = {8, 4, 2, 1, 1, 1, 1, 1, 1, 1};
    for (uint32_t l = 0; l < 10; ++l)
    {
        EXPECT_EQ(h.getWidth(l), widths[l]) << l;
        EXPECT_EQ(h.getHeight(l), heights[l]) << l;
        EXPECT_EQ(h.getDepth(l), depths[l]) << l;
    }
    EXPECT_EQ(h.getWidth(10), 0u);
}

TEST(TextureHeader, FieldConstructorAndFlags)
{
    CZELTextureHeader h(ZELStandard8PixelType.value, 2, 3, 1, 1, 1, 1, eZELTCSpacesRGB, eZELTVarTypeUnsignedByteNorm,
                        true);
    // Bit 1 (value 2) marks premultiplied alpha and bit 0 (value 1) a compressed file. Each setter
    // must leave the other bit alone, which the sequence 2, 3, 1, 0 follows.
    EXPECT_EQ(h.getFileHeader().flags, 2u);
    EXPECT_TRUE(h.isPreMultiplied());
    EXPECT_FALSE(h.isFileCompressed());
    EXPECT_EQ(h.getHeight(0), 2u);
    EXPECT_EQ(h.getWidth(0), 3u);
    EXPECT_EQ(h.getColourSpace(), eZELTCSpacesRGB);

    h.setIsFileCompressed(true);
    EXPECT_EQ(h.getFileHeader().flags, 3u);
    h.setIsPreMultiplied(false);
    EXPECT_EQ(h.getFileHeader().flags, 1u);
    EXPECT_TRUE(h.isFileCompressed());
    h.setIsFileCompressed(false);
    EXPECT_EQ(h.getFileHeader().flags, 0u);
}

TEST(TextureHeader, RecordConstructorRecountsMetadata)
{
    ZELTextureHeaderV3 rec;
    rec.metaDataSize = 100;
    CZELTextureHeader bare(rec);
    // The size in the given record is ignored and counted again from the blocks passed in; without
    // blocks it is 0 and not 100.
    EXPECT_EQ(bare.getMetaDataSize(), 0u);

    uint8_t small[3] = {1, 2, 3};
    uint8_t big[12] = {0};
    MetaDataBlock blocks[2];
    blocks[0].fourCC = 7;
    blocks[0].key = 1;
    blocks[0].dataSize = 3;
    blocks[0].data = new uint8_t[3];
    memcpy(blocks[0].data, small, 3);
    blocks[1].fourCC = 7;
    blocks[1].key = 2;
    blocks[1].dataSize = 12;
    blocks[1].data = new uint8_t[12];
    memcpy(blocks[1].data, big, 12);
    CZELTextureHeader withBlocks(rec, 2, blocks);
    // Each block costs 12 bytes for its fourCC, key and size plus its data: (12 + 3) + (12 + 12) =
    // 39.
    EXPECT_EQ(withBlocks.getMetaDataSize(), 39u);

    // A copy owns its own blocks.
    CZELTextureHeader copy(withBlocks);
    copy.removeMetaData(7, 1);
    EXPECT_EQ(copy.getMetaDataSize(), 24u);
    EXPECT_EQ(withBlocks.getMetaDataSize(), 39u);
    EXPECT_TRUE(withBlocks.hasMetaData(7, 1));
}

TEST(TextureHeader, TextureSizeInPixels)
{
    EXPECT_EQ(CZELTextureHeader(ZELStandard8PixelType.value, 4, 4).getTextureSize(0, false, false), 16u);
    // The count includes padding: a 1x1 ETC1 texture occupies a whole 4x4 block, so 16 pixels.
    EXPECT_EQ(CZELTextureHeader(eZELTPF_ETC1, 1, 1).getTextureSize(0, false, false), 16u);
    PixelType rgba4('r', 'g', 'b', 'a', 4, 4, 4, 4);
    EXPECT_EQ(CZELTextureHeader(rgba4.value, 1, 3).getTextureSize(0, false, false), 3u);
    // No bits per pixel: no division by zero.
    EXPECT_EQ(CZELTextureHeader(eZELTPF_BC7, 4, 4).getTextureSize(0, false, false), 0u);
}

TEST(TextureHeader, RecordLayoutIs52BytesHeightBeforeWidth)
{
    CZELTextureHeader h(ZELStandard8PixelType.value, 32, 64, 1, 3, 2, 6, eZELTCSpacesRGB, eZELTVarTypeUnsignedByteNorm,
                        true);
    uint8_t bytes[52];
    // The 0xEE fill exposes any byte the writer leaves untouched, since the expected record does
    // not contain that value.
    memset(bytes, 0xEE, sizeof bytes);
    ZELTWriteHeaderV3(h.getFileHeader(), bytes);
    // The record stores members and faces before the MIP count, unlike the constructor. The test
    // uses different numbers for height, width, members, faces and MIPs so that two swapped fields
    // cannot cancel out.
    const uint8_t expected[52] = {
        0x5A, 0x45, 0x4C, 0x03, 2, 0, 0, 0,              // version, flags
        'r', 'g', 'b', 'a', 8, 8, 8, 8,                  // pixel format
        1, 0, 0, 0, 0, 0, 0, 0,                          // colour space, channel type
        32, 0, 0, 0, 64, 0, 0, 0, 1, 0, 0, 0,            // height, width, depth
        2, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}; // members, faces, MIPs, metadata
    EXPECT_EQ(0, memcmp(bytes, expected, 52));
    ZELTextureHeaderV3 back = ZELTReadHeaderV3(bytes);
    EXPECT_EQ(back.height, 32u);
    EXPECT_EQ(back.width, 64u);
    EXPECT_EQ(back.pixelFormat, ZELStandard8PixelType.value);
    EXPECT_EQ(back.numFaces, 6u);
    EXPECT_EQ(back.numMIPLevels, 3u);
}
