// The search must score exactly what the packer writes and the decoder shows:
// for block grids with set modes, colours and a noisy picture, every block's
// evaluated error equals the decoded error over the same window pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/roro/decomp.h"
#include "Codecs/ZELTC/roro/roro.h"
#include "Tools/ZELTDecompress.h"

namespace
{
// Compares the error the search reports for a block with the error measured on the decoded
// picture. MakeGrid() lays out the blocks, StorablePair() and SetBlock() give each one a mode and
// a colour pair, and the picture is filled with noise. PackLocalBlock() then writes the blocks,
// Decode() turns the data back into pixels, and DecodedWindowError() sums the squared differences
// that EvaluateCurrentChoice() must match exactly. The colours have to survive packing unchanged,
// otherwise the two sides would score different pairs.
struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};

// Repeats the top bits in the low end, so 31 becomes 255 and 16 becomes 128 + 4 = 132.
uint8_t Widen5(uint32_t v)
{
    return (uint8_t)((v << 3) | (v >> 2));
}
// Goes through 5 bits first, which is not the same as repeating the nibble: 8 becomes 17 and then
// 140, not 136.
uint8_t Widen4(uint32_t v)
{
    return Widen5((v << 1) | (v >> 3));
}
// Widens to 5 bits by repeating the top two: 4 becomes 18 and then 148.
uint8_t Widen3(uint32_t v)
{
    return Widen5((v << 2) | (v >> 1));
}

// A random pair that the colour word stores exactly.
void StorablePair(std::mt19937& rng, bool opaque, bool isII, uint32_t* a, uint32_t* b)
{
    auto bits = [&rng](int n) { return (uint32_t)(rng() & ((1u << n) - 1)); };
    uint8_t ca[4], cb[4];
    if (opaque)
    {
        // Colour A has one blue bit less than colour B, so its blue is drawn from 4 bits. A value
        // from 5 bits could change when stored.
        ca[0] = Widen5(bits(5));
        ca[1] = Widen5(bits(5));
        ca[2] = Widen4(bits(4));
        cb[0] = Widen5(bits(5));
        cb[1] = Widen5(bits(5));
        cb[2] = Widen5(bits(5));
        ca[3] = cb[3] = 255;
    }
    else
    {
        // Colours with alpha keep fewer colour bits: 4, 4 and 3 for A, and 4 for each channel of
        // B.
        ca[0] = Widen4(bits(4));
        ca[1] = Widen4(bits(4));
        ca[2] = Widen3(bits(3));
        cb[0] = Widen4(bits(4));
        cb[1] = Widen4(bits(4));
        cb[2] = Widen4(bits(4));
        // Three alpha bits; ZELTC-II colour B carries a low one bit.
        ca[3] = (uint8_t)(17 * (2 * bits(2)));
        cb[3] = (uint8_t)(17 * (2 * bits(2) + (isII ? 1 : 0)));
    }
    *a = PackPixel(ca);
    *b = PackPixel(cb);
}

// Rows points into the storage of Regions, so Regions must not be resized after MakeGrid(), and a
// copied Grid would still point at the blocks of the first one. Image is borrowed and outlives the
// grid.
struct Grid
{
    ORC_PARAMS Orc;
    std::vector<REGION_DATA> Regions;
    std::vector<REGION_DATA*> Rows;
    IMAGE* Image; // the test's one working image
};

void MakeGrid(Grid& g, IMAGE* image, int bpp, bool isII, int blocksX, int blocksY)
{
    // Clearing comes first, because SetUpFormat() fills the Format part of this same structure.
    memset(&g.Orc, 0, sizeof(g.Orc));
    ASSERT_TRUE(SetUpFormat(&g.Orc.Format, 4, bpp, isII ? 1 : 0));
    g.Orc.NumBlocksX = (uint32_t)blocksX;
    g.Orc.NumBlocksY = (uint32_t)blocksY;
    g.Regions.assign((size_t)blocksX * blocksY, REGION_DATA{});
    g.Rows.resize((size_t)blocksY);
    for (int y = 0; y < blocksY; ++y)
        g.Rows[(size_t)y] = &g.Regions[(size_t)y * blocksX];
    g.Image = image;
    g.Image->xDim = (uint32_t)(blocksX * g.Orc.Format.BlockWidth);
    g.Image->yDim = (uint32_t)(blocksY * g.Orc.Format.BlockHeight);
}

void SetBlock(Grid& g, int x, int y, int mode, uint32_t a, uint32_t b)
{
    REGION_DATA& rd = g.Rows[(size_t)y][x];
    // The mode number is stored twice, here and in entry 0, which holds the only candidate pair.
    // The remaining entries get 0xFF, which is none of the modes used here, so they cannot be
    // taken for a set mode.
    rd.CurrentBestChoice = (uint32_t)mode;
    rd.BestColourChoices[0].ModeUsed = (uint8_t)mode;
    rd.BestColourChoices[0].NumCands = 1;
    rd.BestColourChoices[0].RunningCands[0] = CANDIDATE{a, b, 0, 0};
    for (int k = 1; k < MAX_BLOCK_MODES; ++k)
        rd.BestColourChoices[k].ModeUsed = 0xFF;
}

std::vector<uint8_t> Decode(const Grid& g, const std::vector<uint8_t>& data)
{
    const int w = (int)g.Image->xDim, h = (int)g.Image->yDim;
    // The bitmap lives only inside this function; its pixels are copied to a packed RGBA vector
    // before it is deleted.
    BITMAP* bm = new_bitmap(w, h, 1, nullptr);
    Decompress(data.data(), 0, (int)g.Orc.Format.IsZELTCII, 4, g.Orc.Format.numBPP, w, h, 1, 1, bm, 0);
    std::vector<uint8_t> out((size_t)w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            uint8_t* p = &out[((size_t)y * w + x) * 4];
            bitmap_get_pixel_rgba(bm, x, y, &p[0], &p[1], &p[2], &p[3]);
        }
    delete_bitmap(bm);
    return out;
}

// Decoded error over the window pixels of block (x, y) that its own colours
// reach (the window without its outer ring).
uint64_t DecodedWindowError(const Grid& g, const std::vector<uint8_t>& decoded, int x, int y)
{
    const FORMAT_DESC& f = g.Orc.Format;
    const int w = (int)g.Image->xDim, h = (int)g.Image->yDim;
    const int cx = x * f.BlockWidth + f.BlockWidth / 2, cy = y * f.BlockHeight + f.BlockHeight / 2;
    uint64_t err = 0;
    for (int i = 1; i < f.WindowHeight - 1; ++i)
        for (int j = 1; j < f.WindowWidth - 1; ++j)
        {
            // The window starts one block width left of and one block height above the block's
            // middle pixel and wraps round the picture. The second modulo handles negative
            // positions: in a picture 16 wide with blocks of 4, block 0 has cx = 2, so j = 1 gives
            // -1, which becomes 15.
            const int px = ((cx - f.BlockWidth + j) % w + w) % w, py = ((cy - f.BlockHeight + i) % h + h) % h;
            const uint8_t* d = &decoded[((size_t)py * w + px) * 4];
            for (int c = 0; c < 4; ++c)
            {
                const int e = (int)d[c] - (int)g.Image->Pixels[py][px].rgba[c];
                err += (uint64_t)(e * e);
            }
        }
    return err;
}

struct ModeCase
{
    int bpp;
    bool isII;
    bool opaque;
    std::vector<int> modes; // drawn at random per block
};

TEST(RoroSearchConsistency, EvaluatedErrorIsDecodedError)
{
    // Cases with a single mode test it alone; longer lists put different modes side by side, so
    // that one window covers blocks of several modes. Modes 0 to 3 go with 4 bpp and 8 to 15 with
    // 2 bpp.
    const ModeCase cases[] = {
        {4, false, true, {0}},          {4, false, true, {1}},          {4, false, false, {0, 1}},
        {4, true, true, {0}},           {4, true, true, {1}},           {4, true, true, {2}},
        {4, true, true, {3}},           {4, true, true, {0, 2}},        {4, true, true, {1, 3}},
        {4, true, true, {0, 1, 2, 3}},  {4, true, false, {0, 1, 2, 3}}, {2, false, true, {8, 9, 10, 11}},
        {2, true, true, {8}},           {2, true, true, {9}},           {2, true, true, {10}},
        {2, true, true, {11}},          {2, true, true, {12}},          {2, true, true, {13}},
        {2, true, true, {14}},          {2, true, true, {15}},          {2, true, true, {8, 12}},
        {2, true, true, {9, 10, 11, 13, 14, 15}}, {2, true, false, {8, 9, 10, 11, 12, 13, 14, 15}},
    };
    // Both structures are allocated once, uninitialised, and reused for every case. No call may
    // therefore count on what the scratch memory held before.
    std::unique_ptr<WORKER_SCRATCH, FreeDeleter> scratch(static_cast<WORKER_SCRATCH*>(std::malloc(sizeof(WORKER_SCRATCH))));
    std::unique_ptr<IMAGE, FreeDeleter> image(static_cast<IMAGE*>(std::malloc(sizeof(IMAGE))));
    ASSERT_TRUE(scratch && image);
    int caseIndex = 0;
    for (const ModeCase& mc : cases)
    {
        SCOPED_TRACE(testing::Message() << "case " << caseIndex++);
        for (int seed = 0; seed < 2; ++seed)
        {
            // A fixed seed keeps failures repeatable. Cases with the same bpp and number of modes
            // draw the same random stream.
            std::mt19937 rng((uint32_t)(seed * 977 + mc.bpp * 13 + mc.modes.size()));
            Grid g;
            const int bx = 4, by = 4;
            MakeGrid(g, image.get(), mc.bpp, mc.isII, bx, by);
            for (int y = 0; y < by; ++y)
                for (int x = 0; x < bx; ++x)
                {
                    uint32_t a, b;
                    StorablePair(rng, mc.opaque, mc.isII, &a, &b);
                    SetBlock(g, x, y, mc.modes[rng() % mc.modes.size()], a, b);
                }
            for (uint32_t y = 0; y < g.Image->yDim; ++y)
                for (uint32_t x = 0; x < g.Image->xDim; ++x)
                {
                    // One 32-bit draw supplies the four channel bytes. Opaque cases then force
                    // alpha to 255, to agree with the opaque colour pairs.
                    const uint32_t v = rng();
                    memcpy(g.Image->Pixels[y][x].rgba, &v, 4);
                    if (mc.opaque)
                        g.Image->Pixels[y][x].rgba[3] = 255;
                }
            // Each block takes 8 bytes, so the 16 blocks need 128.
            std::vector<uint8_t> data((size_t)bx * by * 8);
            // Packing starts after all blocks are set, since each call is given the whole grid.
            // Mind the argument order: PackLocalBlock() and DecodedWindowError() take x before y,
            // EvaluateCurrentChoice() takes y before x.
            for (int y = 0; y < by; ++y)
                for (int x = 0; x < bx; ++x)
                    PackLocalBlock(x, y, g.Image, &g.Orc, g.Rows.data(), 1,
                                   reinterpret_cast<uint32_t*>(data.data()), scratch.get());
            const std::vector<uint8_t> decoded = Decode(g, data);
            for (int y = 0; y < by; ++y)
                for (int x = 0; x < bx; ++x)
                    EXPECT_EQ(EvaluateCurrentChoice(g.Image, &g.Orc, y, x, g.Rows.data(), scratch.get()),
                              DecodedWindowError(g, decoded, x, y))
                        << "seed " << seed << " block " << x << "," << y << " mode "
                        << g.Rows[(size_t)y][x].CurrentBestChoice;
        }
    }
}
} // namespace
