/*
 * Stores two RGBA pixels in four bytes by keeping both greens but only the first pixel's red and
 * blue. The format chooses between two byte orders, and the row walk, size checks and odd widths
 * are left to the shared pixel pair helpers. Source alpha is dropped, and decoding writes 255
 * instead.
 */
#include "RGBGCodec.h"

#include "PixelPairs.h"

namespace zeltexture
{
namespace
{
bool isRGBGFormat(EZELTPixelFormat format)
{
    return format == eZELTPF_RGBG8888 || format == eZELTPF_GRGB8888;
}
} // namespace

uint32_t RGBGCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                      const EZELTPixelFormat& format)
{
    // Checked before any size is computed, so even a size query with null pointers returns 0 for
    // another format.
    if (!isRGBGFormat(format))
        return 0;
    const bool rgbg = format == eZELTPF_RGBG8888;
    return pixelpairs::packRows(source, destination, width, height,
                                [rgbg](const uint8_t* p0, const uint8_t* p1, uint8_t* out) {
                                    if (rgbg)
                                    {
                                        // Pixels (10, 20, 30) and (40, 50, 60) become 10, 20, 30,
                                        // 50 here and 20, 10, 50, 30 in the other order. They
                                        // decode to (10, 20, 30) and (10, 50, 30).
                                        out[0] = p0[0];
                                        out[1] = p0[1];
                                        out[2] = p0[2];
                                        out[3] = p1[1];
                                    }
                                    else
                                    {
                                        out[0] = p0[1];
                                        out[1] = p0[0];
                                        out[2] = p1[1];
                                        out[3] = p0[2];
                                    }
                                });
}

uint32_t RGBGDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                        const EZELTPixelFormat& format)
{
    if (!isRGBGFormat(format))
        return 0;
    const bool rgbg = format == eZELTPF_RGBG8888;
    return pixelpairs::unpackRows(source, destination, width, height,
                                  [rgbg](const uint8_t* in, uint32_t k, uint8_t* out) {
                                      out[0] = rgbg ? in[0] : in[1];
                                      const uint8_t green0 = rgbg ? in[1] : in[0], green1 = rgbg ? in[3] : in[2];
                                      // Only green depends on which pixel of the pair is wanted;
                                      // red and blue are the same for both.
                                      out[1] = k == 0 ? green0 : green1;
                                      out[2] = rgbg ? in[2] : in[3];
                                      out[3] = 255;
                                  });
}
} // namespace zeltexture
