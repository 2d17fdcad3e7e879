// ZELTC entry points: versions I (0) and II (1) at 2 or 4 bits per pixel.
#ifndef ZELTCCODEC_H
#define ZELTCCODEC_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

namespace zeltexture
{
// Encodes RGBA 8.8.8.8 pixels. quality is an ECompressorQuality. Returns the
// bytes written (0 = refused).
ZELT_EXPORT uint32_t ZELTCCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                       bool alpha, bool twoBpp, uint32_t version, uint32_t quality);
// Decodes into width x height RGBA 8.8.8.8 pixels; returns width x height x 4
// (0 = refused).
ZELT_EXPORT uint32_t ZELTCDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                         bool twoBpp, const uint32_t& version);
} // namespace zeltexture

#endif
