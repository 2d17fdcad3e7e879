// Access to texture internals for the library's own tools (fuzz targets).
#ifndef ZELTEXTUREACCESS_H
#define ZELTEXTUREACCESS_H

#include <vector>

#include "ZELTexture.h"

namespace zeltexture
{
struct CZELTextureAccess
{
    // The version-3 file image saveFile would write for a ".zel" name.
    static bool BuildZELFileImage(const CZELTexture& texture, std::vector<uint8_t>& image)
    {
        return texture.buildZELFileImage(image);
    }
};
} // namespace zeltexture

#endif
