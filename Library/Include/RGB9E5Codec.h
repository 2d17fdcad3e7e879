// Shared-exponent RGB codec (9 bits per channel, 5-bit exponent).
#ifndef RGB9E5CODEC_H
#define RGB9E5CODEC_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

namespace zeltexture
{
// Reads width x height pixels of three 32-bit floats; writes one 32-bit word
// per pixel. Returns width x height x 4 (0 = refused).
ZELT_EXPORT uint32_t RGB9E5Compress(const void* source, void* destination, const uint32_t& width, const uint32_t& height);
// Writes width x height pixels of three 32-bit floats; returns the bytes
// written, width x height x 12 (0 = refused).
ZELT_EXPORT uint32_t RGB9E5Decompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height);
} // namespace zeltexture

#endif
