// Whole-texture image operations: each checks the layout, picks the kernel
// instance for the channel type and runs it surface by surface.
#include "ZELTextureUtilities.h"

#include <cstring>
#include <utility>

#include "ZELTKernelsImpl.h"
#include "ZELTPixelConversion.h"

namespace zeltexture
{
namespace
{
bool hasStandardLayout(const CZELTextureHeader& header)
{
    return isStandardPixelType(header.getPixelType(), header.getChannelType());
}

// A texture the header describes can be allocated: its data fit the 32-bit
// size every texture is limited to.
bool fitsInTexture(const CZELTextureHeader& header)
{
    return header.getDataSize(-1, true, true) != 0;
}

// Walks the surfaces of a texture in storage order (level, then member, then
// face) from firstLevel up to, not including, endLevel. data is null for a
// surface that does not lie whole inside the texture's pixel data.
class CSurfaceWalk
{
public:
    CSurfaceWalk(const CZELTexture& texture, uint32_t firstLevel = 0, uint32_t endLevel = 0xFFFFFFFFu)
        : level(firstLevel), member(0), face(0), width(0), height(0), depth(0), data(nullptr),
          m_texture(texture), m_endLevel(endLevel < texture.getNumMIPLevels() ? endLevel : texture.getNumMIPLevels()),
          m_offset(0), m_surfaceBytes(0), m_started(false)
    {
        for (uint32_t k = 0; k < firstLevel && k < m_endLevel; ++k)
            m_offset += texture.getDataSize((int32_t)k, true, true);
    }

    // Moves to the next surface; false when there is none.
    bool next()
    {
        if (m_texture.getNumArrayMembers() == 0 || m_texture.getNumFaces() == 0)
            return false;
        if (!m_started)
        {
            m_started = true;
            if (level >= m_endLevel)
                return false;
            enterLevel();
        }
        else
        {
            m_offset += m_surfaceBytes;
            if (++face == m_texture.getNumFaces())
            {
                face = 0;
                if (++member == m_texture.getNumArrayMembers())
                {
                    member = 0;
                    if (++level >= m_endLevel)
                        return false;
                    enterLevel();
                }
            }
        }
        const uint8_t* base = m_texture.getDataPtr(0, 0, 0);
        const bool inside = base && m_surfaceBytes != 0 && m_offset + m_surfaceBytes <= m_texture.getPixelDataSize();
        data = inside ? const_cast<uint8_t*>(base) + m_offset : nullptr;
        return true;
    }

    template <typename T>
    Pixel<T>* pixels() const
    {
        return reinterpret_cast<Pixel<T>*>(data);
    }

    uint32_t level, member, face, width, height, depth;
    uint8_t* data;

private:
    void enterLevel()
    {
        width = m_texture.getWidth(level);
        height = m_texture.getHeight(level);
        depth = m_texture.getDepth(level);
        m_surfaceBytes = m_texture.getDataSize((int32_t)level, false, false);
        // The surface must hold exactly its pixels, or it is not handed out.
        const uint64_t expected = (uint64_t)width * height * depth * (m_texture.getBitsPerPixel() / 8);
        if (expected != m_surfaceBytes)
            m_surfaceBytes = 0;
    }

    const CZELTexture& m_texture;
    uint32_t m_endLevel;
    uint64_t m_offset;
    uint64_t m_surfaceBytes;
    bool m_started;
};

// Runs kernel(Pixel<T>* surface, const CSurfaceWalk&) on every surface of a
// standard-layout texture in place; the last surface's result is returned
// (false when there is none).
template <typename Kernel>
bool applyInPlace(CZELTexture& texture, Kernel&& kernel)
{
    if (!hasStandardLayout(texture))
        return false;
    return WithKernelType(texture.getChannelType(), [&](auto tag) {
        using T = decltype(tag);
        bool result = false;
        for (CSurfaceWalk walk(texture); walk.next();)
            result = kernel(walk.template pixels<T>(), walk);
        return result;
    });
}

// Runs kernel(tag, const CSurfaceWalk& from, const CSurfaceWalk& to) for the
// surfaces of levels [0, endLevel) of source and the surfaces at the same
// indices of destination, which must have the same member and face counts.
// tag carries the source's kernel channel type.
template <typename Kernel>
bool applyToNew(const CZELTexture& source, const CZELTexture& destination, uint32_t endLevel, Kernel&& kernel)
{
    return WithKernelType(source.getChannelType(), [&](auto tag) {
        bool result = false;
        CSurfaceWalk to(destination, 0, endLevel);
        for (CSurfaceWalk from(source, 0, endLevel); from.next() && to.next();)
            result = kernel(tag, from, to);
        return result;
    });
}
} // namespace

bool Flip(CZELTexture& texture, EZELTAxis axis)
{
    return applyInPlace(texture, [&](auto* surface, const CSurfaceWalk& walk) {
        return Flip(surface, walk.width, walk.height, walk.depth, axis);
    });
}

bool Rotate90(CZELTexture& texture, EZELTAxis axis, bool clockwise)
{
    if (!hasStandardLayout(texture))
        return false;
    // An axis the kernels do not turn about is refused before anything changes.
    if (axis != eZELTAxisX && axis != eZELTAxisY && axis != eZELTAxisZ)
        return false;
    CZELTextureHeader header(texture.getHeader());
    if (axis == eZELTAxisX)
    {
        header.setHeight(texture.getFileHeader().depth);
        header.setDepth(texture.getFileHeader().height);
    }
    else if (axis == eZELTAxisY)
    {
        header.setWidth(texture.getFileHeader().depth);
        header.setDepth(texture.getFileHeader().width);
    }
    else
    {
        header.setWidth(texture.getFileHeader().height);
        header.setHeight(texture.getFileHeader().width);
    }
    CZELTexture turned(header, nullptr);
    const bool result = applyToNew(texture, turned, 0xFFFFFFFFu, [&](auto tag, const CSurfaceWalk& from,
                                                                     const CSurfaceWalk& to) {
        using T = decltype(tag);
        return Rotate90(from.pixels<T>(), to.pixels<T>(), from.width, from.height, from.depth, axis, clockwise);
    });
    texture = std::move(turned);
    return result;
}

bool Border(CZELTexture& texture, uint32_t bx, uint32_t by, uint32_t bz)
{
    if (!hasStandardLayout(texture))
        return false;
    if (bx == 0 && by == 0 && bz == 0)
        return true;
    const uint64_t width = (uint64_t)texture.getWidth(0) + 2 * (uint64_t)bx;
    const uint64_t height = (uint64_t)texture.getHeight(0) + 2 * (uint64_t)by;
    const uint64_t depth = (uint64_t)texture.getDepth(0) + 2 * (uint64_t)bz;
    if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || depth > 0xFFFFFFFFu)
        return false;
    CZELTextureHeader header(texture.getHeader());
    header.setWidth((uint32_t)width);
    header.setHeight((uint32_t)height);
    header.setDepth((uint32_t)depth);
    header.setNumMIPLevels(1);
    if (!fitsInTexture(header))
        return false;
    CZELTexture bordered(header, nullptr);
    const bool result =
        applyToNew(texture, bordered, 1, [&](auto tag, const CSurfaceWalk& from, const CSurfaceWalk& to) {
            using T = decltype(tag);
            return Border(from.pixels<T>(), to.pixels<T>(), from.width, from.height, from.depth, to.width,
                          to.height, to.depth);
        });
    texture = std::move(bordered);
    texture.setBorder(bx, by, bz);
    return result;
}

bool Bleed(CZELTexture& texture)
{
    return applyInPlace(texture, [&](auto* surface, const CSurfaceWalk& walk) {
        return Bleed(surface, walk.width, walk.height, walk.depth);
    });
}

bool PreMultiplyAlpha(CZELTexture& texture)
{
    if (texture.isPreMultiplied())
        return false;
    if (!hasStandardLayout(texture))
        return false;
    const bool result = applyInPlace(texture, [&](auto* surface, const CSurfaceWalk& walk) {
        if (!surface)
            return false;
        PreMultiplySurface(surface, (uint64_t)walk.width * walk.height * walk.depth);
        return true;
    });
    texture.setIsPreMultiplied(true);
    return result;
}

bool Resize(CZELTexture& texture, const uint32_t& newWidth, const uint32_t& newHeight, const uint32_t& newDepth,
            EResizeMode mode)
{
    if (!hasStandardLayout(texture))
        return false;
    if (newWidth == 0 || newHeight == 0 || newDepth == 0)
        return false;
    if (mode != eResizeNearest && mode != eResizeLinear && mode != eResizeCubic)
        return false;
    const uint32_t oldWidth = texture.getWidth(0), oldHeight = texture.getHeight(0), oldDepth = texture.getDepth(0);
    if (newWidth == oldWidth && newHeight == oldHeight && newDepth == oldDepth)
        return true;

    CZELTextureHeader header(texture.getHeader());
    header.setWidth(newWidth);
    header.setHeight(newHeight);
    header.setDepth(newDepth);
    header.setNumMIPLevels(1);
    if (!fitsInTexture(header))
        return false;
    CZELTexture resized = CZELTexture::allocateUncleared(header); // every pixel is written

    // The border keeps its share of the image: new size x border / old size.
    uint32_t bx = 0, by = 0, bz = 0;
    texture.getBorder(bx, by, bz);
    auto rescale = [](uint32_t border, uint32_t newSize, uint32_t oldSize) {
        const uint64_t scaled = (uint64_t)newSize * border / oldSize;
        return scaled > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)scaled;
    };
    resized.setBorder(rescale(bx, newWidth, oldWidth), rescale(by, newHeight, oldHeight),
                      rescale(bz, newDepth, oldDepth));

    const bool result =
        applyToNew(texture, resized, 1, [&](auto tag, const CSurfaceWalk& from, const CSurfaceWalk& to) {
            using T = decltype(tag);
            return StretchImage(from.pixels<T>(), to.pixels<T>(), from.width, from.height, from.depth, to.width,
                                to.height, to.depth, mode);
        });
    if (!result && resized.getDataPtr(0, 0, 0))
        std::memset(resized.getDataPtr(0, 0, 0), 0, resized.getPixelDataSize()); // nothing uncleared escapes
    texture = std::move(resized);
    return result;
}

bool GenerateMIPMaps(CZELTexture& texture, EResizeMode mode, uint32_t mipLevels)
{
    if (!hasStandardLayout(texture) || mipLevels == 0)
        return false;
    if (mode != eResizeNearest && mode != eResizeLinear && mode != eResizeCubic)
        return false;
    if (mipLevels == 0xFFFFFFFFu)
    {
        uint32_t w = texture.getWidth(0), h = texture.getHeight(0), d = texture.getDepth(0);
        mipLevels = 1;
        while (w > 1 || h > 1 || d > 1)
        {
            w >>= 1;
            h >>= 1;
            d >>= 1;
            ++mipLevels;
        }
    }
    // Counts past the full chain are 1x1x1 levels; a count whose chain would not
    // fit in a texture is refused before anything is allocated.
    CZELTextureHeader header(texture.getHeader());
    header.setNumMIPLevels(mipLevels);
    if (!fitsInTexture(header))
        return false;
    CZELTexture chain = CZELTexture::allocateUncleared(header); // every level is written

    // Level 0 of every member and face is kept byte for byte.
    CSurfaceWalk to(chain, 0, 1);
    for (CSurfaceWalk from(texture, 0, 1); from.next() && to.next();)
    {
        if (!from.data || !to.data)
            return false;
        std::memcpy(to.data, from.data, (size_t)texture.getDataSize(0, false, false));
    }

    // Each further level from the one just above it, at the same member and face.
    const bool ok = WithKernelType(texture.getChannelType(), [&](auto tag) {
        using T = decltype(tag);
        CSurfaceWalk above(chain);
        for (CSurfaceWalk level(chain, 1); level.next() && above.next();)
            if (!StretchImage(above.pixels<T>(), level.pixels<T>(), above.width, above.height, above.depth,
                              level.width, level.height, level.depth, mode))
                return false;
        return true;
    });
    if (!ok)
        return false;
    texture = std::move(chain);
    return true;
}

bool GenerateNormalMap(CZELTexture& texture, float scale, CZELTString channelOrder)
{
    if (!hasStandardLayout(texture))
        return false;
    // A zero scale gives no normals: refused before anything changes.
    if (scale == 0.0f)
        return false;
    CZELTextureHeader header(texture.getHeader());
    header.setPixelFormat(ZELStandard32PixelType);
    header.setChannelType(eZELTVarTypeSignedFloat);
    if (!fitsInTexture(header))
        return false;
    CZELTexture normals(header, nullptr);
    channelOrder.toLower();
    const bool result = applyToNew(texture, normals, 0xFFFFFFFFu, [&](auto tag, const CSurfaceWalk& from,
                                                                      const CSurfaceWalk& to) {
        using T = decltype(tag);
        return CreateNormalMap(from.pixels<T>(), to.pixels<float>(), from.width, from.height, from.depth, scale,
                               channelOrder.c_str());
    });
    texture = std::move(normals);
    texture.setBumpMap(scale, channelOrder);
    return result;
}

bool ColourMIPMaps(CZELTexture& texture)
{
    return applyInPlace(texture, [&](auto* surface, const CSurfaceWalk& walk) {
        return ColourMIPMap(surface, walk.width, walk.height, walk.depth, walk.level);
    });
}
} // namespace zeltexture
