// RGBG8888 / GRGB8888 codec: 4 bytes for each pair of pixels of a row.
#ifndef RGBGCODEC_H
#define RGBGCODEC_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

namespace zeltexture
{
// Format 20 (RGBG8888) or 21 (GRGB8888). Both pointers must be valid.
// Returns width x height x 2 (0 = refused).
ZELT_EXPORT uint32_t RGBGCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                      const EZELTPixelFormat& format);
// Writes RGBA 8.8.8.8 pixels (alpha 255); returns width x height x 4.
ZELT_EXPORT uint32_t RGBGDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                        const EZELTPixelFormat& format);
} // namespace zeltexture

#endif
