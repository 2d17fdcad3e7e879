// ETC1 against Debian's etc1tool, an independent encoder and decoder: its
// decode of our blocks equals ours, and no exhaustive block of ours is worse
// than its block for the same pixels.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "TestSupport.h"
#include "etc_test_util.h"

using namespace zeltexture;
using namespace etc_test;

namespace
{
// Cross-checks the library's ETC1 encoder and decoder with the etc1tool program, exchanging PNG
// and PKM files in a temporary directory. In one direction our blocks go out as PKM, the tool
// decodes them to PNG, and the pixels must match our own decode. In the other the tool encodes a
// PNG, its blocks are read back, and both sets go through our decoder so that their errors can be
// compared block by block. Both tests probe for the tool first, and check its exit status before
// they read what it wrote.
bool haveEtc1tool()
{
    // The second check covers a tool that is installed but whose help option exits with a nonzero
    // status.
    return system("etc1tool --help > /dev/null 2>&1") == 0 || access("/usr/bin/etc1tool", X_OK) == 0;
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they expand in
// and have to end the test itself. In CI a missing tool is a failure, so the comparison cannot
// drop out there unnoticed.
#define REQUIRE_ETC1TOOL()                                                                                             \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!haveEtc1tool())                                                                                           \
        {                                                                                                              \
            if (::mftest::InCI())                                                                                      \
                FAIL() << "etc1tool not installed";                                                                    \
            GTEST_SKIP() << "etc1tool not installed";                                                                  \
        }                                                                                                              \
    } while (0)

// The row stride of 0 makes libpng derive it from width and format, so rgb must hold width *
// height * 3 bytes without row padding.
bool writePNG(const std::string& path, const Image& rgb, int width, int height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)width;
    image.height = (png_uint_32)height;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

bool readPNG(const std::string& path, Image& rgb, int& width, int& height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    // Set between the two libpng calls: PNG_IMAGE_SIZE depends on the format, and the final read
    // converts to it, so a grey or RGBA file also arrives as packed RGB.
    image.format = PNG_FORMAT_RGB;
    width = (int)image.width;
    height = (int)image.height;
    rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
}

// A PKM file is a 16-byte header followed by the raw blocks. Bytes 6 and 7 stay 0, and four 16-bit
// sizes follow from byte 8.
bool writePKM(const std::string& path, const std::vector<uint8_t>& blocks, int width, int height)
{
    uint8_t header[16] = {'P', 'K', 'M', ' ', '1', '0', 0, 0};
    // Rounds up to whole blocks: 5 becomes 8, while 48 and 64 stay as they are.
    const int w4 = (width + 3) & ~3, h4 = (height + 3) & ~3;
    const int sizes[4] = {w4, h4, width, height};
    for (int i = 0; i < 4; ++i)
    {
        // High byte first, since PKM sizes are big-endian: 64 is stored as 0, 64.
        header[8 + 2 * i] = (uint8_t)(sizes[i] >> 8);
        header[9 + 2 * i] = (uint8_t)sizes[i];
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(header, 1, 16, f) == 16 && fwrite(blocks.data(), 1, blocks.size(), f) == blocks.size();
    // fclose comes first in the expression so that the file is closed even after a short write;
    // its own result counts because buffered bytes may fail to reach the disk only then.
    return fclose(f) == 0 && ok;
}

// Skips the header and reads exactly count bytes, which the caller works out from the image size.
// A shorter file gives false.
bool readPKMBlocks(const std::string& path, std::vector<uint8_t>& blocks, size_t count)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t header[16];
    blocks.resize(count);
    const bool ok = fread(header, 1, 16, f) == 16 && fread(blocks.data(), 1, count, f) == count;
    fclose(f);
    return ok;
}

// A crop of a Kodak picture, or a synthetic one when the pictures are absent.
Image testPicture(int width, int height)
{
    // The crop starts at pixel (200, 100), so the picture must reach that far beyond the requested
    // size; otherwise the synthetic image is used.
    Image full;
    int w = 0, h = 0;
    if (readPNG(std::string(MIPFORGE_SHARED_DATA) + "/kodak/kodim23.png", full, w, h) && w >= width + 200 &&
        h >= height + 100)
    {
        Image crop((size_t)width * height * 3);
        for (int y = 0; y < height; ++y)
            memcpy(&crop[(size_t)y * width * 3], &full[((size_t)(y + 100) * w + 200) * 3], (size_t)width * 3);
        return crop;
    }
    // The fixed seed gives the same picture on each run: a different slope per channel plus noise
    // of 0 to 23, wrapping at 256.
    std::mt19937 rng(5);
    Image img((size_t)width * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                img[((size_t)y * width + x) * 3 + c] = (uint8_t)((x * (2 + c) + y * (4 - c) + (int)(rng() % 24)) & 255);
    return img;
}

// bx and by are pixel coordinates of the block's corner, not block indices.
double blockErrorAt(const Image& a, const Image& b, int width, int bx, int by)
{
    return calcBlockErrorRGB(a.data(), b.data(), width, bx, by);
}
} // namespace

TEST(EtcEtc1tool, DecodesOurBlocksAsWeDo)
{
    REQUIRE_ETC1TOOL();
    mftest::TempDir dir("etc1tool_test");
    ASSERT_TRUE(dir.valid());
    const int W = 64, H = 48;
    const Image src = testPicture(W, H);
    for (int q : {0, 1})
    {
        // ETC1 stores 16 pixels in 8 bytes, half a byte per pixel: 64 * 48 / 2 = 1536.
        std::vector<uint8_t> blocks(W * H / 2);
        ASSERT_EQ(ETCCompress(src.data(), blocks.data(), (uint32_t)W, (uint32_t)H, q, eZELTPF_ETC1, false, false),
                  blocks.size());
        const std::string pkm = dir.path("ours.pkm"), png = dir.path("ours.png");
        ASSERT_TRUE(writePKM(pkm, blocks, W, H));
        ASSERT_EQ(system(("etc1tool '" + pkm + "' --decode -o '" + png + "' > /dev/null 2>&1").c_str()), 0);
        Image theirs;
        int w = 0, h = 0;
        ASSERT_TRUE(readPNG(png, theirs, w, h));
        ASSERT_EQ(w, W);
        ASSERT_EQ(h, H);
        Image mine(src.size());
        ASSERT_EQ(ETCDecompress(blocks.data(), mine.data(), (uint32_t)W, (uint32_t)H, eZELTPF_ETC1, false, false),
                  mine.size());
        // Byte equality is a fair demand, as ETC1 decoding is defined in exact integer arithmetic.
        EXPECT_EQ(mine, theirs) << q;
    }
}

TEST(EtcEtc1tool, ExhaustiveBlocksNeverWorseThanEtc1tool)
{
    REQUIRE_ETC1TOOL();
    mftest::TempDir dir("etc1tool_test");
    ASSERT_TRUE(dir.valid());
    const int W = 32, H = 32;
    const Image src = testPicture(W, H);
    const std::string png = dir.path("src.png"), pkm = dir.path("theirs.pkm");
    ASSERT_TRUE(writePNG(png, src, W, H));
    ASSERT_EQ(system(("etc1tool '" + png + "' --encode -o '" + pkm + "' > /dev/null 2>&1").c_str()), 0);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(readPKMBlocks(pkm, theirs, W * H / 2));

    std::vector<uint8_t> ours(W * H / 2);
    ASSERT_EQ(ETCCompress(src.data(), ours.data(), (uint32_t)W, (uint32_t)H, 2, eZELTPF_ETC1, false, false),
              ours.size());
    Image decodedTheirs(src.size()), decodedOurs(src.size());
    ASSERT_EQ(ETCDecompress(theirs.data(), decodedTheirs.data(), (uint32_t)W, (uint32_t)H, eZELTPF_ETC1, false,
                            false),
              src.size());
    ASSERT_EQ(ETCDecompress(ours.data(), decodedOurs.data(), (uint32_t)W, (uint32_t)H, eZELTPF_ETC1, false, false),
              src.size());
    // Blocks are coded independently, so the comparison holds for each one and not just for the
    // sum over the image.
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 4)
            EXPECT_LE(blockErrorAt(src, decodedOurs, W, x, y), blockErrorAt(src, decodedTheirs, W, x, y))
                << x << "," << y;
}
