/*
 * Copies and fills individual channels of uncompressed textures whose channels are 8, 16 or 32-bit
 * integers or floats. The texture-level functions check the pixel layout, pick the kernel type at
 * run time through WithKernelType, and visit each member, face and level. Every surface is located
 * and size-checked by one helper before its pixels are touched. Copies rescale between channel
 * ranges, while the two set functions store the caller's numbers unscaled. Both routes end in the
 * same write step, so a channel name selects the same destination components in each.
 */
#include "ZELTChannelOps.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ZELTPixelConversion.h"

namespace zeltexture
{
namespace
{
// Float to integer conversions that truncate toward zero and stay defined for
// every input: NaN gives 0, values past the target's range saturate.
int32_t truncToInt32(float v)
{
    // NaN is the one value that differs from itself. It has to go first, since both range tests
    // below are false for it and the cast would then be undefined.
    if (!(v == v))
        return 0;
    // The bound is 2^31 because INT32_MAX has no exact float. The largest float below it is
    // 2147483520, which converts without overflow.
    if (v >= 2147483648.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return (int32_t)v;
}

int64_t truncToInt64(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 9223372036854775808.0f)
        return INT64_MAX;
    if (v <= -9223372036854775808.0f)
        return INT64_MIN;
    return (int64_t)v;
}

// Channel maximum of each kernel type and how a converted value is stored.
template <typename T>
struct ChannelTraits;

template <>
struct ChannelTraits<uint8_t>
{
    static constexpr float kMax = 255.0f;
    // Keeps the low eight bits of the truncated value and does not clamp: 127.5 stores 127, 510
    // stores 254 and -1 stores 255.
    static uint8_t store(float v) { return (uint8_t)(uint32_t)truncToInt32(v); }
    static uint8_t fromInteger(uint32_t v) { return (uint8_t)v; }
};

template <>
struct ChannelTraits<uint16_t>
{
    static constexpr float kMax = 65535.0f;
    static uint16_t store(float v) { return (uint16_t)(uint32_t)truncToInt32(v); }
    static uint16_t fromInteger(uint32_t v) { return (uint16_t)v; }
};

template <>
struct ChannelTraits<uint32_t>
{
    // As a float, 4294967295 rounds to 2^32, so a full-scale source divided by this maximum gives
    // exactly 1.
    static constexpr float kMax = 4294967296.0f; // 4294967295 in single precision
    // Full scale stays full scale: 2^32 and above store 4294967295.
    static uint32_t store(float v)
    {
        // Goes through 64 bits because values from 2^31 up to 2^32 would saturate in truncToInt32.
        // An 8-bit 255 scales to exactly 2^32, which the next line turns into 4294967295 where a
        // plain cast would give 0.
        int64_t t = truncToInt64(v);
        return t >= 4294967296LL ? 0xFFFFFFFFu : (uint32_t)(uint64_t)t;
    }
    static uint32_t fromInteger(uint32_t v) { return v; }
};

template <>
struct ChannelTraits<float>
{
    static constexpr float kMax = 1.0f;
    static float store(float v) { return v; }
    static float fromInteger(uint32_t v) { return (float)v; }
};

// Storage low bits of a float value, for SetChannelsFloat.
template <typename T>
T fromFloatUnscaled(float v)
{
    // The unscaled counterpart of store: 1.0 becomes 1 in an 8-bit channel, not 255.
    return (T)(uint32_t)truncToInt32(v);
}
template <>
uint32_t fromFloatUnscaled<uint32_t>(float v)
{
    // Needs the 64-bit path so that 3000000000.0 survives. Unlike store, exactly 2^32 is not
    // pinned to the maximum here: its low 32 bits are 0.
    return (uint32_t)(uint64_t)truncToInt64(v);
}
template <>
float fromFloatUnscaled<float>(float v)
{
    return v;
}

// Surface (level, member, face) as pixels of T, with its pixel count; null
// when it does not exist or its bytes cannot hold the level's pixels.
template <typename T>
Pixel<T>* surfacePixels(const CZELTexture& texture, uint32_t level, uint32_t member, uint32_t face,
                        uint32_t& width, uint32_t& height, uint32_t& depth)
{
    uint64_t available;
    uint8_t* data = detail::SurfaceBytes(texture, level, member, face, available);
    // The extents are set even when null is returned, so a caller may pass them on along with the
    // null pointer.
    width = texture.getWidth(level);
    height = texture.getHeight(level);
    depth = texture.getDepth(level);
    // The first factor is widened so the whole product is computed in 64 bits. A product wrapped
    // to 32 bits could pass the size check below and let the pixel loops run past the surface.
    uint64_t bytes = (uint64_t)width * height * depth * sizeof(Pixel<T>);
    if (!data || bytes > available)
        return nullptr;
    return reinterpret_cast<Pixel<T>*>(data);
}

// Entry k of a caller's channel list as a plain number: lists may hold
// values beyond the enumeration (they select nothing).
unsigned nameAt(const EChannelName* list, uint32_t k)
{
    typename std::underlying_type<EChannelName>::type raw;
    // Copying the raw bytes avoids loading an enumeration value that may lie outside its declared
    // range.
    memcpy(&raw, list + k, sizeof(raw));
    return (unsigned)raw;
}

// Writes value into the channels a destination name selects.
template <typename D>
void writeNamed(Pixel<D>& pixel, unsigned name, D value)
{
    // Luminance and intensity fill the three colour components and leave the fourth alone.
    // eUnspecified writes the fourth, just as eAlpha does, and an unknown name leaves the pixel
    // unchanged.
    switch (name)
    {
    case eRed:
    case eGreen:
    case eBlue:
    case eAlpha: pixel[name - 1] = value; break;
    case eLuminance:
    case eIntensity:
        pixel[0] = value;
        pixel[1] = value;
        pixel[2] = value;
        break;
    case eUnspecified: pixel[3] = value; break;
    default: break;
    }
}

// Shared body of SetChannels and SetChannelsFloat, which differ only in V and in the convert
// function. T must match the texture's channel type, which both ensure by calling it from inside
// WithKernelType.
template <typename T, typename V, typename Convert>
bool setChannelsImpl(CZELTexture& texture, uint32_t count, const EChannelName* channels, const V* values,
                     Convert convert)
{
    if (!isStandardPixelType(texture.getPixelType(), texture.getChannelType()))
        return false;
    // Null lists are accepted only with a count of zero, where the inner loop never reads them.
    if (count && (!channels || !values))
        return false;
    bool result = false;
    for (uint32_t member = 0; member < texture.getNumArrayMembers(); ++member)
        for (uint32_t face = 0; face < texture.getNumFaces(); ++face)
            for (uint32_t level = 0; level < texture.getNumMIPLevels(); ++level)
            {
                uint32_t w, h, d;
                Pixel<T>* pixels = surfacePixels<T>(texture, level, member, face, w, h, d);
                if (!pixels)
                {
                    result = false;
                    continue;
                }
                uint64_t n = (uint64_t)w * h * d;
                // Entries are applied in list order, so a later one wins where they overlap:
                // {eLuminance, eRed} with {10, 200} leaves red 200, green 10 and blue 10.
                for (uint64_t i = 0; i < n; ++i)
                    for (uint32_t k = 0; k < count; ++k)
                        writeNamed<T>(pixels[i], nameAt(channels, k), convert(values[k]));
                result = true;
            }
    return result;
}
} // namespace

template <typename S, typename D>
bool CopyChannels(const Pixel<S>* source, Pixel<D>* destination, const uint32_t& width, const uint32_t& height,
                  const uint32_t& depth, const uint32_t& count, const EChannelName* destinationChannels,
                  const EChannelName* sourceChannels)
{
    if (!source || !destination)
        return false;
    const uint32_t n = width * height * depth;
    // Nothing to copy counts as success, and this is tested before the lists so that they may be
    // null in that case.
    if (n == 0 || count == 0)
        return true;
    if (!destinationChannels || !sourceChannels)
        return false;

    // Each value is multiplied by the destination maximum and then divided by the source maximum.
    // An 8-bit 128 going to 16 bits becomes 128 * 65535 / 255 = 32896.
    const float scale = ChannelTraits<D>::kMax;
    const float divisor = ChannelTraits<S>::kMax;
    // Indexed by the channel name's own number, not by list position, so a source named twice
    // shares one slot. Slot 0 is never read.
    float slots[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i)
    {
        const Pixel<S>& in = source[i];
        // Read every requested source value before any write, so that an
        // in-place copy sees the pixel as it was.
        for (uint32_t k = 0; k < count; ++k)
        {
            const unsigned name = nameAt(sourceChannels, k);
            switch (name)
            {
            case eRed:
            case eGreen:
            case eBlue:
            case eAlpha: slots[name] = (float)in[name - 1] * scale / divisor; break;
            case eUnspecified: slots[name] = (float)in[3] * scale / divisor; break;
            case eLuminance:
            case eIntensity:
            {
                float r = (float)in[0] * scale / divisor;
                float g = (float)in[1] * scale / divisor;
                float b = (float)in[2] * scale / divisor;
                // Luminance weights the components while intensity averages them: pure red of 255,
                // copied 8-bit to 8-bit, gives 54.2 and 85, stored as 54 and 85.
                slots[name] = name == eLuminance ? (r * 0.2126f + g * 0.7152f) + b * 0.0722f : ((r + g) + b) / 3.0f;
                break;
            }
            default: break;
            }
        }
        Pixel<D>& out = destination[i];
        for (uint32_t k = 0; k < count; ++k)
        {
            const unsigned from = nameAt(sourceChannels, k);
            // The unsigned subtraction wraps 0 to a huge number, so one comparison rejects both 0
            // and names above 7 and keeps the slot index within the array.
            if (from - 1 >= 7) // a source without a value writes nothing
                continue;
            writeNamed<D>(out, nameAt(destinationChannels, k), ChannelTraits<D>::store(slots[from]));
        }
    }
    return true;
}

// The kernel template is defined in this source file, so other files can link only to the
// combinations instantiated here. A new channel type needs a line in both lists below as well as
// its ChannelTraits.
#define ZELT_DEFINE_COPY_KERNEL(S, D)                                                                           \
    template bool CopyChannels<S, D>(const Pixel<S>*, Pixel<D>*, const uint32_t&, const uint32_t&,            \
                                     const uint32_t&, const uint32_t&, const EChannelName*, const EChannelName*);
#define ZELT_DEFINE_COPY_KERNELS_FROM(S)                                                                        \
    ZELT_DEFINE_COPY_KERNEL(S, uint8_t)                                                                         \
    ZELT_DEFINE_COPY_KERNEL(S, uint16_t)                                                                        \
    ZELT_DEFINE_COPY_KERNEL(S, uint32_t)                                                                        \
    ZELT_DEFINE_COPY_KERNEL(S, float)
ZELT_DEFINE_COPY_KERNELS_FROM(uint8_t)
ZELT_DEFINE_COPY_KERNELS_FROM(uint16_t)
ZELT_DEFINE_COPY_KERNELS_FROM(uint32_t)
ZELT_DEFINE_COPY_KERNELS_FROM(float)
#undef ZELT_DEFINE_COPY_KERNELS_FROM
#undef ZELT_DEFINE_COPY_KERNEL

bool CopyChannels(CZELTexture& destination, const CZELTexture& source, uint32_t count,
                  const EChannelName* destinationChannels, const EChannelName* sourceChannels)
{
    const EZELTVariableType dstType = destination.getChannelType();
    const EZELTVariableType srcType = source.getChannelType();
    if (!isStandardPixelType(destination.getPixelType(), dstType) ||
        !isStandardPixelType(source.getPixelType(), srcType))
        return false;
    // The loops below take their counts, and the kernel its extents, from the destination alone.
    // These comparisons are what make the same numbers valid for the source.
    if (destination.getWidth(0) != source.getWidth(0) || destination.getHeight(0) != source.getHeight(0) ||
        destination.getDepth(0) != source.getDepth(0) ||
        destination.getNumArrayMembers() != source.getNumArrayMembers() ||
        destination.getNumMIPLevels() != source.getNumMIPLevels() ||
        destination.getNumFaces() != source.getNumFaces())
        return false;

    bool result = false;
    for (uint32_t member = 0; member < destination.getNumArrayMembers(); ++member)
        for (uint32_t face = 0; face < destination.getNumFaces(); ++face)
            for (uint32_t level = 0; level < destination.getNumMIPLevels(); ++level)
            {
                // The two nested calls turn the run-time channel types into S and D. The arguments
                // s and d serve only to carry a type, and their values are not used.
                result = WithKernelType(srcType, [&](auto s) {
                    return WithKernelType(dstType, [&](auto d) {
                        using S = decltype(s);
                        using D = decltype(d);
                        uint32_t w, h, dd, sw, sh, sd;
                        const Pixel<S>* in = surfacePixels<S>(source, level, member, face, sw, sh, sd);
                        Pixel<D>* out = surfacePixels<D>(destination, level, member, face, w, h, dd);
                        // A surface that is absent or too small arrives here as a null pointer,
                        // which the kernel answers with false before it reads any extent.
                        return CopyChannels<S, D>(in, out, w, h, dd, count, destinationChannels, sourceChannels);
                    });
                });
            }
    return result;
}

// Stores the integers without scaling: 300 in an 8-bit channel keeps its low bits, 44, and 255 in
// a float channel becomes 255.0, not 1.0.
bool SetChannels(CZELTexture& texture, uint32_t count, const EChannelName* channels, const uint32_t* values)
{
    return WithKernelType(texture.getChannelType(), [&](auto t) {
        using T = decltype(t);
        return setChannelsImpl<T>(texture, count, channels, values, ChannelTraits<T>::fromInteger);
    });
}

// Fractions are truncated and not scaled to the channel's range, so 0.5 stores 0 in any integer
// channel and 0.5 in a float one.
bool SetChannelsFloat(CZELTexture& texture, uint32_t count, const EChannelName* channels, const float* values)
{
    return WithKernelType(texture.getChannelType(), [&](auto t) {
        using T = decltype(t);
        return setChannelsImpl<T>(texture, count, channels, values, fromFloatUnscaled<T>);
    });
}
} // namespace zeltexture
