// One bit per pixel codec: a pixel is white when r + g + b >= 384.
#ifndef ONEBPPCODEC_H
#define ONEBPPCODEC_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

namespace zeltexture
{
// Reads width x height RGBA 8.8.8.8 pixels; writes width x height / 8 bytes,
// pixel i in bit i mod 8 of byte i / 8. Returns the byte count (0 = refused).
ZELT_EXPORT uint32_t OneBPPCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height);
// Writes width x height RGBA 8.8.8.8 pixels; returns width x height x 4.
ZELT_EXPORT uint32_t OneBPPDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height);
} // namespace zeltexture

#endif
