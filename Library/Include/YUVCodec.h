// YUV 4:2:2 codec: UYVY (format 16) and YUY2 (format 17).
#ifndef YUVCODEC_H
#define YUVCODEC_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

namespace zeltexture
{
// Reads RGBA 8.8.8.8 pixels; writes 4 bytes for each pair of pixels of a row.
// Both pointers must be valid. Returns width x height x 2 (0 = refused).
ZELT_EXPORT uint32_t YUVCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                     const EZELTPixelFormat& format);
// Writes RGBA 8.8.8.8 pixels (alpha 255); returns width x height x 4.
ZELT_EXPORT uint32_t YUVDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                       const EZELTPixelFormat& format);
} // namespace zeltexture

#endif
