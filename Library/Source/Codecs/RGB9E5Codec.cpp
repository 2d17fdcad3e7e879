/*
 * Packs three floats per pixel into one 32-bit word of three 9-bit mantissas and a shared 5-bit
 * exponent, and expands such words back. The compressor clamps the channels, derives the exponent
 * from the largest one and rounds all three to that step; the decompressor multiplies each
 * mantissa by the same step. Both surface functions return the output size in bytes, and with a
 * null pointer they only report it.
 */
#include "RGB9E5Codec.h"

#include <cassert>
#include <cmath>
#include <cstring>

namespace zeltexture
{
namespace
{
const int kMantissaBits = 9;
const int kExponentBias = 15;
const float kMaxValue = 65408.0f; // 511 / 512 x 2^16
} // namespace

// The test is written as a negation so that NaN also becomes 0, which keeps it out of the integer
// conversions later.
float ClampRange_for_rgb9e5(float x)
{
    if (!(x > 0.0f))
        return 0.0f;
    if (x >= kMaxValue)
        return kMaxValue;
    return x;
}

float MaxOf3(float x, float y, float z)
{
    const float m = x > y ? x : y;
    return m > z ? m : z;
}

// Reads the exponent field straight from the float's bits. Zero gives -127, which the caller
// raises to its lower limit.
int FloorLog2(float x)
{
    uint32_t bits;
    memcpy(&bits, &x, sizeof(bits));
    return (int)((bits >> 23) & 0xFF) - 127;
}

int Max(int x, int y)
{
    return x > y ? x : y;
}

rgb9e5 float3_to_rgb9e5(const float rgb[3])
{
    const float rc = ClampRange_for_rgb9e5(rgb[0]);
    const float gc = ClampRange_for_rgb9e5(rgb[1]);
    const float bc = ClampRange_for_rgb9e5(rgb[2]);
    const float maxrgb = MaxOf3(rc, gc, bc);

    // For a maximum of 1.0 this gives 0 + 1 + 15 = 16, so the step is 2^-8 and the mantissa 256.
    int exp_shared = Max(-kExponentBias - 1, FloorLog2(maxrgb)) + 1 + kExponentBias;
    assert(exp_shared <= 31);
    assert(exp_shared >= 0);
    double denom = std::ldexp(1.0, exp_shared - kExponentBias - kMantissaBits);

    const int maxm = (int)std::floor(maxrgb / denom + 0.5);
    // Rounding can carry the largest mantissa to 512, which needs ten bits. A maximum of 1.999
    // gives 512 at step 2^-8, so the step doubles and the mantissa becomes 256. The clamp to 65408
    // stops this from happening at exponent 31.
    if (maxm == (1 << kMantissaBits))
    {
        denom *= 2;
        exp_shared += 1;
        assert(exp_shared <= 31);
    }
    else
    {
        assert(maxm <= ((1 << 9) - 1));
    }

    const int rm = (int)std::floor(rc / denom + 0.5);
    const int gm = (int)std::floor(gc / denom + 0.5);
    const int bm = (int)std::floor(bc / denom + 0.5);
    assert(rm <= ((1 << 9) - 1));
    assert(gm <= ((1 << 9) - 1));
    assert(bm <= ((1 << 9) - 1));
    assert(rm >= 0);
    assert(gm >= 0);
    assert(bm >= 0);
    return (uint32_t)rm | ((uint32_t)gm << 9) | ((uint32_t)bm << 18) | ((uint32_t)exp_shared << 27);
}

void rgb9e5_to_float3(rgb9e5 v, float rgb[3])
{
    const int exponent = (int)(v >> 27) - kExponentBias - kMantissaBits;
    const float scale = std::ldexp(1.0f, exponent);
    rgb[0] = (float)(v & 0x1FF) * scale;
    rgb[1] = (float)((v >> 9) & 0x1FF) * scale;
    rgb[2] = (float)((v >> 18) & 0x1FF) * scale;
}

uint32_t RGB9E5Compress(const void* source, void* destination, const uint32_t& width, const uint32_t& height)
{
    const uint64_t pixels = (uint64_t)width * height;
    // The limit applies to the 12-byte float size, the larger of the two, so both directions
    // refuse the same dimensions.
    if (pixels * 12 > UINT32_MAX)
        return 0;
    if (!source || !destination || pixels == 0)
        return (uint32_t)(pixels * 4);

    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint64_t i = 0; i < pixels; ++i, in += 12, out += 4)
    {
        float rgb[3];
        memcpy(rgb, in, sizeof(rgb));
        const rgb9e5 word = float3_to_rgb9e5(rgb);
        // Written low byte first, so the packed layout doesn't depend on the host's byte order.
        out[0] = (uint8_t)word;
        out[1] = (uint8_t)(word >> 8);
        out[2] = (uint8_t)(word >> 16);
        out[3] = (uint8_t)(word >> 24);
    }
    return (uint32_t)(pixels * 4);
}

uint32_t RGB9E5Decompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height)
{
    const uint64_t pixels = (uint64_t)width * height;
    if (pixels * 12 > UINT32_MAX)
        return 0;
    if (!source || !destination || pixels == 0)
        return (uint32_t)(pixels * 12);

    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint64_t i = 0; i < pixels; ++i, in += 4, out += 12)
    {
        const rgb9e5 word = (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) |
                            ((uint32_t)in[3] << 24);
        float rgb[3];
        rgb9e5_to_float3(word, rgb);
        memcpy(out, rgb, sizeof(rgb));
    }
    return (uint32_t)(pixels * 12);
}
} // namespace zeltexture
