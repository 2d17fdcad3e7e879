// Feeds arbitrary bytes to the ZEL (version 3 and legacy) readers: the
// bounded memory constructor, and the path constructor through a file.
// A texture that loads must save and load back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "ZELTexture.h"

using zeltexture::CZELTexture;

namespace
{
std::string g_InPath;
std::string g_OutPath;

void RemoveFiles()
{
    unlink(g_InPath.c_str());
    unlink(g_OutPath.c_str());
}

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
    if (g_InPath.empty())
    {
        const std::string base = "/tmp/zel_reader_fuzz_" + std::to_string((long)getpid());
        g_InPath = base + "_in.zel";
        g_OutPath = base + "_out.zel";
        atexit(RemoveFiles);
    }

    CZELTexture fromMemory(data, size);
    const uint8_t* pixels = fromMemory.getDataPtr(0, 0, 0);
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

    FILE* file = fopen(g_InPath.c_str(), "wb");
    if (!file)
        return 0;
    fwrite(data, 1, size, file);
    fclose(file);
    Check(SameTexture(fromMemory, CZELTexture(g_InPath.c_str())), "file and memory readers differ");

    Check(fromMemory.saveFile(CZELTString(g_OutPath.c_str())), "save of a loaded texture failed");
    Check(SameTexture(fromMemory, CZELTexture(g_OutPath.c_str())), "save and load changed the texture");
    return 0;
}
