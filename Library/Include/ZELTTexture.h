// Helpers for building texture data by hand: twiddled (Morton) order,
// tiled filling and allocation of a version-3 header with room for pixels.
#ifndef ZELTTEXTURE_H
#define ZELTTEXTURE_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

// Index of (x, y) in twiddled order: bit i of y at bit 2i, bit i of x at
// bit 2i + 1. Only bits 0-15 of each coordinate count.
ZELT_EXPORT void ZELTTextureTwiddle(unsigned int& index, unsigned int x, unsigned int y);
ZELT_EXPORT void ZELTTextureDeTwiddle(unsigned int& x, unsigned int& y, unsigned int index);

// Fills a destination of destWidth x destHeight elements by repeating the
// source. In twiddled mode both are taken in twiddled order and the source
// must be a square with a power-of-two side.
ZELT_EXPORT void ZELTTextureLoadTiled(unsigned char* dest, unsigned int destWidth, unsigned int destHeight,
                          const unsigned char* source, unsigned int sourceWidth, unsigned int sourceHeight,
                          unsigned int elementSize, bool twiddled);

// One malloc block: a ZELTextureHeaderV3 followed by uninitialised room for
// the pixels (and, when mipMapped, the whole chain). Release with free.
// Null when the allocation fails or the size does not fit in memory.
ZELT_EXPORT ZELTextureHeaderV3* ZELTTextureCreate(unsigned int width, unsigned int height, unsigned int minWidth,
                                      unsigned int minHeight, unsigned int bitsPerPixel, bool mipMapped);

#endif
