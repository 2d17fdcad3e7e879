// Feeds arbitrary bytes, straight from memory, to the picture loader (PNG,
// JPEG and BMP chosen by signature).
#include "ZELBitmap.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CZELBitmap bitmap(data, size);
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
