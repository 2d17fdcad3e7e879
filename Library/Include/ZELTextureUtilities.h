// Whole-texture image operations. Each accepts only the standard RGBA layouts
// (8-, 16- or 32-bit unsigned, or float channels; see isStandardPixelType)
// and returns false, leaving the texture unchanged, for any other.
#ifndef ZELTEXTUREUTILITIES_H
#define ZELTEXTUREUTILITIES_H

#include "ZELTExport.h"

#include "ZELTexture.h"

namespace zeltexture
{
// Mirrors every surface in place along the axis; metadata is not touched.
// An axis other than x, y or z changes nothing.
ZELT_EXPORT bool Flip(CZELTexture& texture, EZELTAxis axis);

// Turns every surface a quarter turn about the axis, exchanging the two
// dimensions of the turning plane (z: width/height, x: height/depth,
// y: width/depth). clockwise is the on-screen sense for z with row 0 at the
// top; the other value gives the opposite turn. Metadata is kept as it is.
ZELT_EXPORT bool Rotate90(CZELTexture& texture, EZELTAxis axis, bool clockwise);

// Grows level 0 of every surface by mirrored borders of bx, by, bz pixels on
// each side, drops the other levels and records the widths as the border.
ZELT_EXPORT bool Border(CZELTexture& texture, uint32_t bx, uint32_t by, uint32_t bz);

// Replaces the colour of nearly transparent pixels by the mean colour of the
// opaque pixels around them.
ZELT_EXPORT bool Bleed(CZELTexture& texture);

// Multiplies red, green and blue by alpha and sets the pre-multiplied flag;
// refuses a texture that is already flagged.
ZELT_EXPORT bool PreMultiplyAlpha(CZELTexture& texture);

// Resamples level 0 of every surface to the new size (one MIP level left)
// and rescales the border record.
ZELT_EXPORT bool Resize(CZELTexture& texture, const uint32_t& newWidth, const uint32_t& newHeight, const uint32_t& newDepth,
            EResizeMode mode);

// Rebuilds the MIP chain from level 0 with mipLevels levels in all;
// 0xFFFFFFFF asks for the full chain down to 1x1x1.
ZELT_EXPORT bool GenerateMIPMaps(CZELTexture& texture, EResizeMode mode, uint32_t mipLevels = 0xFFFFFFFFu);

// Turns the height map in the first channel into a float RGBA normal map and
// records scale and channel order as the bump map.
ZELT_EXPORT bool GenerateNormalMap(CZELTexture& texture, float scale, CZELTString channelOrder);

// Tints every MIP level below the first with a colour of its own.
ZELT_EXPORT bool ColourMIPMaps(CZELTexture& texture);
} // namespace zeltexture

#endif
