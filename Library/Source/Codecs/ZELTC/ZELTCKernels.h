// Block kernels of the fast ZELTC-I compressor (internal): a block's pixels
// as interleaved channel values, squared errors and the colour update.
#ifndef ZELTCKERNELS_H
#define ZELTCKERNELS_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ZELTPixel.h"

// The hot kernels are also built for AVX2 and picked at load time (not under
// ThreadSanitizer, whose runtime is not ready when the resolvers run).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define ZELTC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZELTC_VECTOR_CLONES
#endif

#if defined(__GNUC__)
#define ZELTC_INLINE inline __attribute__((always_inline))
#else
#define ZELTC_INLINE inline
#endif

namespace zeltexture
{
namespace zeltc_detail
{
// Squared difference of two channel values (0-255): below 65536, so exact
// in 16 bits.
ZELTC_INLINE uint32_t squaredDifference(int16_t a, int16_t b)
{
    const int16_t d = (int16_t)(a - b);
    return (uint16_t)(d * d);
}

// A block's pixels as interleaved channel values, rows one after another:
// element 4 (W y + x) + c is channel c of pixel (x, y).
template <unsigned W>
ZELTC_INLINE void loadBlock(const Pixel<uint8_t>* image, uint32_t width, uint32_t blockX, uint32_t blockY,
                            uint8_t (&elements)[16 * W])
{
    const Pixel<uint8_t>* top = image + (size_t)blockY * 4 * width + (size_t)blockX * W;
    for (unsigned y = 0; y < 4; ++y)
        memcpy(elements + 4 * W * y, top + (size_t)y * width, 4 * W);
}

// Sums over a block of the residual d = P - (1 - w) A - w B, the weight w of
// colour B being a whole number of eighths: every sum is held exactly, scaled
// by 8 (d, w) or 64 (d w, w w).
struct ResidualSums
{
    int32_t weight8 = 0, weightSquared64 = 0;
    int32_t residual8[4] = {0, 0, 0, 0};
    int32_t residualWeight64[4] = {0, 0, 0, 0};
};

// N pixels: source, upscaled A and upscaled B as elements, weights (0-8).
template <unsigned N>
ZELTC_INLINE ResidualSums sumResiduals(const uint8_t (&P)[4 * N], const uint8_t (&A)[4 * N],
                                       const uint8_t (&B)[4 * N], const int16_t (&weight)[N])
{
    ResidualSums s;
    int16_t w[4 * N];
    for (unsigned k = 0; k < N; ++k)
    {
        s.weight8 += weight[k];
        s.weightSquared64 += weight[k] * weight[k];
        for (unsigned c = 0; c < 4; ++c)
            w[4 * k + c] = weight[k];
    }
    // |d| <= 2040 and |d w| <= 16320: both fit 16 bits.
    int16_t d[4 * N], dw[4 * N];
    for (unsigned k = 0; k < 4 * N; ++k)
    {
        d[k] = (int16_t)(8 * P[k] - (8 - w[k]) * A[k] - w[k] * B[k]);
        dw[k] = (int16_t)(d[k] * w[k]);
    }
    for (unsigned k = 0; k < N; ++k)
        for (unsigned c = 0; c < 4; ++c)
        {
            s.residual8[c] += d[4 * k + c];
            s.residualWeight64[c] += dw[4 * k + c];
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

} // namespace zeltc_detail
} // namespace zeltexture

#endif
