// Builds a texture, converts it, resizes it, saves and loads it back through
// the installed library's public headers.
#include <cstdio>
#include <cstring>

#include "ZELTexture.h"
#include "ZELTextureUtilities.h"
#include "ZELTranscode.h"

using namespace zeltexture;

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: consumer OUTPUT.zel\n");
        return 2;
    }
    CZELTextureHeader header;
    header.setPixelFormat(PixelType('r', 'g', 'b', 'a', 8, 8, 8, 8).value);
    header.setChannelType(eZELTVarTypeUnsignedByteNorm);
    header.setWidth(8);
    header.setHeight(8);
    CZELTexture texture(header);
    uint8_t* pixels = texture.getDataPtr();
    if (!pixels)
        return 1;
    for (size_t i = 0; i < texture.getPixelDataSize(); ++i)
        pixels[i] = (uint8_t)(i * 7);
    if (!GenerateMIPMaps(texture, eResizeLinear) ||
        !Transcode(texture, PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB,
                   eZELTCFast, false))
        return 1;
    if (!texture.saveFile(CZELTString(argv[1])))
        return 1;
    CZELTexture loaded(argv[1]);
    if (loaded.getNumMIPLevels() != 4 || loaded.getPixelDataSize() != texture.getPixelDataSize() ||
        memcmp(loaded.getDataPtr(), texture.getDataPtr(), texture.getPixelDataSize()) != 0)
        return 1;
    printf("consumer: %u MIP levels, %zu bytes\n", loaded.getNumMIPLevels(), loaded.getPixelDataSize());
    return 0;
}
