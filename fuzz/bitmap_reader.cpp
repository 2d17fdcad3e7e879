// Feeds arbitrary bytes, through a private temporary file, to the bitmap
// layer's BMP reader.
#include <cstdint>
#include <cstdlib>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "fuzz_temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BITMAP* bitmap = new_empty_bitmap(0);
    if (!bitmap)
        return 0;
    if (bitmap_read(bitmap, FuzzFile("bitmap", data, size)))
    {
        // Touch the corner pixels so that a short array shows.
        volatile uint32_t sink = bitmap->pixels[0][0] ^ bitmap->pixels[bitmap->width - 1][bitmap->height - 1];
        (void)sink;
    }
    else if (bitmap->pixels)
        abort(); // a failed read keeps no pixel array
    delete_bitmap(bitmap);
    return 0;
}
