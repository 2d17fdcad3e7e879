// Shared-exponent RGB codec (9-bit mantissas, 5-bit exponent, bias 15), the
// GL_RGB9_E5 layout: red bits 0-8, green 9-17, blue 18-26, exponent 27-31.
#ifndef RGB9E5CODEC_H
#define RGB9E5CODEC_H

#include "ZELTExport.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// One packed pixel.
typedef uint32_t rgb9e5;

// Reads width x height pixels of three 32-bit floats; writes one 32-bit word
// per pixel. Returns width x height x 4; with a null pointer or no pixels only
// the count is returned (0 = refused).
ZELT_EXPORT uint32_t RGB9E5Compress(const void* source, void* destination, const uint32_t& width,
                                    const uint32_t& height);
// Writes width x height pixels of three 32-bit floats; returns width x height
// x 12; with a null pointer or no pixels only the count is returned.
ZELT_EXPORT uint32_t RGB9E5Decompress(const void* source, void* destination, const uint32_t& width,
                                      const uint32_t& height);

// 0 for values not above 0 (NaN too), 65408 (the largest value) for values
// at or above it, otherwise the value.
ZELT_EXPORT float ClampRange_for_rgb9e5(float x);
ZELT_EXPORT float MaxOf3(float x, float y, float z);
// The unbiased exponent of the float (its exponent field minus 127).
ZELT_EXPORT int FloorLog2(float x);
ZELT_EXPORT int Max(int x, int y);
ZELT_EXPORT rgb9e5 float3_to_rgb9e5(const float rgb[3]);
ZELT_EXPORT void rgb9e5_to_float3(rgb9e5 v, float rgb[3]);
} // namespace zeltexture

#endif
