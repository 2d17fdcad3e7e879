// Bodies of the image-operation kernels declared in ZELTKernels.h, with the
// channel arithmetic and filters they share. Each kernel is written once here
// and instantiated for the four channel types in ZELTKernels.cpp.
#ifndef ZELTKERNELSIMPL_H
#define ZELTKERNELSIMPL_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ZELTKernels.h"
#include "Tools/ZELTParallel.h"
#include "ZELTPixel.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// ---- channel arithmetic -----------------------------------------------------

// Channel maximum used to scale integer channels to [0, 1] (4294967295
// rounds to 2^32 in single precision), and the alpha at or below which a
// pixel counts as transparent.
template <typename T>
struct ChannelTraits
{
    static constexpr float kMax = (float)std::numeric_limits<T>::max();
    static constexpr float kTransparentAlpha = 7.0f;
};
template <>
struct ChannelTraits<float>
{
    static constexpr float kMax = 1.0f;
    // Float alpha runs from 0 to 1: the 8-bit threshold of 7 becomes 7/255.
    static constexpr float kTransparentAlpha = 7.0f / 255.0f;
};

// Stores a non-negative single-precision result in a channel: integers are
// truncated toward zero and saturate at their maximum (NaN and negatives give
// 0); floats are stored as they are.
template <typename T>
inline T ChannelFromFloat(float v)
{
    if constexpr (std::is_same<T, float>::value)
    {
        return v;
    }
    else
    {
        if (!(v > 0.0f))
            return 0;
        if (v >= ChannelTraits<T>::kMax + (std::is_same<T, uint32_t>::value ? 0.0f : 1.0f))
            return (T)~(T)0;
        return (T)(uint64_t)v;
    }
}

// One channel of the linear filter: a x (1 - f) + b x f, each term truncated
// on its own for integer channels.
template <typename T>
inline T LerpChannel(T a, T b, float oneMinusF, float f)
{
    if constexpr (std::is_same<T, float>::value)
    {
        return a * oneMinusF + b * f;
    }
    else if constexpr (std::is_same<T, uint32_t>::value)
    {
        const uint64_t sum = (uint64_t)(int64_t)((float)a * oneMinusF) + (uint64_t)(int64_t)((float)b * f);
        // A channel near 2^32 becomes 2^32 in single precision; it saturates.
        return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : (T)sum;
    }
    else
    {
        const int32_t sum = (int32_t)((float)a * oneMinusF) + (int32_t)((float)b * f);
        return sum > (int32_t)(T)~(T)0 ? (T)~(T)0 : (T)sum;
    }
}

// Cubic result clamped into the channel's range.
template <typename T>
inline T ClampCubic(float v)
{
    if (!(v > 0.0f))
        return 0;
    if constexpr (std::is_same<T, float>::value)
        return v > 1.0f ? 1.0f : v;
    else
        return ChannelFromFloat<T>(v);
}

// Reflects any coordinate into [0, n) periodically: -1 -> 0, -2 -> 1, n -> n - 1,
// and again at every edge for coordinates farther away than n.
inline uint32_t MirrorCoordinate(int64_t i, uint32_t n)
{
    const int64_t period = 2 * (int64_t)n;
    int64_t m = i % period;
    if (m < 0)
        m += period;
    return (uint32_t)(m < (int64_t)n ? m : period - 1 - m);
}

// ---- flip and rotation ---------------------------------------------------------

template <typename T>
bool Flip(Pixel<T>* surface, const uint32_t& width, const uint32_t& height, const uint32_t& depth, EZELTAxis axis)
{
    if (!surface)
        return false;
    const size_t row = width, slice = (size_t)width * height;
    switch (axis)
    {
    case eZELTAxisX:
        for (size_t z = 0; z < depth; ++z)
            for (size_t y = 0; y < height; ++y)
            {
                Pixel<T>* p = surface + z * slice + y * row;
                for (size_t x = 0; x < width / 2; ++x)
                {
                    Pixel<T> t = p[x];
                    p[x] = p[width - 1 - x];
                    p[width - 1 - x] = t;
                }
            }
        break;
    case eZELTAxisY:
        for (size_t z = 0; z < depth; ++z)
            for (size_t y = 0; y < height / 2; ++y)
            {
                Pixel<T>* a = surface + z * slice + y * row;
                Pixel<T>* b = surface + z * slice + (height - 1 - y) * row;
                for (size_t x = 0; x < width; ++x)
                {
                    Pixel<T> t = a[x];
                    a[x] = b[x];
                    b[x] = t;
                }
            }
        break;
    case eZELTAxisZ:
        for (size_t z = 0; z < depth / 2; ++z)
        {
            Pixel<T>* a = surface + z * slice;
            Pixel<T>* b = surface + (depth - 1 - z) * slice;
            for (size_t i = 0; i < slice; ++i)
            {
                Pixel<T> t = a[i];
                a[i] = b[i];
                b[i] = t;
            }
        }
        break;
    default:
        break;
    }
    return true;
}

template <typename T>
bool Rotate90(const Pixel<T>* source, Pixel<T>* destination, const uint32_t& width, const uint32_t& height,
  const uint32_t& depth, EZELTAxis axis, bool clockwise)
{
    if (!source || !destination)
        return false;
    if (axis != eZELTAxisX && axis != eZELTAxisY && axis != eZELTAxisZ)
        return false;
    // Destination dimensions.
    const size_t dw = axis == eZELTAxisZ ? height : axis == eZELTAxisY ? depth : width;
    const size_t dh = axis == eZELTAxisZ ? width : axis == eZELTAxisX ? depth : height;
    for (size_t z = 0; z < depth; ++z)
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x)
            {
                size_t nx = x, ny = y, nz = z;
                if (axis == eZELTAxisZ) // (a, b) = (x, y)
                {
                    nx = clockwise ? height - 1 - y : y;
                    ny = clockwise ? x : width - 1 - x;
                }
                else if (axis == eZELTAxisX) // (a, b) = (y, z)
                {
                    ny = clockwise ? depth - 1 - z : z;
                    nz = clockwise ? y : height - 1 - y;
                }
                else // (a, b) = (z, x)
                {
                    nz = clockwise ? width - 1 - x : x;
                    nx = clockwise ? z : depth - 1 - z;
                }
                destination[(nz * dh + ny) * dw + nx] = source[(z * height + y) * width + x];
            }
    return true;
}

// ---- border, bleed -------------------------------------------------------------

template <typename T>
bool Border(const Pixel<T>* source, Pixel<T>* destination, uint32_t width, uint32_t height, uint32_t depth,
uint32_t newWidth, uint32_t newHeight, uint32_t newDepth)
{
    if (!source || !destination || width == 0 || height == 0 || depth == 0 || newWidth < width ||
        newHeight < height || newDepth < depth)
        return false;
    const int64_t bx = (newWidth - width) / 2, by = (newHeight - height) / 2, bz = (newDepth - depth) / 2;
    Pixel<T>* out = destination;
    for (uint32_t z = 0; z < newDepth; ++z)
    {
        const size_t sz = MirrorCoordinate((int64_t)z - bz, depth);
        for (uint32_t y = 0; y < newHeight; ++y)
        {
            const Pixel<T>* row = source + (sz * height + MirrorCoordinate((int64_t)y - by, height)) * width;
            for (uint32_t x = 0; x < bx; ++x)
                *out++ = row[MirrorCoordinate((int64_t)x - bx, width)];
            std::memcpy(out, row, (size_t)width * sizeof(Pixel<T>));
            out += width;
            for (uint32_t x = (uint32_t)bx + width; x < newWidth; ++x)
                *out++ = row[MirrorCoordinate((int64_t)x - bx, width)];
        }
    }
    return true;
}

template <typename T>
bool Bleed(Pixel<T>* surface, const uint32_t& width, const uint32_t& height, const uint32_t& depth)
{
    if (!surface)
        return false;
    const uint64_t count = (uint64_t)width * height * depth;
    if (count > SIZE_MAX / sizeof(Pixel<T>))
        return false;
    const size_t bytes = (size_t)count * sizeof(Pixel<T>);
    Pixel<T>* copy = (Pixel<T>*)std::malloc(bytes ? bytes : 1);
    if (!copy)
        return false;
    std::memcpy(copy, surface, bytes);

    const float threshold = ChannelTraits<T>::kTransparentAlpha;
    const int64_t reach = 8;
    for (int64_t y = 0; y < (int64_t)height; ++y)
        for (int64_t x = 0; x < (int64_t)width; ++x)
            for (int64_t z = 0; z < (int64_t)depth; ++z)
            {
                Pixel<T>& target = surface[((size_t)z * height + y) * width + x];
                if ((float)target[3] > threshold)
                    continue;
                const int64_t x0 = x > reach ? x - reach : 0, x1 = x + reach < width ? x + reach : width - 1;
                const int64_t y0 = y > reach ? y - reach : 0, y1 = y + reach < height ? y + reach : height - 1;
                const int64_t z0 = z > reach ? z - reach : 0, z1 = z + reach < depth ? z + reach : depth - 1;
                float sum[3] = {0.0f, 0.0f, 0.0f};
                float n = 0.0f;
                for (int64_t wz = z0; wz <= z1; ++wz)
                    for (int64_t wy = y0; wy <= y1; ++wy)
                    {
                        const Pixel<T>* row = copy + ((size_t)wz * height + wy) * width;
                        for (int64_t wx = x0; wx <= x1; ++wx)
                        {
                            const Pixel<T>& p = row[wx];
                            if ((float)p[3] > threshold)
                            {
                                sum[0] += (float)p[0];
                                sum[1] += (float)p[1];
                                sum[2] += (float)p[2];
                                n += 1.0f;
                            }
                        }
                    }
                for (unsigned c = 0; c < 3; ++c)
                    target[c] = n != 0.0f ? ChannelFromFloat<T>(sum[c] / n) : (T)0;
            }
    std::free(copy);
    return true;
}

// ---- resampling ----------------------------------------------------------------

// Splits a sample position into a pixel index inside [0, size - 1] and a
// fraction. A position that single-precision rounding put on or past the far
// edge samples the edge pixel.
inline void SplitPosition(float p, uint32_t size, uint32_t& index, float& fraction)
{
    index = p < 4294967296.0f ? (uint32_t)p : size;
    fraction = p - (float)index;
    if (index >= size)
    {
        index = size - 1;
        fraction = 0.0f;
    }
}

// Cubic Lagrange weights on the nodes -1, 0, 1, 2 for a fraction t.
inline void CubicWeights(float t, float w[4])
{
    const float sixth = 1.0f / 6.0f;
    w[0] = -sixth * (t - 1.0f) * t * (t - 2.0f);
    w[1] = 0.5f * (t + 1.0f) * (t - 1.0f) * (t - 2.0f);
    w[2] = -0.5f * (t + 1.0f) * t * (t - 2.0f);
    w[3] = sixth * (t + 1.0f) * t * (t - 1.0f);
}

// Four tap indices around i, clamped into [0, size - 1].
inline void CubicTaps(uint32_t i, uint32_t size, size_t taps[4])
{
    for (int k = 0; k < 4; ++k)
    {
        const int64_t t = (int64_t)i - 1 + k;
        taps[k] = t < 0 ? 0 : t > (int64_t)size - 1 ? size - 1 : (size_t)t;
    }
}

// One axis of the linear filter at a sample position: the pixel, its forward
// neighbour (the pixel itself at the far edge) and the weights 1 - f and f.
struct LinearTap
{
    size_t first, second;
    float oneMinusF, f;
};

inline LinearTap MakeLinearTap(float p, uint32_t size)
{
    uint32_t i;
    float f;
    SplitPosition(p, size, i, f);
    return {i, i + 1 < size ? (size_t)i + 1 : (size_t)i, 1.0f - f, f};
}

// One axis of the cubic filter at a sample position: four clamped tap
// indices and their weights.
struct CubicTap
{
    size_t index[4];
    float weight[4];
};

inline CubicTap MakeCubicTap(float p, uint32_t size)
{
    uint32_t i;
    float f;
    SplitPosition(p, size, i, f);
    CubicTap tap;
    CubicTaps(i, size, tap.index);
    CubicWeights(f, tap.weight);
    return tap;
}

// The four channels of a pixel as the filters combine them. The generic
// forms work channel by channel: the linear filter keeps each stage in the
// channel's own type (LerpChannel), the cubic filter one single-precision sum
// per channel. The SSE2 forms below do the same single-precision operations
// on all four channels at once and give the same bits.
template <typename T>
struct LinearLanes
{
    using Value = Pixel<T>;
    static Value Load(const Pixel<T>& p) { return p; }
    static Value Lerp(const Value& a, const Value& b, float oneMinusF, float f)
    {
        Value r;
        for (unsigned c = 0; c < 4; ++c)
            r.channels[c] = LerpChannel<T>(a.channels[c], b.channels[c], oneMinusF, f);
        return r;
    }
    static void Store(const Value& v, Pixel<T>& out) { out = v; }
};

template <typename T>
struct CubicLanes
{
    struct Sum
    {
        float v[4];
    };
    static Sum Zero() { return Sum{{0.0f, 0.0f, 0.0f, 0.0f}}; }
    static void Add(Sum& s, float w, const Pixel<T>& p)
    {
        for (unsigned c = 0; c < 4; ++c)
            s.v[c] += w * (float)p.channels[c];
    }
    static void StoreClamped(const Sum& s, Pixel<T>& out)
    {
        for (unsigned c = 0; c < 4; ++c)
            out.channels[c] = ClampCubic<T>(s.v[c]);
    }
};

#if defined(__SSE2__)
namespace sse2
{
// Channels to floats; every value converts exactly except 32-bit ones, which
// are rounded once as a scalar conversion would (both 16-bit halves convert
// exactly and are added with one rounding).
inline __m128 Load(const Pixel<uint8_t>& p)
{
    int32_t bits;
    std::memcpy(&bits, &p, sizeof(bits));
    const __m128i zero = _mm_setzero_si128();
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero), zero));
}
inline __m128 Load(const Pixel<uint16_t>& p)
{
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p));
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
}
inline __m128 Load(const Pixel<uint32_t>& p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p));
    const __m128 high = _mm_cvtepi32_ps(_mm_srli_epi32(v, 16));
    const __m128 low = _mm_cvtepi32_ps(_mm_and_si128(v, _mm_set1_epi32(0xFFFF)));
    return _mm_add_ps(_mm_mul_ps(high, _mm_set1_ps(65536.0f)), low);
}
inline __m128 Load(const Pixel<float>& p)
{
    return _mm_loadu_ps(p.channels);
}

// Stores whole numbers that already lie in the channel's range.
inline void Store(__m128 v, Pixel<uint8_t>& out)
{
    __m128i i = _mm_cvttps_epi32(v);
    i = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
    const int32_t bits = _mm_cvtsi128_si32(i);
    std::memcpy(&out, &bits, sizeof(bits));
}
inline void Store(__m128 v, Pixel<uint16_t>& out)
{
    // Shifted into the signed range so the signed pack keeps every value.
    __m128i i = _mm_sub_epi32(_mm_cvttps_epi32(v), _mm_set1_epi32(32768));
    i = _mm_xor_si128(_mm_packs_epi32(i, i), _mm_set1_epi16(-32768));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&out), i);
}
inline void Store(__m128 v, Pixel<float>& out)
{
    _mm_storeu_ps(out.channels, v);
}

// The linear stage of 8- and 16-bit channels: both products truncated on
// their own, added, and saturated (the sum is never negative).
template <typename T>
struct IntegerLinearLanes
{
    using Value = __m128;
    static Value Load(const Pixel<T>& p) { return sse2::Load(p); }
    static Value Lerp(Value a, Value b, float oneMinusF, float f)
    {
        const __m128i sum = _mm_add_epi32(_mm_cvttps_epi32(_mm_mul_ps(a, _mm_set1_ps(oneMinusF))),
                                          _mm_cvttps_epi32(_mm_mul_ps(b, _mm_set1_ps(f))));
        return _mm_min_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(ChannelTraits<T>::kMax));
    }
    static void Store(Value v, Pixel<T>& out) { sse2::Store(v, out); }
};

// The cubic sum of all four channels; the clamp maps not-a-number to 0
// (the maximum instruction returns its second operand then).
template <typename T>
struct CubicLanes
{
    using Sum = __m128;
    static Sum Zero() { return _mm_setzero_ps(); }
    static void Add(Sum& s, float w, const Pixel<T>& p) { s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(w), Load(p))); }
    static void StoreClamped(Sum s, Pixel<T>& out)
    {
        if constexpr (std::is_same<T, uint32_t>::value)
        {
            float v[4];
            _mm_storeu_ps(v, s);
            for (unsigned c = 0; c < 4; ++c)
                out.channels[c] = ClampCubic<T>(v[c]);
        }
        else
        {
            s = _mm_min_ps(_mm_max_ps(s, _mm_setzero_ps()), _mm_set1_ps(ChannelTraits<T>::kMax));
            Store(s, out);
        }
    }
};
} // namespace sse2

template <>
struct LinearLanes<uint8_t> : sse2::IntegerLinearLanes<uint8_t>
{
};
template <>
struct LinearLanes<uint16_t> : sse2::IntegerLinearLanes<uint16_t>
{
};
template <>
struct LinearLanes<float>
{
    using Value = __m128;
    static Value Load(const Pixel<float>& p) { return sse2::Load(p); }
    static Value Lerp(Value a, Value b, float oneMinusF, float f)
    {
        return _mm_add_ps(_mm_mul_ps(a, _mm_set1_ps(oneMinusF)), _mm_mul_ps(b, _mm_set1_ps(f)));
    }
    static void Store(Value v, Pixel<float>& out) { sse2::Store(v, out); }
};
template <>
struct CubicLanes<uint8_t> : sse2::CubicLanes<uint8_t>
{
};
template <>
struct CubicLanes<uint16_t> : sse2::CubicLanes<uint16_t>
{
};
template <>
struct CubicLanes<uint32_t> : sse2::CubicLanes<uint32_t>
{
};
template <>
struct CubicLanes<float> : sse2::CubicLanes<float>
{
};
#endif

// Source rows of the linear filter: rows first and second of the front
// slice and, for a volume, of the back slice.
template <typename T>
struct LinearRows
{
    const Pixel<T>* front[2];
    const Pixel<T>* back[2];
};

template <typename T>
inline LinearRows<T> MakeLinearRows(const Pixel<T>* source, uint32_t width, uint32_t height, uint32_t depth,
                                    const LinearTap& ty, const LinearTap& tz)
{
    const size_t front = depth == 1 ? 0 : tz.first, back = depth == 1 ? 0 : tz.second;
    return {{source + (front * height + ty.first) * width, source + (front * height + ty.second) * width},
            {source + (back * height + ty.first) * width, source + (back * height + ty.second) * width}};
}

// One pixel of the linear filter: each slice along x, then y; for a volume
// the two slices along z.
template <typename T>
inline void LinearPixel(const LinearRows<T>& rows, bool volume, const LinearTap& tx, const LinearTap& ty,
                        const LinearTap& tz, Pixel<T>& out)
{
    using L = LinearLanes<T>;
    auto slice = [&](const Pixel<T>* const r[2]) {
        const auto top = L::Lerp(L::Load(r[0][tx.first]), L::Load(r[0][tx.second]), tx.oneMinusF, tx.f);
        const auto bottom = L::Lerp(L::Load(r[1][tx.first]), L::Load(r[1][tx.second]), tx.oneMinusF, tx.f);
        return L::Lerp(top, bottom, ty.oneMinusF, ty.f);
    };
    if (!volume)
        L::Store(slice(rows.front), out);
    else
        L::Store(L::Lerp(slice(rows.front), slice(rows.back), tz.oneMinusF, tz.f), out);
}

// Source rows of the cubic filter: row j of slice tap k at 4 k + j; a flat
// surface uses slice 0 and the first four entries only.
template <typename T>
inline void MakeCubicRows(const Pixel<T>* source, uint32_t width, uint32_t height, bool volume, const CubicTap& ty,
                          const CubicTap& tz, const Pixel<T>* rows[16])
{
    for (int k = 0; k < (volume ? 4 : 1); ++k)
        for (int j = 0; j < 4; ++j)
            rows[4 * k + j] = source + ((volume ? tz.index[k] : 0) * height + ty.index[j]) * width;
}

// One pixel of the cubic filter: the weighted taps summed from 0 in the
// order slice, row, column, then clamped into the channel's range.
template <typename T>
inline void CubicPixel(const Pixel<T>* const rows[16], bool volume, const CubicTap& tx, const CubicTap& ty,
                       const CubicTap& tz, Pixel<T>& out)
{
    using L = CubicLanes<T>;
    auto sum = L::Zero();
    if (!volume)
    {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i)
                L::Add(sum, tx.weight[i] * ty.weight[j], rows[j][tx.index[i]]);
    }
    else
    {
        for (int k = 0; k < 4; ++k)
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j)
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i)
                    L::Add(sum, tx.weight[i] * ty.weight[j] * tz.weight[k], rows[4 * k + j][tx.index[i]]);
    }
    L::StoreClamped(sum, out);
}

template <typename T>
void ScaleLinear(const Pixel<T>* source, Pixel<T>* destination, const uint32_t& width, const uint32_t& height,
     const uint32_t& depth, const float& px, const float& py, const float& pz)
{
    const LinearTap tx = MakeLinearTap(px, width), ty = MakeLinearTap(py, height), tz = MakeLinearTap(pz, depth);
    LinearPixel(MakeLinearRows(source, width, height, depth, ty, tz), depth > 1, tx, ty, tz, *destination);
}

template <typename T>
void ScaleCubic(const Pixel<T>* source, Pixel<T>* destination, const uint32_t& width, const uint32_t& height,
    const uint32_t& depth, const float& px, const float& py, const float& pz)
{
    const bool volume = depth > 1;
    const CubicTap tx = MakeCubicTap(px, width), ty = MakeCubicTap(py, height), tz = MakeCubicTap(pz, depth);
    const Pixel<T>* rows[16];
    MakeCubicRows(source, width, height, volume, ty, tz, rows);
    CubicPixel(rows, volume, tx, ty, tz, *destination);
}

template <typename T>
bool StretchImage(const Pixel<T>* source, Pixel<T>* destination, uint32_t width, uint32_t height, uint32_t depth,
      uint32_t newWidth, uint32_t newHeight, uint32_t newDepth, EResizeMode mode)
{
    if (!source || !destination)
        return false;
    if (mode != eResizeNearest && mode != eResizeLinear && mode != eResizeCubic)
        return false;
    if (width == 0 || height == 0 || depth == 0)
        return false;
    const float sx = (float)width / (float)newWidth;
    const float sy = (float)height / (float)newHeight;
    const float sz = (float)depth / (float)newDepth;
    const float ox = width > newWidth ? 1.0f / sx : 0.0f;
    const float oy = height > newHeight ? 1.0f / sy : 0.0f;
    const float oz = depth > newDepth ? 1.0f / sz : 0.0f;
    const bool volume = depth > 1;

    // Each destination row depends on the source alone, so rows are shared
    // among threads without changing a single byte of the result.
    const uint64_t rows = (uint64_t)newDepth * newHeight;
    const uint64_t rowsPerTask = newWidth >= 16384 ? 1 : 16384 / newWidth;
    ZELTParallelFor(rows, rowsPerTask, [&](uint64_t firstRow, uint64_t endRow) {
        for (uint64_t r = firstRow; r < endRow; ++r)
        {
            const uint32_t z = (uint32_t)(r / newHeight);
            const uint32_t y = (uint32_t)(r % newHeight);
            Pixel<T>* out = destination + r * newWidth;
            if (mode == eResizeNearest)
            {
                uint32_t row, slice;
                float unused;
                SplitPosition((float)y * sy, height, row, unused);
                SplitPosition((float)z * sz, depth, slice, unused);
                const Pixel<T>* src = source + ((size_t)slice * height + row) * width;
                for (uint32_t x = 0; x < newWidth; ++x)
                {
                    uint32_t column;
                    SplitPosition((float)x * sx, width, column, unused);
                    *out++ = src[column];
                }
                continue;
            }
            const float py = (float)y * sy + oy;
            const float pz = (float)z * sz + oz;
            if (mode == eResizeLinear)
            {
                const LinearTap ty = MakeLinearTap(py, height), tz = MakeLinearTap(pz, depth);
                const LinearRows<T> taps = MakeLinearRows(source, width, height, depth, ty, tz);
                for (uint32_t x = 0; x < newWidth; ++x)
                {
                    const float px = (float)x * sx + ox;
                    LinearPixel(taps, volume, MakeLinearTap(px, width), ty, tz, *out++);
                }
            }
            else
            {
                const CubicTap ty = MakeCubicTap(py, height), tz = MakeCubicTap(pz, depth);
                const Pixel<T>* taps[16];
                MakeCubicRows(source, width, height, volume, ty, tz, taps);
                for (uint32_t x = 0; x < newWidth; ++x)
                {
                    const float px = (float)x * sx + ox;
                    CubicPixel(taps, volume, MakeCubicTap(px, width), ty, tz, *out++);
                }
            }
        }
    });
    return true;
}

// ---- normal maps ---------------------------------------------------------------

template <typename T>
bool CreateNormalMap(const Pixel<T>* source, Pixel<float>* destination, uint32_t width, uint32_t height,
         uint32_t depth, float scale, const char* channelOrder)
{
    static const Pixel<float> spfWhite = {{1.0f, 1.0f, 1.0f, 1.0f}};
    if (scale == 0.0f || !source || !destination)
        return false;

    // Output channel of each component x, y, z, h; -1 for none.
    int map[4] = {0, 1, 2, -1};
    if (channelOrder)
    {
        map[0] = map[1] = map[2] = map[3] = -1;
        for (int p = 0; p < 4 && channelOrder[p] != '\0'; ++p)
        {
            const char c = channelOrder[p];
            const int component = c == 'x' ? 0 : c == 'y' ? 1 : c == 'z' ? 2 : c == 'h' ? 3 : -1;
            if (component >= 0)
                map[component] = p;
        }
    }

    auto heightAt = [&](size_t slice, uint32_t x, uint32_t y) {
        return (float)source[slice + (size_t)y * width + x][0] / ChannelTraits<T>::kMax;
    };
    for (uint32_t z = 0; z < depth; ++z)
    {
        const size_t slice = (size_t)z * width * height;
        for (uint32_t y = 0; y < height; ++y)
        {
            const uint32_t up = y == 0 ? height - 1 : y - 1, down = y + 1 == height ? 0 : y + 1;
            for (uint32_t x = 0; x < width; ++x)
            {
                const uint32_t left = x == 0 ? width - 1 : x - 1, right = x + 1 == width ? 0 : x + 1;
                const float dx = (heightAt(slice, left, y) - heightAt(slice, right, y)) * scale;
                const float dy = (heightAt(slice, x, up) - heightAt(slice, x, down)) * scale;
                const float len = (float)std::sqrt((double)dx * dx + (double)dy * dy + 1.0);
                const float value[4] = {(dx / len) * 0.5f + 0.5f, (dy / len) * 0.5f + 0.5f,
                                        (1.0f / len) * 0.5f + 0.5f, heightAt(slice, x, y)};
                Pixel<float>& out = *destination++;
                out = spfWhite;
                for (unsigned component = 0; component < 4; ++component)
                    if (map[component] >= 0)
                        out[(unsigned)map[component]] = value[component];
            }
        }
    }
    return true;
}

// ---- colour-coded MIP levels ---------------------------------------------------

template <typename T>
bool ColourMIPMap(Pixel<T>* surface, const uint32_t& width, const uint32_t& height, const uint32_t& depth,
      const uint32_t& mipLevel)
{
    if (!surface)
        return false;
    if (mipLevel == 0)
        return true;
    const uint32_t k = mipLevel % 3;
    const bool onlyK = mipLevel % 6 < 3;
    bool keep[3];
    for (uint32_t c = 0; c < 3; ++c)
        keep[c] = (c == k) == onlyK;
    const uint64_t count = (uint64_t)width * height * depth;
    for (uint64_t i = 0; i < count; ++i)
    {
        Pixel<T>& p = surface[i];
        T grey;
        if constexpr (std::is_same<T, float>::value)
            grey = (p[0] + p[1] + p[2]) / 3.0f;
        else
            grey = ChannelFromFloat<T>((float)((uint64_t)p[0] + p[1] + p[2]) / 3.0f);
        for (unsigned c = 0; c < 3; ++c)
            p[c] = keep[c] ? grey : (T)0;
    }
    return true;
}

// ---- alpha pre-multiplication ----------------------------------------------------

// Multiplies red, green and blue of every pixel by its alpha (scaled to [0, 1]).
template <typename T>
void PreMultiplySurface(Pixel<T>* surface, uint64_t pixelCount)
{
    for (uint64_t i = 0; i < pixelCount; ++i)
    {
        Pixel<T>& p = surface[i];
        const float f = (float)p[3] / ChannelTraits<T>::kMax;
        for (unsigned c = 0; c < 3; ++c)
            p[c] = ChannelFromFloat<T>((float)p[c] * f);
    }
}
} // namespace zeltexture

#endif
