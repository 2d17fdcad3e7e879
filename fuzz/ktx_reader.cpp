// Feeds arbitrary bytes to the KTX reader through the path constructor.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ZELTexture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        const char* tmp = getenv("TMPDIR");
        return std::string(tmp ? tmp : "/tmp") + "/fuzz_ktx_reader_" + std::to_string(getpid()) + ".ktx";
    }();
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return 0;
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
    return 0;
}
