// ZELTC entry points: versions I (0) and II (1) at 2 or 4 bits per pixel.
#ifndef ZELTCCODEC_H
#define ZELTCCODEC_H

#include "ZELTExport.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// Encodes one surface of RGBA 8.8.8.8 pixels. quality is an
// ECompressorQuality; ZELTC-I at quality 0 uses the fast compressor, every
// other request the search compressor. Returns the bytes written, or with a
// null pointer the bytes a call would write; 0 when refused: a side above
// 4096, a version other than 0 and 1, a ZELTC-I surface that is not whole
// blocks, below 2 x 2 blocks or whose block grid sides are not powers of two,
// or a failed search.
ZELT_EXPORT uint32_t ZELTCCompress(const void* source, void* destination, const uint32_t& width,
                                   const uint32_t& height, bool alpha, bool twoBpp, uint32_t version,
                                   uint32_t quality);
// Decodes into width x height RGBA 8.8.8.8 pixels; returns width x height x 4,
// also for a null pointer (nothing decoded); 0 when refused (nothing written).
ZELT_EXPORT uint32_t ZELTCDecompress(const void* source, void* destination, const uint32_t& width,
                                     const uint32_t& height, bool twoBpp, const uint32_t& version);
} // namespace zeltexture

#endif
