/*
 * Packs four-byte pixels into one bit each and expands such bits into opaque black or white
 * pixels. Bit k of byte i stands for pixel 8i + k and rows follow without padding, an order both
 * functions must share. With a null pointer either function just returns the output size.
 */
#include "1bppCodec.h"

namespace zeltexture
{
uint32_t OneBPPCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height)
{
    const uint64_t pixels = (uint64_t)width * height;
    if (pixels < 8)
        return 0;
    const uint64_t bytes = (pixels + 7) / 8;
    if (bytes > UINT32_MAX)
        return 0;
    if (!source || !destination)
        return (uint32_t)bytes;

    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint64_t i = 0; i < bytes; ++i)
    {
        const uint64_t first = i * 8;
        // The last byte may be partly filled: 10 pixels take 2 bytes, and the second reads 2
        // pixels and leaves its upper six bits zero.
        const uint32_t count = pixels - first < 8 ? (uint32_t)(pixels - first) : 8;
        uint8_t bits = 0;
        // Alpha is ignored; a pixel becomes 1 from a channel sum of 384, an average of 128.
        for (uint32_t k = 0; k < count; ++k, in += 4)
            if ((uint32_t)in[0] + in[1] + in[2] >= 384)
                bits |= (uint8_t)(1u << k);
        out[i] = bits;
    }
    return (uint32_t)bytes;
}

uint32_t OneBPPDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height)
{
    const uint64_t pixels = (uint64_t)width * height;
    if (pixels * 4 > UINT32_MAX)
        return 0;
    if (!source || !destination || pixels == 0)
        return (uint32_t)(pixels * 4);

    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint64_t i = 0; i < pixels; ++i, out += 4)
    {
        const uint8_t v = ((in[i >> 3] >> (i & 7)) & 1) ? 255 : 0;
        out[0] = v;
        out[1] = v;
        out[2] = v;
        out[3] = 255;
    }
    return (uint32_t)(pixels * 4);
}
} // namespace zeltexture
