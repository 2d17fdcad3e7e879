// ZELTCCompress and ZELTCDecompress: limits, refusals, size queries, the
// routing to the search compressor (through a recording fake of its texture
// entry) and the padded copy it receives; Transcode on top of them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ZELTCCodec.h"
#include "Codecs/ZELTC/ZELTCSearchSeam.h"
#include "Tools/ZELTDecompress.h"
#include "ZELTranscode.h"
#include "zeltc_test_util.h"

using namespace zeltexture;
using namespace zeltc_test;

namespace
{
// One recorded call of the fake search. The pointers are kept to compare addresses; the pixels are
// copied during the call, because a padded source may be a temporary that is gone once
// ZELTCCompress returns.
struct SearchCall
{
    int args[15];               // every argument but the pointers, in order
    const unsigned char* source; // as passed
    unsigned char* destination;
    void* progress;
    std::vector<uint8_t> pixels; // width x height x 4 bytes read from source
};

// The entry is a plain function pointer that cannot carry state, so the fake keeps its calls and
// its result in globals, which SetUp resets before each test.
std::vector<SearchCall> g_Calls;
// What the fake returns: 0 stands for success, any other value for failure.
int g_Result = 0;

// Stands in for the search compressor, so its parameters must match PFNZELTCCompressTexture. It
// records the call, reading width x height x 4 bytes of source, and writes to the destination only
// when it reports success.
int RecordingSearch(const unsigned char* source, int channelOrder, int width, int height, int rowStride,
                    unsigned char* destination, int effort, int mipChain, int unused1, int punchThrough, int channels,
                    int bitsPerPixel, int version2, int unused2, int rowMajor, int colourMips, void* progress)
{
    // There are 14 arguments besides the pointers, so the last slot is a constant 0. The tests use
    // the positions: 1 and 2 are width and height, 4 is the effort and 9 the bits per pixel.
    SearchCall call{{channelOrder, width, height, rowStride, effort, mipChain, unused1, punchThrough, channels,
                     bitsPerPixel, version2, unused2, rowMajor, colourMips, 0},
                    source,
                    destination,
                    progress,
                    std::vector<uint8_t>(source, source + (size_t)width * height * 4)};
    g_Calls.push_back(call);
    // Fills exactly the compressed size, for example 128 bytes for 16 x 16 at 4 bits per pixel, so
    // a test can see that the output reached its own buffer.
    if (g_Result == 0)
        memset(destination, 0xA5, (size_t)width * height * bitsPerPixel / 8);
    return g_Result;
}

// Installs the recording fake around each test and puts the previous entry back afterwards. The
// entry is shared by the whole process, so without the restore later tests would run against the
// fake.
class ZeltcEntry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Calls.clear();
        g_Result = 0;
        m_Previous = SetZELTCCompressTextureEntry(RecordingSearch);
    }
    // Runs after a failed assertion too, and also undoes the entries that some tests install
    // themselves.
    void TearDown() override { SetZELTCCompressTextureEntry(m_Previous); }

    PFNZELTCCompressTexture m_Previous = nullptr;
};

// Red holds the column and green the row, so a pixel names its own position as long as both sides
// are at most 256. The padding test relies on this to see where a copied pixel came from.
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> p((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
        {
            uint8_t* px = &p[((size_t)y * width + x) * 4];
            px[0] = (uint8_t)x;
            px[1] = (uint8_t)y;
            px[2] = (uint8_t)(x * 7 + y * 3);
            px[3] = (uint8_t)(255 - x);
        }
    return p;
}

TEST_F(ZeltcEntry, SizeLimitAndSizeQueries)
{
    struct Case
    {
        uint32_t width, height;
        bool twoBpp;
        uint32_t version, size;
    };
    // Version 0 takes whole blocks only, so 10 x 8 gives 0. Version 1 rounds up to whole blocks:
    // 12 x 6 at 2 bpp becomes 16 x 8, which is 128 pixels x 2 / 8 = 32 bytes. Both versions accept
    // a side of 4096 and refuse 4097.
    const Case cases[] = {
        {4096, 8, false, 0, 16384}, {8, 4096, true, 0, 0}, // one 2 bpp block across: refused
        {4097, 8, false, 0, 0},     {8, 4097, false, 0, 0}, {4096, 4, false, 1, 8192},
        {4097, 4, false, 1, 0},     {4, 4097, true, 1, 0},  {12, 6, true, 1, 32},
        {5, 5, false, 1, 32},       {1, 1, true, 1, 8},     {8, 8, false, 0, 32},
        {16, 8, true, 0, 32},       {10, 8, false, 0, 0},   {0, 8, false, 1, 0},
    };
    // Sixteen bytes are far less than most of the sizes asked for, so a query has to work without
    // touching the pointer that is not null.
    const std::vector<uint8_t> pixels(16);
    std::vector<uint8_t> out(16);
    for (const Case& c : cases)
    {
        // The size must not depend on the quality, since a caller allocates by it before the real
        // call.
        for (uint32_t quality = 0; quality < 4; ++quality)
        {
            EXPECT_EQ(ZELTCCompress(nullptr, out.data(), c.width, c.height, true, c.twoBpp, c.version, quality),
                      c.size)
                << c.width << "x" << c.height << " v" << c.version;
            EXPECT_EQ(ZELTCCompress(pixels.data(), nullptr, c.width, c.height, true, c.twoBpp, c.version, quality),
                      c.size);
        }
    }
    EXPECT_TRUE(g_Calls.empty());
}

TEST_F(ZeltcEntry, WidestSurfaceCompressesOnTheFastPath)
{
    const uint32_t width = 4096, height = 8;
    const std::vector<uint8_t> pixels = RandomBytes((size_t)width * height * 4, 2);
    // Four bits per pixel are half a byte each, 16384 bytes here. The height of 8 is two blocks,
    // the fewest ZELTC-I accepts.
    std::vector<uint8_t> blocks(width * height / 2);
    EXPECT_EQ(ZELTCCompress(pixels.data(), blocks.data(), width, height, true, false, 0, 0), blocks.size());
    std::vector<uint8_t> decoded(pixels.size());
    EXPECT_EQ(ZELTCDecompress(blocks.data(), decoded.data(), width, height, false, 0), decoded.size());
    // Version 0 at quality 0 is compressed without the search entry, so the fake has recorded
    // nothing.
    EXPECT_TRUE(g_Calls.empty());
}

TEST_F(ZeltcEntry, RefusedZeltcOneSurfacesAreNotTouched)
{
    struct Case
    {
        uint32_t width, height;
        bool twoBpp;
    };
    // Not whole blocks; block grids below 2 x 2 or not powers of two.
    const Case cases[] = {{10, 8, false}, {8, 10, false}, {12, 8, true}, {24, 24, false}, {24, 8, true},
                          {4, 4, false},  {8, 4, true},   {16, 4, true}, {4, 16, false}, {12, 16, false}};
    // Large enough for the largest case, 24 x 24, so a refusal cannot be due to missing pixels.
    const std::vector<uint8_t> pixels = RandomBytes(64 * 64 * 4, 3);
    for (const Case& c : cases)
        for (uint32_t quality = 0; quality < 4; ++quality)
        {
            // The filler is compared after the call, which shows that a refused surface leaves the
            // output as it was.
            std::vector<uint8_t> out(4096, 0x3C);
            EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), c.width, c.height, true, c.twoBpp, 0, quality), 0u)
                << c.width << "x" << c.height << " q" << quality;
            EXPECT_EQ(out, std::vector<uint8_t>(4096, 0x3C));
        }
    EXPECT_TRUE(g_Calls.empty());
}

TEST_F(ZeltcEntry, OtherVersionsAreRefused)
{
    const std::vector<uint8_t> pixels = RandomBytes(16 * 16 * 4, 4);
    std::vector<uint8_t> out(16 * 16 * 4, 0x3C);
    for (uint32_t version : {2u, 7u, 0xFFFFFFFFu})
    {
        EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), 16, 16, true, false, version, 0), 0u);
        // A size query for an unknown version gives 0 as well, so a caller finds out before
        // allocating.
        EXPECT_EQ(ZELTCCompress(nullptr, nullptr, 16, 16, true, false, version, 0), 0u);
        EXPECT_EQ(ZELTCDecompress(pixels.data(), out.data(), 16, 16, false, version), 0u);
        EXPECT_EQ(ZELTCDecompress(nullptr, nullptr, 16, 16, false, version), 0u);
    }
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x3C));
    EXPECT_TRUE(g_Calls.empty());
}

TEST_F(ZeltcEntry, SearchArgumentTable)
{
    struct Case
    {
        uint32_t version, quality;
        bool twoBpp;
        int effort;
    };
    // Version 0 reaches the search from quality 1 on, with effort = quality - 1, as its quality 0
    // takes the fast path. Version 1 has no fast path, so qualities 0 to 3 map straight to efforts
    // 0 to 3.
    const Case cases[] = {{0, 1, false, 0}, {0, 2, true, 1}, {0, 3, false, 2}, {1, 0, true, 0},
                          {1, 1, false, 1}, {1, 2, true, 2}, {1, 3, false, 3}};
    const std::vector<uint8_t> pixels = Pattern(16, 16);
    for (const Case& c : cases)
    {
        g_Calls.clear();
        const uint32_t bpp = c.twoBpp ? 2 : 4;
        std::vector<uint8_t> out(16 * 16 * bpp / 8);
        // The alpha flag is true for version 0 and false for version 1, yet the channels argument
        // is expected to be 4 in both.
        EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), 16, 16, c.version == 0, c.twoBpp, c.version, c.quality),
                  out.size());
        ASSERT_EQ(g_Calls.size(), 1u);
        const SearchCall& call = g_Calls[0];
        const int v = (int)c.version;
        // The version appears twice, at positions 10 and 12, where the fake names its parameters
        // version2 and rowMajor.
        const int expected[15] = {1, 16, 16, 0, c.effort, 0, 0, 0, 4, (int)bpp, v, 0, v, 0, 0};
        EXPECT_EQ(std::vector<int>(call.args, call.args + 15), std::vector<int>(expected, expected + 15))
            << "v" << c.version << " q" << c.quality;
        EXPECT_EQ(call.source, pixels.data()); // no padding: the caller's pixels
        EXPECT_EQ(call.destination, out.data());
        EXPECT_EQ(call.progress, nullptr);
        // The fake's fill covers the whole buffer, so nothing changed the search's output after it
        // returned.
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xA5));
    }
}

TEST_F(ZeltcEntry, FailedSearchGivesZero)
{
    g_Result = 1;
    const std::vector<uint8_t> pixels = Pattern(12, 6);
    std::vector<uint8_t> out(32);
    // 12 x 6 goes through the padded copy and the 8 x 8 surface below does not, so the failure is
    // passed on from both routes.
    EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), 12, 6, false, true, 1, 0), 0u);
    EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), 8, 8, false, false, 0, 2), 0u);
    // Both calls got as far as the search, so the zeros come from its result and not from an
    // earlier refusal.
    EXPECT_EQ(g_Calls.size(), 2u);
}

TEST_F(ZeltcEntry, TheBuiltInSearchCompresses)
{
    // A null entry selects the built-in search in place of the fake.
    SetZELTCCompressTextureEntry(nullptr);
    const std::vector<uint8_t> pixels = Pattern(16, 16);
    std::vector<uint8_t> out(128);
    for (uint32_t quality = 1; quality < 4; ++quality)
        EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), 16, 16, true, false, 0, quality), 128u);
    for (uint32_t quality = 0; quality < 2; ++quality)
        EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), 16, 16, false, false, 1, quality), 128u);
    // Version 0 at quality 0 takes the fast path and fills the same 128 bytes.
    EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), 16, 16, false, false, 0, 0), 128u);
}

// The padded copy, by the rule: columns past the width repeat the last
// (padded width - width) columns, rows past the height the last rows of the
// copy; indices are taken modulo the side when the surface is smaller.
TEST_F(ZeltcEntry, PaddedCopyOfZeltcTwoSurfaces)
{
    struct Case
    {
        uint32_t width, height;
        bool twoBpp;
        uint32_t paddedWidth, paddedHeight;
    };
    // The 2 x 2, 1 x 1 and 3 x 9 surfaces need more padding columns than they have columns, so the
    // source index wraps around more than once or goes negative.
    const Case cases[] = {{12, 6, true, 16, 8}, {2, 2, true, 8, 4}, {5, 7, false, 8, 8}, {1, 1, false, 4, 4},
                          {3, 9, true, 8, 12}};
    for (const Case& c : cases)
    {
        g_Calls.clear();
        const std::vector<uint8_t> pixels = Pattern(c.width, c.height);
        const uint32_t bpp = c.twoBpp ? 2 : 4;
        std::vector<uint8_t> out(c.paddedWidth * c.paddedHeight * bpp / 8);
        EXPECT_EQ(ZELTCCompress(pixels.data(), out.data(), c.width, c.height, false, c.twoBpp, 1, 0), out.size());
        ASSERT_EQ(g_Calls.size(), 1u);
        EXPECT_EQ(g_Calls[0].args[1], (int)c.paddedWidth);
        EXPECT_EQ(g_Calls[0].args[2], (int)c.paddedHeight);
        const std::vector<uint8_t>& copy = g_Calls[0].pixels;
        for (uint32_t y = 0; y < c.paddedHeight; ++y)
            for (uint32_t x = 0; x < c.paddedWidth; ++x)
            {
                // Signed, because taking off the padding can go below zero.
                int64_t sx = x, sy = y;
                // In C++ the remainder of a negative number is negative or zero, so the width is
                // added and the remainder taken again. For width 2 padded to 8, column 3 gives 3 -
                // 6 = -3, then -1, then column 1.
                if (x >= c.width)
                    sx = (((int64_t)x - (c.paddedWidth - c.width)) % c.width + c.width) % c.width;
                if (y >= c.height)
                    sy = (((int64_t)y - (c.paddedHeight - c.height)) % c.height + c.height) % c.height;
                ASSERT_EQ(0, memcmp(&copy[((size_t)y * c.paddedWidth + x) * 4],
                                    &pixels[((size_t)sy * c.width + sx) * 4], 4))
                    << c.width << "x" << c.height << " at " << x << "," << y;
            }
    }
    // 12 x 6: columns 12-15 are columns 8-11, rows 6-7 rows 4-5.
    const std::vector<uint8_t> pixels = Pattern(12, 6);
    g_Calls.clear();
    std::vector<uint8_t> out(32);
    ZELTCCompress(pixels.data(), out.data(), 12, 6, false, true, 1, 0);
    // at() throws if no call was recorded, which fails the test instead of reading past the end of
    // the vector.
    const std::vector<uint8_t>& copy = g_Calls.at(0).pixels;
    EXPECT_EQ(copy[(0 * 16 + 12) * 4], 8);
    // The bottom right corner is padded both ways: column 15 comes from 15 - 4 = 11 and row 7 from
    // 7 - 2 = 5.
    EXPECT_EQ(copy[(7 * 16 + 15) * 4], 11);
    EXPECT_EQ(copy[(7 * 16 + 15) * 4 + 1], 5);
    EXPECT_EQ(copy[(6 * 16 + 0) * 4 + 1], 4);
}

TEST_F(ZeltcEntry, FastPathIgnoresTheAlphaFlag)
{
    for (bool twoBpp : {false, true})
    {
        const std::vector<uint8_t> pixels = RandomBytes(32 * 16 * 4, 6);
        // Sized for 4 bpp, 256 bytes. At 2 bpp the second half stays zero in both buffers, so
        // comparing them whole still holds.
        std::vector<uint8_t> with(32 * 16 / 2), without(with.size());
        const uint32_t size = twoBpp ? 128 : 256;
        EXPECT_EQ(ZELTCCompress(pixels.data(), with.data(), 32, 16, true, twoBpp, 0, 0), size);
        EXPECT_EQ(ZELTCCompress(pixels.data(), without.data(), 32, 16, false, twoBpp, 0, 0), size);
        EXPECT_EQ(with, without);
    }
    EXPECT_TRUE(g_Calls.empty());
}

TEST_F(ZeltcEntry, Decompression)
{
    const std::vector<uint8_t> pixels = RandomBytes(32 * 32 * 4, 7);
    std::vector<uint8_t> blocks(512), viaEntry(32 * 32 * 4), direct(32 * 32 * 4);
    ASSERT_EQ(ZELTCCompress(pixels.data(), blocks.data(), 32, 32, true, false, 0, 0), 512u);
    EXPECT_EQ(ZELTCDecompress(blocks.data(), viaEntry.data(), 32, 32, false, 0), 4096u);
    // Calls the decoder beneath the entry point directly; for a surface of full size both must
    // give the same pixels.
    ZELTDecompressZELTC(blocks.data(), 0, 32, 32, direct.data());
    EXPECT_EQ(viaEntry, direct);

    // 1 x 1 decodes the minimum surface.
    for (bool twoBpp : {false, true})
    {
        // The first four bytes take the pixel and the last four are a guard. The decoder works on
        // a whole minimum surface, of which just one pixel may reach the caller.
        uint8_t pixel[8] = {0, 0, 0, 0, 9, 9, 9, 9};
        EXPECT_EQ(ZELTCDecompress(blocks.data(), pixel, 1, 1, twoBpp, 0), 4u);
        EXPECT_EQ(pixel[4], 9);
    }
    // Size queries write nothing; impossible sizes are refused.
    std::vector<uint8_t> out(64, 0x3C);
    EXPECT_EQ(ZELTCDecompress(nullptr, out.data(), 12, 6, true, 1), 288u);
    // A query returns the plain width x height x 4 even for 12 x 6, which is not whole ZELTC-I
    // blocks; the block rules apply only to a real decode, as two lines below.
    EXPECT_EQ(ZELTCDecompress(blocks.data(), nullptr, 12, 6, true, 0), 288u);
    EXPECT_EQ(ZELTCDecompress(nullptr, nullptr, 65536, 65536, true, 0), 0u);
    EXPECT_EQ(ZELTCDecompress(blocks.data(), out.data(), 12, 8, false, 0), 0u); // 3 x 2 blocks
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0x3C));
    // ZELTC-II decodes whole surfaces.
    EXPECT_EQ(ZELTCDecompress(blocks.data(), out.data(), 4, 4, false, 1), 64u);
}

// Builds an RGBA texture in which each level is a fresh Pattern of its own size and not a reduced
// copy of the level above. The header takes the height before the width.
CZELTexture PatternTexture(uint32_t width, uint32_t height, uint32_t mips = 1)
{
    CZELTextureHeader header(ZELStandard8PixelType.value, height, width, 1, mips);
    CZELTexture texture(header);
    for (uint32_t m = 0; m < mips; ++m)
    {
        // The shorter side reaches 1 first and must stay there, as further shifts would make it 0.
        const uint32_t w = std::max(1u, width >> m), h = std::max(1u, height >> m);
        const std::vector<uint8_t> pixels = Pattern(w, h);
        memcpy(texture.getDataPtr(m, 0, 0), pixels.data(), pixels.size());
    }
    return texture;
}

TEST_F(ZeltcEntry, TranscodeOnTopOfTheEntryPoints)
{
    SetZELTCCompressTextureEntry(nullptr);
    // Fast path, 4 x 4 tiled up to the minimum size, and a MIP chain.
    struct Case
    {
        uint64_t format;
        uint32_t width, height, mips;
    };
    // The chain of 6 levels runs from 32 x 32 to 1 x 1, so its lower levels are also below the
    // minimum surface.
    const Case cases[] = {{eZELTPF_ZELTC1_4, 16, 16, 1}, {eZELTPF_ZELTC1_2_RGB, 32, 16, 1}, {eZELTPF_ZELTC1_4, 4, 4, 1},
                          {eZELTPF_ZELTC1_2, 4, 4, 1},   {eZELTPF_ZELTC1_4_RGB, 32, 32, 6}};
    for (const Case& c : cases)
    {
        CZELTexture texture = PatternTexture(c.width, c.height, c.mips);
        ASSERT_TRUE(Transcode(texture, PixelType(c.format), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, eZELTCFast,
                              false))
            << c.format << " " << c.width << "x" << c.height;
        EXPECT_EQ(texture.getPixelType().value, c.format);
        ASSERT_TRUE(Transcode(texture, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB,
                              eZELTCFast, false));
        // The 4 x 4 textures are the telling cases: they were tiled up for compression and must
        // still report a width of 4.
        EXPECT_EQ(texture.getWidth(), c.width);
    }
    // The search compressor's requests fail cleanly, also at the default quality.
    SetZELTCCompressTextureEntry(RecordingSearch);
    g_Result = 1;
    for (uint64_t format : {eZELTPF_ZELTC1_4, eZELTPF_ZELTC2_2, eZELTPF_ZELTC2_4})
        for (ECompressorQuality quality : {eZELTCNormal, eZELTCHigh, eZELTCBest, eZELTCFast})
        {
            // ZELTC-I at the fast quality does not reach the failing fake and would succeed.
            // ZELTC-II stays in, because even its lowest quality goes to the search.
            if (format == eZELTPF_ZELTC1_4 && quality == eZELTCFast)
                continue;
            CZELTexture texture = PatternTexture(16, 16);
            const std::vector<uint8_t> before(texture.getDataPtr(0, 0, 0), texture.getDataPtr(0, 0, 0) + 1024);
            EXPECT_FALSE(
                Transcode(texture, PixelType(format), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, quality, false));
            EXPECT_EQ(texture.getPixelType().value, ZELStandard8PixelType.value);
            // Transcode works on the caller's texture in place, so after a failure both its type
            // and its 16 x 16 x 4 = 1024 bytes must be as before.
            EXPECT_EQ(0, memcmp(texture.getDataPtr(0, 0, 0), before.data(), before.size()));
        }
}
} // namespace
