// ZELTC decoding across units: the search compressor's decoder against the
// reference ZELTC-I decoder, the ZELTC-II entry, and the converter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ZELTCCodec.h"
#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "Codecs/ZELTC/roro/decomp.h"
#include "Tools/ZELTDecompress.h"
#include "ZELTexture.h"
#include "TestSupport.h"


namespace
{
// Decodes random block data along two paths and asks for equal pixels. For ZELTC-I, Decompress
// into a bitmap is compared with ZELTDecompressZELTC. For ZELTC-II, expectedVersion2 pads the
// surface to whole blocks, calls Decompress and crops; its result is the measure for the library
// entry and, where a converter path is defined, for the converter program run on saved textures.
// Bitmaps are held by BitmapPtr and turned into plain RGBA rows by rgbaOf, so each comparison
// works on bytes of the same layout.
struct BitmapDeleter
{
    void operator()(BITMAP* b) const { delete_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<BITMAP, BitmapDeleter>;

// RGBA rows of a bitmap.
std::vector<uint8_t> rgbaOf(BITMAP* bm, int w, int h)
{
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 4];
            bitmap_get_pixel_rgba(bm, x, y, &p[0], &p[1], &p[2], &p[3]);
        }
    return out;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    // The output of std::mt19937 is fixed by the standard, so a seed names the same data on every
    // platform. The cast keeps the low byte of each draw.
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

TEST(ZeltcTwoDecoders, ZeltcOneAgreesPixelForPixel)
{
    // Sizes in blocks, across then down. All are powers of two and at least 2, as the reference
    // decoder refuses other sides and reads a smaller one as two blocks.
    const int grids[][2] = {{2, 2}, {4, 2}, {2, 4}, {4, 4}, {8, 4}, {8, 8}, {16, 8}, {16, 16}, {32, 16}, {32, 32}, {64, 32}};
    uint32_t seed = 1;
    for (const int bpp : {2, 4})
        for (const auto& g : grids)
        {
            const int bw = bpp == 2 ? 8 : 4;
            const int w = g[0] * bw, h = g[1] * 4;
            // The seed moves on with each surface, so no two share their data.
            const std::vector<uint8_t> data = randomBytes(static_cast<size_t>(g[0]) * g[1] * 8, seed++);
            BitmapPtr bm(new_bitmap(w, h, 1, nullptr));
            Decompress(data.data(), 0, 0, 4, bpp, w, h, 1, 0, bm.get(), 0);
            const std::vector<uint8_t> ours = rgbaOf(bm.get(), w, h);
            // Filled with a set value so that pixels the reference decoder left out would not pass
            // for decoded ones.
            std::vector<uint8_t> reference(ours.size(), 0xcd);
            ZELTDecompressZELTC(data.data(), bpp == 2 ? 1 : 0, w, h, reference.data());
            // Compares pixel by pixel, not in one go, so that a failure can name its position.
            for (size_t i = 0; i < ours.size(); i += 4)
                ASSERT_EQ(0, std::memcmp(&ours[i], &reference[i], 4))
                    << bpp << " bpp, " << w << "x" << h << " pixel " << (i / 4) % w << "," << (i / 4) / w;
        }
}

// What the ZELTC-II entry must produce: Decompress over the padded surface,
// cropped.
std::vector<uint8_t> expectedVersion2(const std::vector<uint8_t>& data, uint32_t w, uint32_t h, bool twoBpp)
{
    // Rounds each side up to whole blocks: 12 x 6 at 2 bpp becomes 16 x 8, and at 4 bpp 12 x 8.
    const int bw = twoBpp ? 8 : 4;
    const int pw = static_cast<int>((w + bw - 1) / bw * bw), ph = static_cast<int>((h + 3) / 4 * 4);
    BitmapPtr bm(new_bitmap(pw, ph, 1, nullptr));
    Decompress(data.data(), 0, 1, 4, twoBpp ? 2 : 4, pw, ph, 1, 1, bm.get(), 0);
    const std::vector<uint8_t> padded = rgbaOf(bm.get(), pw, ph);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    // The rows are copied one at a time because the strides differ: w * 4 bytes in the output, pw
    // * 4 in the padded picture.
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * w * 4], &padded[static_cast<size_t>(y) * pw * 4], w * 4);
    return out;
}

size_t blockBytes(uint32_t w, uint32_t h, bool twoBpp)
{
    const uint32_t bw = twoBpp ? 8 : 4;
    // Partial blocks count as whole ones: 12 x 6 at 2 bpp is 2 x 2 blocks, 32 bytes. Unlike
    // ZELTC-I there is no minimum of two blocks a side, so 1 x 1 takes 8 bytes.
    return static_cast<size_t>((w + bw - 1) / bw) * ((h + 3) / 4) * 8;
}

// The ZELTC-II entry decodes through Decompress over its own padded bitmap.
uint32_t entry(const void* src, void* dst, uint32_t w, uint32_t h, bool twoBpp)
{
    const uint32_t version = 1;
    return zeltexture::ZELTCDecompress(src, dst, w, h, twoBpp, version);
}

TEST(ZeltcTwoDecoders, VersionTwoEntryPadsAndCrops)
{
    // The 8 x 4 surface is whole blocks at both rates and needs no padding; the others need it on
    // at least one side.
    const uint32_t sizes[][2] = {{1, 1}, {12, 6}, {20, 36}, {8, 4}, {33, 5}};
    for (const bool twoBpp : {true, false})
        for (const auto& s : sizes)
        {
            const std::vector<uint8_t> data = randomBytes(blockBytes(s[0], s[1], twoBpp), s[0] * 100 + s[1]);
            std::vector<uint8_t> out(static_cast<size_t>(s[0]) * s[1] * 4, 0xee);
            // The entry returns the number of bytes of the cropped picture, not of the padded one.
            EXPECT_EQ(s[0] * s[1] * 4, entry(data.data(), out.data(), s[0], s[1], twoBpp));
            EXPECT_EQ(expectedVersion2(data, s[0], s[1], twoBpp), out) << s[0] << "x" << s[1];
        }
    // The 12 x 6 surface of 2 bpp: 288 bytes out.
    const std::vector<uint8_t> data = randomBytes(32, 5);
    std::vector<uint8_t> out(288);
    EXPECT_EQ(288u, entry(data.data(), out.data(), 12, 6, true));
    // Null buffers: the size, nothing written.
    EXPECT_EQ(288u, entry(nullptr, out.data(), 12, 6, true));
    EXPECT_EQ(288u, entry(data.data(), nullptr, 12, 6, true));
    // A surface whose decoded size does not fit 32 bits is refused untouched.
    std::vector<uint8_t> untouched(288, 0x5a);
    // The size would be 65536 * 65536 * 4 = 2^34 bytes, which is 0 in 32 bits. The input has just
    // 32 bytes, so the refusal has to come before any decoding.
    EXPECT_EQ(0u, entry(data.data(), untouched.data(), 0x10000, 0x10000, true));
    EXPECT_EQ(std::vector<uint8_t>(288, 0x5a), untouched);
}

#ifdef MIPFORGECL_PATH
TEST(ZeltcTwoDecoders, ConverterDecodesVersionTwoTextures)
{
    const mftest::TempDir scratch("zeltc2");
    ASSERT_TRUE(scratch.valid());
    const std::string dir = scratch.str();
    const uint32_t sizes[][2] = {{1, 1}, {12, 6}, {20, 36}};
    for (const bool twoBpp : {true, false})
        for (const auto& s : sizes)
            for (const char* ext : {"zel", "ktx"})
            {
                const uint64_t format = twoBpp ? eZELTPF_ZELTC2_2 : eZELTPF_ZELTC2_4;
                // The header takes the height before the width, the reverse of the order in sizes.
                // Swapped arguments would turn 12 x 6 into 6 x 12.
                zeltexture::CZELTexture input(zeltexture::CZELTextureHeader(format, s[1], s[0]));
                // The data size must agree before the copy below, which writes exactly that many
                // bytes into the texture.
                ASSERT_EQ(blockBytes(s[0], s[1], twoBpp), input.getPixelDataSize());
                const std::vector<uint8_t> data = randomBytes(input.getPixelDataSize(), s[0] + s[1] + twoBpp);
                std::memcpy(input.getDataPtr(), data.data(), data.size());
                const std::string in = dir + "/in." + ext;
                ASSERT_TRUE(input.saveFile(in.c_str()));

                // The command changes into the scratch directory first, so the relative names all
                // resolve there. The single quotes keep paths with spaces in one piece.
                const std::string command = "cd '" + dir + "' && '" + MIPFORGECL_PATH + "' -i in." + ext +
                                            " -f r8g8b8a8 -o out.zel -d out.png >/dev/null 2>&1";
                const int status = std::system(command.c_str());
                // std::system returns a wait status, and WEXITSTATUS has a meaning only once
                // WIFEXITED holds, so the order of the two tests matters.
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
                zeltexture::CZELTexture output((dir + "/out.zel").c_str());
                // Four bytes per pixel of the cropped size. This is asserted because the memcmp
                // below reads that many bytes from the output texture.
                ASSERT_EQ(static_cast<size_t>(s[0]) * s[1] * 4, output.getPixelDataSize());
                const std::vector<uint8_t> expected = expectedVersion2(data, s[0], s[1], twoBpp);
                EXPECT_EQ(0, std::memcmp(expected.data(), output.getDataPtr(), expected.size()))
                    << ext << " " << s[0] << "x" << s[1] << (twoBpp ? " 2 bpp" : " 4 bpp");
                // The name given with -d is out.png, yet the file is looked for as out.Out.png.
                // access returns 0 when it exists.
                EXPECT_EQ(0, access((dir + "/out.Out.png").c_str(), F_OK));
            }
}
#endif
} // namespace
