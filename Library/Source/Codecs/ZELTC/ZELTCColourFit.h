// Closed-form update of a block's colours A and B (internal to the fast
// ZELTC-I compressor).
#ifndef ZELTCCOLOURFIT_H
#define ZELTCCOLOURFIT_H

#include <cmath>
#include <cstdint>

#include "ZELTPixel.h"

namespace zeltexture
{
namespace zeltc_detail
{
// Sums over a block of the residual d = P - (1 - w) A - w B, the weight w of
// colour B being a whole number of eighths: every sum is held exactly, scaled
// by 8 (d, w) or 64 (d w, w w).
struct ResidualSums
{
    int32_t weight8 = 0, weightSquared64 = 0;
    int32_t residual8[4] = {0, 0, 0, 0};
    int32_t residualWeight64[4] = {0, 0, 0, 0};
};

// Accumulates count pixels: source, upscaled A, upscaled B and weights (0-8).
template <unsigned Count>
ResidualSums sumResiduals(const int32_t (&source)[4][Count], const int32_t (&upA)[4][Count],
                          const int32_t (&upB)[4][Count], const int32_t (&weight)[Count])
{
    ResidualSums s;
    for (unsigned k = 0; k < Count; ++k)
    {
        s.weight8 += weight[k];
        s.weightSquared64 += weight[k] * weight[k];
    }
    for (unsigned c = 0; c < 4; ++c)
    {
        int32_t d8 = 0, dw64 = 0;
        for (unsigned k = 0; k < Count; ++k)
        {
            const int32_t w = weight[k];
            const int32_t d = 8 * source[c][k] - (8 - w) * upA[c][k] - w * upB[c][k];
            d8 += d;
            dw64 += d * w;
        }
        s.residual8[c] = d8;
        s.residualWeight64[c] = dw64;
    }
    return s;
}

inline float clampf(float value, float low, float high)
{
    return value < low ? low : (value < high ? value : high);
}

// Moves A and B by the least-squares fit of the residual (single precision).
// inverseCount is 1/16 or 1/32; blocks whose mean residual has a squared
// length below threshold keep their colours.
inline void fitColours(const ResidualSums& s, float inverseCount, float threshold, Pixel<uint8_t>& colourA,
                       Pixel<uint8_t>& colourB)
{
    float mean[4];
    float length = 0.0f;
    for (unsigned c = 0; c < 4; ++c)
    {
        mean[c] = ((float)s.residual8[c] * 0.125f) * inverseCount;
        length += mean[c] * mean[c];
    }
    if (length < threshold)
        return;
    const float meanWeight = ((float)s.weight8 * 0.125f) * inverseCount;
    const float variance = ((float)s.weightSquared64 * 0.015625f) * inverseCount - meanWeight * meanWeight;
    float A[4], B[4];
    for (unsigned c = 0; c < 4; ++c)
    {
        A[c] = colourA.channels[c];
        B[c] = colourB.channels[c];
    }
    if ((double)variance >= 1e-10)
    {
        const float inverseVariance = 1.0f / variance;
        for (unsigned c = 0; c < 4; ++c)
        {
            const float slope =
                (((float)s.residualWeight64[c] * 0.015625f) * inverseCount - meanWeight * mean[c]) * inverseVariance;
            const float offset = mean[c] - meanWeight * slope;
            A[c] += clampf(offset, -100.0f, 100.0f);
            B[c] += clampf(offset + slope, -100.0f, 100.0f);
        }
    }
    else
    {
        for (unsigned c = 0; c < 4; ++c)
        {
            const float a = clampf(A[c] + (1.0f - meanWeight) * mean[c], 0.0f, 255.0f);
            const float b = clampf(B[c] + meanWeight * mean[c], 0.0f, 255.0f);
            float gap = b - a;
            if (std::fabs(gap) < 1.0f)
                gap = 0.0f;
            A[c] = a + 0.5f * meanWeight * gap;
            B[c] = b - 0.5f * (1.0f - meanWeight) * gap;
        }
    }
    for (unsigned c = 0; c < 4; ++c)
    {
        colourA.channels[c] = (uint8_t)clampf(A[c], 0.0f, 255.0f);
        colourB.channels[c] = (uint8_t)clampf(B[c], 0.0f, 255.0f);
    }
}

// Copies a W x 4 block of an image (rows of width pixels) into planes.
template <unsigned W>
void gatherBlock(const Pixel<uint8_t>* image, uint32_t width, uint32_t blockX, uint32_t blockY,
                 int32_t (&planes)[4][W * 4])
{
    const Pixel<uint8_t>* top = image + (size_t)blockY * 4 * width + (size_t)blockX * W;
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < W; ++x)
            for (unsigned c = 0; c < 4; ++c)
                planes[c][y * W + x] = top[(size_t)y * width + x].channels[c];
}
} // namespace zeltc_detail
} // namespace zeltexture

#endif
