// Feeds arbitrary bytes, through a temporary file, to the picture loader
// (PNG, JPEG and BMP chosen by signature).
#include "ZELBitmap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string path;
    if (path.empty())
    {
        char name[] = "/tmp/mipforge_picture_fuzz_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            abort();
        close(fd);
        path = name;
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        abort();
    if (size && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);

    CZELBitmap bitmap(path.c_str());
    if (bitmap.getDataPtr())
    {
        // Touch the first and last pixel so that a short buffer shows.
        const uint8_t* px = bitmap.getDataPtr();
        const size_t bytes = 4ull * bitmap.getWidth() * bitmap.getHeight();
        volatile uint8_t sink = px[0] ^ px[bytes - 1];
        (void)sink;
    }
    return 0;
}
