// DXT1 to DXT5: block known answers, the encoder's colour and alpha rules,
// partial blocks, sizes and bounds.
#include "BCCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zeltexture;

namespace
{
struct RGBA
{
    uint8_t r, g, b, a;
};

// The default of 16 pixels fills one block; a count of 1 makes the input for a 1 x 1 surface.
std::vector<uint8_t> flatBlock(RGBA c, uint32_t pixels = 16)
{
    std::vector<uint8_t> out;
    for (uint32_t k = 0; k < pixels; ++k)
        out.insert(out.end(), {c.r, c.g, c.b, c.a});
    return out;
}

// Compresses in two calls: the null output asks for the size, and the second call must report the
// same number of bytes. The expectation is not fatal, so callers still receive the buffer after a
// mismatch.
std::vector<uint8_t> encode(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, uint32_t version)
{
    std::vector<uint8_t> out(DXTCompress(pixels.data(), nullptr, w, h, version));
    EXPECT_EQ(DXTCompress(pixels.data(), out.data(), w, h, version), out.size());
    return out;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h, uint32_t version)
{
    // Sixteen guard bytes follow the surface. They must still be 0xCD after decoding and are then
    // cut off, so callers can compare the whole vector with expected pixels.
    std::vector<uint8_t> out((size_t)w * h * 4 + 16, 0xCD);
    EXPECT_EQ(DXTDecompress(blocks.data(), out.data(), w, h, version), (uint32_t)w * h * 4);
    for (size_t i = (size_t)w * h * 4; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xCD) << "written past the surface at " << i;
    out.resize((size_t)w * h * 4);
    return out;
}

uint32_t le32(const uint8_t* p)
{
    // The top byte is widened to unsigned first; as a promoted int, a value of 0x80 or more would
    // be shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Reads the palette index of pixel k, counted row by row. The indices start 4 bytes after the
// colours, so colourOffset is 0 for DXT1 and would be 8 where an alpha half comes first.
uint32_t indexOf(const std::vector<uint8_t>& block, size_t colourOffset, int k)
{
    return (le32(&block[colourOffset + 4]) >> (2 * k)) & 3;
}

// A DXT1 colour block from its two colours and 16 indices.
std::vector<uint8_t> colourBlock(uint16_t c0, uint16_t c1, const int (&indices)[16])
{
    uint32_t bits = 0;
    // Pixel 0 takes the lowest two bits. A row with indices 0, 1, 2, 3 becomes the byte 0xE4.
    for (int k = 0; k < 16; ++k)
        bits |= (uint32_t)indices[k] << (2 * k);
    return {(uint8_t)c0, (uint8_t)(c0 >> 8), (uint8_t)c1, (uint8_t)(c1 >> 8),
            (uint8_t)bits, (uint8_t)(bits >> 8), (uint8_t)(bits >> 16), (uint8_t)(bits >> 24)};
}

std::vector<uint8_t> pixelAt(const std::vector<uint8_t>& rgba, size_t k)
{
    return std::vector<uint8_t>(rgba.begin() + k * 4, rgba.begin() + k * 4 + 4);
}
} // namespace

TEST(DxtBlocks, FlatRedAndTransparentBlocks)
{
    // Red 255 keeps its top five bits, 31 << 11 = 0xF800, stored low byte first as 00 F8.
    const std::vector<uint8_t> red = encode(flatBlock({255, 0, 0, 255}), 4, 4, 1);
    EXPECT_EQ(red, (std::vector<uint8_t>{0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(decode(red, 4, 4, 1), flatBlock({255, 0, 0, 255}));

    const std::vector<uint8_t> clear = encode(flatBlock({40, 80, 120, 0}), 4, 4, 1);
    // Colour 0 must not exceed colour 1 here, because that order selects three-colour mode, the
    // DXT1 mode in which index 3 means transparent.
    EXPECT_EQ(le32(&clear[0]) & 0xFFFF, 0u);
    // The source colour survives as colour 1: 5, 20 and 15 pack to 0x2A8F.
    EXPECT_EQ(le32(&clear[0]) >> 16, (uint32_t)((40 >> 3) << 11 | (80 >> 2) << 5 | (120 >> 3)));
    EXPECT_EQ(le32(&clear[4]), 0xFFFFFFFFu);
    // Index 3 decodes to transparent black, so the colour 40, 80, 120 is not recovered.
    EXPECT_EQ(decode(clear, 4, 4, 1), flatBlock({0, 0, 0, 0}));
}

TEST(DxtBlocks, DecoderPalettes)
{
    // Puts all four palette entries in each row, so pixels 0 to 3 show the entire palette.
    const int ramp[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
    // Colour 0 below colour 1: three-colour mode in DXT1.
    const std::vector<uint8_t> three = decode(colourBlock(0x001F, 0xF800, ramp), 4, 4, 1);
    EXPECT_EQ(pixelAt(three, 0), (std::vector<uint8_t>{0, 0, 255, 255}));
    EXPECT_EQ(pixelAt(three, 1), (std::vector<uint8_t>{255, 0, 0, 255}));
    // The midpoint of 0 and 255 is cut down to 127, not rounded up.
    EXPECT_EQ(pixelAt(three, 2), (std::vector<uint8_t>{127, 0, 127, 255}));
    EXPECT_EQ(pixelAt(three, 3), (std::vector<uint8_t>{0, 0, 0, 0}));

    const std::vector<uint8_t> four = decode(colourBlock(0xFFFF, 0x0000, ramp), 4, 4, 1);
    // These pin the decoder's own blends, 167 and 87, where exact thirds of 255 would be 170 and
    // 85.
    EXPECT_EQ(pixelAt(four, 2), (std::vector<uint8_t>{167, 167, 167, 255}));
    EXPECT_EQ(pixelAt(four, 3), (std::vector<uint8_t>{87, 87, 87, 255}));

    // DXT2 to DXT5 colour blocks use four colours whatever the order.
    for (uint32_t version : {2u, 3u, 4u, 5u})
    {
        std::vector<uint8_t> block(8, 0);
        block[0] = block[1] = 0xFF; // DXT5: alpha 255 everywhere; DXT3: nibbles 0 and F
        // Black comes first here, an order that means three colours in DXT1. With four colours,
        // index 2 leans to colour 0 and gives the darker 87, the mirror of the white-first case
        // above.
        const std::vector<uint8_t> colours = colourBlock(0x0000, 0xFFFF, ramp);
        block.insert(block.end(), colours.begin(), colours.end());
        const std::vector<uint8_t> out = decode(block, 4, 4, version);
        EXPECT_EQ(out[2 * 4], 87) << version;
        EXPECT_EQ(out[3 * 4], 167) << version;
    }
}

TEST(DxtBlocks, ExplicitAndInterpolatedAlpha)
{
    // DXT3: alpha 0xAB keeps the nibble 0xA and decodes to 170.
    const std::vector<uint8_t> dxt3 = encode(flatBlock({10, 20, 30, 0xAB}), 4, 4, 3);
    // Each byte packs the 4-bit alphas of two pixels, so a flat 0xA fills the 8 alpha bytes with
    // 0xAA.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(dxt3[i], 0xAA) << i;
    // A nibble is widened by 17: 10 * 17 = 170.
    EXPECT_EQ(decode(dxt3, 4, 4, 3)[3], 170);

    // DXT5: flat alpha 128 stores 128, 128 and index 0 everywhere.
    const std::vector<uint8_t> flat = encode(flatBlock({10, 20, 30, 128}), 4, 4, 5);
    EXPECT_EQ(std::vector<uint8_t>(flat.begin(), flat.begin() + 8), (std::vector<uint8_t>{128, 128, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(decode(flat, 4, 4, 5)[3], 128);

    // With 0 and 255 present, 128 takes index 4, which decodes to 145.
    std::vector<uint8_t> pixels = flatBlock({10, 20, 30, 128});
    // Pixel 0 becomes transparent and pixel 1 opaque, while the other fourteen stay at 128. The
    // extremes become the end points.
    pixels[3] = 0;
    pixels[7] = 255;
    const std::vector<uint8_t> ramp = encode(pixels, 4, 4, 5);
    EXPECT_EQ(ramp[0], 255);
    EXPECT_EQ(ramp[1], 0);
    // Gathers the alpha half as one little-endian number: 16 bits of end points, then 3 bits per
    // pixel, so pixels 0, 1 and 2 start at bits 16, 19 and 22.
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | ramp[i];
    EXPECT_EQ((bits >> 16) & 7, 1u); // alpha 0: alpha1
    EXPECT_EQ((bits >> 19) & 7, 0u); // alpha 255: alpha0
    // Index 4 stands for (4 * 255 + 3 * 0) / 7 = 145, at distance 17 from 128; index 5 gives 109,
    // at distance 19.
    EXPECT_EQ((bits >> 22) & 7, 4u);
    const std::vector<uint8_t> out = decode(ramp, 4, 4, 5);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[7], 255);
    EXPECT_EQ(out[11], 145);

    // The helpers on a block inside a wider surface (stride 8 pixels).
    std::vector<uint8_t> wide(8 * 4 * 4, 0);
    // Columns 4 to 7 stay 0, so a helper that ignored the stride would pick up zeros and miss the
    // values expected below.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            wide[(y * 8 + x) * 4 + 3] = (uint8_t)(y * 64 + x * 16);
    uint16_t explicitAlpha[4];
    storeAlpha(wide.data(), explicitAlpha, 8);
    // Row 0 holds alphas 0, 16, 32 and 48, whose high nibbles 0 to 3 are packed with the first
    // pixel lowest. Row 3 runs from 192 to 240, hence 0xFEDC.
    EXPECT_EQ(explicitAlpha[0], 0x3210);
    EXPECT_EQ(explicitAlpha[3], 0xFEDC);
    uint32_t interpolated[2];
    storeInterpolatedAlpha(wide.data(), interpolated, 8);
    // The largest alpha, 3 * 64 + 3 * 16 = 240, is the first end point and the smallest, 0, the
    // second.
    EXPECT_EQ(interpolated[0] & 0xFFFF, 240u | (0u << 8));
    EXPECT_EQ((interpolated[0] >> 16) & 7, 1u); // pixel 0 holds the smallest alpha
}

TEST(DxtEncoder, ColourCountsAndBlockAlpha)
{
    // The channels are passed as separate arrays, one float per pixel.
    float r[16], g[16], b[16];
    for (int k = 0; k < 16; ++k)
    {
        r[k] = 8.0f;
        g[k] = 4.0f;
        b[k] = 7.0f; // 7 >> 3 = 0: the same 5:6:5 colour as blue 0
    }
    uint16_t colours[2] = {0, 0};
    // Colours are compared after reduction to 5:6:5: 8 >> 3 and 4 >> 2 are both 1, so all sixteen
    // pixels count as one colour.
    EXPECT_EQ(countColours(r, g, b, colours), 1);
    EXPECT_EQ(colours[0], (1 << 11) | (1 << 5));
    b[5] = 255.0f;
    EXPECT_EQ(countColours(r, g, b, colours), 2);
    // Colours are stored in the order they are met: pixel 0 fills the first slot and pixel 5, with
    // blue 255 >> 3 = 31, the second.
    EXPECT_EQ(colours[1], (1 << 11) | (1 << 5) | 31);
    r[9] = 255.0f;
    // A third distinct colour is counted although the array has room for just two.
    EXPECT_EQ(countColours(r, g, b, colours), 3);

    int32_t alpha[16];
    for (int32_t& a : alpha)
        a = 1;
    // An entry of 1 counts as opaque, and a single 0, even in the last position, is enough to
    // report transparency.
    EXPECT_FALSE(hasBlockAlpha(alpha));
    alpha[15] = 0;
    EXPECT_TRUE(hasBlockAlpha(alpha));
}

TEST(DxtEncoder, TwoColourRules)
{
    // Black and white, opaque: colour 0 the larger, pixels equal to colour 1 get 1.
    std::vector<uint8_t> pixels = flatBlock({255, 255, 255, 255});
    for (int k : {1, 6, 11})
        pixels[k * 4] = pixels[k * 4 + 1] = pixels[k * 4 + 2] = 0;
    const std::vector<uint8_t> opaque = encode(pixels, 4, 4, 1);
    // The low half is colour 0, white, and the high half colour 1, black. This descending order
    // selects four-colour mode.
    EXPECT_EQ(le32(&opaque[0]), 0x0000FFFFu);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(indexOf(opaque, 0, k), (k == 1 || k == 6 || k == 11) ? 1u : 0u) << k;
    // Black and white survive 5:6:5 unchanged, so the round trip is exact.
    EXPECT_EQ(decode(opaque, 4, 4, 1), pixels);

    // With a transparent pixel: colour 0 the smaller, three-colour mode.
    pixels[15 * 4 + 3] = 0;
    const std::vector<uint8_t> clear = encode(pixels, 4, 4, 1);
    EXPECT_EQ(le32(&clear[0]), 0xFFFF0000u);
    // The end points have changed places, so black now takes index 0 and white index 1.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(indexOf(clear, 0, k), k == 15 ? 3u : ((k == 1 || k == 6 || k == 11) ? 0u : 1u)) << k;
    std::vector<uint8_t> expected = pixels;
    expected[15 * 4] = expected[15 * 4 + 1] = expected[15 * 4 + 2] = 0;
    EXPECT_EQ(decode(clear, 4, 4, 1), expected);

    // DXT2 to DXT5 keep four colours and the transparent pixel's colour.
    const std::vector<uint8_t> dxt5 = encode(pixels, 4, 4, 5);
    EXPECT_EQ(le32(&dxt5[8]), 0x0000FFFFu);
    EXPECT_EQ(decode(dxt5, 4, 4, 5), pixels);
}

TEST(DxtEncoder, LineFitWithAndWithoutTransparency)
{
    // A grey ramp: four-colour mode, indices in order along the ramp.
    std::vector<uint8_t> pixels;
    for (int k = 0; k < 16; ++k)
    {
        // Steps of 17 cover 0 to 255 in sixteen pixels.
        const uint8_t v = (uint8_t)(k * 17);
        pixels.insert(pixels.end(), {v, v, v, 255});
    }
    const std::vector<uint8_t> ramp = encode(pixels, 4, 4, 1);
    const uint32_t c0 = le32(&ramp[0]) & 0xFFFF, c1 = le32(&ramp[0]) >> 16;
    EXPECT_EQ(c0, 0xFFFFu);
    EXPECT_EQ(c1, 0x0000u);
    const uint32_t order[4] = {1, 3, 2, 0}; // from colour 1 to colour 0
    // Translates each index to its position between colour 1 and colour 0, which must not fall as
    // the greys brighten. The raw indices run 1, 3, 2, 0 and are not monotonic themselves.
    uint32_t rank = 0;
    for (int k = 0; k < 16; ++k)
    {
        const uint32_t index = indexOf(ramp, 0, k);
        uint32_t r = 0;
        while (order[r] != index)
            ++r;
        EXPECT_GE(r, rank) << k;
        rank = r;
    }
    const std::vector<uint8_t> out = decode(ramp, 4, 4, 1);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_LE(std::abs(out[i] - pixels[i]), 43) << i;

    // Transparent pixels take index 3, the others at most index 2.
    pixels[0 * 4 + 3] = 0;
    pixels[9 * 4 + 3] = 0;
    const std::vector<uint8_t> clear = encode(pixels, 4, 4, 1);
    // Equal end points are accepted too, since DXT1 needs colour 0 strictly above colour 1 for
    // four-colour mode.
    EXPECT_LE(le32(&clear[0]) & 0xFFFF, le32(&clear[0]) >> 16);
    const std::vector<uint8_t> clearOut = decode(clear, 4, 4, 1);
    for (int k = 0; k < 16; ++k)
    {
        const bool transparent = k == 0 || k == 9;
        // Checked both ways: a transparent pixel must use index 3, and an opaque one must not, or
        // it would vanish.
        EXPECT_EQ(indexOf(clear, 0, k) == 3, transparent) << k;
        EXPECT_EQ(clearOut[k * 4 + 3], transparent ? 0 : 255) << k;
        if (!transparent)
        {
            // Three greys span the range in steps of about 127, hence a bound near 64. One channel
            // suffices because the pixels are grey.
            EXPECT_LE(std::abs(clearOut[k * 4] - pixels[k * 4]), 64) << k;
        }
    }
}

// Four pixels each of red, green, blue and grey 85: every centred colour is
// orthogonal to (1, 1, 1), so the first power step has no direction.
TEST(DxtEncoder, DegenerateBlockUsesVarianceAxis)
{
    // The mean is 85 in each channel. Red minus the mean is (170, -85, -85), which sums to 0;
    // green and blue behave alike, and grey leaves zero.
    const RGBA kinds[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {85, 85, 85, 255}};
    std::vector<uint8_t> pixels;
    for (int k = 0; k < 16; ++k)
    {
        const RGBA& c = kinds[k % 4];
        pixels.insert(pixels.end(), {c.r, c.g, c.b, c.a});
    }
    const std::vector<uint8_t> block = encode(pixels, 4, 4, 1);
    // Red, the first channel of largest variance, against its opposite cyan.
    EXPECT_EQ(le32(&block[0]) & 0xFFFF, 0xF800u);
    // This is (0, 127, 127) in 5:6:5: 31 << 5 plus 15 gives 0x03EF.
    EXPECT_EQ(le32(&block[0]) >> 16, (uint32_t)((127 >> 2) << 5 | (127 >> 3)));
    for (int k = 0; k < 16; ++k)
    {
        // In the order of kinds: red is colour 0, green and blue share colour 1, and grey takes
        // index 3, the blend leaning towards colour 1.
        const uint32_t expected[4] = {0, 1, 1, 3};
        EXPECT_EQ(indexOf(block, 0, k), expected[k % 4]) << k;
    }
    const std::vector<uint8_t> out = decode(block, 4, 4, 1);
    EXPECT_EQ(pixelAt(out, 0), (std::vector<uint8_t>{255, 0, 0, 255}));

    // A flat block of one channel direction still encodes as expected.
    const std::vector<uint8_t> same = encode(flatBlock({85, 85, 85, 255}), 4, 4, 4);
    // Red and blue keep five bits: 85 >> 3 = 10, which expands to 82. Green keeps six: 85 >> 2 =
    // 21, which expands to 85.
    EXPECT_EQ(decode(same, 4, 4, 4), flatBlock({82, 85, 82, 255}));
}

TEST(DxtSurfaces, PartialBlocksRepeatTheEdges)
{
    // Neither side is a multiple of 4, so the surface needs 2 x 2 blocks with partial ones on the
    // right and at the bottom.
    const uint32_t w = 6, h = 5;
    std::vector<uint8_t> pixels((size_t)w * h * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (uint8_t)((i * 37 + (i >> 2) * 11) & 0xFF);
    // The same picture padded to 8 x 8 by repeating the last column and row.
    std::vector<uint8_t> padded(8 * 8 * 4);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            memcpy(&padded[(y * 8 + x) * 4], &pixels[((std::min(y, h - 1)) * w + std::min(x, w - 1)) * 4], 4);
    for (uint32_t version = 1; version <= 5; ++version)
    {
        const std::vector<uint8_t> blocks = encode(pixels, w, h, version);
        EXPECT_EQ(blocks.size(), (version == 1 ? 8u : 16u) * 4);
        // Identical blocks prove that missing pixels are filled by repeating the edges; any other
        // filling would be visible in the encoded bytes.
        EXPECT_EQ(blocks, encode(padded, 8, 8, version)) << version;
        // The same blocks are decoded at both sizes. The smaller output must be a crop of the
        // larger, though its rows are packed at 6 pixels instead of 8.
        const std::vector<uint8_t> full = decode(blocks, 8, 8, version);
        const std::vector<uint8_t> part = decode(blocks, w, h, version);
        for (uint32_t y = 0; y < h; ++y)
            EXPECT_EQ(0, memcmp(&part[y * w * 4], &full[y * 8 * 4], w * 4)) << version << " row " << y;
    }
    // A 1 x 1 level still takes one whole block.
    const std::vector<uint8_t> one = encode(flatBlock({255, 0, 0, 255}, 1), 1, 1, 1);
    EXPECT_EQ(one, (std::vector<uint8_t>{0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(decode(one, 1, 1, 1), flatBlock({255, 0, 0, 255}, 1));
}

TEST(DxtSurfaces, SizesQueriesAndRefusals)
{
    struct Case
    {
        // Sizes count whole blocks: 4 x 12 is three DXT1 blocks, 24 bytes, and 5 x 3 is two DXT5
        // blocks, 32 bytes. A zero side or a version outside 1 to 5 gives 0.
        uint32_t w, h, version, compressed;
    } cases[] = {{8, 8, 1, 32}, {8, 8, 2, 64}, {8, 8, 3, 64}, {8, 8, 4, 64}, {8, 8, 5, 64},
                 {4, 12, 1, 24}, {5, 3, 5, 32}, {0, 4, 1, 0}, {4, 0, 1, 0}, {4, 4, 0, 0}, {4, 4, 6, 0}};
    // Far smaller than most of the surfaces below, which works because a null on either side turns
    // the call into a size query that touches no pixels.
    uint8_t pixel[4] = {1, 2, 3, 4};
    for (const Case& c : cases)
    {
        EXPECT_EQ(DXTCompress(pixel, nullptr, c.w, c.h, c.version), c.compressed) << c.w << "x" << c.h;
        EXPECT_EQ(DXTCompress(nullptr, pixel, c.w, c.h, c.version), c.compressed) << c.w << "x" << c.h;
        // The decoded size follows the true dimensions, not the blocks: 5 x 3 gives 60 bytes.
        const uint32_t decoded = (c.version >= 1 && c.version <= 5 && c.h) ? c.w * c.h * 4 : 0;
        EXPECT_EQ(DXTDecompress(nullptr, pixel, c.w, c.h, c.version), decoded) << c.w << "x" << c.h;
    }
    // Sizes that do not fit the 32-bit result are refused.
    EXPECT_EQ(DXTCompress(pixel, nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu, 5), 0u);
    // The pixels would take 65536 * 65536 * 4 = 2^34 bytes.
    EXPECT_EQ(DXTDecompress(nullptr, nullptr, 65536, 65536, 1), 0u);
}
