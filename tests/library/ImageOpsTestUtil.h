// Shared helpers of the image-operation tests: textures of each standard
// layout, surface access and numbered pictures.
#ifndef IMAGEOPSTESTUTIL_H
#define IMAGEOPSTESTUTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ZELTKernels.h"
#include "ZELTPixel.h"
#include "ZELTexture.h"
#include "ZELTextureUtilities.h"

namespace imageopstest
{
using namespace zeltexture;

// Only the four specialisations below have a body, so MakeTexture with another channel type does
// not compile. They match the types listed in ChannelTypes, and a type added there needs a
// specialisation here.
template <typename T>
struct Layout;
template <>
struct Layout<uint8_t>
{
    static PixelType type() { return ZELStandard8PixelType; }
    static constexpr EZELTVariableType channelType = eZELTVarTypeUnsignedByteNorm;
};
template <>
struct Layout<uint16_t>
{
    static PixelType type() { return ZELStandard16PixelType; }
    static constexpr EZELTVariableType channelType = eZELTVarTypeUnsignedShortNorm;
};
template <>
struct Layout<uint32_t>
{
    static PixelType type() { return ZELStandard32PixelType; }
    static constexpr EZELTVariableType channelType = eZELTVarTypeUnsignedIntegerNorm;
};
// Float shares its pixel type with uint32_t. The signed float channel type is what marks the
// stored bits as floating point.
template <>
struct Layout<float>
{
    static PixelType type() { return ZELStandard32PixelType; }
    static constexpr EZELTVariableType channelType = eZELTVarTypeSignedFloat;
};

using ChannelTypes = ::testing::Types<uint8_t, uint16_t, uint32_t, float>;

// Depth comes third, ahead of levels, members and faces, so a call such as (4, 3, 1, 3) means one
// slice and three mip levels. No pixel value is written here, so a test that compares content
// first calls Number or Fill, or stores its own pixels.
template <typename T>
CZELTexture MakeTexture(uint32_t width, uint32_t height, uint32_t depth = 1, uint32_t levels = 1,
                        uint32_t members = 1, uint32_t faces = 1)
{
    CZELTextureHeader header(Layout<T>::type().value, height, width, depth, levels, members, faces, eZELTCSpacelRGB,
                             Layout<T>::channelType);
    return CZELTexture(header, nullptr);
}

// T must match the texture's layout, as nothing checks it. The pointer goes straight into the
// texture's storage, so it should be fetched again after an operation that may replace that
// storage.
template <typename T>
Pixel<T>* Surface(const CZELTexture& texture, uint32_t level = 0, uint32_t member = 0, uint32_t face = 0)
{
    return reinterpret_cast<Pixel<T>*>(texture.getDataPtr(level, member, face));
}

// Depth is part of the product because the slices of a volume lie in one surface. The cast on the
// first factor makes the multiplication 64-bit, so large sizes do not wrap.
inline uint64_t PixelCount(const CZELTexture& texture, uint32_t level)
{
    return (uint64_t)texture.getWidth(level) * texture.getHeight(level) * texture.getDepth(level);
}

// Pixel i of every surface becomes (i + base, i + base, i + base, i + base),
// where base is 100 x the surface's position in storage order.
template <typename T>
void Number(CZELTexture& texture, bool distinctSurfaces = false)
{
    // The counter runs on across levels, members and faces and is never reset. With one level, two
    // members and six faces, member 1 face 2 is surface 8.
    uint32_t surface = 0;
    for (uint32_t l = 0; l < texture.getNumMIPLevels(); ++l)
        for (uint32_t m = 0; m < texture.getNumArrayMembers(); ++m)
            for (uint32_t f = 0; f < texture.getNumFaces(); ++f, ++surface)
            {
                Pixel<T>* p = Surface<T>(texture, l, m, f);
                for (uint64_t i = 0; i < PixelCount(texture, l); ++i)
                    for (unsigned c = 0; c < 4; ++c)
                        p[i][c] = (T)(i + (distinctSurfaces ? 100 * surface : 0));
            }
}

// Channel c of every pixel of one surface.
template <typename T>
std::vector<double> Channel(const CZELTexture& texture, unsigned c = 0, uint32_t level = 0, uint32_t member = 0,
                            uint32_t face = 0)
{
    // Double represents each value of the four channel types exactly, so tests can compare these
    // vectors without tolerance and share expected values between types.
    std::vector<double> out;
    const Pixel<T>* p = Surface<T>(texture, level, member, face);
    for (uint64_t i = 0; i < PixelCount(texture, level); ++i)
        out.push_back((double)p[i][c]);
    return out;
}

// True when all four channels of every pixel of every surface agree.
template <typename T>
bool ChannelsAgree(const CZELTexture& texture)
{
    for (uint32_t l = 0; l < texture.getNumMIPLevels(); ++l)
        for (uint32_t m = 0; m < texture.getNumArrayMembers(); ++m)
            for (uint32_t f = 0; f < texture.getNumFaces(); ++f)
            {
                const Pixel<T>* p = Surface<T>(texture, l, m, f);
                // Comparing channels 1 to 3 with channel 0 is enough to show that the four are
                // equal. The first mismatch ends the search, and a texture without pixels yields
                // true.
                for (uint64_t i = 0; i < PixelCount(texture, l); ++i)
                    if (p[i][1] != p[i][0] || p[i][2] != p[i][0] || p[i][3] != p[i][0])
                        return false;
            }
    return true;
}

// Same header fields, metadata size and pixel bytes.
inline bool SameTexture(const CZELTexture& a, const CZELTexture& b)
{
    // The headers are copied out and compared as raw bytes. Metadata contents are not looked at,
    // so a test that cares about them has to check them separately.
    const ZELTextureHeaderV3 ha = a.getFileHeader(), hb = b.getFileHeader();
    if (memcmp(&ha, &hb, sizeof(ha)) != 0 || a.getPixelDataSize() != b.getPixelDataSize())
        return false;
    // Two textures without pixel data are equal once their headers match. Returning here keeps
    // memcmp away from pointers that may be null.
    if (a.getPixelDataSize() == 0)
        return true;
    return memcmp(a.getDataPtr(0, 0, 0), b.getDataPtr(0, 0, 0), a.getPixelDataSize()) == 0;
}

// The four channels of a pixel.
template <typename T>
std::vector<double> Rgba(const Pixel<T>& p)
{
    return {(double)p[0], (double)p[1], (double)p[2], (double)p[3]};
}

// The values are in T's own units and are stored unscaled: half alpha is 0.5f for float but 128
// for uint8_t. Each level, member and face receives the same colour.
template <typename T>
void Fill(CZELTexture& texture, T r, T g, T b, T a)
{
    for (uint32_t l = 0; l < texture.getNumMIPLevels(); ++l)
        for (uint32_t m = 0; m < texture.getNumArrayMembers(); ++m)
            for (uint32_t f = 0; f < texture.getNumFaces(); ++f)
            {
                Pixel<T>* p = Surface<T>(texture, l, m, f);
                for (uint64_t i = 0; i < PixelCount(texture, l); ++i)
                    p[i] = Pixel<T>{{r, g, b, a}};
            }
}
} // namespace imageopstest

#endif
