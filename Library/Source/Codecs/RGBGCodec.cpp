#include "RGBGCodec.h"

namespace zeltexture
{
namespace
{
bool isRGBGFormat(EZELTPixelFormat format)
{
    return format == eZELTPF_RGBG8888 || format == eZELTPF_GRGB8888;
}

// Bytes of the packed surface; 0 when it does not fit the result.
uint64_t packedBytes(uint32_t width, uint32_t height)
{
    const uint64_t bytes = ((uint64_t)width + 1) / 2 * 4 * height;
    return bytes > UINT32_MAX ? 0 : bytes;
}
} // namespace

uint32_t RGBGCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                      const EZELTPixelFormat& format)
{
    if (!isRGBGFormat(format))
        return 0;
    const uint64_t bytes = packedBytes(width, height);
    if (!source || !destination || bytes == 0)
        return (uint32_t)bytes;

    const bool rgbg = format == eZELTPF_RGBG8888;
    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint32_t y = 0; y < height; ++y)
    {
        for (uint32_t x = 0; x < width; x += 2, out += 4)
        {
            const uint8_t* p0 = in + (uint64_t)x * 4;
            const uint8_t* p1 = x + 1 < width ? p0 + 4 : p0;
            if (rgbg)
            {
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
        }
        in += (uint64_t)width * 4;
    }
    return (uint32_t)bytes;
}

uint32_t RGBGDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                        const EZELTPixelFormat& format)
{
    if (!isRGBGFormat(format))
        return 0;
    const uint64_t bytes = (uint64_t)width * height * 4;
    if (bytes > UINT32_MAX || packedBytes(width, height) == 0)
        return 0;
    if (!source || !destination)
        return (uint32_t)bytes;

    const bool rgbg = format == eZELTPF_RGBG8888;
    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint32_t y = 0; y < height; ++y)
    {
        for (uint32_t x = 0; x < width; x += 2, in += 4)
        {
            const uint8_t red = rgbg ? in[0] : in[1];
            const uint8_t blue = rgbg ? in[2] : in[3];
            const uint8_t green0 = rgbg ? in[1] : in[0];
            const uint8_t green1 = rgbg ? in[3] : in[2];
            const uint32_t count = x + 1 < width ? 2 : 1;
            for (uint32_t k = 0; k < count; ++k, out += 4)
            {
                out[0] = red;
                out[1] = k == 0 ? green0 : green1;
                out[2] = blue;
                out[3] = 255;
            }
        }
    }
    return (uint32_t)bytes;
}
} // namespace zeltexture
