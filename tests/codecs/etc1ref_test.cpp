// The tools layer's ETC1 decoder: known answers, partial blocks, and agreement
// with etc1tool on random valid blocks written as PKM files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZELBitmap.h"
#include "Tools/ZELTDecompress.h"
#include "converter/convrun_helpers.h"
#include "zeltc_test_util.h"

using zeltc_test::RandomBytes;

namespace
{
// Decodes into a buffer with 16 guard bytes of 0x5A behind the surface, checks that they are
// untouched and removes them. The number of compressed bytes consumed comes back through read.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, uint32_t& read)
{
    std::vector<uint8_t> out((size_t)width * height * 4 + 16, 0x5A);
    const int mode = 0;
    read = ZELTDecompressETC(blocks.data(), width, height, out.data(), mode);
    for (size_t k = (size_t)width * height * 4; k < out.size(); ++k)
        EXPECT_EQ(out[k], 0x5A) << "wrote past the surface";
    out.resize((size_t)width * height * 4);
    return out;
}

TEST(Etc1Reference, KnownBlocks)
{
    struct Case
    {
        const char* name;
        uint8_t block[8];
        uint8_t pixel[4];
    };
    const Case cases[] = {
        // Individual, nibbles 8, tables 0, indices 0: 136 + 2.
        {"individual", {0x88, 0x88, 0x88, 0x00, 0, 0, 0, 0}, {138, 138, 138, 255}},
        // Differential, base 31 offset 0, table 7, indices 1: 255 + 183 clamped.
        {"clamp high", {0xF8, 0xF8, 0xF8, 0xFE, 0, 0, 0xFF, 0xFF}, {255, 255, 255, 255}},
        // Individual 0 with index 3 (-b) of table 7: clamped at 0.
        {"clamp low", {0x00, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 255}},
        // Individual red 1 (17), index 2 (-a) of table 1 (5): 12.
        {"negative modifier", {0x11, 0x00, 0x00, 0x24, 0xFF, 0xFF, 0x00, 0x00}, {12, 0, 0, 255}},
    };
    for (const Case& c : cases)
    {
        uint32_t read = 0;
        const std::vector<uint8_t> out = Decode(std::vector<uint8_t>(c.block, c.block + 8), 4, 4, read);
        EXPECT_EQ(read, 8u) << c.name;
        // A flat block must be right in all sixteen pixels, whichever sub-block they belong to.
        for (size_t p = 0; p < 16; ++p)
            ASSERT_EQ(0, memcmp(&out[p * 4], c.pixel, 4)) << c.name << " pixel " << p << ": " << (int)out[p * 4];
    }
}

TEST(Etc1Reference, SubBlocksAndPixelOrder)
{
    // Individual: sub-block 1 red 0, sub-block 2 red 15 (255); table 0;
    // pixel (x, y) uses bit 4x + y of the index planes. Index 1 (+8) at (1, 2).
    for (int flip = 0; flip < 2; ++flip)
    {
        // Bit 4 * 1 + 2 = 6 of the low index plane, which bytes 6 and 7 store high byte first, so
        // it ends up as 0x40 in byte 7.
        const uint16_t lsb = (uint16_t)(1u << (4 * 1 + 2));
        const std::vector<uint8_t> block = {0x0F, 0x00, 0x00, (uint8_t)flip, 0, 0, (uint8_t)(lsb >> 8),
                                            (uint8_t)lsb};
        uint32_t read = 0;
        const std::vector<uint8_t> out = Decode(block, 4, 4, read);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
            {
                // The flip bit turns the split from left and right halves into top and bottom
                // ones.
                const bool second = flip ? y >= 2 : x >= 2;
                int red = second ? 255 : 0;
                // Table 0 adds 2 for index 0. Pixel (1, 2) shows 8 unflipped; flipped, it belongs
                // to the bright half, where 255 + 8 is clamped to 255.
                red = std::min(255, std::max(0, red + (x == 1 && y == 2 ? 8 : 2)));
                EXPECT_EQ(out[(y * 4 + x) * 4], red) << "flip " << flip << " at " << x << "," << y;
            }
    }
}

TEST(Etc1Reference, SmallAndPartialSurfaces)
{
    const std::vector<uint8_t> blocks = RandomBytes(8 * 8 * 8, 21);
    uint32_t read = 0;
    // The reference picture: the smaller surfaces below are compared with its top-left corner.
    const std::vector<uint8_t> full = Decode(blocks, 8, 8, read);
    EXPECT_EQ(read, 32u);
    struct Case
    {
        uint32_t width, height, read;
    };
    // The last number is the bytes consumed, which count whole blocks: 3 x 8 needs one across and
    // two down, 16 bytes.
    const Case cases[] = {{2, 2, 8}, {1, 1, 8}, {3, 8, 16}, {6, 5, 32}, {8, 7, 32}, {5, 8, 32}};
    for (const Case& c : cases)
    {
        // Row-major blocks covering the surface: re-lay the 8 x 8 blocks.
        const uint32_t across = (c.width + 3) / 4, down = (c.height + 3) / 4;
        std::vector<uint8_t> data;
        for (uint32_t by = 0; by < down; ++by)
            for (uint32_t bx = 0; bx < across; ++bx)
                data.insert(data.end(), blocks.begin() + (by * 2 + bx) * 8, blocks.begin() + (by * 2 + bx) * 8 + 8);
        const std::vector<uint8_t> out = Decode(data, c.width, c.height, read);
        EXPECT_EQ(read, c.read) << c.width << "x" << c.height;
        for (uint32_t y = 0; y < c.height; ++y)
            ASSERT_EQ(0, memcmp(&out[y * c.width * 4], &full[y * 8 * 4], c.width * 4))
                << c.width << "x" << c.height << " row " << y;
    }
    uint8_t pixel[4] = {1, 2, 3, 4};
    const int mode = 0;
    // A zero side or a null source must return 0, and the output pixel has to stay as it was.
    EXPECT_EQ(ZELTDecompressETC(blocks.data(), 0, 4, pixel, mode), 0u);
    EXPECT_EQ(ZELTDecompressETC(nullptr, 4, 4, pixel, mode), 0u);
    EXPECT_EQ(pixel[0], 1);
}

TEST(Etc1Reference, DifferentialOverflowIsDefined)
{
    // Every base plus offset out of range, both ways; decoded under the
    // sanitizers without undefined arithmetic.
    for (uint8_t base : {0x00, 0x01, 0xF8, 0xFB, 0x04, 0xFF})
    {
        // Byte 3 sets the differential bit, which makes the low three bits of each colour byte a
        // signed offset: 0x04 is base 0 with -4, and 0xFB is base 31 with +3.
        const std::vector<uint8_t> block = {base, base, base, 0x02, 0xFF, 0x00, 0xFF, 0x00};
        uint32_t read = 0;
        // The pixels are not compared with anything; the guard bytes inside Decode are still
        // checked.
        Decode(block, 4, 4, read);
        EXPECT_EQ(read, 8u);
    }
}

// ---- etc1tool -----------------------------------------------------------------

bool HaveEtc1Tool()
{
    return std::system("command -v etc1tool >/dev/null 2>&1") == 0;
}

// Random blocks whose differential offsets stay inside 0-31.
std::vector<uint8_t> RandomValidBlocks(size_t count, uint32_t seed)
{
    std::vector<uint8_t> blocks = RandomBytes(count * 8, seed);
    for (size_t b = 0; b < count; ++b)
    {
        uint8_t* block = &blocks[b * 8];
        // Individual blocks hold two plain nibbles per channel, so any value is valid.
        if (!(block[3] & 2))
            continue;
        for (int c = 0; c < 3; ++c)
        {
            // XOR with 4 and subtracting 4 sign-extends the three bits: 3 stays 3, and 7 becomes
            // -1.
            const int base = block[c] >> 3, offset = ((block[c] & 7) ^ 4) - 4;
            if (base + offset < 0 || base + offset > 31)
                block[c] &= 0xF8;
        }
    }
    return blocks;
}

void PutBE16(std::string& out, uint32_t v)
{
    // PKM header fields are big-endian, so the high byte goes first.
    out += (char)((v >> 8) & 0xFF);
    out += (char)(v & 0xFF);
}

TEST(Etc1Reference, AgreesWithEtc1tool)
{
    if (!HaveEtc1Tool())
    {
        // A missing tool fails the test under CI and skips it elsewhere; both macros return from
        // the test.
        if (mftest::InCI())
            FAIL() << "etc1tool is not installed";
        GTEST_SKIP() << "etc1tool is not installed";
    }
    convrun_test::ScratchDir dir;
    struct Case
    {
        uint32_t width, height;
    };
    const Case cases[] = {{64, 32}, {16, 64}, {13, 7}, {4, 4}};
    uint32_t seed = 100;
    for (const Case& c : cases)
    {
        const uint32_t across = (c.width + 3) / 4, down = (c.height + 3) / 4;
        // The seed advances with each size, so the cases do not share their blocks.
        const std::vector<uint8_t> blocks = RandomValidBlocks((size_t)across * down, ++seed);
        std::string pkm = "PKM 10";
        PutBE16(pkm, 0);
        // The header carries the size rounded up to whole blocks and then the real one: 13 x 7 is
        // written as 16 x 8 followed by 13 x 7.
        PutBE16(pkm, across * 4);
        PutBE16(pkm, down * 4);
        PutBE16(pkm, c.width);
        PutBE16(pkm, c.height);
        pkm.append(blocks.begin(), blocks.end());
        const std::string in = dir / "in.pkm", out = dir / "out.png";
        // The file names are reused for each size, so the previous picture is deleted before it
        // could be mistaken for new output.
        unlink(out.c_str());
        convrun_test::WriteFile(in, pkm);
        const std::string command = "etc1tool " + convrun_test::Quote(in) + " --decode -o " +
                                    convrun_test::Quote(out) + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        CZELBitmap picture(out.c_str());
        // The picture must have loaded with the right dimensions before its pixels are read.
        ASSERT_NE(picture.getDataPtr(), nullptr);
        ASSERT_EQ(picture.getWidth(), c.width);
        ASSERT_EQ(picture.getHeight(), c.height);
        uint32_t read = 0;
        const std::vector<uint8_t> ours = Decode(blocks, c.width, c.height, read);
        EXPECT_EQ(read, blocks.size());
        for (uint32_t p = 0; p < c.width * c.height; ++p)
            ASSERT_EQ(0, memcmp(&ours[p * 4], picture.getDataPtr() + p * 4, 4))
                << c.width << "x" << c.height << " pixel " << p % c.width << "," << p / c.width;
    }
}
} // namespace
