// YUV 4:2:2 codec: UYVY (format 16) and YUY2 (format 17), BT.601 studio range.
#ifndef YUVCODEC_H
#define YUVCODEC_H

#include "ZELTExport.h"
#include "ZELTPixel.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// Reads RGBA 8.8.8.8 pixels; writes one 32-bit word for each pair of pixels
// of a row, (width + 1) / 2 words a row (at an odd width the last pixel is
// paired with itself). Returns the bytes written; with a null pointer only the
// count; 0 for another format.
ZELT_EXPORT uint32_t YUVCompress(const void* source, void* destination, const uint32_t& width,
                                 const uint32_t& height, const EZELTPixelFormat& format);
// Writes width x height RGBA 8.8.8.8 pixels (alpha 255). Returns width x
// height x 4; with a null pointer only the count; 0 for another format.
ZELT_EXPORT uint32_t YUVDecompress(const void* source, void* destination, const uint32_t& width,
                                   const uint32_t& height, const EZELTPixelFormat& format);

// Y of each pixel, U from pixel 0, V from pixel 1.
ZELT_EXPORT void ConvertRGBToYUV(const Pixel<unsigned char>& pixel0, const Pixel<unsigned char>& pixel1,
                                 uint8_t& y0, uint8_t& y1, uint8_t& u, uint8_t& v);
ZELT_EXPORT void ConvertYUVToRGB(int y, int u, int v, uint8_t& red, uint8_t& green, uint8_t& blue);
} // namespace zeltexture

#endif
