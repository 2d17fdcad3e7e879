/*
 * Converts pairs of RGBA pixels to four bytes holding two lumas and one shared pair of chroma
 * values, and back. Compression uses float weights, while decompression uses integers scaled by
 * 256. The two supported formats differ only in byte order, and the shared pixel pair helpers walk
 * the rows and compute the sizes. Alpha is not stored and comes back as 255.
 */
#include "YUVCodec.h"

#include "PixelPairs.h"

namespace zeltexture
{
namespace
{
bool isYUVFormat(EZELTPixelFormat format)
{
    return format == eZELTPF_UYVY || format == eZELTPF_YUY2;
}

// The range is tested before the cast because converting an out-of-range float to an integer type
// is undefined. NaN fails the first test and gives 0.
uint8_t clampToByte(float value)
{
    if (!(value > 0.0f))
        return 0;
    if (value > 255.0f)
        return 255;
    return (uint8_t)value;
}

// Takes a sum scaled by 256. Negative sums are zeroed before the shift, so no negative value is
// ever shifted.
uint8_t clampShifted(int sum)
{
    if (sum < 0)
        sum = 0;
    sum >>= 8;
    return (uint8_t)(sum > 255 ? 255 : sum);
}

Pixel<unsigned char> readPixel(const uint8_t* p)
{
    Pixel<unsigned char> pixel;
    for (unsigned c = 0; c < 4; ++c)
        pixel[c] = p[c];
    return pixel;
}
} // namespace

// Each pixel gives its own luma, but u comes from the first pixel and v from the second, so the
// argument order matters when their colours differ. The constants join the offset of 16 or 128
// with 0.5, which makes the truncating cast round to nearest. White gives 235.545, stored as 235,
// and black gives 16.
void ConvertRGBToYUV(const Pixel<unsigned char>& pixel0, const Pixel<unsigned char>& pixel1, uint8_t& y0,
                     uint8_t& y1, uint8_t& u, uint8_t& v)
{
    const float r0 = pixel0[0], g0 = pixel0[1], b0 = pixel0[2];
    const float r1 = pixel1[0], g1 = pixel1[1], b1 = pixel1[2];
    y0 = clampToByte(0.257f * r0 + 0.504f * g0 + 0.098f * b0 + 16.5f);
    y1 = clampToByte(0.257f * r1 + 0.504f * g1 + 0.098f * b1 + 16.5f);
    u = clampToByte(-0.148f * r0 - 0.291f * g0 + 0.439f * b0 + 128.5f);
    v = clampToByte(0.439f * r1 - 0.368f * g1 - 0.071f * b1 + 128.5f);
}

// Adding 128, half of 256, rounds the later shift. With neutral chroma of 128, luma 235 gives 298
// * 219 + 128 = 65390, which shifts down to 255, and luma 16 gives 0.
void ConvertYUVToRGB(int y, int u, int v, uint8_t& red, uint8_t& green, uint8_t& blue)
{
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    red = clampShifted(c + 409 * e + 128);
    green = clampShifted(c - 100 * d - 208 * e + 128);
    blue = clampShifted(c + 517 * d + 128);
}

uint32_t YUVCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                     const EZELTPixelFormat& format)
{
    if (!isYUVFormat(format))
        return 0;
    const bool uyvy = format == eZELTPF_UYVY;
    return pixelpairs::packRows(source, destination, width, height,
                                [uyvy](const uint8_t* p0, const uint8_t* p1, uint8_t* out) {
                                    uint8_t y0, y1, u, v;
                                    // For the odd last pixel of a row both pointers are the same,
                                    // so both lumas match and u and v come from one colour.
                                    ConvertRGBToYUV(readPixel(p0), readPixel(p1), y0, y1, u, v);
                                    if (uyvy)
                                    {
                                        out[0] = u;
                                        out[1] = y0;
                                        out[2] = v;
                                        out[3] = y1;
                                    }
                                    else
                                    {
                                        out[0] = y0;
                                        out[1] = u;
                                        out[2] = y1;
                                        out[3] = v;
                                    }
                                });
}

uint32_t YUVDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                       const EZELTPixelFormat& format)
{
    if (!isYUVFormat(format))
        return 0;
    const bool uyvy = format == eZELTPF_UYVY;
    return pixelpairs::unpackRows(source, destination, width, height,
                                  [uyvy](const uint8_t* in, uint32_t k, uint8_t* out) {
                                      const int u = uyvy ? in[0] : in[1];
                                      const int v = uyvy ? in[2] : in[3];
                                      // Runs once per output pixel: k picks the luma, while both
                                      // pixels of the pair read the same u and v.
                                      const int luma = k == 0 ? (uyvy ? in[1] : in[0]) : (uyvy ? in[3] : in[2]);
                                      ConvertYUVToRGB(luma, u, v, out[0], out[1], out[2]);
                                      out[3] = 255;
                                  });
}
} // namespace zeltexture
