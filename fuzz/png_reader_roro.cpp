// Feeds arbitrary bytes, through a private temporary file, to the search
// compressor's PNG reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ZELTC/libsimutil/bitmap.h"
#include "ZELTC/roro/pngrw.h"

namespace
{
std::string tempPath;

void removeTemp()
{
    if (!tempPath.empty())
        unlink(tempPath.c_str());
}

const char* fuzzFile(const uint8_t* data, size_t size)
{
    if (tempPath.empty())
    {
        char name[] = "/tmp/mipforge_png_roro_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            abort();
        close(fd);
        tempPath = name;
        atexit(removeTemp);
    }
    FILE* file = fopen(tempPath.c_str(), "wb");
    if (!file)
        abort();
    if (size && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
    return tempPath.c_str();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BITMAP* bitmap = new_empty_bitmap(1);
    if (!bitmap)
        return 0;
    int alphaUsed = -1;
    if (png_read(bitmap, fuzzFile(data, size), &alphaUsed))
    {
        if (alphaUsed != 0 && alphaUsed != 1)
            abort();
        volatile uint32_t sink = bitmap->pixels[0][0] ^ bitmap->pixels[bitmap->width - 1][bitmap->height - 1];
        (void)sink;
    }
    delete_bitmap(bitmap);
    return 0;
}
