// Four-channel pixel record used by the image-operation kernels.
#ifndef ZELTPIXEL_H
#define ZELTPIXEL_H

#include <cassert>
#include <cstdint>

#include "ZELTextureDefines.h"

namespace zeltexture
{
// Calls f with a value of the kernel channel type of a standard channel type:
// 0 gives 8-bit, 4 16-bit, 8 32-bit unsigned, 12 float. False for any other.
template <typename F>
bool WithKernelType(EZELTVariableType channelType, F&& f)
{
    switch (channelType)
    {
    case eZELTVarTypeUnsignedByteNorm:
        return f(uint8_t());
    case eZELTVarTypeUnsignedShortNorm:
        return f(uint16_t());
    case eZELTVarTypeUnsignedIntegerNorm:
        return f(uint32_t());
    case eZELTVarTypeSignedFloat:
        return f(float());
    default:
        return false;
    }
}

// Channels 0 to 3 of one pixel, nothing else.
template <typename T>
struct Pixel
{
    T channels[4];

    T& operator[](unsigned int channel) { return channels[checkedChannel(channel)]; }
    const T& operator[](unsigned int channel) const { return channels[checkedChannel(channel)]; }

    static unsigned int checkedChannel(unsigned int channel)
    {
        assert(channel<4);
        return channel;
    }
};

static_assert(sizeof(Pixel<uint8_t>) == 4, "8-bit pixel is 32 bits");
static_assert(sizeof(Pixel<float>) == 16, "float pixel is 128 bits");
} // namespace zeltexture

#endif
