// Metadata blocks of the texture header: layouts, size bookkeeping, order.
#include "MetaDataTestUtil.h"
#include "ZELTextureHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using zeltexture::CZELTextureHeader;

namespace
{
// Copies the data of one block into a vector, so it can be compared after the block returned by
// getMetaData is gone. A missing block has size 0 and gives an empty vector.
std::vector<uint8_t> BlockBytes(const CZELTextureHeader& h, uint32_t key, uint32_t fourCC = ZELTEX3_IDENT)
{
    MetaDataBlock b = h.getMetaData(fourCC, key);
    return std::vector<uint8_t>(b.data, b.data + b.dataSize);
}

// Keys of one owner in stored order.
std::vector<uint32_t> KeysOf(const CZELTextureHeader& h, uint32_t fourCC)
{
    std::vector<uint32_t> keys;
    const zeltexture::MetaDataMap* map = h.getMetaDataMap();
    uint32_t i = map->GetIndexOf(fourCC);
    // GetIndexOf reports an absent owner by returning the count, which is no valid index, so this
    // check has to come before GetDataAtIndex.
    if (i == map->GetCount())
        return keys;
    const zeltexture::MetaDataKeyMap& inner = map->GetDataAtIndex(i);
    for (uint32_t k = 0; k < inner.GetCount(); ++k)
    {
        keys.push_back(inner.GetKeyAtIndex(k));
        // The key is held twice, in the map and in the block itself, and the two must agree.
        EXPECT_EQ(inner.GetDataAtIndex(k).key, inner.GetKeyAtIndex(k));
    }
    return keys;
}
} // namespace

TEST(MetaData, BorderSetTwiceKeepsOneBlock)
{
    CZELTextureHeader h;
    h.setBorder(2, 3, 0);
    h.setBorder(2, 3, 0);
    // 12 bytes of fourCC, key and size plus three 4-byte values. A second call that added instead
    // of replaced would give 48.
    EXPECT_EQ(h.getMetaDataSize(), 24u);
    EXPECT_EQ(BlockBytes(h, 4), (std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    // Non-zero starting values show that getBorder really writes z, whose expected value is 0.
    uint32_t x = 9, y = 9, z = 9;
    h.getBorder(x, y, z);
    EXPECT_EQ(x, 2u);
    EXPECT_EQ(y, 3u);
    EXPECT_EQ(z, 0u);
}

TEST(MetaData, ReplacingABlockAdjustsSize)
{
    CZELTextureHeader h;
    h.addMetaData(MakeBlock(0x12345678, 7, std::vector<uint8_t>(10, 1)));
    h.addMetaData(MakeBlock(0x12345678, 7, std::vector<uint8_t>(4, 2)));
    // The old block's 12 + 10 bytes are taken off before the new 12 + 4 are added, leaving 16.
    EXPECT_EQ(h.getMetaDataSize(), 16u);
    EXPECT_EQ(BlockBytes(h, 7, 0x12345678), (std::vector<uint8_t>{2, 2, 2, 2}));
}

TEST(MetaData, OrientationBytesAndDefaults)
{
    CZELTextureHeader h;
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_EQ(h.getOrientation((EZELTAxis)axis), 0);
    h.setOrientation((EZELTOrientation)5);
    // The three bytes belong to x, y and z, and each keeps only its own bit of the orientation: 5
    // is 1 + 4, so x holds 1, y holds 0 and z holds 4.
    EXPECT_EQ(BlockBytes(h, 3), (std::vector<uint8_t>{1, 0, 4}));
    EXPECT_EQ(h.getOrientation(eZELTAxisX), 1);
    EXPECT_EQ(h.getOrientation(eZELTAxisY), 0);
    EXPECT_EQ(h.getOrientation(eZELTAxisZ), 4);
    EXPECT_EQ(h.getMetaDataSize(), 15u);
    h.setOrientation(eZELTOrientUp);
    // Up is the y bit, 2. The earlier x and z values must not survive, as a new orientation
    // replaces the whole block.
    EXPECT_EQ(BlockBytes(h, 3), (std::vector<uint8_t>{0, 2, 0}));
    EXPECT_EQ(h.getMetaDataSize(), 15u);
}

TEST(MetaData, BumpMapLayout)
{
    CZELTextureHeader h;
    EXPECT_FALSE(h.isBumpMap());
    EXPECT_EQ(h.getBumpMapScale(), 0.0f);
    EXPECT_STREQ(h.getBumpMapOrder().c_str(), "");
    h.setBumpMap(2.5f, CZELTString("xyz"));
    // The scale 2.5 is the float 0x40200000, stored lowest byte first, followed by four bytes for
    // the order padded with zeros.
    EXPECT_EQ(BlockBytes(h, 1), (std::vector<uint8_t>{0x00, 0x00, 0x20, 0x40, 0x78, 0x79, 0x7A, 0x00}));
    EXPECT_TRUE(h.isBumpMap());
    EXPECT_EQ(h.getBumpMapScale(), 2.5f);
    EXPECT_STREQ(h.getBumpMapOrder().c_str(), "xyz");
    EXPECT_EQ(h.getMetaDataSize(), 20u);
    h.setBumpMap(1.0f, CZELTString("abcdef"));
    // Only four characters fit, and then no terminating zero is left, so the getter has to stop at
    // the fourth byte by itself. The data stays at 8 bytes and the size at 12 + 8.
    EXPECT_STREQ(h.getBumpMapOrder().c_str(), "abcd");
    EXPECT_EQ(h.getMetaDataSize(), 20u);
}

TEST(MetaData, CubeMapOrder)
{
    CZELTextureHeader cube(zeltexture::ZELStandard8PixelType.value, 4, 4, 1, 1, 1, 6);
    cube.setCubeMapOrder(CZELTString("XY"));
    MetaDataBlock b = cube.getMetaData(ZELTEX3_IDENT, 2);
    EXPECT_EQ(b.key, 2u);
    // Unlike the bump map order, this data is as long as the string, with no padding or
    // terminating zero.
    EXPECT_EQ(b.dataSize, 2u);
    EXPECT_STREQ(cube.getCubeMapOrder().c_str(), "XY");
    EXPECT_EQ(cube.getMetaDataSize(), 14u);

    CZELTextureHeader flat(cube);
    flat.setNumFaces(1);
    EXPECT_TRUE(flat.hasMetaData(ZELTEX3_IDENT, 2));
    // The getter depends on the face count as well as the block: with one face it returns an empty
    // string although the block is still stored.
    EXPECT_STREQ(flat.getCubeMapOrder().c_str(), "");

    cube.setCubeMapOrder(CZELTString("ABCDEFG"));
    // The order is cut to six characters, one for each face, which makes the size 12 + 6 = 18.
    EXPECT_STREQ(cube.getCubeMapOrder().c_str(), "ABCDEF");
    EXPECT_EQ(cube.getMetaDataSize(), 18u);
}

TEST(MetaData, TextureAtlas)
{
    const float values[8] = {0.0f, 0.5f, 1.0f, 1.5f, -2.0f, 3.25f, 4.0f, 8.5f};
    // Height 1 and width 2. One dimension above 1 is enough for the atlas to be kept, in contrast
    // to the 1x1x1 header further down.
    CZELTextureHeader wide(zeltexture::ZELStandard8PixelType.value, 1, 2);
    EXPECT_EQ(wide.getTextureAtlasData(), nullptr);
    EXPECT_EQ(wide.getNumTextureAtlasMembers(), 0u);
    wide.setTextureAtlas(values, 8);
    // The count is in floats: 8 floats take 32 bytes on top of the 12 for the block's fields.
    EXPECT_EQ(wide.getNumTextureAtlasMembers(), 8u);
    ASSERT_NE(wide.getTextureAtlasData(), nullptr);
    EXPECT_EQ(memcmp(wide.getTextureAtlasData(), values, sizeof(values)), 0);
    EXPECT_EQ(wide.getMetaDataSize(), 12u + 32u);

    CZELTextureHeader single;
    single.setTextureAtlas(values, 8);
    EXPECT_EQ(single.getNumTextureAtlasMembers(), 0u);
}

TEST(MetaData, RemovalMovesLastEntryIntoGap)
{
    const float atlas[2] = {1.0f, 2.0f};
    CZELTextureHeader h(zeltexture::ZELStandard8PixelType.value, 2, 2);
    h.setTextureAtlas(atlas, 2);
    h.setOrientation(eZELTOrientLeft);
    h.setBorder(1, 2, 3);
    EXPECT_EQ(KeysOf(h, ZELTEX3_IDENT), (std::vector<uint32_t>{0, 3, 4}));
    const uint32_t before = h.getMetaDataSize();
    h.removeMetaData(ZELTEX3_IDENT, 0);
    // Removing key 0 from {0, 3, 4} moves the last key, 4, into its slot. Indexes are therefore
    // not stable across a removal, and code that walks the map while removing must look at the
    // same index again.
    EXPECT_EQ(KeysOf(h, ZELTEX3_IDENT), (std::vector<uint32_t>{4, 3}));
    EXPECT_EQ(h.getMetaDataSize(), before - (12 + 8));
    EXPECT_FALSE(h.hasMetaData(ZELTEX3_IDENT, 0));
    // The remaining blocks must still be found by key after the move, with their own data.
    EXPECT_EQ(h.getOrientation(eZELTAxisX), eZELTOrientLeft);
    uint32_t x, y, z;
    h.getBorder(x, y, z);
    EXPECT_EQ(z, 3u);
}

TEST(MetaData, RemovingOnlyBlockKeepsOwnerEntry)
{
    CZELTextureHeader h;
    h.addMetaData(MakeBlock(0xAABBCCDD, 1, {1, 2, 3}));
    h.removeMetaData(0xAABBCCDD, 1);
    EXPECT_EQ(h.getMetaDataSize(), 0u);
    const zeltexture::MetaDataMap* map = h.getMetaDataMap();
    // The owner stays in the outer map with an empty inner map, so an entry there does not prove
    // that the owner has any blocks.
    ASSERT_EQ(map->GetCount(), 1u);
    EXPECT_EQ(map->GetDataAtIndex(0).GetCount(), 0u);
    h.addMetaData(MakeBlock(0xAABBCCDD, 2, {9}));
    EXPECT_EQ(h.getMetaDataSize(), 13u);
    EXPECT_EQ(KeysOf(h, 0xAABBCCDD), (std::vector<uint32_t>{2}));
}

TEST(MetaData, MissingBlocksChangeNothing)
{
    CZELTextureHeader h;
    h.setBorder(1, 1, 1);
    // Covers a missing key under a known owner; the next line covers an owner that is not in the
    // map at all.
    h.removeMetaData(ZELTEX3_IDENT, 3);
    h.removeMetaData(0x11111111, 4);
    MetaDataBlock missing = h.getMetaData(ZELTEX3_IDENT, 5);
    // A failed lookup returns an empty block, so callers can tell it by a size of 0 or a null data
    // pointer.
    EXPECT_EQ(missing.fourCC, 0u);
    EXPECT_EQ(missing.dataSize, 0u);
    EXPECT_EQ(missing.data, nullptr);
    EXPECT_EQ(h.getMetaDataSize(), 24u);
    EXPECT_EQ(KeysOf(h, ZELTEX3_IDENT), (std::vector<uint32_t>{4}));
}

TEST(MetaData, CopiesAreIndependent)
{
    CZELTextureHeader a;
    a.setBorder(5, 6, 7);
    CZELTextureHeader b(a);
    b.setBorder(1, 1, 1);
    b.setOrientation(eZELTOrientUp);
    uint32_t x, y, z;
    a.getBorder(x, y, z);
    EXPECT_EQ(x, 5u);
    EXPECT_EQ(a.getMetaDataSize(), 24u);
    EXPECT_FALSE(a.hasMetaData(ZELTEX3_IDENT, 3));

    CZELTextureHeader c;
    c = a;
    a.removeMetaData(ZELTEX3_IDENT, 4);
    EXPECT_TRUE(c.hasMetaData(ZELTEX3_IDENT, 4));
    EXPECT_EQ(c.getMetaDataSize(), 24u);
    // Self-assignment must not release the blocks before copying from them.
    c = c;
    EXPECT_EQ(c.getMetaDataSize(), 24u);

    MetaDataBlock copy = c.getMetaData(ZELTEX3_IDENT, 4);
    // getMetaData hands out a copy, so writing to it must not reach the header. Changes go through
    // the setters or addMetaData.
    copy.data[0] = 99;
    c.getBorder(x, y, z);
    EXPECT_EQ(x, 5u);
}

// Blocks read from files may be shorter than their key's layout: the getters
// must stay inside the block (checked by the sanitizer build).
TEST(MetaData, ShortOwnBlocksAreReadSafely)
{
    // Six faces and a 2x2 size keep the cube map and atlas getters from answering early, so they
    // do reach the short blocks.
    CZELTextureHeader h(zeltexture::ZELStandard8PixelType.value, 2, 2, 1, 1, 1, 6);
    h.addMetaData(MakeBlock(ZELTEX3_IDENT, 1, {0x00, 0x00}));
    h.addMetaData(MakeBlock(ZELTEX3_IDENT, 3, {1}));
    h.addMetaData(MakeBlock(ZELTEX3_IDENT, 4, {7, 0, 0, 0, 8}));
    h.addMetaData(MakeBlock(ZELTEX3_IDENT, 2, {}));
    h.addMetaData(MakeBlock(ZELTEX3_IDENT, 0, {1, 2, 3}));
    // Presence of the block is enough for isBumpMap, even when its 2 bytes are too few for the
    // 4-byte scale, which then reads as 0.
    EXPECT_TRUE(h.isBumpMap());
    EXPECT_EQ(h.getBumpMapScale(), 0.0f);
    EXPECT_STREQ(h.getBumpMapOrder().c_str(), "");
    EXPECT_EQ(h.getOrientation(eZELTAxisX), 1);
    EXPECT_EQ(h.getOrientation(eZELTAxisY), 0);
    // An axis beyond the three known ones gives 0 instead of indexing past the data.
    EXPECT_EQ(h.getOrientation((EZELTAxis)7), 0);
    uint32_t x, y, z;
    h.getBorder(x, y, z);
    EXPECT_EQ(x, 7u);
    // Only one of y's four bytes is present, so y reads as 0 and not as a partial 8, while the
    // complete x keeps its value.
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(z, 0u);
    EXPECT_STREQ(h.getCubeMapOrder().c_str(), "");
    // Three bytes do not make one float, so the member count rounds down to 0.
    EXPECT_EQ(h.getNumTextureAtlasMembers(), 0u);
    // Short blocks count with their real length, 12 bytes plus 2, 1, 5, 0 and 3 in the order they
    // were added.
    EXPECT_EQ(h.getMetaDataSize(), 14u + 13u + 17u + 12u + 15u);
}

// A size without bytes is stored as zeroed bytes so the file size stays right.
TEST(MetaData, SizeWithoutDataIsStoredZeroed)
{
    MetaDataBlock b;
    b.fourCC = 0x01020304;
    b.key = 9;
    b.dataSize = 5;
    CZELTextureHeader h;
    h.addMetaData(b);
    EXPECT_EQ(h.getMetaDataSize(), 17u);
    EXPECT_EQ(BlockBytes(h, 9, 0x01020304), std::vector<uint8_t>(5, 0));
}

TEST(MetaData, ReadFromPtrKnownBytes)
{
    const uint8_t bytes[] = {0x5A, 0x45, 0x4C, 0x03, 0x04, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,
                             1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12, 0xEE};
    const uint8_t* cursor = bytes;
    MetaDataBlock b;
    ASSERT_TRUE(b.ReadFromPtr(&cursor, sizeof(bytes)));
    // The cursor moves past the 12 bytes of fields and the 12 of data, and stops in front of the
    // trailing 0xEE.
    EXPECT_EQ(cursor, bytes + 24);
    EXPECT_EQ(b.fourCC, 0x034C455Au);
    EXPECT_EQ(b.key, 4u);
    EXPECT_EQ(b.dataSize, 12u);
    EXPECT_EQ(b.data[11], 12);

    // Reading again into a block that holds data replaces it.
    cursor = bytes;
    // A bound of exactly 24 is enough; the last data byte may touch the end of the buffer.
    ASSERT_TRUE(b.ReadFromPtr(&cursor, 24));
    EXPECT_EQ(b.dataSize, 12u);
}

TEST(MetaData, ReadFromPtrStaysInsideBound)
{
    const uint8_t bytes[] = {0x5A, 0x45, 0x4C, 0x03, 0x04, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,
                             1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12};
    // The bounds stand for no input, fields one byte short, complete fields without data, and data
    // one byte short. A failed read leaves the cursor in place and the block empty.
    for (size_t bound : {size_t(0), size_t(11), size_t(12), size_t(23)})
    {
        const uint8_t* cursor = bytes;
        MetaDataBlock b;
        EXPECT_FALSE(b.ReadFromPtr(&cursor, bound)) << bound;
        EXPECT_EQ(cursor, bytes);
        EXPECT_EQ(b.dataSize, 0u);
    }
    // A huge size field is refused without allocating.
    uint8_t huge[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF};
    // The size field holds 0xFFFFFFF0 while no bytes remain after the fields, so it has to be
    // checked against the bound before any memory is requested.
    const uint8_t* cursor = huge;
    MetaDataBlock b;
    EXPECT_FALSE(b.ReadFromPtr(&cursor, sizeof(huge)));
    // An empty block reads in 12 bytes.
    uint8_t empty[12] = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    cursor = empty;
    // The block refused above is used again, so a failed read must leave it in a usable state.
    EXPECT_TRUE(b.ReadFromPtr(&cursor, sizeof(empty)));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(cursor, empty + 12);
}
