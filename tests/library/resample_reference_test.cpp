// The resampling kernels against a plain per-pixel implementation of the
// filters: every result bit must agree, for every channel type, growing and
// shrinking axes, 2D and 3D surfaces.
#include <random>

#include "ImageOpsTestUtil.h"

using namespace imageopstest;

namespace reference
{
// Pixel index and fraction of a sample position, the far edge clamped.
void Split(float p, uint32_t size, uint32_t& index, float& fraction)
{
    index = p < 4294967296.0f ? (uint32_t)p : size;
    fraction = p - (float)index;
    if (index >= size)
    {
        index = size - 1;
        fraction = 0.0f;
    }
}

template <typename T>
T Lerp(T a, T b, float oneMinusF, float f)
{
    if constexpr (std::is_same<T, float>::value)
        return a * oneMinusF + b * f;
    else if constexpr (std::is_same<T, uint32_t>::value)
    {
        const uint64_t sum = (uint64_t)(int64_t)((float)a * oneMinusF) + (uint64_t)(int64_t)((float)b * f);
        return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : (T)sum;
    }
    else
    {
        const int32_t sum = (int32_t)((float)a * oneMinusF) + (int32_t)((float)b * f);
        return sum > (int32_t)(T)~(T)0 ? (T)~(T)0 : (T)sum;
    }
}

template <typename T>
T Clamp(float v)
{
    if (!(v > 0.0f))
        return 0;
    if constexpr (std::is_same<T, float>::value)
        return v > 1.0f ? 1.0f : v;
    else
    {
        const float top = std::is_same<T, uint32_t>::value ? 4294967296.0f : (float)(T)~(T)0 + 1.0f;
        return v >= top ? (T)~(T)0 : (T)(uint64_t)v;
    }
}

template <typename T>
void Linear(const Pixel<T>* source, Pixel<T>* destination, uint32_t width, uint32_t height, uint32_t depth,
            float px, float py, float pz)
{
    uint32_t xi, yi, zi;
    float fx, fy, fz;
    Split(px, width, xi, fx);
    Split(py, height, yi, fy);
    Split(pz, depth, zi, fz);
    const size_t x1 = xi + 1 < width ? xi + 1 : xi;
    const size_t y1 = yi + 1 < height ? yi + 1 : yi;
    auto slice = [&](size_t z, Pixel<T>& out) {
        const Pixel<T>* r0 = source + (z * height + yi) * width;
        const Pixel<T>* r1 = source + (z * height + y1) * width;
        for (unsigned c = 0; c < 4; ++c)
        {
            const T top = Lerp<T>(r0[xi][c], r0[x1][c], 1.0f - fx, fx);
            const T bottom = Lerp<T>(r1[xi][c], r1[x1][c], 1.0f - fx, fx);
            out[c] = Lerp<T>(top, bottom, 1.0f - fy, fy);
        }
    };
    if (depth == 1)
    {
        slice(0, *destination);
        return;
    }
    Pixel<T> front, back;
    slice(zi, front);
    slice(zi + 1 < depth ? zi + 1 : zi, back);
    for (unsigned c = 0; c < 4; ++c)
        (*destination)[c] = Lerp<T>(front[c], back[c], 1.0f - fz, fz);
}

void Weights(float t, float w[4])
{
    const float sixth = 1.0f / 6.0f;
    w[0] = -sixth * (t - 1.0f) * t * (t - 2.0f);
    w[1] = 0.5f * (t + 1.0f) * (t - 1.0f) * (t - 2.0f);
    w[2] = -0.5f * (t + 1.0f) * t * (t - 2.0f);
    w[3] = sixth * (t + 1.0f) * t * (t - 1.0f);
}

void Taps(uint32_t i, uint32_t size, size_t taps[4])
{
    for (int k = 0; k < 4; ++k)
    {
        const int64_t t = (int64_t)i - 1 + k;
        taps[k] = t < 0 ? 0 : t > (int64_t)size - 1 ? size - 1 : (size_t)t;
    }
}

template <typename T>
void Cubic(const Pixel<T>* source, Pixel<T>* destination, uint32_t width, uint32_t height, uint32_t depth,
           float px, float py, float pz)
{
    uint32_t xi, yi, zi;
    float fx, fy, fz;
    Split(px, width, xi, fx);
    Split(py, height, yi, fy);
    Split(pz, depth, zi, fz);
    size_t tx[4], ty[4], tz[4] = {0, 0, 0, 0};
    float wx[4], wy[4], wz[4] = {0, 1, 0, 0};
    Taps(xi, width, tx);
    Taps(yi, height, ty);
    Weights(fx, wx);
    Weights(fy, wy);
    const int slices = depth == 1 ? 1 : 4;
    if (depth > 1)
    {
        Taps(zi, depth, tz);
        Weights(fz, wz);
    }
    float v[4] = {0, 0, 0, 0};
    for (int k = 0; k < slices; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
            {
                const float w = depth == 1 ? wx[i] * wy[j] : wx[i] * wy[j] * wz[k];
                const Pixel<T>& p = source[(tz[k] * height + ty[j]) * width + tx[i]];
                for (unsigned c = 0; c < 4; ++c)
                    v[c] += w * (float)p[c];
            }
    for (unsigned c = 0; c < 4; ++c)
        (*destination)[c] = Clamp<T>(v[c]);
}

template <typename T>
void Stretch(const Pixel<T>* source, Pixel<T>* destination, uint32_t width, uint32_t height, uint32_t depth,
             uint32_t newWidth, uint32_t newHeight, uint32_t newDepth, EResizeMode mode)
{
    const float sx = (float)width / (float)newWidth, sy = (float)height / (float)newHeight,
                sz = (float)depth / (float)newDepth;
    const float ox = width > newWidth ? 1.0f / sx : 0.0f, oy = height > newHeight ? 1.0f / sy : 0.0f,
                oz = depth > newDepth ? 1.0f / sz : 0.0f;
    for (uint32_t z = 0; z < newDepth; ++z)
        for (uint32_t y = 0; y < newHeight; ++y)
            for (uint32_t x = 0; x < newWidth; ++x)
            {
                Pixel<T>* out = destination + ((size_t)z * newHeight + y) * newWidth + x;
                if (mode == eResizeNearest)
                {
                    uint32_t column, row, slice;
                    float unused;
                    Split((float)x * sx, width, column, unused);
                    Split((float)y * sy, height, row, unused);
                    Split((float)z * sz, depth, slice, unused);
                    *out = source[((size_t)slice * height + row) * width + column];
                }
                else if (mode == eResizeLinear)
                    Linear<T>(source, out, width, height, depth, (float)x * sx + ox, (float)y * sy + oy,
                              (float)z * sz + oz);
                else
                    Cubic<T>(source, out, width, height, depth, (float)x * sx + ox, (float)y * sy + oy,
                             (float)z * sz + oz);
            }
}
} // namespace reference

template <typename T>
class ResampleReference : public ::testing::Test
{
};
TYPED_TEST_SUITE(ResampleReference, ChannelTypes);

template <typename T>
T RandomChannel(std::mt19937& random)
{
    if constexpr (std::is_same<T, float>::value)
        // Mostly inside [0, 1], some values past both ends.
        return std::uniform_real_distribution<float>(-0.25f, 1.25f)(random);
    else
    {
        // Extremes are frequent so saturation is exercised.
        const uint32_t r = random();
        const T top = (T)~(T)0;
        return r % 8 == 0 ? top : r % 8 == 1 ? (T)(top - (T)(r >> 8) % 256) : r % 8 == 2 ? (T)0 : (T)(r >> 3);
    }
}

TYPED_TEST(ResampleReference, EveryModeAgreesBitForBit)
{
    using T = TypeParam;
    struct Size
    {
        uint32_t w, h, d;
    };
    const Size sizes[][2] = {
        {{16, 16, 1}, {8, 8, 1}},  {{16, 16, 1}, {32, 32, 1}}, {{7, 5, 1}, {3, 11, 1}}, {{5, 3, 1}, {17, 2, 1}},
        {{1, 1, 1}, {4, 3, 1}},    {{9, 9, 1}, {1, 1, 1}},     {{6, 4, 4}, {3, 2, 2}},  {{3, 5, 3}, {7, 2, 5}},
        {{4, 4, 2}, {4, 4, 1}},    {{33, 17, 1}, {100, 9, 1}}, {{2, 2, 5}, {2, 3, 2}},  {{1000, 3, 1}, {999, 4, 1}},
    };
    std::mt19937 random(12345);
    for (const auto& s : sizes)
    {
        const Size from = s[0], to = s[1];
        std::vector<Pixel<T>> source((size_t)from.w * from.h * from.d);
        for (Pixel<T>& p : source)
            for (unsigned c = 0; c < 4; ++c)
                p[c] = RandomChannel<T>(random);
        for (EResizeMode mode : {eResizeNearest, eResizeLinear, eResizeCubic})
        {
            const size_t count = (size_t)to.w * to.h * to.d;
            std::vector<Pixel<T>> expected(count), got(count);
            reference::Stretch<T>(source.data(), expected.data(), from.w, from.h, from.d, to.w, to.h, to.d, mode);
            ASSERT_TRUE(StretchImage<T>(source.data(), got.data(), from.w, from.h, from.d, to.w, to.h, to.d, mode));
            ASSERT_EQ(memcmp(expected.data(), got.data(), count * sizeof(Pixel<T>)), 0)
                << from.w << "x" << from.h << "x" << from.d << " -> " << to.w << "x" << to.h << "x" << to.d
                << " mode " << mode;

            // The single-pixel filters agree with the same reference.
            if (mode == eResizeNearest)
                continue;
            for (int k = 0; k < 50; ++k)
            {
                const float px = std::uniform_real_distribution<float>(0.0f, (float)from.w)(random);
                const float py = std::uniform_real_distribution<float>(0.0f, (float)from.h)(random);
                const float pz = std::uniform_real_distribution<float>(0.0f, (float)from.d)(random);
                Pixel<T> a{}, b{};
                if (mode == eResizeLinear)
                {
                    reference::Linear<T>(source.data(), &a, from.w, from.h, from.d, px, py, pz);
                    ScaleLinear<T>(source.data(), &b, from.w, from.h, from.d, px, py, pz);
                }
                else
                {
                    reference::Cubic<T>(source.data(), &a, from.w, from.h, from.d, px, py, pz);
                    ScaleCubic<T>(source.data(), &b, from.w, from.h, from.d, px, py, pz);
                }
                ASSERT_EQ(memcmp(&a, &b, sizeof(a)), 0) << px << "," << py << "," << pz;
            }
        }
    }
}
