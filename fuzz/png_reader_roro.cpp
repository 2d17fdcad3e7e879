// Feeds arbitrary bytes, through a private temporary file, to the search
// compressor's PNG reader.
#include <cstdint>
#include <cstdlib>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/roro/pngrw.h"
#include "fuzz_temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BITMAP* bitmap = new_empty_bitmap(1);
    if (!bitmap)
        return 0;
    int alphaUsed = -1;
    if (png_read(bitmap, FuzzFile("png_roro", data, size), &alphaUsed))
    {
        if (alphaUsed != 0 && alphaUsed != 1)
            abort();
        volatile uint32_t sink = bitmap->pixels[0][0] ^ bitmap->pixels[bitmap->width - 1][bitmap->height - 1];
        (void)sink;
    }
    delete_bitmap(bitmap);
    return 0;
}
