/*
 * Checks the free texture tool functions against results worked out by hand: interleaving
 * coordinates into an index and back, filling a surface by repeating a smaller one, and allocating
 * a header with room for pixels behind it. The tests are independent of each other. Memory
 * returned by the allocation function belongs to the caller and is released with free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "ZELTTexture.h"

TEST(ToolsTexture, TwiddleKnownValues)
{
    struct
    {
        // Bits of y go to the even positions and bits of x to the odd ones: x = 3 sets bits 1 and
        // 3, giving 10. Only the low 16 bits of each coordinate count, so 0x10001 acts as 1.
        unsigned x, y, index;
    } cases[] = {{3, 0, 10}, {0, 3, 5}, {1, 2, 6}, {0x10001, 0, 2}, {0xFFFF, 0xFFFF, 0xFFFFFFFF}, {0, 0, 0}};
    for (const auto& c : cases)
    {
        unsigned index = 12345;
        ZELTTextureTwiddle(index, c.x, c.y);
        EXPECT_EQ(index, c.index) << c.x << "," << c.y;
        unsigned x = 99, y = 99;
        ZELTTextureDeTwiddle(x, y, c.index);
        EXPECT_EQ(x, c.x & 0xFFFF);
        EXPECT_EQ(y, c.y & 0xFFFF);
    }
}

TEST(ToolsTexture, LoadTiledLinearAndTwiddled)
{
    const unsigned char source[4] = {10, 11, 12, 13};
    unsigned char dest[16];
    memset(dest, 0, sizeof(dest));
    ZELTTextureLoadTiled(dest, 3, 2, source, 2, 1, 1, false);
    const unsigned char linear[6] = {10, 11, 10, 10, 11, 10};
    EXPECT_EQ(memcmp(dest, linear, 6), 0);

    // Source and target are both in twiddled order, so every 2x2 block of the target is the four
    // source bytes in sequence.
    ZELTTextureLoadTiled(dest, 4, 4, source, 2, 2, 1, true);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(dest[i], source[i % 4]) << i;

    // Multi-byte elements move whole.
    const unsigned short wide[2] = {0x1234, 0xABCD};
    unsigned short out[4] = {0, 0, 0, 0};
    ZELTTextureLoadTiled(reinterpret_cast<unsigned char*>(out), 4, 1, reinterpret_cast<const unsigned char*>(wide), 2,
                         1, 2, false);
    EXPECT_EQ(out[0], 0x1234);
    EXPECT_EQ(out[3], 0xABCD);

    // A target with a zero side has no elements, so the marker bytes must all survive.
    memset(dest, 7, sizeof(dest));
    ZELTTextureLoadTiled(dest, 0, 4, source, 2, 2, 1, false);
    ZELTTextureLoadTiled(dest, 4, 0, source, 2, 2, 1, true);
    for (unsigned char b : dest)
        EXPECT_EQ(b, 7);
}

TEST(ToolsTexture, CreateAllocatesHeaderAndRoom)
{
    struct
    {
        unsigned w, h, minW, minH, bpp;
        bool mips;
        // With levels, 1524 is 52 + 1024 + 256 + 64 + 4 x 32: levels smaller than 8x8 are still
        // counted as 8x8. The 5x3 case is 52 + 15 + 2 + 1.
        size_t bytes;
    } cases[] = {{64, 32, 8, 8, 4, true, 1524}, {64, 32, 8, 8, 4, false, 1076}, {5, 3, 1, 1, 8, true, 70}};
    for (const auto& c : cases)
    {
        ZELTextureHeaderV3* h = ZELTTextureCreate(c.w, c.h, c.minW, c.minH, c.bpp, c.mips);
        ASSERT_NE(h, nullptr);
        // The allocator may round a request up, so the usable size is only a lower bound check.
        EXPECT_GE(malloc_usable_size(h), c.bytes);
        EXPECT_EQ(h->version, 0x034C455Au);
        EXPECT_EQ(h->pixelFormat, 27u);
        EXPECT_EQ(h->width, c.w);
        EXPECT_EQ(h->height, c.h);
        EXPECT_EQ(h->depth, 1u);
        // The header says one level even when room for the whole chain was requested.
        EXPECT_EQ(h->numMIPLevels, 1u);
        EXPECT_EQ(h->numFaces, 1u);
        EXPECT_EQ(h->numArrayMembers, 1u);
        EXPECT_EQ(h->metaDataSize, 0u);
        // The whole room is ours to write.
        memset(reinterpret_cast<unsigned char*>(h) + 52, 0xAB, c.bytes - 52);
        free(h);
    }
    // A size no machine can hold is refused, not wrapped.
    EXPECT_EQ(ZELTTextureCreate(0xFFFFFFFF, 0xFFFFFFFF, 1, 1, 128, true), nullptr);
}
