// ETC1, ETC2 and EAC image codec.
#ifndef ETCCODEC_H
#define ETCCODEC_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

namespace zeltexture
{
// Encodes one surface given in the intermediate layout of its format (6, 22-26).
// quality 0-3: fast, fast perceptual, exhaustive, exhaustive perceptual.
// Returns the bytes written (0 = refused); the last argument is not read.
ZELT_EXPORT uint32_t ETCCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                     int quality, uint32_t format, bool signedEAC, bool);
// Decodes one surface into width x height pixels of the intermediate layout.
// Returns the bytes written (0 = refused); the last argument is not read.
ZELT_EXPORT uint32_t ETCDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                       uint32_t format, bool signedEAC, bool);
} // namespace zeltexture

#endif
