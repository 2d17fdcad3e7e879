// One packed ZELTC-I block: a modulation word and a colour word.
#ifndef ZELTCBLOCKDATA_H
#define ZELTCBLOCKDATA_H

#include <cstdint>

#include "ZELTPixel.h"

namespace zeltexture
{
// Colour word: bit 0 mode, bits 1-14 colour A (bit 15 its opaque flag),
// bits 16-30 colour B (bit 31 its opaque flag).
struct ZELTCBlockData
{
    uint32_t modulationData = 0;
    uint32_t colourData = 0;

    // Widens a 4-bit or 3-bit field to five bits.
    static uint8_t widen4(uint32_t v) { return (uint8_t)((v << 1) | (v >> 3)); }
    static uint8_t widen3(uint32_t v) { return (uint8_t)((v << 2) | (v >> 1)); }

    // Colours at working precision: red, green, blue 0-31, alpha 0-15.
    Pixel<uint8_t> getColourA() const
    {
        const uint32_t w = colourData;
        if (w & 0x8000u)
            return {{(uint8_t)((w >> 10) & 31), (uint8_t)((w >> 5) & 31), widen4((w >> 1) & 15), 15}};
        return {{widen4((w >> 8) & 15), widen4((w >> 4) & 15), widen3((w >> 1) & 7), (uint8_t)(((w >> 12) & 7) << 1)}};
    }

    Pixel<uint8_t> getColourB() const
    {
        const uint32_t w = colourData;
        if (w & 0x80000000u)
            return {{(uint8_t)((w >> 26) & 31), (uint8_t)((w >> 21) & 31), (uint8_t)((w >> 16) & 31), 15}};
        return {{widen4((w >> 24) & 15), widen4((w >> 20) & 15), widen4((w >> 16) & 15),
                 (uint8_t)(((w >> 28) & 7) << 1)}};
    }

    // Stores an 8-bit colour, keeping the top bits of each channel; alpha 255
    // selects the opaque layout.
    void setColourA(const Pixel<uint8_t>& c)
    {
        const uint32_t r = c.channels[0], g = c.channels[1], b = c.channels[2], a = c.channels[3];
        uint32_t bits;
        if (a == 255)
            bits = 0x8000u | ((r >> 3) << 10) | ((g >> 3) << 5) | ((b >> 4) << 1);
        else
            bits = ((a >> 5) << 12) | ((r >> 4) << 8) | ((g >> 4) << 4) | ((b >> 5) << 1);
        colourData = (colourData & 0xFFFF0001u) | bits;
    }

    void setColourB(const Pixel<uint8_t>& c)
    {
        const uint32_t r = c.channels[0], g = c.channels[1], b = c.channels[2], a = c.channels[3];
        uint32_t bits;
        if (a == 255)
            bits = 0x80000000u | ((r >> 3) << 26) | ((g >> 3) << 21) | ((b >> 3) << 16);
        else
            bits = ((a >> 5) << 28) | ((r >> 4) << 24) | ((g >> 4) << 20) | ((b >> 4) << 16);
        colourData = (colourData & 0x0000FFFFu) | bits;
    }

    // Puts the low two bits of code at pixel (x, y) of a 4 x 4 block.
    void storeModulationValue4BPP(uint32_t x, uint32_t y, uint32_t code)
    {
        const uint32_t shift = 2 * (x + 4 * y);
        modulationData = (modulationData & ~(3u << shift)) | ((code & 3u) << shift);
    }
};

static_assert(sizeof(ZELTCBlockData) == 8, "a block is 8 bytes");
} // namespace zeltexture

#endif
