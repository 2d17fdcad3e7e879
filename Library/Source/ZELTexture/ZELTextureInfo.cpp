// Pixel-format facts: bits per pixel, minimum block dimensions, data sizes.
#include "ZELTHeaderRecord.h"
#include "ZELTextureDefines.h"

#include "ZELTCompressedFormats.h"

namespace
{
// A level's dimension, never below 1. Levels of 32 and up are handled apart because shifting a
// 32-bit value that far is undefined.
uint64_t levelDim(uint32_t size, uint64_t level)
{
    uint64_t d = level >= 32 ? 0 : (size >> level);
    return d == 0 ? 1 : d;
}

// Rounds up to the next multiple, which must not be 0: padTo(5, 4) is 8 / 4 * 4 = 8, and padTo(8,
// 4) stays 8.
uint64_t padTo(uint64_t v, uint32_t multiple)
{
    return (v + multiple - 1) / multiple * multiple;
}

// Bits of one level of one surface, padded to whole blocks for compressed formats.
uint64_t levelBits(const ZELTextureHeaderV3& h, uint64_t level, uint32_t minX, uint32_t minY, uint32_t minZ,
                   bool compressed, uint32_t bpp)
{
    uint64_t w = levelDim(h.width, level), hh = levelDim(h.height, level), d = levelDim(h.depth, level);
    if (compressed)
    {
        w = padTo(w, minX);
        hh = padTo(hh, minY);
        d = padTo(d, minZ);
    }
    // w and h are below 2^32 each, so w*h fits; the rest is checked by the caller.
    unsigned __int128 bits = (unsigned __int128)(w * hh) * d * bpp;
    // Saturating keeps an oversized level far above 32 bits even after the later division by 8, so
    // the caller's range check turns it into 0.
    if (bits > (unsigned __int128)UINT64_MAX)
        return UINT64_MAX;
    return (uint64_t)bits;
}
} // namespace

// A non-zero upper half holds four channel widths, one per byte, and their sum is the answer:
// 0x08080808 gives 32. Otherwise the value is looked up as a compressed format, and an unknown one
// gives 0.
uint32_t ZELTGetBitsPerPixel(uint64_t pixelFormat)
{
    if ((pixelFormat >> 32) != 0)
    {
        return ((pixelFormat >> 32) & 0xFF) + ((pixelFormat >> 40) & 0xFF) + ((pixelFormat >> 48) & 0xFF) +
               ((pixelFormat >> 56) & 0xFF);
    }
    const zeltexture::SCompressedFormat* row = zeltexture::FindCompressedFormat(pixelFormat);
    return row ? row->bitsPerPixel : 0;
}

// Formats not in the compressed table get 1x1, so padding has no effect on them. The depth minimum
// is 1 for every format.
void ZELTGetFormatMinDims(uint64_t pixelFormat, uint32_t& minX, uint32_t& minY, uint32_t& minZ)
{
    if (const zeltexture::SCompressedFormat* row = zeltexture::FindCompressedFormat(pixelFormat))
    {
        minX = row->minWidth;
        minY = row->minHeight;
    }
    else
    {
        minX = 1;
        minY = 1;
    }
    minZ = 1;
}

// Byte size of one level, or of the whole chain when mip is -1, optionally multiplied by faces and
// array members. It returns 0 for sizes over 32 bits, so callers must treat 0 as failure. A 4x4
// texture with 3 levels at 32 bits has 16 + 4 + 1 = 21 texels, or 84 bytes; six faces make 504.
uint32_t ZELTGetTextureDataSize(ZELTextureHeaderV3 header, int32_t mip, bool allSurfaces, bool allFaces)
{
    if (mip < -1)
        return 0;
    uint32_t minX = 1, minY = 1, minZ = 1;
    const bool compressed = (header.pixelFormat >> 32) == 0;
    if (compressed)
        ZELTGetFormatMinDims(header.pixelFormat, minX, minY, minZ);
    const uint32_t bpp = ZELTGetBitsPerPixel(header.pixelFormat);

    uint64_t bytes;
    if (mip != -1)
    {
        bytes = levelBits(header, (uint64_t)mip, minX, minY, minZ, compressed, bpp) >> 3;
    }
    else
    {
        if (header.numMIPLevels == 0)
            return 0;
        // Levels 32 and beyond are all 1x1x1, so sum the first 32 and count the rest.
        uint64_t levels = header.numMIPLevels;
        uint64_t explicitLevels = levels < 32 ? levels : 32;
        unsigned __int128 bits = 0;
        for (uint64_t l = 0; l < explicitLevels; ++l)
            bits += levelBits(header, l, minX, minY, minZ, compressed, bpp);
        if (levels > 32)
            bits += (unsigned __int128)(levels - 32) * levelBits(header, 32, minX, minY, minZ, compressed, bpp);
        // Bits are summed over all levels first, so the division rounds down only once.
        bits >>= 3;
        if (bits > 0xFFFFFFFFu)
            return 0;
        bytes = (uint64_t)bits;
    }
    if (bytes > 0xFFFFFFFFu)
        return 0;

    // Three factors below 2^32 stay below 2^96, so the product cannot overflow 128 bits before the
    // check.
    unsigned __int128 total = bytes;
    if (allFaces)
        total *= header.numFaces;
    if (allSurfaces)
        total *= header.numArrayMembers;
    if (total > 0xFFFFFFFFu)
        return 0;
    return (uint32_t)total;
}

// Writes fields one by one at fixed offsets, 52 bytes in all, so neither struct padding nor host
// byte order reaches the file. ZELTReadHeaderV3 must use the same offsets.
void ZELTWriteHeaderV3(const ZELTextureHeaderV3& h, uint8_t out[ZELTEX3_HEADERSIZE])
{
    ZELTWriteLE32(out + 0, h.version);
    ZELTWriteLE32(out + 4, h.flags);
    ZELTWriteLE64(out + 8, h.pixelFormat);
    ZELTWriteLE32(out + 16, h.colourSpace);
    ZELTWriteLE32(out + 20, h.channelType);
    ZELTWriteLE32(out + 24, h.height);
    ZELTWriteLE32(out + 28, h.width);
    ZELTWriteLE32(out + 32, h.depth);
    ZELTWriteLE32(out + 36, h.numArrayMembers);
    ZELTWriteLE32(out + 40, h.numFaces);
    ZELTWriteLE32(out + 44, h.numMIPLevels);
    ZELTWriteLE32(out + 48, h.metaDataSize);
}

// Decodes without validating any field. The array bound in the parameter is not enforced by the
// language, so the caller must supply the full header size.
ZELTextureHeaderV3 ZELTReadHeaderV3(const uint8_t in[ZELTEX3_HEADERSIZE])
{
    ZELTextureHeaderV3 h;
    h.version = ZELTReadLE32(in + 0);
    h.flags = ZELTReadLE32(in + 4);
    h.pixelFormat = ZELTReadLE64(in + 8);
    h.colourSpace = ZELTReadLE32(in + 16);
    h.channelType = ZELTReadLE32(in + 20);
    h.height = ZELTReadLE32(in + 24);
    h.width = ZELTReadLE32(in + 28);
    h.depth = ZELTReadLE32(in + 32);
    h.numArrayMembers = ZELTReadLE32(in + 36);
    h.numFaces = ZELTReadLE32(in + 40);
    h.numMIPLevels = ZELTReadLE32(in + 44);
    h.metaDataSize = ZELTReadLE32(in + 48);
    return h;
}
