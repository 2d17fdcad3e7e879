// Row walk shared by the codecs that pack two RGBA pixels into four bytes;
// not part of the library interface.
#ifndef PIXELPAIRS_H
#define PIXELPAIRS_H

#include <cstdint>

namespace zeltexture
{
namespace pixelpairs
{
// Bytes of the packed surface; 0 when it does not fit the result.
inline uint64_t packedBytes(uint32_t width, uint32_t height)
{
    const uint64_t bytes = ((uint64_t)width + 1) / 2 * 4 * height;
    return bytes > UINT32_MAX ? 0 : bytes;
}

// Packs every pair of RGBA pixels of a row with pack(p0, p1, out); an odd
// last pixel pairs with itself. Returns the packed size (0 when too large);
// with no source or destination only the size.
template <typename Pack>
uint32_t packRows(const void* source, void* destination, uint32_t width, uint32_t height, Pack pack)
{
    const uint64_t bytes = packedBytes(width, height);
    if (!source || !destination || bytes == 0)
        return (uint32_t)bytes;

    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint32_t y = 0; y < height; ++y)
    {
        for (uint32_t x = 0; x < width; x += 2, out += 4)
        {
            const uint8_t* p0 = in + (uint64_t)x * 4;
            const uint8_t* p1 = x + 1 < width ? p0 + 4 : p0;
            pack(p0, p1, out);
        }
        in += (uint64_t)width * 4;
    }
    return (uint32_t)bytes;
}

// Expands every packed pair into RGBA pixels with unpack(in, k, out) for
// pixel k (0 or 1) of the pair; an odd last pair gives one pixel. Returns
// the RGBA size (0 when either size is too large); with no source or
// destination only the size.
template <typename Unpack>
uint32_t unpackRows(const void* source, void* destination, uint32_t width, uint32_t height, Unpack unpack)
{
    const uint64_t bytes = (uint64_t)width * height * 4;
    if (bytes > UINT32_MAX || packedBytes(width, height) == 0)
        return 0;
    if (!source || !destination)
        return (uint32_t)bytes;

    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint32_t y = 0; y < height; ++y)
    {
        for (uint32_t x = 0; x < width; x += 2, in += 4)
        {
            const uint32_t count = x + 1 < width ? 2 : 1;
            for (uint32_t k = 0; k < count; ++k, out += 4)
                unpack(in, k, out);
        }
    }
    return (uint32_t)bytes;
}
} // namespace pixelpairs
} // namespace zeltexture

#endif
