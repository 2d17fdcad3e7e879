// Shared helpers of the ZELTC tests: pixels, packed blocks and compressors
// whose working state a test can set and read.
#ifndef ZELTC_TEST_UTIL_H
#define ZELTC_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "Codecs/ZELTC/ZELTC2bppCompressor.h"
#include "Codecs/ZELTC/ZELTC4bppCompressor.h"

namespace zeltc_test
{
using zeltexture::Pixel;

inline Pixel<uint8_t> Px(int r, int g, int b, int a)
{
    return {{(uint8_t)r, (uint8_t)g, (uint8_t)b, (uint8_t)a}};
}

inline bool Same(const Pixel<uint8_t>& a, const Pixel<uint8_t>& b)
{
    return memcmp(a.channels, b.channels, 4) == 0;
}

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = (uint8_t)(seed >> 24);
    }
    return bytes;
}

// A surface of one colour.
inline std::vector<Pixel<uint8_t>> Uniform(uint32_t width, uint32_t height, Pixel<uint8_t> colour)
{
    return std::vector<Pixel<uint8_t>>((size_t)width * height, colour);
}

// 8 little-endian bytes of a block.
inline void PutBlock(std::vector<uint8_t>& data, size_t index, uint32_t modulation, uint32_t colour)
{
    for (int k = 0; k < 4; ++k)
    {
        data[index * 8 + k] = (uint8_t)(modulation >> (8 * k));
        data[index * 8 + 4 + k] = (uint8_t)(colour >> (8 * k));
    }
}

// Compressors whose protected state the tests set and read.
template <class Base>
class Open : public Base
{
public:
    Open(const Pixel<uint8_t>* source, uint32_t width, uint32_t height) : Base(source, width, height) {}
    Pixel<uint8_t>* source() { return this->m_pSource.get(); }
    Pixel<uint8_t>* colourA() { return this->m_pColourA.get(); }
    Pixel<uint8_t>* colourB() { return this->m_pColourB.get(); }
    Pixel<uint8_t>* upscaledA() { return this->m_pUpscaledA.get(); }
    Pixel<uint8_t>* upscaledB() { return this->m_pUpscaledB.get(); }
    typename Base::ModulationRecord& record(uint32_t bx, uint32_t by)
    {
        return this->m_pModulations[(size_t)by * this->m_uiBlocksAcross + bx];
    }
    // Sets every pixel of block (bx, by) of an image.
    void fillBlock(Pixel<uint8_t>* image, uint32_t bx, uint32_t by, Pixel<uint8_t> colour)
    {
        const uint32_t W = this->m_uiBlockWidth;
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < W; ++x)
                image[(size_t)(by * 4 + y) * this->m_uiWidth + bx * W + x] = colour;
    }
};

using Open4 = Open<zeltexture::ZELTC4bppCompressor>;
using Open2 = Open<zeltexture::ZELTC2bppCompressor>;
} // namespace zeltc_test

#endif
