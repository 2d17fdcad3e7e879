// Feeds arbitrary bytes to the ZEL (version 3 and legacy) readers, all in
// memory: the bounded image constructor and loadFromMemory must agree, a
// texture that loads must write and load back unchanged, and it is transcoded
// to RGBA 8.8.8.8 so the codec decoders see the fuzzed data too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZELTexture.h"
#include "ZELTexture/ZELTextureAccess.h"
#include "ZELTranscode.h"

using zeltexture::CZELTexture;

namespace
{
bool SameTexture(const CZELTexture& a, const CZELTexture& b)
{
    ZELTextureHeaderV3 ha = a.getFileHeader(), hb = b.getFileHeader();
    if (memcmp(&ha, &hb, sizeof(ha)) != 0 || a.getPixelDataSize() != b.getPixelDataSize())
        return false;
    return a.getPixelDataSize() == 0 ||
           memcmp(a.getDataPtr(0, 0, 0), b.getDataPtr(0, 0, 0), a.getPixelDataSize()) == 0;
}

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        fprintf(stderr, "zel_reader: %s\n", what);
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CZELTexture fromMemory(data, size);
    CZELTexture loaded;
    const bool ok = loaded.loadFromMemory(data, size, CZELTString("fuzz.zel"));
    Check(SameTexture(fromMemory, loaded), "image constructor and loadFromMemory differ");
    const uint8_t* pixels = fromMemory.getDataPtr(0, 0, 0);
    Check(ok == (pixels != nullptr), "loadFromMemory result does not match the data");
    if (!pixels)
    {
        Check(fromMemory.getPixelDataSize() == 0, "failed load kept data");
        return 0;
    }
    Check(fromMemory.getPixelDataSize() == fromMemory.getDataSize(-1, true, true), "data size mismatch");
    Check(fromMemory.getPixelDataSize() <= size, "more data than input");
    // Touch the first byte and the end of the last surface.
    const uint32_t last = fromMemory.getNumMIPLevels() - 1;
    const uint8_t* lastSurface = fromMemory.getDataPtr(last, fromMemory.getNumArrayMembers() - 1,
                                                       fromMemory.getNumFaces() - 1);
    const uint32_t lastSize = fromMemory.getDataSize((int32_t)last, false, false);
    volatile uint8_t sink = pixels[0];
    if (lastSize)
    {
        Check(lastSurface != nullptr, "last surface missing");
        sink = sink ^ lastSurface[lastSize - 1];
    }
    (void)sink;
    (void)fromMemory.getCubeMapOrder();
    (void)fromMemory.getBumpMapOrder();
    (void)fromMemory.getNumTextureAtlasMembers();

    std::vector<uint8_t> image;
    Check(zeltexture::CZELTextureAccess::BuildZELFileImage(fromMemory, image), "writing a loaded texture failed");
    CZELTexture reloaded;
    Check(reloaded.loadFromMemory(image.data(), image.size(), CZELTString("again.zel")), "written image unreadable");
    Check(SameTexture(fromMemory, reloaded), "write and load changed the texture");

    (void)zeltexture::Transcode(fromMemory, zeltexture::ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm,
                                eZELTCSpacelRGB, zeltexture::eZELTCFast, false);
    return 0;
}
