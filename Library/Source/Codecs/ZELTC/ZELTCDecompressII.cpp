/*
 * Decodes a surface through Decompress into a temporary bitmap held as one heap array per pixel
 * column, then copies the top-left w x h part to dst row by row. The bitmap covers whole blocks,
 * so it can be larger than dst.
 */
#include "ZELTCDecompressII.h"

#include <cstdlib>
#include <cstring>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/roro/decomp.h"

uint32_t ZELTCDecompressVersion2(const void* src, void* dst, uint32_t w, uint32_t h, bool twoBpp)
{
    const uint64_t bytes = static_cast<uint64_t>(w) * h * 4u;
    if (bytes > UINT32_MAX)
        return 0;
    const uint32_t result = static_cast<uint32_t>(bytes);
    // An empty surface also ends here, returning 0.
    if (!src || !dst || result == 0)
        return result;

    const uint32_t blockWidth = twoBpp ? 8 : 4;
    // Rounds up to whole blocks: at 2 bpp a width of 10 gives (10 + 7) / 8 * 8 = 16.
    const uint64_t paddedW = (static_cast<uint64_t>(w) + blockWidth - 1) / blockWidth * blockWidth;
    const uint64_t paddedH = (static_cast<uint64_t>(h) + 3) / 4 * 4;
    // The bitmap's dimensions are stored as int32_t below.
    if (paddedW > INT32_MAX || paddedH * 4u > INT32_MAX)
        return 0;

    uint32_t** columns = static_cast<uint32_t**>(std::malloc(sizeof(uint32_t*) * paddedW));
    if (!columns)
        return 0;
    for (uint64_t x = 0; x < paddedW; ++x)
    {
        columns[x] = static_cast<uint32_t*>(std::malloc(paddedH * 4u));
        if (!columns[x])
        {
            // Only columns before x were allocated.
            for (uint64_t k = 0; k < x; ++k)
                std::free(columns[k]);
            std::free(columns);
            return 0;
        }
    }

    BITMAP bitmap;
    std::memset(&bitmap, 0, sizeof(bitmap));
    bitmap.width = static_cast<int32_t>(paddedW);
    bitmap.height = static_cast<int32_t>(paddedH);
    bitmap.pixels = columns;
    bitmap.has_alpha = 1;
    bitmap.error = 0;
    Decompress(static_cast<const uint8_t*>(src), 0, 1, 4, twoBpp ? 2 : 4, bitmap.width, bitmap.height, 1, 1, &bitmap, 0);

    uint8_t* out = static_cast<uint8_t*>(dst);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
        {
            // Indexed column first; swapping bytes 0 and 2 turns the bitmap's BGRA order into
            // RGBA.
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&columns[x][y]);
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
            out[3] = p[3];
            out += 4;
        }

    for (uint64_t x = 0; x < paddedW; ++x)
        std::free(columns[x]);
    std::free(columns);
    return result;
}
