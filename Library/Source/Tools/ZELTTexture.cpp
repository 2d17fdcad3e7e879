/*
 * Converts between x/y positions and bit-interleaved indices, fills a destination by repeating a
 * source over it, and allocates texture blocks that begin with a header. The tiled loader walks
 * destination elements in storage order and, for twiddled data, needs both conversions: one to
 * find the position, one to find the source element. The allocator stands apart and shares no
 * state with them.
 */
#include "ZELTTexture.h"

#include <cstdlib>
#include <cstring>

// Puts y in the even bits and x in the odd bits: x = 2, y = 3 gives 8 + 5 = 13. Bits above the low
// 16 of either coordinate are dropped.
void ZELTTextureTwiddle(unsigned int& index, unsigned int x, unsigned int y)
{
    unsigned int result = 0;
    for (unsigned int bit = 0; bit < 16; ++bit)
    {
        result |= ((y >> bit) & 1u) << (2 * bit);
        result |= ((x >> bit) & 1u) << (2 * bit + 1);
    }
    index = result;
}

void ZELTTextureDeTwiddle(unsigned int& x, unsigned int& y, unsigned int index)
{
    unsigned int outX = 0, outY = 0;
    for (unsigned int bit = 0; bit < 16; ++bit)
    {
        outY |= ((index >> (2 * bit)) & 1u) << bit;
        outX |= ((index >> (2 * bit + 1)) & 1u) << bit;
    }
    x = outX;
    y = outY;
}

void ZELTTextureLoadTiled(unsigned char* dest, unsigned int destWidth, unsigned int destHeight,
                          const unsigned char* source, unsigned int sourceWidth, unsigned int sourceHeight,
                          unsigned int elementSize, bool twiddled)
{
    const unsigned int count = destWidth * destHeight;
    if (count == 0 || sourceWidth == 0 || sourceHeight == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
    {
        unsigned int s;
        if (twiddled)
        {
            unsigned int x, y;
            ZELTTextureDeTwiddle(x, y, i);
            ZELTTextureTwiddle(s, x % sourceWidth, y % sourceHeight);
        }
        else
        {
            const unsigned int x = i % destWidth, y = i / destWidth;
            s = (x % sourceWidth) + sourceWidth * (y % sourceHeight);
        }
        memcpy(dest + (size_t)i * elementSize, source + (size_t)s * elementSize, elementSize);
    }
}

ZELTextureHeaderV3* ZELTTextureCreate(unsigned int width, unsigned int height, unsigned int minWidth,
                                      unsigned int minHeight, unsigned int bitsPerPixel, bool mipMapped)
{
    auto atLeast = [](unsigned int v, unsigned int m) { return v > m ? v : m; };
    uint64_t pixels = (uint64_t)atLeast(width, minWidth) * atLeast(height, minHeight);
    if (mipMapped)
    {
        unsigned int w = width / 2, h = height / 2;
        while (w || h)
        {
            // A side that has halved to zero still counts as its minimum: 8x2 with 1x1 minimums
            // adds 16 + 4 + 2 + 1 = 23 pixels.
            pixels += (uint64_t)atLeast(w, minWidth) * atLeast(h, minHeight);
            w /= 2;
            h /= 2;
        }
    }
    const unsigned __int128 bytes = (unsigned __int128)pixels * bitsPerPixel / 8 + ZELTEX3_HEADERSIZE;
    if (bytes > (unsigned __int128)(SIZE_MAX / 2))
        return nullptr;
    // The block comes from malloc, so its owner releases it with free.
    void* block = malloc((size_t)bytes);
    if (!block)
        return nullptr;
    ZELTextureHeaderV3 header;
    header.height = height;
    header.width = width;
    memcpy(block, &header, sizeof(header));
    return static_cast<ZELTextureHeaderV3*>(block);
}
