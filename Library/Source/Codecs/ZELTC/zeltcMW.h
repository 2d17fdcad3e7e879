// Entry functions of the fast ZELTC-I compressor.
#ifndef ZELTCMW_H
#define ZELTCMW_H

#include <cstdint>

#include "ZELTExport.h"

namespace zeltexture
{
// Compresses width x height RGBA 8.8.8.8 pixels (whole blocks, block grid
// sides powers of two, at least 2 x 2 blocks) into Morton-ordered ZELTC-I
// blocks. Returns the bytes written: width x height / 4 at 2 bpp, / 2 at 4 bpp.
// The alpha flag is not read.
ZELT_EXPORT uint32_t zeltcCompressMW(const void* source, void* destination, uint32_t width, uint32_t height,
                                     bool alpha, bool preprocess, bool twoBpp, int iterations);
ZELT_EXPORT uint32_t zeltcCompress4bppMW(const void* source, void* destination, uint32_t width, uint32_t height,
                                         bool alpha, bool preprocess, int iterations);
ZELT_EXPORT uint32_t zeltcCompress2bppMW(const void* source, void* destination, uint32_t width, uint32_t height,
                                         bool alpha, bool preprocess, int iterations);

// (n + i) mod n in unsigned arithmetic.
ZELT_EXPORT uint32_t wrapBlockIndex(unsigned int n, int i);
// Summed Sobel responses over the inner pixels of an 8 x 4 block, all channels.
ZELT_EXPORT void analyzeEdgesInBlock(const unsigned char* pixels, float* vertical, float* horizontal);
} // namespace zeltexture

#endif
