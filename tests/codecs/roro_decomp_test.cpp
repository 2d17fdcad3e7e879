// The search compressor's ZELTC-I/II decoder on hand-built blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/roro/decomp.h"
#include "Codecs/ZELTC/roro/singtabmatch.h"

namespace
{
using Rgba = std::array<int, 4>;

// Lets unique_ptr release a bitmap through delete_bitmap, so a test that stops at a failed ASSERT
// does not leak it.
struct BitmapDeleter
{
    void operator()(BITMAP* b) const { delete_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<BITMAP, BitmapDeleter>;

// One 64-bit block as two words. In the packed data the modulation word comes first and the colour
// word second.
struct Block
{
    uint32_t modulation = 0;
    uint32_t colour = 0;
};

// Colour word fields of the four-channel formats.
uint32_t opaqueA(uint32_t r5, uint32_t g5, uint32_t b4)
{
    // Red sits at bits 10 to 14, green at 5 to 9 and blue, one bit shorter, at 1 to 4. Bit 0 is
    // the mode flag and bit 15 a format flag, and both are left for the caller to add.
    return (r5 << 10) | (g5 << 5) | (b4 << 1);
}
uint32_t translucentA(uint32_t a3, uint32_t r4, uint32_t g4, uint32_t b3)
{
    // Alpha sits at bits 12 to 14, red at 8 to 11, green at 4 to 7 and blue at 1 to 3. The
    // arguments are not masked, so a value too wide would spill into the next field.
    return (a3 << 12) | (r4 << 8) | (g4 << 4) | (b3 << 1);
}
uint32_t opaqueB(uint32_t r5, uint32_t g5, uint32_t b5)
{
    // Colour B has five bits for each channel at bits 16 to 30, as it gives none away to the mode
    // flag.
    return (r5 << 26) | (g5 << 21) | (b5 << 16);
}
uint32_t translucentB(uint32_t a3, uint32_t r4, uint32_t g4, uint32_t b4)
{
    // Alpha takes bits 28 to 30, followed by three 4-bit channels down to bit 16.
    return (a3 << 28) | (r4 << 24) | (g4 << 20) | (b4 << 16);
}
// Their meaning depends on the version. In ZELTC-II bit 31 marks both colours opaque and bit 15 is
// the hard flag; in ZELTC-I bit 15 marks A opaque and bit 31 marks B.
const uint32_t kBit15 = 1u << 15, kBit31 = 1u << 31;

// 4 bpp modulation word with every pixel at index v.
uint32_t allIndices(uint32_t v)
{
    // Two bits per pixel, so v must be 0 to 3. Index 2 gives 0xAAAAAAAA.
    uint32_t m = 0;
    for (int k = 0; k < 16; ++k)
        m |= v << (2 * k);
    return m;
}

// Writes both words low byte first by shifting, so the data is the same whatever the byte order of
// the host.
std::vector<uint8_t> pack(const std::vector<Block>& blocks)
{
    std::vector<uint8_t> data(blocks.size() * 8);
    for (size_t i = 0; i < blocks.size(); ++i)
        for (int b = 0; b < 4; ++b)
        {
            data[8 * i + b] = static_cast<uint8_t>(blocks[i].modulation >> (8 * b));
            data[8 * i + 4 + b] = static_cast<uint8_t>(blocks[i].colour >> (8 * b));
        }
    return data;
}

// Decodes into a fresh bitmap; returns the pixels as RGBA per (x, y).
std::vector<Rgba> decode(const std::vector<Block>& blocks, int isII, int channels, int bpp, int w, int h, int wrap = 1,
                         int linear = 1)
{
    const std::vector<uint8_t> data = pack(blocks);
    BitmapPtr bm(new_bitmap(w, h, 1, nullptr));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(1, Decompress(data.data(), 0, isII, channels, bpp, w, h, wrap, linear, bm.get(), 0));
    std::vector<Rgba> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            uint8_t r, g, b, a;
            bitmap_get_pixel_rgba(bm.get(), x, y, &r, &g, &b, &a);
            // Pixels are stored in raster order, so the tests address pixel (x, y) as y * w + x.
            out[static_cast<size_t>(y) * w + x] = {r, g, b, a};
        }
    return out;
}

int widen5to8(int v)
{
    // Repeats the top three bits at the bottom so that the full range is reached: 31 becomes 255,
    // and 16 becomes 132.
    return (v << 3) | (v >> 2);
}

TEST(RoroDecompress, PunchThroughInBothVersions)
{
    // Mode 1, index 2 everywhere; A opaque red, B opaque green.
    Block blk;
    blk.modulation = allIndices(2);
    blk.colour = 1u | opaqueA(31, 0, 0) | opaqueB(0, 31, 0) | kBit31;
    const std::vector<Block> grid(16, blk);
    // In ZELTC-II index 2 of mode 1 gives transparent black, dropping the colour as well as the
    // alpha.
    for (const Rgba& p : decode(grid, 1, 4, 4, 16, 16))
        EXPECT_EQ((Rgba{0, 0, 0, 0}), p);
    Block one = blk;
    one.colour |= kBit15; // ZELTC-I: A opaque too
    // ZELTC-I keeps the blended colour and clears the alpha alone. Weight 4 of 8 between red and
    // green gives (255 * 4) >> 3 = 127 in both channels.
    for (const Rgba& p : decode(std::vector<Block>(16, one), 0, 4, 4, 16, 16))
        EXPECT_EQ((Rgba{127, 127, 0, 0}), p);
}

TEST(RoroDecompress, TranslucentColourBAlpha)
{
    // B translucent with alpha bits 7, shown alone (index 3, weight 8).
    Block blk;
    blk.modulation = allIndices(3);
    // Neither opaque flag is set, so A and B are both read in the translucent layout.
    blk.colour = translucentA(0, 1, 2, 3) | translucentB(7, 4, 5, 6);
    // ZELTC-II widens B's alpha bits 7 to 15, and 15 * 17 = 255.
    for (const Rgba& p : decode(std::vector<Block>(16, blk), 1, 4, 4, 16, 16))
        EXPECT_EQ(255, p[3]);
    for (const Rgba& p : decode(std::vector<Block>(16, blk), 0, 4, 4, 16, 16))
    {
        // ZELTC-I appends a zero bit instead, so 7 becomes 14 and 14 * 17 = 238.
        EXPECT_EQ(238, p[3]);
        // A 4-bit channel first grows to five bits by repeating its top bit and then to eight: 4
        // becomes 8 and then 66.
        EXPECT_EQ(widen5to8((4 << 1) | (4 >> 3)), p[0]);
        EXPECT_EQ(widen5to8((6 << 1) | (6 >> 3)), p[2]);
    }
}

// Reference bilinear interpolation of one 5-bit channel at 4 bpp.
int interpolate4(int P, int Q, int R, int S, int fx, int fy)
{
    // P, Q, R and S are the upper left, upper right, lower left and lower right blocks, and fx and
    // fy count 0 to 3 pixels from P's centre. T and B are the blends along the upper and lower
    // edge, at four times scale.
    const int T = fx * (Q - P) + (P << 2), B = fx * (S - R) + (R << 2);
    // The full blend is at sixteen times scale, and halving it leaves the 5-bit value times eight.
    // Adding the top bits then widens it: for 31 in all corners, 496 >> 1 = 248 and 248 + 7 = 255.
    const int v = ((B - T) * fy + 4 * T) >> 1;
    return v + (v >> 5);
}

TEST(RoroDecompress, WrapAndClampAtTheOrigin)
{
    // 4 x 4 blocks of distinct opaque colours A; index 0 shows A alone.
    std::vector<Block> grid(16);
    // The factors 7 and 5 give neighbouring blocks different reds, so picking a wrong neighbour
    // changes the result.
    auto red = [](int bx, int by) { return (bx * 7 + by * 5 + 3) & 31; };
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            grid[by * 4 + bx].colour = opaqueA(static_cast<uint32_t>(red(bx, by)), 0, 0) | kBit31;
    const std::vector<Rgba> wrapped = decode(grid, 1, 4, 4, 16, 16, 1);
    // Pixel (0, 0) lies two pixels before the centre of block (0, 0), so with wrapping the other
    // three blocks come from the far edges. The reds 7, 18, 24 and 3 blend to 107.
    EXPECT_EQ(interpolate4(red(3, 3), red(0, 3), red(3, 0), red(0, 0), 2, 2), wrapped[0][0]);
    const std::vector<Rgba> clamped = decode(grid, 1, 4, 4, 16, 16, 0);
    // Without wrapping the window moves inside the surface: blocks (0, 0), (1, 0), (0, 1) and (1,
    // 1) with the same fx and fy of 2. The reds 3, 10, 8 and 15 blend to 74.
    EXPECT_EQ(interpolate4(red(0, 0), red(1, 0), red(0, 1), red(1, 1), 2, 2), clamped[0][0]);
    // On a block's centre the colour is the block's own.
    EXPECT_EQ(widen5to8(red(1, 2)), wrapped[(2 * 4 + 2) * 16 + 1 * 4 + 2][0]);
}

TEST(RoroDecompress, HardFlagOnlyInVersionTwo)
{
    std::vector<Block> grid(4);
    for (int i = 0; i < 4; ++i)
    {
        grid[i].modulation = allIndices(static_cast<uint32_t>(i));
        // Both versions get the same bits: bit 15 is set in each block, and colours and indices
        // differ between blocks so that a hard choice shows up against a smooth blend.
        grid[i].colour = kBit15 | kBit31 | opaqueA(static_cast<uint32_t>(8 * i), 3, 1) | opaqueB(31, static_cast<uint32_t>(9 * i), 2);
    }
    const std::vector<Rgba> hard = decode(grid, 1, 4, 4, 8, 8);
    const std::vector<Rgba> smooth = decode(grid, 0, 4, 4, 8, 8);
    // How many pixels differ is left open; the test asks that the flag has an effect in one
    // version and not the other.
    int differing = 0;
    for (size_t i = 0; i < hard.size(); ++i)
        differing += hard[i] != smooth[i];
    EXPECT_GT(differing, 0);
    // ZELTC-I reads bit 15 as A's opaque flag: pixel (3, 2) blends P and Q
    // smoothly (fx = 1).
    const int a0 = 0, a1 = 8; // red of A in blocks 0 and 1
    // Block 0 has index 0, so A is shown alone. One pixel right of P's centre the red is a quarter
    // of the way from 0 to 8, which is 2, or 16 in eight bits. With fy = 0 the lower two blocks
    // have no influence.
    EXPECT_EQ(interpolate4(a0, a1, a0, a1, 1, 0), smooth[2 * 8 + 3][0]);
}

// The four blocks of a 2 x 2 grid in the order P, Q, R, S seen from the pixels
// (2..5, 2..5) at 4 bpp.
struct HardArea
{
    std::vector<Block> grid = std::vector<Block>(4);
    Rgba a[4], b[4]; // 8-bit colours of P, Q, R, S

    // modeBit goes into bit 0 of each colour word. Bits 15 and 31 make the blocks hard and opaque
    // in ZELTC-II.
    explicit HardArea(uint32_t modeBit)
    {
        for (uint32_t i = 0; i < 4; ++i)
        {
            // The steps keep the fields in range and make each channel differ from block to block:
            // red of A is 2, 9, 16, 23, and its 4-bit blue is 1, 4, 7, 10.
            const uint32_t ra = 2 + 7 * i, ga = 30 - 5 * i, ba = 1 + 3 * i;
            const uint32_t rb = 29 - 6 * i, gb = 4 + 6 * i, bb = 7 * i + 2;
            grid[i].colour = modeBit | kBit15 | kBit31 | opaqueA(ra, ga, ba) | opaqueB(rb, gb, bb);
            // A's blue has four bits and passes through five on the way to eight: 10 becomes 21
            // and then 173.
            a[i] = {widen5to8(static_cast<int>(ra)), widen5to8(static_cast<int>(ga)),
                    widen5to8(static_cast<int>((ba << 1) | (ba >> 3))), 255};
            b[i] = {widen5to8(static_cast<int>(rb)), widen5to8(static_cast<int>(gb)), widen5to8(static_cast<int>(bb)), 255};
        }
    }
};

// w counts eighths of b from 0 to 8, and the shift rounds down. From 0 to 255 with weight 3 the
// result is 765 >> 3 = 95.
Rgba blendOf(const Rgba& a, const Rgba& b, int w)
{
    Rgba out;
    for (int c = 0; c < 4; ++c)
        out[c] = ((b[c] - a[c]) * w + 8 * a[c]) >> 3;
    return out;
}

TEST(RoroDecompress, HardCentrePixelUsesStandardWeights)
{
    // Pixel (2, 2) is the centre of block P, position 0 of the window. It does not use a local
    // palette, which is why the next test leaves that position out.
    HardArea area(1); // every block in mode 1
    for (Block& blk : area.grid)
        blk.modulation = allIndices(1); // weight 3 standard, 4 in mode 1
    const std::vector<Rgba> px = decode(area.grid, 1, 4, 4, 8, 8);
    EXPECT_EQ(blendOf(area.a[0], area.b[0], 3), px[2 * 8 + 2]);
}

TEST(RoroDecompress, HardAreaFollowsTheLocalPaletteMap)
{
    // Named entries per window position h = fy * 4 + fx and index 0..3.
    enum
    {
        // The order matters below: even values are colour A and odd ones colour B, and half the
        // value is the block number in the order P, Q, R, S.
        Pa, Pb, Qa, Qb, Ra, Rb, Sa, Sb
    };
    // One row per window position and one column per index. Row 0 holds -1 as a filler, since the
    // loop starts at 1.
    const int map[16][4] = {{-1, -1, -1, -1}, {Pa, Pb, Qa, Qb}, {Pa, Pb, Qa, Qb}, {Pa, Pb, Qa, Qb},
                            {Pa, Pb, Ra, Rb}, {Pa, Pb, Qa, Rb}, {Pa, Pb, Qa, Qb}, {Sa, Pb, Qa, Qb},
                            {Pa, Pb, Ra, Rb}, {Pa, Pb, Ra, Rb}, {Pa, Sb, Ra, Qb}, {Sa, Sb, Qa, Qb},
                            {Pa, Pb, Ra, Rb}, {Pa, Sb, Ra, Rb}, {Sa, Sb, Ra, Rb}, {Sa, Sb, Ra, Qb}};
    HardArea area(1);
    for (uint32_t index = 0; index < 4; ++index)
    {
        // The four blocks share one index, so the result depends on the palette entry and not on
        // which block the index was read from.
        for (Block& blk : area.grid)
            blk.modulation = allIndices(index);
        const std::vector<Rgba> px = decode(area.grid, 1, 4, 4, 8, 8);
        for (int h = 1; h < 16; ++h)
        {
            const int fx = h % 4, fy = h / 4;
            const int name = map[h][index];
            // At h = 5 with index 3 the entry is Rb, value 5: odd, so colour B, and 5 / 2 = 2
            // picks block R. The pixel is (3, 3).
            const Rgba& expected = (name % 2 == 0) ? area.a[name / 2] : area.b[name / 2];
            EXPECT_EQ(expected, px[(2 + fy) * 8 + 2 + fx]) << "h=" << h << " index=" << index;
        }
    }
}

TEST(RoroDecompress, HardAreaWithoutModeTakesTheNearestBlock)
{
    HardArea area(0);
    // Each block gets its own index and with it its own weight, so a pixel taken from the wrong
    // block fails by weight as well as by colour.
    for (uint32_t i = 0; i < 4; ++i)
        area.grid[i].modulation = allIndices(i);
    const std::vector<Rgba> px = decode(area.grid, 1, 4, 4, 8, 8);
    const int weights[4] = {0, 3, 5, 8};
    for (int y = 2; y < 6; ++y)
        for (int x = 2; x < 6; ++x)
        {
            // The window is cut along the block borders at 4: one is added for the right half and
            // two for the lower half. Colours are not interpolated between blocks.
            const int n = (x >= 4 ? 1 : 0) + (y >= 4 ? 2 : 0);
            EXPECT_EQ(blendOf(area.a[n], area.b[n], weights[n]), px[y * 8 + x]) << x << "," << y;
        }

    // 2 bpp: blocks of 8 x 4; the pixels (4..11, 2..5) lie between the four.
    std::vector<Block> grid2(4);
    Rgba a2[4], b2[4];
    for (uint32_t i = 0; i < 4; ++i)
    {
        grid2[i].colour = kBit15 | kBit31 | opaqueA(3 + 8 * i, 1, 2) | opaqueB(28 - 5 * i, 30, 6);
        // One bit per pixel, eight to a row. The even blocks set the left half of each row, and
        // the odd blocks set every pixel.
        grid2[i].modulation = i % 2 ? 0xffffffffu : 0x0f0f0f0fu; // direct mode: 0 or 3 per pixel
        a2[i] = {widen5to8(static_cast<int>(3 + 8 * i)), widen5to8(1), widen5to8((2 << 1) | (2 >> 3)), 255};
        b2[i] = {widen5to8(static_cast<int>(28 - 5 * i)), widen5to8(30), widen5to8(6), 255};
    }
    const std::vector<Rgba> px2 = decode(grid2, 1, 4, 2, 16, 8);
    for (int y = 2; y < 6; ++y)
        for (int x = 4; x < 12; ++x)
        {
            // The window straddles the block corner, so the local position is reversed: x from 8
            // to 11 has x % 8 below 4 and belongs to the right-hand block, and y from 4 to 5 to
            // the lower one.
            const int n = (x % 8 < 4 ? 1 : 0) + (y % 4 < 2 ? 2 : 0);
            // The bit number is the row times eight plus the column inside the block. A set bit
            // stands for weight 8 and a clear one for 0.
            const bool set = (grid2[n].modulation >> ((y % 4) * 8 + x % 8)) & 1u;
            EXPECT_EQ(blendOf(a2[n], b2[n], set ? 8 : 0), px2[y * 16 + x]) << x << "," << y;
        }
}

// Weight of every pixel of a uniform 2 bpp interpolated grid, from the rules
// of the format applied to one block repeated in both directions.
int modelWeight2(uint32_t m, int i, int j)
{
    static const int T[4] = {0, 3, 5, 8};
    auto stored = [m](int si, int sj) {
        // Neighbours outside the block are taken from the opposite side, which is right here
        // because the surrounding blocks are identical. Column -1 becomes 7.
        si = (si + 8) % 8;
        sj = (sj + 4) % 4;
        // The low bit of this pixel's pair is bit 0, which serves as the mode flag. The high bit
        // alone then decides between index 0 and 3.
        if (si == 0 && sj == 0)
            return (m & 2u) ? 3 : 0;
        // Pixel (4, 2) has its pair at bits 20 and 21. With bit 0 set, bit 20 gives the direction,
        // and this pixel is left with bit 21 in the same way.
        if ((m & 1u) && si == 4 && sj == 2)
            return (m & (1u << 21)) ? 3 : 0;
        // Four pairs are stored per row, one for each second pixel. Pixel (3, 1) is found at bit 8
        // * 1 + 2 * (3 / 2) = 10.
        return static_cast<int>((m >> (8 * sj + 2 * (si / 2))) & 3u);
    };
    if (((i + j) & 1) == 0)
        return T[stored(i, j)];
    // This point is reached when i + j is odd, and its four neighbours then have an even sum and a
    // stored index. Wrapping keeps that parity because both sides of a block are even.
    const int U = T[stored(i, j - 1)], D = T[stored(i, j + 1)], L = T[stored(i - 1, j)], R = T[stored(i + 1, j)];
    // A clear bit 0 averages all four neighbours. Otherwise bit 20 chooses between left and right,
    // when clear, and up and down, when set. The added 2 or 1 rounds to nearest.
    if (!(m & 1u))
        return (U + D + L + R + 2) / 4;
    if (!(m & (1u << 20)))
        return (L + R + 1) / 2;
    return (U + D + 1) / 2;
}

TEST(RoroDecompress, TwoBppInterpolations)
{
    // Bits 0 and 20 are cleared first so that each case below picks its interpolation by setting
    // them itself.
    const uint32_t base = 0x9c3e71b4u & ~(1u | (1u << 20));
    const struct
    {
        const char* name;
        uint32_t modulation;
    } cases[] = {{"both directions", base | 2u}, {"horizontal", base | 1u}, {"vertical", base | 1u | (1u << 20)},
                 {"horizontal, (4, 2) set", base | 1u | (1u << 21)}};
    for (const auto& c : cases)
    {
        Block blk;
        blk.modulation = c.modulation;
        // With A black and B white the red channel shows the weight directly: 0, 3, 5 and 8 give
        // 0, 95, 159 and 255. Identical blocks keep the colour interpolation out of it.
        blk.colour = 1u | kBit31 | opaqueA(0, 0, 0) | opaqueB(31, 31, 31); // black to white
        const std::vector<Rgba> px = decode(std::vector<Block>(4, blk), 1, 4, 2, 16, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
            {
                const int w = modelWeight2(c.modulation, x % 8, y % 4);
                EXPECT_EQ((255 * w) >> 3, px[y * 16 + x][0]) << c.name << " " << x << "," << y;
                EXPECT_EQ(255, px[y * 16 + x][3]);
            }
        // Pixel (0, 0) of a block only shows 0 or 3.
        const int w00 = modelWeight2(c.modulation, 0, 0);
        EXPECT_TRUE(w00 == 0 || w00 == 8);
    }
}

TEST(RoroDecompress, BitmapOfAnotherSizeIsUntouched)
{
    Block blk;
    blk.colour = kBit31 | opaqueA(31, 31, 15);
    const std::vector<uint8_t> data = pack(std::vector<Block>(16, blk));
    // A pattern that differs from the decoded colour, so a single written pixel would show.
    const uint32_t fill = 0x12345678u;
    // Four rows fewer than the 16 x 16 surface named in the call. The sizes have to agree, or the
    // decoder returns 0.
    BitmapPtr bm(new_bitmap(16, 12, 1, &fill));
    EXPECT_EQ(0, Decompress(data.data(), 0, 1, 4, 4, 16, 16, 1, 1, bm.get(), 0));
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 12; ++y)
            EXPECT_EQ(fill, bm->pixels[x][y]);
}

TEST(RoroDecompress, UndecodableFormsWriteNothing)
{
    Block blk;
    blk.colour = kBit31 | opaqueA(31, 31, 15);
    // 64 blocks are more than a 16 x 16 surface needs at 4 or 8 bits per pixel, so the refusals
    // are not a matter of short data.
    const std::vector<uint8_t> data = pack(std::vector<Block>(64, blk));
    const uint32_t fill = 0x12345678u;
    // Channel counts of 3 and 0, depths of 3 and 8, and last a width of 12 in the order that is
    // not linear.
    const struct
    {
        int channels, bpp, w, h, linear;
    } cases[] = {{3, 4, 16, 16, 1}, {0, 4, 16, 16, 1}, {4, 3, 16, 16, 1}, {4, 8, 16, 16, 1}, {4, 4, 12, 16, 0}};
    for (const auto& c : cases)
    {
        // The bitmap has the size named in the call, so a mismatch in size cannot be the cause of
        // the 0.
        BitmapPtr bm(new_bitmap(c.w, c.h, 1, &fill));
        EXPECT_EQ(0, Decompress(data.data(), 0, 1, c.channels, c.bpp, c.w, c.h, 1, c.linear, bm.get(), 0));
        for (int x = 0; x < c.w; ++x)
            for (int y = 0; y < c.h; ++y)
                ASSERT_EQ(fill, bm->pixels[x][y]);
    }
}

// EXPECT_DEATH runs the call in a child process and matches the text against its error output, so
// the test program itself goes on.
TEST(RoroDecompressDeathTest, OneBppStops)
{
    const std::vector<uint8_t> data(64 * 8, 0);
    BitmapPtr bm(new_bitmap(16, 16, 1, nullptr));
    EXPECT_DEATH(Decompress(data.data(), 0, 1, 4, 1, 16, 16, 1, 1, bm.get(), 0),
                 "EXITING! 1BPP UnpackMods not yet implemented!");
    // Two channels take the path with extended modulation, which stops with a message of its own.
    EXPECT_DEATH(Decompress(data.data(), 0, 1, 2, 1, 16, 16, 1, 1, bm.get(), 0),
                 "EXITING! 1BPP UnpackExtendedMods not yet implemented!");
}

TEST(RoroDecompress, OneAndTwoChannelVariants)
{
    // One channel, 4 bpp, smooth: channel 0 from bits 22-26 (A) and 27-31 (B).
    Block one;
    one.colour = (20u << 22) | (5u << 27);
    // Index 0 shows A alone: 20 widens to 165, green and blue stay 0, and alpha is 255.
    one.modulation = allIndices(0);
    for (const Rgba& p : decode(std::vector<Block>(16, one), 1, 1, 4, 16, 16))
        EXPECT_EQ((Rgba{widen5to8(20), 0, 0, 255}), p);
    // Mode 1 with 3-bit index 6 (x16 bit set, low bits 2): forced output 128.
    Block forced = one;
    // Bit 0 selects mode 1. Bits 1 to 14 together with 16 and 17 are sixteen extra index bits, one
    // per pixel, and bit 15 between them stays clear because it is the hard flag. The index
    // becomes 4 + 2 = 6.
    forced.colour |= 1u | (0x3fffu << 1) | (3u << 16);
    forced.modulation = allIndices(2);
    // The forced value appears in green as well, although the block has one channel.
    for (const Rgba& p : decode(std::vector<Block>(16, forced), 1, 1, 4, 16, 16))
        EXPECT_EQ((Rgba{128, 128, 0, 255}), p);
    // Two channels: A 3 bits each at 18 and 21, B 4 bits each at 24 and 28.
    Block two;
    // Colour B holds 9 and 12, which widen through 19 and 25 to 156 and 206. A has other values,
    // so showing it by mistake would fail.
    two.colour = (5u << 18) | (2u << 21) | (9u << 24) | (12u << 28);
    two.modulation = allIndices(3); // B alone
    for (const Rgba& p : decode(std::vector<Block>(16, two), 1, 2, 4, 16, 16))
        EXPECT_EQ((Rgba{widen5to8((9 << 1) | (9 >> 3)), widen5to8((12 << 1) | (12 >> 3)), 0, 255}), p);
    // A hard one-channel area: palette pixels get G = B = 0 and A = 255.
    Block hard = one;
    hard.colour |= 1u | kBit15;
    // Index 1 in each pixel. Red is left unchecked, as it depends on the entry a pixel picks.
    hard.modulation = 0x55555555u;
    for (const Rgba& p : decode(std::vector<Block>(4, hard), 1, 1, 4, 8, 8))
    {
        EXPECT_EQ(0, p[1]);
        EXPECT_EQ(0, p[2]);
        EXPECT_EQ(255, p[3]);
    }
}

TEST(RoroDecompress, LocalPaletteNames)
{
    // The names must stand in the order of the index values. S comes directly after P here, unlike
    // the P, Q, R, S order of the blocks in HardArea.
    const char* expected[RORO_LOCAL_PALETTE_SIZE] = {"Pa", "Pb", "Sa", "Sb", "Qa", "Qb", "Ra", "Rb", "T0", "T3",
                                                     "T5", "T8", "T2", "T4", "T6", "X00", "X80", "XFF", "IM"};
    for (int i = 0; i < RORO_LOCAL_PALETTE_SIZE; ++i)
        EXPECT_STREQ(expected[i], LocalPaletteIndexNames[i]);
}

// Block colour fields from 8-bit table values of the best-match answer.
uint32_t level5(int v)
{
    // Widening keeps the original five bits on top, so a shift gets them back: 165 >> 3 = 20.
    return static_cast<uint32_t>(v >> 3);
}
uint32_t level4(int v)
{
    // A 4-bit channel was widened to five by repeating its top bit at the bottom, and the second
    // shift drops that bit: 19 becomes 9.
    return static_cast<uint32_t>((v >> 3) >> 1);
}
uint32_t level3(int v)
{
    // The same for a 3-bit channel, which has two repeated bits to drop.
    return static_cast<uint32_t>((v >> 3) >> 2);
}
uint32_t alpha3(int v)
{
    // The table alpha is a 4-bit value times 17 whose low bit is not stored: 238 / 17 = 14, and 14
    // >> 1 = 7.
    return static_cast<uint32_t>((v / 17) >> 1);
}

TEST(RoroDecompress, SingleColourAnswersDecodeToTheirBlend)
{
    // The fixed seed makes a trial number in a failure message enough to repeat that case.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 400; ++trial)
    {
        // Three bits of the trial number run through the eight combinations of version, mode and
        // the remaining switch.
        const int isII = trial & 1, mode1 = (trial >> 1) & 1, second = (trial >> 2) & 1;
        uint8_t colour[4];
        for (uint8_t& c : colour)
            c = static_cast<uint8_t>(rng());
        // A random alpha is seldom 255, so each third trial forces it. As 3 and 8 share no factor,
        // the forced alpha meets each of the eight combinations.
        if (trial % 3 == 0)
            colour[3] = 255;
        uint8_t A[4], B[4];
        int same[4];
        const uint8_t index = GetSingleColourBestMatchReps(colour, mode1, isII, second, A, B, same);

        uint32_t word = mode1 ? 1u : 0u;
        // A translucent A never reaches 255; a ZELTC-II translucent B does
        // (alpha bits 7 widen to 15), so there the pair follows A.
        const bool aOpaque = A[3] == 255, bOpaque = isII ? aOpaque : B[3] == 255;
        // ZELTC-II has one opaque flag for both colours, while ZELTC-I has one for each. The
        // layouts chosen below must match these flags or the decoder would read the fields
        // wrongly.
        if (isII)
        {
            if (aOpaque)
                word |= kBit31;
        }
        else
        {
            if (aOpaque)
                word |= kBit15;
            if (bOpaque)
                word |= kBit31;
        }
        word |= aOpaque ? opaqueA(level5(A[0]), level5(A[1]), level4(A[2]))
                        : translucentA(alpha3(A[3]), level4(A[0]), level4(A[1]), level3(A[2]));
        word |= bOpaque ? opaqueB(level5(B[0]), level5(B[1]), level5(B[2]))
                        : translucentB(alpha3(B[3]), level4(B[0]), level4(B[1]), level4(B[2]));
        // Sixteen equal blocks leave nothing to interpolate, so each pixel must be the exact blend
        // of A and B.
        Block blk;
        blk.colour = word;
        blk.modulation = allIndices(index);
        // The first row holds the weights of mode 0, the second those of mode 1, where indices 1
        // and 2 both blend half and half.
        static const int kWeights[2][4] = {{0, 3, 5, 8}, {0, 4, 4, 8}};
        const int weight = kWeights[mode1][index];
        const Rgba expected = blendOf({A[0], A[1], A[2], A[3]}, {B[0], B[1], B[2], B[3]}, weight);
        for (const Rgba& p : decode(std::vector<Block>(16, blk), isII, 4, 4, 16, 16))
            ASSERT_EQ(expected, p) << "trial " << trial;
    }
}
} // namespace
