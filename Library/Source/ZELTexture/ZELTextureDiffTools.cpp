/*
 * Compares two textures pixel by pixel, either as error figures for one surface or as an 8-bit
 * difference image. Both textures must have a standard four-channel layout and the same base
 * dimensions, which TexturesAreValidForDiff checks before any pixel is read. The figures go
 * through forEachRawPixelPair and work on stored values, so an 8-bit error lies between 0 and 255.
 * The images go through buildDiffImage, which scales integer channels to 0..1 first and covers the
 * surfaces both inputs have. Inputs that cannot be compared give -1 in each figure, or a
 * default-constructed texture.
 */
#include "ZELTextureDiffTools.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ZELTPixel.h"
#include "ZELTPixelConversion.h"

namespace zeltexture
{
namespace
{
// A mean, maximum, deviation or RMS error cannot be negative, so -1 is free to mean "not
// comparable".
const SChannelErrors kNotComparable = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f};

template <typename T>
void loadPixel(const uint8_t* surface, uint64_t index, float divisor, float out[4])
{
    Pixel<T> pixel;
    // Copying the bytes avoids any alignment demand on the surface pointer.
    std::memcpy(&pixel, surface + index * sizeof(pixel), sizeof(pixel));
    // A float holds 24 significant bits, so large 32-bit integer values are rounded here.
    for (unsigned int c = 0; c < 4; ++c)
        out[c] = (float)pixel[c] / divisor;
}

// Reads the pixels of one surface of a standard-layout texture as four floats,
// either raw (the stored value) or normalised (0..1 for the integer types).
class SurfaceReader
{
public:
    SurfaceReader(const uint8_t* surface, EZELTVariableType type, bool normalised)
        : m_surface(surface), m_type(type), m_divisor(1.0f)
    {
        if (!normalised)
            return;
        // Each divisor is the type's largest value as a float. For 32 bits that is 4294967296,
        // since 4294967295 has no exact float; the largest stored value rounds the same way and
        // still gives 1.0.
        if (type == eZELTVarTypeUnsignedByteNorm)
            m_divisor = 255.0f;
        else if (type == eZELTVarTypeUnsignedShortNorm)
            m_divisor = 65535.0f;
        else if (type == eZELTVarTypeUnsignedIntegerNorm)
            m_divisor = 4294967296.0f;
    }

    void read(uint64_t index, float out[4]) const
    {
        switch (m_type)
        {
        case eZELTVarTypeUnsignedByteNorm:
            loadPixel<uint8_t>(m_surface, index, m_divisor, out);
            break;
        case eZELTVarTypeUnsignedShortNorm:
            loadPixel<uint16_t>(m_surface, index, m_divisor, out);
            break;
        case eZELTVarTypeUnsignedIntegerNorm:
            loadPixel<uint32_t>(m_surface, index, m_divisor, out);
            break;
        // Any type not listed above is read as four floats, with a divisor of 1 even when
        // normalised values are asked for.
        default:
            loadPixel<float>(m_surface, index, m_divisor, out);
            break;
        }
    }

private:
    const uint8_t* m_surface;
    EZELTVariableType m_type;
    float m_divisor;
};

uint64_t pixelCount(const CZELTextureHeader& header, uint32_t mip)
{
    // The cast comes first so that the product is formed in 64 bits; 65536 x 65536 pixels would
    // already wrap to 0 in 32.
    return (uint64_t)header.getWidth(mip) * header.getHeight(mip) * header.getDepth(mip);
}

// The pixel data must hold every surface the header describes; a header
// changed after the data was allocated must not lead reads past the block.
bool hasCompleteData(const CZELTexture& texture)
{
    const uint32_t size = texture.getDataSize(-1, true, true);
    return size != 0 && texture.getDataPtr(0, 0, 0) != nullptr && texture.getPixelDataSize() >= size;
}

// The two channel types need not be equal, and neither do the numbers of levels, members and
// faces. Only the base dimensions must match, and the requested indices must exist in both
// textures.
bool TexturesAreValidForDiff(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                             const unsigned int& member, const unsigned int& face)
{
    if (!isStandardPixelType(first.getPixelType(), first.getChannelType()) ||
        !isStandardPixelType(second.getPixelType(), second.getChannelType()))
        return false;
    if (first.getWidth(0) != second.getWidth(0) || first.getHeight(0) != second.getHeight(0) ||
        first.getDepth(0) != second.getDepth(0))
        return false;
    if (mip >= first.getNumMIPLevels() || mip >= second.getNumMIPLevels() ||
        member >= first.getNumArrayMembers() || member >= second.getNumArrayMembers() ||
        face >= first.getNumFaces() || face >= second.getNumFaces())
        return false;
    return hasCompleteData(first) && hasCompleteData(second);
}

// Calls fn(firstPixel, secondPixel) with raw values for every pixel of the
// surface, in data order; false (and no calls) when not comparable.
template <typename Fn>
bool forEachRawPixelPair(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                         const unsigned int& member, const unsigned int& face, uint64_t& count, Fn&& fn)
{
    if (!TexturesAreValidForDiff(first, second, mip, member, face))
        return false;
    count = pixelCount(first, mip);
    // Callers divide by count, so an empty surface is refused here and a true result guarantees at
    // least one pixel.
    if (count == 0)
        return false;
    const SurfaceReader a(first.getDataPtr(mip, member, face), first.getChannelType(), false);
    const SurfaceReader b(second.getDataPtr(mip, member, face), second.getChannelType(), false);
    float pa[4], pb[4];
    for (uint64_t i = 0; i < count; ++i)
    {
        a.read(i, pa);
        b.read(i, pb);
        fn(pa, pb);
    }
    return true;
}

// Leaves overall at 0 for the caller to fill in, since each measure combines the channels in its
// own way.
SChannelErrors fromChannels(const float values[4])
{
    SChannelErrors result;
    result.red = values[0];
    result.green = values[1];
    result.blue = values[2];
    result.alpha = values[3];
    result.overall = 0.0f;
    return result;
}

// Builds a difference image: fn(firstPixel, secondPixel, outBytes) with
// normalised values for every pixel, each output surface paired with the
// surfaces at the same indices in both inputs.
template <typename Fn>
CZELTexture buildDiffImage(const CZELTexture& first, const CZELTexture& second, Fn&& fn)
{
    // Checking the first surface is enough: the output takes the smaller count of levels, members
    // and faces, so every index used below exists in both inputs. With 5 and 3 mip levels the
    // result has 3.
    if (!TexturesAreValidForDiff(first, second, 0, 0, 0))
        return CZELTexture();

    // Starting from the second texture's header carries over its dimensions and other properties;
    // only the counts and the pixel layout are replaced.
    CZELTextureHeader header(second.getHeader());
    header.setNumArrayMembers(std::min(first.getNumArrayMembers(), second.getNumArrayMembers()));
    header.setNumMIPLevels(std::min(first.getNumMIPLevels(), second.getNumMIPLevels()));
    header.setNumFaces(std::min(first.getNumFaces(), second.getNumFaces()));
    header.setChannelType(eZELTVarTypeUnsignedByteNorm);
    header.setPixelFormat(ZELStandard8PixelType);

    CZELTexture output(header, nullptr);
    if (!hasCompleteData(output))
        return CZELTexture();

    float pa[4], pb[4];
    for (uint32_t mip = 0; mip < output.getNumMIPLevels(); ++mip)
    {
        // The base dimensions are equal in all three textures, so one count per level serves both
        // inputs and the output.
        const uint64_t count = pixelCount(output, mip);
        for (uint32_t member = 0; member < output.getNumArrayMembers(); ++member)
        {
            for (uint32_t face = 0; face < output.getNumFaces(); ++face)
            {
                // Normalising lets different integer types be compared: 255 in 8 bits and 65535 in
                // 16 bits both read as 1.0.
                const SurfaceReader a(first.getDataPtr(mip, member, face), first.getChannelType(), true);
                const SurfaceReader b(second.getDataPtr(mip, member, face), second.getChannelType(), true);
                uint8_t* out = output.getDataPtr(mip, member, face);
                // The output layout is four 8-bit channels, hence the step of 4 bytes per pixel.
                for (uint64_t i = 0; i < count; ++i, out += 4)
                {
                    a.read(i, pa);
                    b.read(i, pb);
                    fn(pa, pb, out);
                }
            }
        }
    }
    return output;
}

// 0..255 from a value already scaled to bytes; out-of-range values and NaN
// saturate rather than wrap.
uint8_t saturateByte(float value)
{
    if (!(value > 0.0f))
        return 0;
    if (value >= 255.0f)
        return 255;
    // The fraction is cut off, not rounded: 127.5 gives 127.
    return (uint8_t)value;
}
} // namespace

// Averages the absolute difference of each channel, so errors of opposite sign do not cancel.
// Differences of 0, 0, 4 and 0 over four pixels give 1.
SChannelErrors GetMeanErrorValue(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                                 const unsigned int& member, const unsigned int& face)
{
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint64_t count = 0;
    if (!forEachRawPixelPair(first, second, mip, member, face, count, [&](const float* a, const float* b) {
            for (unsigned int c = 0; c < 4; ++c)
                sum[c] += std::fabs(a[c] - b[c]);
        }))
        return kNotComparable;
    const float n = (float)count;
    for (float& s : sum)
        s /= n;
    SChannelErrors result = fromChannels(sum);
    result.overall = (result.red + result.green + result.blue + result.alpha) * 0.25f;
    return result;
}

SChannelErrors GetMaxDifference(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                                const unsigned int& member, const unsigned int& face)
{
    // Starts below any real difference, so the first pixel replaces it. std::max keeps its first
    // argument unless that is smaller, so a NaN difference is passed over.
    float largest[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    uint64_t count = 0;
    if (!forEachRawPixelPair(first, second, mip, member, face, count, [&](const float* a, const float* b) {
            for (unsigned int c = 0; c < 4; ++c)
                largest[c] = std::max(largest[c], std::fabs(a[c] - b[c]));
        }))
        return kNotComparable;
    SChannelErrors result = fromChannels(largest);
    result.overall = std::max(std::max(result.red, result.green), std::max(result.blue, result.alpha));
    return result;
}

// Takes two passes, one for the mean and one for the spread about it, dividing by the full pixel
// count. Absolute differences of 1 and 3 have mean 2 and deviation sqrt((1 + 1) / 2) = 1.
SChannelErrors GetStandardDeviation(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                                    const unsigned int& member, const unsigned int& face)
{
    // The result needs no check here: if the textures are not comparable, the second pass fails on
    // the same test and returns kNotComparable.
    const SChannelErrors mean = GetMeanErrorValue(first, second, mip, member, face);
    const float meanOf[4] = {mean.red, mean.green, mean.blue, mean.alpha};
    // Spread of the per-pixel absolute differences about their mean.
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint64_t count = 0;
    if (!forEachRawPixelPair(first, second, mip, member, face, count, [&](const float* a, const float* b) {
            for (unsigned int c = 0; c < 4; ++c)
            {
                const float d = std::fabs(a[c] - b[c]) - meanOf[c];
                // The square and the addition are done in double, though the running sum is
                // rounded back to float each time.
                sum[c] = (float)((double)sum[c] + (double)d * (double)d);
            }
        }))
        return kNotComparable;
    const float n = (float)count;
    for (float& s : sum)
        s = std::sqrt(s / n);
    SChannelErrors result = fromChannels(sum);
    result.overall = 0.25f * (result.red + result.green + result.blue + result.alpha);
    return result;
}

// Squaring gives large errors more weight than GetMeanErrorValue does: differences of 1 and 7
// average 4, but give sqrt((1 + 49) / 2) = 5 here.
SChannelErrors GetRMSErrorValue(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                                const unsigned int& member, const unsigned int& face)
{
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint64_t count = 0;
    if (!forEachRawPixelPair(first, second, mip, member, face, count, [&](const float* a, const float* b) {
            for (unsigned int c = 0; c < 4; ++c)
            {
                const float d = a[c] - b[c];
                sum[c] += d * d;
            }
        }))
        return kNotComparable;
    const float n = (float)count;
    for (float& s : sum)
        s = std::sqrt(s / n);
    SChannelErrors result = fromChannels(sum);
    result.overall = std::sqrt(result.red + result.green + result.blue + result.alpha);
    return result;
}

SChannelErrors GetPSNRValue(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                            const unsigned int& member, const unsigned int& face)
{
    SChannelErrors rms = GetRMSErrorValue(first, second, mip, member, face);
    // Passes the "not comparable" values through; the logarithm below would turn them into NaN.
    if (rms.red < 0.0f)
        return rms;

    const EZELTVariableType type = first.getChannelType();
    // The peak is the largest raw value of one channel in the first texture, taken from a quarter
    // of the bits per pixel. For 32 bits per pixel that is 2^8 - 1 = 255, so an RMS error of 2.55
    // gives 20 * log10(100) = 40. Float textures are assumed to peak at 1.0.
    const double peak = (type == eZELTVarTypeSignedFloat || type == eZELTVarTypeUnsignedFloat)
                            ? 1.0
                            : std::ldexp(1.0, (int)(first.getBitsPerPixel() / 4)) - 1.0;
    for (float* field : {&rms.red, &rms.green, &rms.blue, &rms.alpha, &rms.overall})
    {
        // No error at all is reported as infinity.
        if (*field == 0.0f)
            *field = std::numeric_limits<float>::infinity();
        else
            *field = (float)(20.0 * std::log10(peak / (double)*field));
    }
    return rms;
}

// Colour channels show the scaled difference, so equal colours are black. The sign of multiplier
// has no effect because the absolute value is taken after scaling. A difference of 0.25 with
// multiplier 2 gives 0.5 and is stored as 127.
CZELTexture ColourDiff(const CZELTexture& first, const CZELTexture& second, float multiplier)
{
    return buildDiffImage(first, second, [multiplier](const float* a, const float* b, uint8_t* out) {
        for (unsigned int c = 0; c < 3; ++c)
        {
            const float v = std::fabs((a[c] - b[c]) * multiplier);
            // The range is tested before the cast because converting an out-of-range float to
            // uint8_t is undefined. Written as !(v > 0), the test also sends NaN to 0.
            out[c] = !(v > 0.0f) ? 0 : v > 1.0f ? 255 : (uint8_t)((double)v * 255.0);
        }
        const float v = std::fabs((a[3] - b[3]) * multiplier);
        // Alpha is inverted, so pixels with equal alpha stay opaque and the colour differences
        // remain visible.
        out[3] = !(v > 0.0f) ? 255 : v > 1.0f ? 0 : (uint8_t)((1.0 - (double)v) * 255.0);
    });
}

CZELTexture BlendDiff(const CZELTexture& first, const CZELTexture& second, float weight)
{
    // A weight of 1 gives the first texture and 0 the second. Values outside 0..1 are clamped, and
    // NaN fails the comparison and becomes 0.
    const float w = weight > 0.0f ? std::min(weight, 1.0f) : 0.0f;
    return buildDiffImage(first, second, [w](const float* a, const float* b, uint8_t* out) {
        for (unsigned int c = 0; c < 4; ++c)
            out[c] = saturateByte((w * a[c] + (1.0f - w) * b[c]) * 255.0f);
    });
}

CZELTexture ToleranceDiff(const CZELTexture& first, const CZELTexture& second, float tolerance)
{
    return buildDiffImage(first, second, [tolerance](const float* a, const float* b, uint8_t* out) {
        bool differs = false;
        bool withinTolerance = true;
        for (unsigned int c = 0; c < 4; ++c)
        {
            float d = std::fabs(a[c] - b[c]);
            d = !(d > 0.0f) ? 0.0f : std::min(d, 1.0f);
            // Differences under one 8-bit step count as none. A 16-bit difference of 100 is about
            // 0.0015, or 0.39 after scaling, and is cut to 0.
            if ((int)(255.0f * d) != 0)
                differs = true;
            // The limit itself is outside the tolerance. With tolerance 0 this fails for every
            // channel, yet equal pixels stay black because differs is still false.
            if (!(d < tolerance))
                withinTolerance = false;
        }
        out[0] = differs && !withinTolerance ? 255 : 0;
        out[1] = 0;
        out[2] = differs && withinTolerance ? 255 : 0;
        out[3] = 255;
    });
}
} // namespace zeltexture
