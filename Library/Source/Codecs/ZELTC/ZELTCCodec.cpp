/*
 * Checks a ZELTC request, works out its byte count and hands it to the encoder or decoder that
 * fits the version and quality. Compression rounds the sides up to whole blocks, answers a size
 * query when a pointer is null, and pads a version 1 surface before the search runs. Its version
 * and size checks come before the size query, so a query also returns 0 for a request they would
 * refuse.
 */
#include "ZELTCCodec.h"
#include "ZELTCDecompressII.h"

#include <cstring>
#include <memory>

#include "ZELTCDecompressII.h"
#include "ZELTCSearchSeam.h"
#include "Tools/ZELTDecompress.h"
#include "zeltcMW.h"

namespace zeltexture
{
namespace
{
// Keeps the 32-bit size arithmetic in range: 4 bits x 4096 x 4096 is 67108864.
const uint32_t kMaxSide = 4096;

bool isPowerOfTwo(uint32_t v)
{
    // v & (v - 1) clears the lowest set bit, so a single-bit value leaves 0; 0 itself is excluded
    // first.
    return v != 0 && (v & (v - 1)) == 0;
}

// index mod n, non-negative.
uint32_t wrapped(int64_t index, uint32_t n)
{
    // % takes the sign of the dividend: -4 % 3 gives -1, which the next line lifts to 2.
    const int64_t r = index % (int64_t)n;
    return (uint32_t)(r < 0 ? r + n : r);
}

// The surface padded to whole blocks: the last columns, then the last rows,
// repeated (taken modulo the side when the surface is narrower than the padding).
std::unique_ptr<uint8_t[]> paddedCopy(const uint8_t* source, uint32_t width, uint32_t height, uint32_t paddedWidth,
                                      uint32_t paddedHeight)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[(size_t)paddedWidth * paddedHeight * 4]);
    // Distance back to the repeated pixels. Width 5 padded to 8 gives 3, so columns 5, 6, 7 copy
    // 2, 3, 4.
    const int64_t shiftX = (int64_t)paddedWidth - width, shiftY = (int64_t)paddedHeight - height;
    for (uint32_t y = 0; y < height; ++y)
    {
        uint8_t* row = copy.get() + (size_t)y * paddedWidth * 4;
        memcpy(row, source + (size_t)y * width * 4, (size_t)width * 4);
        for (uint32_t x = width; x < paddedWidth; ++x)
            memcpy(row + (size_t)x * 4, row + (size_t)wrapped((int64_t)x - shiftX, width) * 4, 4);
    }
    // Must follow the loop above: whole padded rows are copied, which also fills the bottom right
    // corner.
    for (uint32_t y = height; y < paddedHeight; ++y)
        memcpy(copy.get() + (size_t)y * paddedWidth * 4,
               copy.get() + (size_t)wrapped((int64_t)y - shiftY, height) * paddedWidth * 4, (size_t)paddedWidth * 4);
    return copy;
}

} // namespace

uint32_t ZELTCCompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                       bool alpha, bool twoBpp, uint32_t version, uint32_t quality)
{
    if (version > 1)
        return 0;
    const uint32_t blockWidth = twoBpp ? 8 : 4, bitsPerPixel = twoBpp ? 2 : 4;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return 0;
    const uint32_t paddedWidth = (width + blockWidth - 1) / blockWidth * blockWidth;
    const uint32_t paddedHeight = (height + 3) / 4 * 4;
    const uint32_t size = bitsPerPixel * paddedWidth * paddedHeight / 8;
    if (version == 0)
    {
        // ZELTC-I is never padded, and its Morton order needs a power-of-two
        // grid of at least 2 x 2 blocks.
        if (paddedWidth != width || paddedHeight != height)
            return 0;
        const uint32_t across = width / blockWidth, down = height / 4;
        if (!isPowerOfTwo(across) || !isPowerOfTwo(down) || across < 2 || down < 2)
            return 0;
    }
    if (!source || !destination)
        return size;

    std::unique_ptr<uint8_t[]> padded;
    const uint8_t* image = static_cast<const uint8_t*>(source);
    if (paddedWidth != width || paddedHeight != height)
    {
        padded = paddedCopy(image, width, height, paddedWidth, paddedHeight);
        image = padded.get();
    }

    // Version 0 has passed the whole-block check, so image is still the caller's buffer here.
    if (version == 0 && quality == 0)
        return zeltcCompressMW(image, destination, width, height, alpha, true, twoBpp, 8);

    // Version 0 at quality 0 has already returned, so its remaining levels move down by one:
    // quality 1 runs at effort 0.
    const int effort = version == 1 ? (int)quality : (int)quality - 1;
    const int failed = GetZELTCCompressTextureEntry()(image, 1, (int)paddedWidth, (int)paddedHeight, 0,
                                                       static_cast<unsigned char*>(destination), effort, 0, 0, 0, 4,
                                                       (int)bitsPerPixel, (int)version, 0, (int)version, 0, nullptr);
    return failed ? 0 : size;
}

uint32_t ZELTCDecompress(const void* source, void* destination, const uint32_t& width, const uint32_t& height,
                         bool twoBpp, const uint32_t& version)
{
    if (version > 1)
        return 0;
    const uint64_t bytes = (uint64_t)width * height * 4;
    if (bytes > UINT32_MAX)
        return 0;
    if (!source || !destination)
        return (uint32_t)bytes;
    if (version == 1)
        return ZELTCDecompressVersion2(source, destination, width, height, twoBpp);
    // The decoder takes int sides, so values that do not fit are refused before the casts.
    if (width > (uint32_t)INT32_MAX || height > (uint32_t)INT32_MAX)
        return 0;
    if (!ZELTDecompressZELTC(source, twoBpp ? 1 : 0, (int)width, (int)height,
                             static_cast<unsigned char*>(destination)))
        return 0;
    return (uint32_t)bytes;
}
} // namespace zeltexture
