// Builds a texture, converts it, resizes it, saves and loads it back,
// round-trips a block through the DXT codec and flips a row with an image
// kernel, through the installed library's public headers.
#include <cstdio>
#include <cstring>

#include "BCCodec.h"
#include "ZELTKernels.h"
#include "ZELTThreads.h"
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

    // One opaque red DXT1 block: colour 0 is 0xF800, every index 0.
    uint8_t red[4 * 4 * 4];
    for (size_t i = 0; i < sizeof(red); i += 4)
    {
        red[i] = 255;
        red[i + 1] = red[i + 2] = 0;
        red[i + 3] = 255;
    }
    uint8_t block[8];
    uint8_t decoded[sizeof(red)];
    const uint32_t side = 4, dxt1 = 1;
    static const uint8_t kRedBlock[8] = {0x00, 0xF8, 0, 0, 0, 0, 0, 0};
    if (DXTCompress(red, block, side, side, dxt1) != sizeof(block) || memcmp(block, kRedBlock, sizeof(block)) != 0 ||
        DXTDecompress(block, decoded, side, side, dxt1) != sizeof(decoded) || memcmp(decoded, red, sizeof(red)) != 0)
        return 1;
    // A kernel instance from the library: two pixels swap places.
    Pixel<uint8_t> row[2];
    row[0][0] = 1;
    row[1][0] = 2;
    const uint32_t two = 2, one = 1;
    if (!Flip(row, two, one, one, eZELTAxisX) || row[0][0] != 2 || row[1][0] != 1)
        return 1;
    ZELTSetThreadCount(1);
    if (ZELTGetThreadCount() != 1)
        return 1;
    printf("consumer: DXT1 block %02x%02x\n", block[1], block[0]);
    return 0;
}
