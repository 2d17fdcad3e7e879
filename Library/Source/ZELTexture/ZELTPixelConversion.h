// Per-pixel conversion between uncompressed layouts, and the standard-layout test.
#ifndef ZELTPIXELCONVERSION_H
#define ZELTPIXELCONVERSION_H

#include "ZELTextureDefines.h"

namespace zeltexture
{
// True for RGBA 8.8.8.8 / channel type 0, RGBA 16.16.16.16 / 4 and
// RGBA 32.32.32.32 / 8 or 12: the layouts the image operations accept.
bool isStandardPixelType(const PixelType& pixelType, const EZELTVariableType& channelType);
} // namespace zeltexture

#endif
