// DXT1 to DXT5 block codec for RGBA 8.8.8.8 surfaces. A library service: no
// pixel format is routed to it by the transcoding dispatch.
#ifndef BCCODEC_H
#define BCCODEC_H

#include "ZELTExport.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// Encodes width x height RGBA 8.8.8.8 pixels as DXT1 (version 1) to DXT5 (5);
// DXT2 equals DXT3 and DXT4 equals DXT5 (no pre-multiplication). Blocks of
// 4 x 4 pixels in row-major block order; partial blocks at the right and
// bottom edges repeat the last column and row. Returns the bytes written, 8
// (DXT1) or 16 per block; with a null pointer only the count; 0 for height 0
// or another version.
ZELT_EXPORT uint32_t DXTCompress(const void* source, void* destination, const uint32_t& width,
                                 const uint32_t& height, const uint32_t& version);
// Decodes the covering blocks into width x height RGBA 8.8.8.8 pixels.
// Returns width x height x 4; with a null pointer only the count; 0 for
// height 0 or another version.
ZELT_EXPORT uint32_t DXTDecompress(const void* source, void* destination, const uint32_t& width,
                                   const uint32_t& height, const uint32_t& version);

// Explicit alpha block (DXT2, DXT3) of the 4 x 4 RGBA 8.8.8.8 pixels starting
// at pixel, rows stride pixels apart: one 16-bit word a row, 4 bits a column.
ZELT_EXPORT void storeAlpha(const uint8_t* pixel, uint16_t alpha[4], uint32_t stride);
// Interpolated alpha block (DXT4, DXT5) of the 4 x 4 pixels starting at pixel,
// as the low and high 32 bits of the little-endian 64-bit block.
ZELT_EXPORT void storeInterpolatedAlpha(const uint8_t* pixel, uint32_t alpha[2], uint32_t stride);
// Distinct 5:6:5 colours of 16 pixels: 1, 2 or 3 (three or more). The first
// two distinct colours are left in colours in order of appearance.
ZELT_EXPORT int countColours(const float* red, const float* green, const float* blue, uint16_t colours[2]);
// True when any of the 16 alpha values is 0.
ZELT_EXPORT bool hasBlockAlpha(const int32_t* alpha);
} // namespace zeltexture

#endif
