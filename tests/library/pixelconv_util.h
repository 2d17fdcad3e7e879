// Helpers shared by the pixel-conversion tests.
#ifndef PIXELCONV_UTIL_H
#define PIXELCONV_UTIL_H

#include <cstring>
#include <vector>

#include "ZELTexture.h"

namespace pixelconv_test
{
using namespace zeltexture;

inline CZELTexture makeTexture(PixelType format, EZELTVariableType channelType, uint32_t width, uint32_t height,
                               const std::vector<uint8_t>& data = {}, uint32_t mips = 1, uint32_t members = 1,
                               uint32_t faces = 1, uint32_t depth = 1,
                               EZELTColourSpace colourSpace = eZELTCSpacelRGB)
{
    CZELTextureHeader header(format.value, height, width, depth, mips, members, faces, colourSpace, channelType);
    CZELTexture texture(header);
    if (!data.empty())
        memcpy(texture.getDataPtr(0, 0, 0), data.data(), std::min<size_t>(data.size(), texture.getPixelDataSize()));
    return texture;
}

inline std::vector<uint8_t> bytesOf(const CZELTexture& texture)
{
    const uint8_t* p = texture.getDataPtr(0, 0, 0);
    return p ? std::vector<uint8_t>(p, p + texture.getPixelDataSize()) : std::vector<uint8_t>();
}

// Everything a caller can observe of a texture.
struct Snapshot
{
    uint64_t format;
    uint32_t channelType, colourSpace, width, height;
    std::vector<uint8_t> data;
    bool operator==(const Snapshot& o) const
    {
        return format == o.format && channelType == o.channelType && colourSpace == o.colourSpace &&
               width == o.width && height == o.height && data == o.data;
    }
};

inline Snapshot snapshot(const CZELTexture& t)
{
    return Snapshot{t.getPixelType().value, (uint32_t)t.getChannelType(), (uint32_t)t.getColourSpace(),
                    t.getWidth(0), t.getHeight(0), bytesOf(t)};
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
    {
        seed = seed * 1103515245u + 12345u;
        v[i] = (uint8_t)(seed >> 16);
    }
    return v;
}
} // namespace pixelconv_test

#endif
