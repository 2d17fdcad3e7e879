// Channel copy and fill on standard RGBA textures, in place.
#ifndef ZELTCHANNELOPS_H
#define ZELTCHANNELOPS_H

#include "ZELTExport.h"

#include "ZELTPixel.h"
#include "ZELTexture.h"

namespace zeltexture
{
namespace detail
{
// Start of surface (level, member, face) and its byte count, or null when the
// surface does not lie wholly inside the texture's pixel data.
inline uint8_t* SurfaceBytes(const CZELTexture& texture, uint32_t level, uint32_t member, uint32_t face,
                             uint64_t& bytes)
{
    uint8_t* base = texture.getDataPtr(0, 0, 0);
    uint8_t* surface = texture.getDataPtr(level, member, face);
    bytes = texture.getDataSize((int32_t)level, false, false);
    if (!base || !surface || (uint64_t)(surface - base) + bytes > texture.getPixelDataSize())
        return nullptr;
    return surface;
}
} // namespace detail

// Copies source channel k into destination channel k for k < count, surface by
// surface, converting between the two textures' channel types. The textures
// must have the same shape; they may be the same texture.
ZELT_EXPORT bool CopyChannels(CZELTexture& destination, const CZELTexture& source, uint32_t count,
                  const EChannelName* destinationChannels, const EChannelName* sourceChannels);

// Sets the named channels of every pixel to the given values, unscaled.
ZELT_EXPORT bool SetChannels(CZELTexture& texture, uint32_t count, const EChannelName* channels, const uint32_t* values);
ZELT_EXPORT bool SetChannelsFloat(CZELTexture& texture, uint32_t count, const EChannelName* channels, const float* values);

// Per-surface kernel: width x height x depth pixels, source and destination
// advancing together. Source and destination may be the same surface.
template <typename S, typename D>
ZELT_EXPORT bool CopyChannels(const Pixel<S>* source, Pixel<D>* destination, const uint32_t& width, const uint32_t& height,
                  const uint32_t& depth, const uint32_t& count, const EChannelName* destinationChannels,
                  const EChannelName* sourceChannels);

#define ZELT_DECLARE_COPY_KERNEL(S, D)                                                                          \
    extern template bool CopyChannels<S, D>(const Pixel<S>*, Pixel<D>*, const uint32_t&, const uint32_t&,     \
                                            const uint32_t&, const uint32_t&, const EChannelName*,            \
                                            const EChannelName*);
#define ZELT_DECLARE_COPY_KERNELS_FROM(S)                                                                       \
    ZELT_DECLARE_COPY_KERNEL(S, uint8_t)                                                                        \
    ZELT_DECLARE_COPY_KERNEL(S, uint16_t)                                                                       \
    ZELT_DECLARE_COPY_KERNEL(S, uint32_t)                                                                       \
    ZELT_DECLARE_COPY_KERNEL(S, float)
ZELT_DECLARE_COPY_KERNELS_FROM(uint8_t)
ZELT_DECLARE_COPY_KERNELS_FROM(uint16_t)
ZELT_DECLARE_COPY_KERNELS_FROM(uint32_t)
ZELT_DECLARE_COPY_KERNELS_FROM(float)
#undef ZELT_DECLARE_COPY_KERNELS_FROM
#undef ZELT_DECLARE_COPY_KERNEL
} // namespace zeltexture

#endif
