/*
 * Adapts untyped buffers to the surface compressors and offers two small block helpers.
 * zeltcCompressMW only picks the 2 or 4 bpp entry, which casts the pointers, runs the compressor
 * and derives the returned size from the dimensions alone.
 */
#include "zeltcMW.h"

#include <cmath>

#include "ZELTCFastSurface.h"

namespace zeltexture
{
uint32_t zeltcCompressMW(const void* source, void* destination, uint32_t width, uint32_t height, bool alpha,
                         bool preprocess, bool twoBpp, int iterations)
{
    return twoBpp ? zeltcCompress2bppMW(source, destination, width, height, alpha, preprocess, iterations)
                  : zeltcCompress4bppMW(source, destination, width, height, alpha, preprocess, iterations);
}

uint32_t zeltcCompress4bppMW(const void* source, void* destination, uint32_t width, uint32_t height, bool,
                             bool preprocess, int iterations)
{
    zeltc_detail::compressSurface4bpp(static_cast<const Pixel<uint8_t>*>(source), width, height, preprocess,
                                      (uint32_t)iterations, static_cast<ZELTCBlockData*>(destination));
    // Half a byte per pixel, so 8x8 gives 32. The 32-bit product must stay below 2^32 or the size
    // wraps.
    return width * height / 2;
}

uint32_t zeltcCompress2bppMW(const void* source, void* destination, uint32_t width, uint32_t height, bool, bool,
                             int iterations)
{
    zeltc_detail::compressSurface2bpp(static_cast<const Pixel<uint8_t>*>(source), width, height,
                                      (uint32_t)iterations, static_cast<ZELTCBlockData*>(destination));
    return width * height / 4;
}

// n must not be 0. With n = 8 and i = -1 the sum wraps to 7. For i below -n the result is a true
// modulo only when n is a power of two.
uint32_t wrapBlockIndex(unsigned int n, int i)
{
    return (n + (unsigned int)i) % n;
}

void analyzeEdgesInBlock(const unsigned char* pixels, float* vertical, float* horizontal)
{
    float sumVertical = 0.0f, sumHorizontal = 0.0f;
    for (int c = 0; c < 4; ++c)
    {
        int leftToRight = 0, topToBottom = 0;
        // Staying one pixel inside the 8x4 block keeps the 3x3 neighbourhood within its 128 bytes.
        for (int y = 1; y < 3; ++y)
            for (int x = 1; x < 7; ++x)
            {
                auto p = [&](int dx, int dy) { return (int)pixels[((y + dy) * 8 + x + dx) * 4 + c]; };
                leftToRight += (p(1, -1) + 2 * p(1, 0) + p(1, 1)) - (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1));
                topToBottom += (p(-1, 1) + 2 * p(0, 1) + p(1, 1)) - (p(-1, -1) + 2 * p(0, -1) + p(1, -1));
            }
        // The absolute value is taken after summing a channel, so opposite gradients cancel. A
        // ramp rising by 1 per column gives 8 at each of 12 pixels, 96 per channel.
        sumHorizontal += (float)std::abs(leftToRight);
        sumVertical += (float)std::abs(topToBottom);
    }
    *vertical = sumVertical;
    *horizontal = sumHorizontal;
}
} // namespace zeltexture
