// ZELTC-I block words, Morton block order and the reference decoder, against
// known answers.
#include <gtest/gtest.h>

#include <vector>

#include "Tools/ZELTDecompress.h"
#include "zeltc_test_util.h"

using namespace zeltexture;
using namespace zeltc_test;

namespace
{
// Checks the ZELTC-I format from the single block word up to whole decoded surfaces. The first
// tests read and write the colour and modulation fields of one block, and the Morton tests then
// hold one table of block orders against both the compressor's index and the decoder's fetches.
// The decoder tests build small surfaces with PutBlock or UniformBlocks, decode them to RGBA and
// compare chosen pixels with values worked out by hand. Uniform surfaces take colour interpolation
// out of the result, so that only the modulation decides a pixel.
struct WideningCase
{
    uint32_t colourWord;
    Pixel<uint8_t> a, b;
};

TEST(ZeltcBlockData, WidensStoredFieldsToWorkingPrecision)
{
    // Short fields are widened by repeating their top bits below: 4-bit 8 (1000) becomes 10001 =
    // 17, and 3-bit 4 (100) becomes 10010 = 18. A 3-bit alpha is only doubled, so 7 gives 14 and
    // 15 is left to opaque colours. Bits 15 and 31 mark A and B as opaque.
    const WideningCase cases[] = {
        // Opaque A 5:5:4 (blue 8 -> 17), opaque B 5:5:5.
        {0x8000u | (31u << 10) | (16u << 5) | (8u << 1) | 0x80000000u | (5u << 26) | (10u << 21) | (31u << 16),
         Px(31, 16, 17, 15), Px(5, 10, 31, 15)},
        // Translucent A 3:4:4:3 (alpha 7 -> 14, red 15 -> 31, green 1 -> 2, blue 4 -> 18),
        // translucent B 3:4:4:4 (alpha 3 -> 6, red 8 -> 17, blue 15 -> 31).
        {(7u << 12) | (15u << 8) | (1u << 4) | (4u << 1) | (3u << 28) | (8u << 24) | (0u << 20) | (15u << 16),
         Px(31, 2, 18, 14), Px(17, 0, 31, 6)},
        // All fields 0: translucent black with alpha 0.
        {0u, Px(0, 0, 0, 0), Px(0, 0, 0, 0)},
        // 3-bit blue 1 -> 4, 4-bit fields 1 -> 2.
        {(1u << 1) | (1u << 16), Px(0, 0, 4, 0), Px(0, 0, 2, 0)},
    };
    for (const WideningCase& c : cases)
    {
        ZELTCBlockData block;
        block.colourData = c.colourWord;
        EXPECT_TRUE(Same(block.getColourA(), c.a)) << std::hex << c.colourWord;
        EXPECT_TRUE(Same(block.getColourB(), c.b)) << std::hex << c.colourWord;
    }
}

struct QuantiseCase
{
    Pixel<uint8_t> colour;
    uint32_t bitsA; // bits 1-15
    uint32_t bitsB; // bits 16-31
};

TEST(ZeltcBlockData, QuantisesByTruncationAndKeepsTheOtherBits)
{
    // Only alpha 255 selects the opaque layout. Alpha 254 is stored as 254 >> 5 = 7 in the
    // translucent one, where red 200 keeps 200 >> 4 = 12. Blue of A has one bit less than blue of
    // B: 50 gives 50 >> 5 = 1 in A and 50 >> 4 = 3 in B.
    const QuantiseCase cases[] = {
        {Px(255, 128, 17, 255), 0x8000u | (31u << 10) | (16u << 5) | (1u << 1),
         0x80000000u | (31u << 26) | (16u << 21) | (2u << 16)},
        {Px(200, 100, 50, 254), (7u << 12) | (12u << 8) | (6u << 4) | (1u << 1),
         (7u << 28) | (12u << 24) | (6u << 20) | (3u << 16)},
        // No rounding: 7 and 15 keep only their top bits.
        {Px(7, 15, 15, 255), 0x8000u | (0u << 10) | (1u << 5) | (0u << 1), 0x80000000u | (1u << 21) | (1u << 16)},
        {Px(31, 31, 31, 31), (0u << 12) | (1u << 8) | (1u << 4) | (0u << 1), (1u << 24) | (1u << 20) | (1u << 16)},
    };
    for (const QuantiseCase& c : cases)
    {
        ZELTCBlockData block;
        // The bits of A start at 0 and all others at 1, so OR with bitsA is the exact result, and
        // a write into bit 0 or into the half of B would show.
        block.colourData = 0xFFFF0001u;
        block.setColourA(c.colour);
        EXPECT_EQ(block.colourData, 0xFFFF0001u | c.bitsA) << "A";
        // The reverse pattern for B: its upper half starts at 0, and the lower half with A and bit
        // 0 must stay all ones.
        block.colourData = 0x0000FFFFu;
        block.setColourB(c.colour);
        EXPECT_EQ(block.colourData, 0x0000FFFFu | c.bitsB) << "B";
    }
}

// The code of pixel (x, y) sits at bit 2 (4y + x), so (2, 1) is at bits 12-13 and (3, 3) at bits
// 30-31. Starting from all ones shows that a store clears the old code, starting from 0 that it
// sets the new one. Only the low two bits of the value count: 4 stores 0 and 7 stores 3.
TEST(ZeltcBlockData, StoresTwoBitCodesAtTheirPixel)
{
    ZELTCBlockData block;
    block.modulationData = 0xFFFFFFFFu;
    block.storeModulationValue4BPP(2, 1, 4); // low bits 0
    EXPECT_EQ(block.modulationData, ~(3u << 12));
    block.storeModulationValue4BPP(3, 3, 7);
    EXPECT_EQ(block.modulationData, ~(3u << 12));
    block.modulationData = 0;
    block.storeModulationValue4BPP(1, 0, 2);
    EXPECT_EQ(block.modulationData, 2u << 2);
}

struct MortonCase
{
    uint32_t across, down;
    std::vector<std::pair<uint32_t, uint32_t>> inOrder; // blocks at index 0, 1, ...
};

// Bit 0 of the index comes from y and bit 1 from x; the bits left over from the longer side go on
// top. In the 4 x 2 grid, block (2, 1) has y bit 1, low x bit 0 and high x bit 1, which gives 1 +
// 0 + 4 = 5.
const MortonCase kMorton[] = {
    {4, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}}},
    {2, 4, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}}},
    {2, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
};

TEST(ZeltcMorton, CompressorBlockIndex)
{
    std::vector<Pixel<uint8_t>> pixels(64 * 64);
    // The grid is passed to getTwiddleOffset on each call, so this 16 x 16 compressor serves grids
    // of other shapes.
    Open4 compressor(pixels.data(), 16, 16);
    for (const MortonCase& c : kMorton)
        for (uint32_t i = 0; i < c.inOrder.size(); ++i)
            EXPECT_EQ(compressor.getTwiddleOffset(c.across, c.down, c.inOrder[i].first, c.inOrder[i].second), i)
                << c.across << "x" << c.down << " block " << c.inOrder[i].first << "," << c.inOrder[i].second;
}

// Widened 5-bit red of an opaque colour A as the decoder outputs it at a
// block's own centre.
uint8_t Decoded5(uint32_t v)
{
    // At the centre the block's own colour has the full weight 16. The shifts then repeat the top
    // bits of v: 31 gives s = 496 and 248 + 7 = 255, and 16 gives s = 256 and 128 + 4 = 132.
    const uint32_t s = 16 * v;
    return (uint8_t)((s >> 1) + (s >> 6));
}

TEST(ZeltcMorton, DecoderFetchesEachBlockAtItsMortonIndex)
{
    for (const MortonCase& c : kMorton)
    {
        // 4 bpp; block at index i is uniform red 3i + 1 (5 bits).
        const uint32_t width = c.across * 4, height = c.down * 4;
        // The decoder reads a side of less than two blocks as two, so such a surface would need
        // more blocks than the table lists. The present grids all pass, the smallest being 8 x 8.
        if (width < 8 || height < 8)
            continue;
        std::vector<uint8_t> data(c.inOrder.size() * 8);
        for (uint32_t i = 0; i < c.inOrder.size(); ++i)
        {
            // Each block gets its own red, and the largest, 3 * 7 + 1 = 22, still fits 5 bits. A
            // longer table may go up to index 10 before the field overflows.
            const uint32_t red = 3 * i + 1;
            // A and B are equal, so the modulation has no effect on the result.
            PutBlock(data, i, 0, 0x8000u | (red << 10) | 0x80000000u | (red << 26));
        }
        std::vector<uint8_t> out((size_t)width * height * 4);
        ASSERT_EQ(ZELTDecompressZELTC(data.data(), 0, (int)width, (int)height, out.data()), data.size());
        for (uint32_t i = 0; i < c.inOrder.size(); ++i)
        {
            // Pixel (2, 2) of a 4 x 4 block is where the neighbouring blocks have weight 0. For
            // index 5 of the 4 x 2 grid, block (2, 1), that is pixel (10, 6).
            const uint32_t x = c.inOrder[i].first * 4 + 2, y = c.inOrder[i].second * 4 + 2;
            EXPECT_EQ(out[((size_t)y * width + x) * 4], Decoded5(3 * i + 1)) << "block " << i;
        }
    }
}

// A surface whose blocks all hold the same words.
std::vector<uint8_t> UniformBlocks(size_t blocks, uint32_t modulation, uint32_t colour)
{
    std::vector<uint8_t> data(blocks * 8);
    for (size_t i = 0; i < blocks; ++i)
        PutBlock(data, i, modulation, colour);
    return data;
}

const uint32_t kOpaqueRedAB = 0x8000u | (31u << 10) | 0x80000000u | (31u << 26);

TEST(ZeltcDecoder, RedSurface)
{
    const std::vector<uint8_t> data = UniformBlocks(4, 0, kOpaqueRedAB);
    // The fill differs from both expected values, 255 and 0, so a byte the decoder leaves alone
    // fails the comparison.
    std::vector<uint8_t> out(8 * 8 * 4, 0x77);
    EXPECT_EQ(ZELTDecompressZELTC(data.data(), 0, 8, 8, out.data()), 32u);
    for (size_t p = 0; p < 64; ++p)
        ASSERT_EQ(std::vector<uint8_t>(out.begin() + p * 4, out.begin() + p * 4 + 4),
                  (std::vector<uint8_t>{255, 0, 0, 255}))
            << p;
}

struct SizeCase
{
    int twoBpp, width, height;
    uint32_t bytesRead;
};

TEST(ZeltcDecoder, BytesReadAndSmallSurfaces)
{
    // Each side counts as at least two blocks: 1 x 1 reads 2 x 2 blocks of 8 bytes, 32 in all. At
    // 2 bpp, 2 x 32 reads 2 x 8 blocks, 128 bytes.
    const SizeCase cases[] = {
        {0, 1, 1, 32},   {1, 1, 1, 32},   {1, 16, 16, 64}, {0, 16, 16, 128},
        {0, 8, 8, 32},   {1, 16, 8, 32},  {0, 4, 16, 64},  {1, 2, 32, 128},
        {0, 64, 32, 1024}, {7, 8, 8, 32}, // any mode other than 1 is 4 bpp
    };
    for (const SizeCase& c : cases)
    {
        const std::vector<uint8_t> data = UniformBlocks(c.bytesRead / 8, 0, kOpaqueRedAB);
        const size_t bytes = (size_t)c.width * c.height * 4;
        // The 16 extra bytes stand guard behind the picture; padding added to a small surface must
        // not spill into them.
        std::vector<uint8_t> out(bytes + 16, 0x5A);
        EXPECT_EQ(ZELTDecompressZELTC(data.data(), c.twoBpp, c.width, c.height, out.data()), c.bytesRead)
            << c.width << "x" << c.height << " mode " << c.twoBpp;
        EXPECT_EQ(out[0], 255);
        for (size_t k = bytes; k < out.size(); ++k)
            ASSERT_EQ(out[k], 0x5A) << "wrote past " << c.width << "x" << c.height;
    }
}

TEST(ZeltcDecoder, RefusesSidesThatAreNotPowersOfTwoOrNotPositive)
{
    // More blocks than any of the sizes below could need, so a refusal comes from the sides and
    // not from the amount of data.
    const std::vector<uint8_t> data = UniformBlocks(64, 0, kOpaqueRedAB);
    const int sizes[][3] = {{0, 12, 8}, {0, 8, 24}, {1, 24, 8}, {0, 10, 8}, {0, 0, 8}, {0, 8, -4}, {1, -1, 1}};
    for (const auto& s : sizes)
    {
        std::vector<uint8_t> out(32 * 32 * 4, 0x5A);
        EXPECT_EQ(ZELTDecompressZELTC(data.data(), s[0], s[1], s[2], out.data()), 0u) << s[1] << "x" << s[2];
        // A refusal must leave the output as it was, besides returning 0.
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5A));
    }
    uint8_t pixel[4];
    // The buffer holds one pixel while 8 x 8 would need 256 bytes, so the null source has to be
    // refused before anything is written.
    EXPECT_EQ(ZELTDecompressZELTC(nullptr, 0, 8, 8, pixel), 0u);
}

TEST(ZeltcDecoder, PunchThroughPixel)
{
    // Mode bit 1, every code 2: weight 4 and alpha 0; A opaque red, B opaque blue.
    const uint32_t colour = 1u | 0x8000u | (31u << 10) | 0x80000000u | (31u << 16);
    const std::vector<uint8_t> data = UniformBlocks(4, 0xAAAAAAAAu, colour);
    std::vector<uint8_t> out(8 * 8 * 4);
    // Weight 4 of 8 gives 255 * 4 / 8 = 127 for red and for blue. The punch-through clears alpha
    // alone; the blended colour stays.
    ASSERT_EQ(ZELTDecompressZELTC(data.data(), 0, 8, 8, out.data()), 32u);
    for (size_t p = 0; p < 64; ++p)
        ASSERT_EQ(std::vector<uint8_t>(out.begin() + p * 4, out.begin() + p * 4 + 4),
                  (std::vector<uint8_t>{127, 0, 127, 0}))
            << p;
}

TEST(ZeltcDecoder, FourBppWeights)
{
    // A opaque black, B opaque white: the weight of each code, standard and
    // punch-through, read at a pixel of every code (row 0 holds codes 0-3).
    const uint32_t black = 0x8000u, white = 0x80000000u | (31u << 26) | (31u << 21) | (31u << 16);
    const uint32_t rowCodes = (0u << 0) | (1u << 2) | (2u << 4) | (3u << 6);
    for (uint32_t modeBit = 0; modeBit < 2; ++modeBit)
    {
        // The multiplication copies the byte of row 0 into all four rows.
        const uint32_t modulation = rowCodes * 0x01010101u;
        const std::vector<uint8_t> data = UniformBlocks(4, modulation, black | white | modeBit);
        std::vector<uint8_t> out(8 * 8 * 4);
        ASSERT_EQ(ZELTDecompressZELTC(data.data(), 0, 8, 8, out.data()), 32u);
        // Standard weights are 0, 3, 5 and 8 of 8: 255 * 3 / 8 gives 95 and 255 * 5 / 8 gives 159.
        // With the mode bit set, codes 1 and 2 both weigh 4, which gives 127, and code 2 also
        // makes alpha 0.
        const uint8_t expected[2][4] = {{0, 95, 159, 255}, {0, 127, 127, 255}};
        const uint8_t alpha[2][4] = {{255, 255, 255, 255}, {255, 255, 0, 255}};
        for (uint32_t x = 0; x < 4; ++x)
        {
            EXPECT_EQ(out[x * 4], expected[modeBit][x]) << "mode " << modeBit << " code " << x;
            EXPECT_EQ(out[x * 4 + 3], alpha[modeBit][x]) << "mode " << modeBit << " code " << x;
        }
    }
}

TEST(ZeltcDecoder, TwoBppInterpolationModes)
{
    // A black, B white. Even rows store codes 3, odd rows codes 0. Pixel (1, 0)
    // has white horizontal and black vertical neighbours, pixel (0, 1) the
    // reverse; pixel (0, 0) is stored (its code takes bit 1 twice).
    const uint32_t colour = 1u | 0x8000u | 0x80000000u | (31u << 26) | (31u << 21) | (31u << 16);
    struct ModeCase
    {
        const char* name;
        uint32_t modulation;
        uint8_t at10, at01;
    };
    // Each byte holds the four stored codes of one row, lowest row first. Bit 0 belongs to pixel
    // (0, 0) and bit 20 to pixel (4, 2); both serve as mode flags here. Averaging both directions
    // gives weight (8 + 8 + 0 + 0) / 4 = 4 and so 127, while a single direction gives pure white
    // or black.
    const ModeCase cases[] = {
        {"both directions (bit 0 clear)", 0x00FF00FEu, 127, 127},
        {"horizontal only (bit 0, not bit 20)", 0x00EF00FFu, 255, 0},
        {"vertical only (bits 0 and 20)", 0x00FF00FFu, 0, 255},
    };
    for (const ModeCase& c : cases)
    {
        const std::vector<uint8_t> data = UniformBlocks(4, c.modulation, colour);
        std::vector<uint8_t> out(16 * 8 * 4);
        ASSERT_EQ(ZELTDecompressZELTC(data.data(), 1, 16, 8, out.data()), 32u);
        EXPECT_EQ(out[(0 * 16 + 0) * 4], 255) << c.name;
        EXPECT_EQ(out[(0 * 16 + 1) * 4], c.at10) << c.name;
        EXPECT_EQ(out[(1 * 16 + 0) * 4], c.at01) << c.name;
        EXPECT_EQ(out[(1 * 16 + 1) * 4], 0) << c.name;
        EXPECT_EQ(out[(2 * 16 + 4) * 4], 255) << c.name; // (4, 2) forced to code 3
    }
    // Direct mode: one bit per pixel.
    const std::vector<uint8_t> direct = UniformBlocks(4, 0x0000000Fu, colour & ~1u);
    std::vector<uint8_t> out(16 * 8 * 4);
    ASSERT_EQ(ZELTDecompressZELTC(direct.data(), 1, 16, 8, out.data()), 32u);
    EXPECT_EQ(out[3 * 4], 255);
    EXPECT_EQ(out[4 * 4], 0);
}

TEST(ZeltcDecoder, PixelZeroBlendsTheFourCornerBlocks)
{
    // 16 x 16 at 4 bpp: 4 x 4 blocks, uniform opaque colours with reds 8 at
    // (3, 3), 16 at (0, 3), 4 at (3, 0), 0 at (0, 0), 31 elsewhere.
    std::vector<uint8_t> data(16 * 8);
    // Morton indices of a 4 x 4 grid, with x and y bits interleaved and y lowest: (3, 0) is 2 + 8
    // = 10 and (0, 3) is 1 + 4 = 5.
    const uint32_t order[4][4] = {{0, 2, 8, 10}, {1, 3, 9, 11}, {4, 6, 12, 14}, {5, 7, 13, 15}}; // [y][x]
    for (uint32_t by = 0; by < 4; ++by)
        for (uint32_t bx = 0; bx < 4; ++bx)
        {
            // Pixel (0, 0) lies up and left of its block's centre, so its other three corners wrap
            // round to the far edges. The 31 in the remaining blocks makes a fetch from a wrong
            // neighbour visible.
            uint32_t red = 31;
            if (bx == 3 && by == 3)
                red = 8;
            if (bx == 0 && by == 3)
                red = 16;
            if (bx == 3 && by == 0)
                red = 4;
            if (bx == 0 && by == 0)
                red = 0;
            PutBlock(data, order[by][bx], 0, 0x8000u | (red << 10) | 0x80000000u | (red << 26));
        }
    std::vector<uint8_t> out(16 * 16 * 4);
    ASSERT_EQ(ZELTDecompressZELTC(data.data(), 0, 16, 16, out.data()), 128u);
    EXPECT_EQ(out[0], 57); // s = 4 (8 + 16 + 4 + 0) = 112: 56 + 1
    // The centre of block (0, 0) takes that block's red alone, which is 0, with nothing from the
    // wrapped neighbours.
    EXPECT_EQ(out[(2 * 16 + 2) * 4], 0);
}
} // namespace
