// RGBG8888 / GRGB8888 codec: one 32-bit word for each pair of pixels of a
// row, the pair sharing red and blue.
#ifndef RGBGCODEC_H
#define RGBGCODEC_H

#include "ZELTExport.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// Format 20 (RGBG8888) or 21 (GRGB8888). A row holds (width + 1) / 2 words; at
// an odd width the last pixel is paired with itself. Returns the bytes
// written, (width + 1) / 2 x height x 4 (width x height x 2 at even widths);
// with a null pointer only the count; 0 for another format.
ZELT_EXPORT uint32_t RGBGCompress(const void* source, void* destination, const uint32_t& width,
                                  const uint32_t& height, const EZELTPixelFormat& format);
// Writes width x height RGBA 8.8.8.8 pixels (alpha 255) from (width + 1) / 2
// words a row. Returns width x height x 4; with a null pointer only the count;
// 0 for another format.
ZELT_EXPORT uint32_t RGBGDecompress(const void* source, void* destination, const uint32_t& width,
                                    const uint32_t& height, const EZELTPixelFormat& format);
} // namespace zeltexture

#endif
