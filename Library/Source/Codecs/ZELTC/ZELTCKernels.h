// Block kernels of the fast ZELTC-I compressor (internal): a block's pixels
// as interleaved channel values, squared errors and the colour update.
#ifndef ZELTCKERNELS_H
#define ZELTCKERNELS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZELTPixel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Initial colours A and B of block (blockX, blockY) of a W x H block grid
// over a surface: the two of its own pixels (or, expanded, of the wrapped
// window of twice the block size centred on it) that lie furthest apart,
// the darker one first.
void initialColours(const Pixel<uint8_t>* source, uint32_t width, uint32_t height, uint32_t W, uint32_t H,
                    uint32_t blockX, uint32_t blockY, bool expanded, Pixel<uint8_t>& colourA, Pixel<uint8_t>& colourB);
void farthestColours(const Pixel<uint8_t>* pixels, unsigned int count, Pixel<uint8_t>& colourA,
                     Pixel<uint8_t>& colourB);
// Morton position of block (x, y).
uint32_t twiddleOffset(uint32_t blocksAcross, uint32_t blocksDown, uint32_t x, uint32_t y);

// The wrapped neighbourhood of a block: offsets of block rows by - 1, by and
// by + 1 in a per-block array, and block columns bx - 1, bx and bx + 1.
struct Neighbourhood
{
    size_t rows[3];
    uint32_t columns[3];
};

ZELTC_INLINE Neighbourhood neighbourhood(uint32_t across, uint32_t down, uint32_t bx, uint32_t by)
{
    Neighbourhood n;
    n.rows[0] = (size_t)(by == 0 ? down - 1 : by - 1) * across;
    n.rows[1] = (size_t)by * across;
    n.rows[2] = (size_t)(by + 1 == down ? 0 : by + 1) * across;
    n.columns[0] = bx == 0 ? across - 1 : bx - 1;
    n.columns[1] = bx;
    n.columns[2] = bx + 1 == across ? 0 : bx + 1;
    return n;
}

// Blend weight of the right-hand block centre at pixel column x of a block of
// width W, per element, and whether the pixel lies right of the block centre.
template <unsigned W>
struct UpscaleTable
{
    uint8_t right[4 * W];
    uint8_t left[4 * W];
    uint8_t afterCentre[W];
};

template <unsigned W>
constexpr UpscaleTable<W> makeUpscaleTable()
{
    UpscaleTable<W> t{};
    for (unsigned k = 0; k < 4 * W; ++k)
    {
        const unsigned x = k / 4;
        t.right[k] = (uint8_t)(x < W / 2 ? x + W / 2 : x - W / 2);
        t.left[k] = (uint8_t)(W - t.right[k]);
    }
    for (unsigned x = 0; x < W; ++x)
        t.afterCentre[x] = x < W / 2 ? 0 : 1;
    return t;
}

// The W x 4 block of the bilinear upscaling of one per-block colour array at
// the block with neighbourhood n, as elements: the same integer arithmetic as
// the whole-surface upscaling (a block spans four cells between block
// centres), computed from the 3 x 3 neighbouring colours alone.
template <unsigned W>
ZELTC_INLINE void upscaleBlock(const Pixel<uint8_t>* colours, const Neighbourhood& n, uint8_t (&out)[16 * W])
{
    constexpr unsigned Shift = W == 4 ? 4 : 5;
#if defined(__SSE2__)
    // Horizontal blends of the three neighbour rows, left (W - i) + right i,
    // as 16-bit lanes, two pixels per vector: the left half of the block lies
    // between block columns bx - 1 and bx (i = x + W / 2), the right half
    // between bx and bx + 1 (i = x - W / 2).
    constexpr unsigned V = W / 2; // vectors per row
    __m128i across[3][V];
    const __m128i zero = _mm_setzero_si128();
    for (unsigned r = 0; r < 3; ++r)
    {
        int32_t c[3];
        for (unsigned k = 0; k < 3; ++k)
            memcpy(&c[k], colours[n.rows[r] + n.columns[k]].channels, 4);
        for (unsigned v = 0; v < V; ++v)
        {
            const unsigned x = 2 * v, half = x < W / 2 ? 0 : 1;
            const __m128i left = _mm_unpacklo_epi8(_mm_set1_epi32(c[half]), zero);
            const __m128i right = _mm_unpacklo_epi8(_mm_set1_epi32(c[half + 1]), zero);
            const int16_t i0 = (int16_t)(half ? x - W / 2 : x + W / 2), i1 = (int16_t)(i0 + 1);
            const __m128i wr = _mm_set_epi16(i1, i1, i1, i1, i0, i0, i0, i0);
            const __m128i wl = _mm_sub_epi16(_mm_set1_epi16((int16_t)W), wr);
            across[r][v] = _mm_add_epi16(_mm_mullo_epi16(left, wl), _mm_mullo_epi16(right, wr));
        }
    }
    // Rows 0 and 1 lie below the centres of row by - 1 (j = 2, 3), rows 2 and 3
    // below those of row by (j = 0, 1).
    for (unsigned y = 0; y < 4; ++y)
    {
        const unsigned t = y < 2 ? 0 : 1, j = y < 2 ? y + 2 : y - 2;
        const __m128i wt = _mm_set1_epi16((int16_t)(4 - j)), wb = _mm_set1_epi16((int16_t)j);
        for (unsigned v = 0; v < V; v += 2)
        {
            const __m128i a = _mm_srli_epi16(
                _mm_add_epi16(_mm_mullo_epi16(across[t][v], wt), _mm_mullo_epi16(across[t + 1][v], wb)), Shift);
            const __m128i b = _mm_srli_epi16(
                _mm_add_epi16(_mm_mullo_epi16(across[t][v + 1], wt), _mm_mullo_epi16(across[t + 1][v + 1], wb)),
                Shift);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * W * y + 8 * v), _mm_packus_epi16(a, b));
        }
    }
#else
    static constexpr UpscaleTable<W> table = makeUpscaleTable<W>();
    uint16_t across[3][4 * W];
    for (unsigned r = 0; r < 3; ++r)
    {
        uint8_t left[4 * W], right[4 * W];
        for (unsigned x = 0; x < W; ++x)
        {
            const unsigned c = table.afterCentre[x];
            memcpy(left + 4 * x, colours[n.rows[r] + n.columns[c]].channels, 4);
            memcpy(right + 4 * x, colours[n.rows[r] + n.columns[c + 1]].channels, 4);
        }
        for (unsigned k = 0; k < 4 * W; ++k)
            across[r][k] = (uint16_t)(left[k] * table.left[k] + right[k] * table.right[k]);
    }
    for (unsigned y = 0; y < 4; ++y)
    {
        const unsigned t = y < 2 ? 0 : 1, j = y < 2 ? y + 2 : y - 2;
        for (unsigned k = 0; k < 4 * W; ++k)
            out[4 * W * y + k] = (uint8_t)((uint16_t)(across[t][k] * (4 - j) + across[t + 1][k] * j) >> Shift);
    }
#endif
}

} // namespace zeltc_detail
} // namespace zeltexture

#endif
