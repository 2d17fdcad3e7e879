// Small texture fixtures for the comparison tests.
#ifndef DIFFFIXTURES_H
#define DIFFFIXTURES_H

#include <cstdint>
#include <cstring>

#include "ZELTPixel.h"
#include "ZELTexture.h"
#include "ZELTextureDiffTools.h"

namespace difftest
{
using namespace zeltexture;

// The primary template is declared without a body, so a channel type with no specialisation below
// stops at compile time. A new type needs its own specialisation before makeTexture can accept it.
template <typename T>
struct Layout;
template <>
struct Layout<uint8_t>
{
    static PixelType pixelType() { return ZELStandard8PixelType; }
    static constexpr EZELTVariableType channelType = eZELTVarTypeUnsignedByteNorm;
    static constexpr double peak = 255.0;
};
template <>
struct Layout<uint16_t>
{
    static PixelType pixelType() { return ZELStandard16PixelType; }
    static constexpr EZELTVariableType channelType = eZELTVarTypeUnsignedShortNorm;
    static constexpr double peak = 65535.0;
};
// The uint32_t and float layouts return the same pixel type, so only channelType tells the two
// apart in the header.
template <>
struct Layout<uint32_t>
{
    static PixelType pixelType() { return ZELStandard32PixelType; }
    static constexpr EZELTVariableType channelType = eZELTVarTypeUnsignedIntegerNorm;
    // A double holds 4294967295 exactly, whereas a float would round it to 4294967296.
    static constexpr double peak = 4294967295.0;
};
template <>
struct Layout<float>
{
    static PixelType pixelType() { return ZELStandard32PixelType; }
    static constexpr EZELTVariableType channelType = eZELTVarTypeSignedFloat;
    static constexpr double peak = 1.0;
};

// A zero-filled standard texture with channels of type T.
template <typename T>
CZELTexture makeTexture(uint32_t width, uint32_t height, uint32_t mips = 1, uint32_t members = 1, uint32_t faces = 1,
                        uint32_t depth = 1)
{
    // The header takes height before width, the reverse of this function's own parameters. Swapped
    // values would still compile, because both are plain uint32_t.
    CZELTextureHeader header(Layout<T>::pixelType().value, height, width, depth, mips, members, faces, eZELTCSpacelRGB,
                             Layout<T>::channelType);
    CZELTexture texture(header, nullptr);
    // One memset from the first surface across the whole pixel data size clears each level, member
    // and face in a single pass. Zero bytes also read as 0.0f, so the float layout needs no
    // separate case.
    std::memset(texture.getDataPtr(0, 0, 0), 0, texture.getPixelDataSize());
    return texture;
}

template <typename T>
Pixel<T>* surface(const CZELTexture& texture, uint32_t mip = 0, uint32_t member = 0, uint32_t face = 0)
{
    // The cast is unchecked: T must be the type the texture was made with. A const texture still
    // yields a writable pointer, which fillSurface relies on.
    return reinterpret_cast<Pixel<T>*>(texture.getDataPtr(mip, member, face));
}

// Sets every pixel of one surface.
template <typename T>
void fillSurface(const CZELTexture& texture, Pixel<T> value, uint32_t mip = 0, uint32_t member = 0, uint32_t face = 0)
{
    Pixel<T>* p = surface<T>(texture, mip, member, face);
    // The count belongs to the given mip level, so smaller levels are not overrun. The two false
    // arguments keep it to one surface.
    const uint32_t count = texture.getTextureSize((int32_t)mip, false, false);
    for (uint32_t i = 0; i < count; ++i)
        p[i] = value;
}

// The RGBA bytes of pixel i of an 8-bit difference image surface.
inline Pixel<uint8_t> imagePixel(const CZELTexture& image, uint32_t i, uint32_t mip = 0, uint32_t member = 0,
                                 uint32_t face = 0)
{
    return surface<uint8_t>(image, mip, member, face)[i];
}

inline bool isEmptyTexture(const CZELTexture& texture)
{
    // Both conditions must hold: no data pointer and a pixel data size of zero.
    return texture.getDataPtr(0, 0, 0) == nullptr && texture.getPixelDataSize() == 0;
}
} // namespace difftest

#endif
