// Reference decoders of the tools layer: ZELTC-I and ETC1 surfaces into
// RGBA 8.8.8.8 pixels (rows top to bottom, no gap).
#ifndef ZELTDECOMPRESS_H
#define ZELTDECOMPRESS_H

#include <cstdint>

#include "ZELTExport.h"

// ETC1 mode bits of the first four block bytes read as a little-endian word.
ZELT_EXPORT extern const uint32_t ETC_DIFF;
ZELT_EXPORT extern const uint32_t ETC_FLIP;

// Decodes a ZELTC-I surface stored in Morton block order. twoBppMode 1 selects
// 2 bpp, anything else 4 bpp. Surfaces below 16 x 8 (2 bpp) or 8 x 8 (4 bpp)
// are decoded at that size and cropped. Returns the bytes read; 0 (output
// untouched) for a side that is not positive, a decoded side that is not a
// power of two, or a failed allocation.
ZELT_EXPORT uint32_t ZELTDecompressZELTC(const void* compressedData, int twoBppMode, int width, int height,
                                         unsigned char* outputPixels);

// Decodes an ETC1 surface in row-major block order; alpha is 255. Sides that
// are not multiples of 4 decode the covering blocks and write width x height
// pixels. Returns the bytes read; 0 (output untouched) for an empty surface
// or a null pointer.
// mode is not read.
ZELT_EXPORT uint32_t ZELTDecompressETC(const void* srcData, const uint32_t& width, const uint32_t& height,
                                       void* dstData, const int& mode);

#endif
