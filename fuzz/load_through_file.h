// Writes fuzz input to a temporary file with the given extension and loads it
// through the texture's path constructor, as a user's file would be.
#ifndef LOAD_THROUGH_FILE_H
#define LOAD_THROUGH_FILE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ZELTexture.h"

inline void LoadThroughFile(const uint8_t* data, size_t size, const char* extension)
{
    const char* tmp = getenv("TMPDIR");
    const std::string path =
        std::string(tmp ? tmp : "/tmp") + "/fuzz_reader_" + std::to_string(getpid()) + extension;
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return;
    const bool written = fwrite(data, 1, size, file) == size;
    fclose(file);
    if (written)
    {
        zeltexture::CZELTexture texture(path.c_str());
        const uint8_t* pixels = texture.getDataPtr(0, 0, 0);
        // Touch the first and last byte so a bad size shows up.
        if (pixels && texture.getPixelDataSize())
        {
            volatile uint8_t sink = pixels[0] ^ pixels[texture.getPixelDataSize() - 1];
            (void)sink;
        }
    }
    unlink(path.c_str());
}

#endif
