// Loads fuzz input straight from memory with the reader a file name with the
// given extension selects, and touches the pixel data it produced.
#ifndef LOAD_FROM_MEMORY_H
#define LOAD_FROM_MEMORY_H

#include <cstdint>
#include <cstdlib>

#include "ZELTexture.h"

inline void LoadFromMemory(const uint8_t* data, size_t size, const char* fileName)
{
    zeltexture::CZELTexture texture;
    const bool loaded = texture.loadFromMemory(data, size, CZELTString(fileName));
    const uint8_t* pixels = texture.getDataPtr(0, 0, 0);
    if (loaded != (pixels != nullptr) || (!loaded && texture.getPixelDataSize() != 0))
        abort();
    // Touch the first and last byte so a bad size shows up.
    if (pixels && texture.getPixelDataSize())
    {
        volatile uint8_t sink = pixels[0] ^ pixels[texture.getPixelDataSize() - 1];
        (void)sink;
    }
}

#endif
