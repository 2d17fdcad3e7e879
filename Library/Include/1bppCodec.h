// One bit per pixel codec: a pixel is white when r + g + b >= 384.
#ifndef ONEBPPCODEC_H
#define ONEBPPCODEC_H

#include "ZELTExport.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// Reads width x height RGBA 8.8.8.8 pixels and writes them as one continuous
// stream, pixel i in bit i mod 8 of byte i / 8 (1 = white). A partial last
// byte is written too. Returns the bytes written, (width x height + 7) / 8;
// 0 for fewer than 8 pixels. With a null pointer only the count is returned.
ZELT_EXPORT uint32_t OneBPPCompress(const void* source, void* destination, const uint32_t& width,
                                    const uint32_t& height);
// Writes width x height RGBA 8.8.8.8 pixels (white or black, alpha 255) from
// the stream. Returns width x height x 4; with a null pointer or no pixels
// only the count is returned.
ZELT_EXPORT uint32_t OneBPPDecompress(const void* source, void* destination, const uint32_t& width,
                                      const uint32_t& height);
} // namespace zeltexture

#endif
