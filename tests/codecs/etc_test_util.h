// Helpers shared by the ETC and EAC codec tests.
#ifndef ETC_TEST_UTIL_H
#define ETC_TEST_UTIL_H

#include <cstdint>
#include <random>
#include <vector>

#include "ETCCodec.h"

namespace etc_test
{
using Image = std::vector<uint8_t>;

// An RGB image of width x height pixels, every pixel the same colour.
inline Image uniformImage(int width, int height, uint8_t r, uint8_t g, uint8_t b)
{
    // The size_t cast comes before the multiplication by the sides, so large pictures do not
    // overflow int.
    Image image(3 * (size_t)width * height);
    for (size_t i = 0; i < image.size(); i += 3)
    {
        image[i] = r;
        image[i + 1] = g;
        image[i + 2] = b;
    }
    return image;
}

// The caller must keep x and y inside the picture, as there is no bounds check. With width 8,
// pixel (1, 2) starts at byte 3 * (2 * 8 + 1) = 51.
inline void setPixel(Image& image, int width, int x, int y, uint8_t r, uint8_t g, uint8_t b)
{
    uint8_t* p = &image[3 * ((size_t)y * width + x)];
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

// Random blocks of several kinds: noise, smooth gradients and two-colour edges,
// which reach every encoder mode.
inline Image randomBlock(std::mt19937& rng)
{
    // 4 x 4 pixels of three bytes. The generator is taken by reference, so successive calls give
    // new blocks and a fixed seed repeats the series.
    Image block(48);
    const int kind = (int)(rng() % 3);
    if (kind == 0)
        for (auto& v : block)
            v = (uint8_t)rng();
    else if (kind == 1)
    {
        int base[3], dx[3], dy[3];
        for (int c = 0; c < 3; ++c)
        {
            base[c] = (int)(rng() % 256);
            // The draw is cast to int before 20 is subtracted, because the unsigned result would
            // wrap. Slopes run from -20 to 20 per pixel.
            dx[c] = (int)(rng() % 41) - 20;
            dy[c] = (int)(rng() % 41) - 20;
        }
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                for (int c = 0; c < 3; ++c)
                {
                    // A jitter of -3 to 3 keeps the gradient from being exact. The sum can leave 0
                    // to 255, hence the clamp that follows.
                    int v = base[c] + dx[c] * x + dy[c] * y + (int)(rng() % 7) - 3;
                    block[3 * (4 * y + x) + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
                }
    }
    else
    {
        uint8_t a[3], b[3];
        for (int c = 0; c < 3; ++c)
        {
            a[c] = (uint8_t)rng();
            b[c] = (uint8_t)rng();
        }
        // The edge lies in the middle of the block, between columns 1 and 2 or between rows 1 and
        // 2.
        const bool vertical = rng() & 1;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                for (int c = 0; c < 3; ++c)
                    block[3 * (4 * y + x) + c] = ((vertical ? x : y) < 2) ? a[c] : b[c];
    }
    return block;
}

// Reads the high byte first: 12 34 56 78 gives 0x12345678. It undoes store32BE.
inline uint32_t load32BE(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void store32BE(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// A sum of squares and not a mean, so callers divide by the size. The loop runs over a, and b must
// be at least as long.
inline double blockError(const Image& a, const Image& b)
{
    double e = 0;
    for (size_t i = 0; i < a.size(); ++i)
        e += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
    return e;
}
} // namespace etc_test

#endif
