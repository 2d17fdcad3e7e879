// Four-channel pixel record used by the image-operation kernels.
#ifndef ZELTPIXEL_H
#define ZELTPIXEL_H

#include <cassert>
#include <cstdint>

namespace zeltexture
{
// Callers must keep the channel index below 4 themselves, since the assert disappears when NDEBUG
// is defined. The four values lie side by side without padding, as the size checks below require.
template <typename T>
struct Pixel
{
    T channels[4];

    T& operator[](unsigned int channel)
    {
        assert(channel < 4);
        return channels[channel];
    }
    const T& operator[](unsigned int channel) const
    {
        assert(channel < 4);
        return channels[channel];
    }
};

static_assert(sizeof(Pixel<uint8_t>) == 4, "8-bit pixel is 32 bits");
static_assert(sizeof(Pixel<float>) == 16, "float pixel is 128 bits");
} // namespace zeltexture

#endif
