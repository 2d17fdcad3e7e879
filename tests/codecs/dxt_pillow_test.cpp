// DDS files holding our DXT1, DXT3 and DXT5 blocks read back through Pillow
// with the pixels of our own decoder.
#include "BCCodec.h"
#include "TestSupport.h"
#include "ZELTexture.h"
#include "converter/convrun_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zeltexture;
using namespace convrun_test;

namespace
{
// A missing Pillow is a failure under CI and a skip elsewhere. ADD_FAILURE records the failure
// without leaving the function, so the caller still gets false and stops before it needs Pillow.
bool RequirePillow()
{
    if (PillowAvailable())
        return true;
    if (mftest::InCI())
        ADD_FAILURE() << "Pillow (python3-pil) is required when CI is set";
    return false;
}

// Colour gradients, an alpha ramp, alpha-0 pixels, flat and two-colour areas.
std::vector<uint8_t> testPicture(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> pixels((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
        {
            uint8_t* p = &pixels[((size_t)y * width + x) * 4];
            // Dividing by width - 1 makes the last column reach 255, so width and height must be
            // at least 2.
            p[0] = (uint8_t)(x * 255 / (width - 1));
            p[1] = (uint8_t)(y * 255 / (height - 1));
            p[2] = (uint8_t)(((x * 37) ^ (y * 91)) & 0xFF);
            // Alpha climbs in raster order over the whole picture, from 0 at the first pixel to
            // 255 at the last.
            p[3] = (uint8_t)((x + y * width) * 255 / (width * height - 1));
            if (x < width / 2 && (x * 7 + y * 3) % 11 == 0)
                p[3] = 0;
            // Runs after the alpha-0 step so that its 255 wins and the bottom-left block is wholly
            // opaque. It lines up with one 4 x 4 block because the height is a multiple of 4.
            if (y >= height - 4 && x < 4)
            {
                p[0] = p[1] = p[2] = 200; // a flat block
                p[3] = 255;
            }
            if (y >= height - 4 && x >= 4 && x < 8)
                p[0] = p[1] = p[2] = (x + y) % 2 ? 255 : 0; // two colours
        }
    return pixels;
}

// True when pixel k of a block is palette entry 2 or 3 of a four-colour block.
bool interpolatedEntry(const uint8_t* colourBlock, bool dxt1, uint32_t k)
{
    // Both colours are stored low byte first, and their order selects the palette mode in DXT1.
    const uint32_t c0 = colourBlock[0] | (colourBlock[1] << 8), c1 = colourBlock[2] | (colourBlock[3] << 8);
    const uint32_t indices = colourBlock[4] | (colourBlock[5] << 8) | (colourBlock[6] << 16) |
                             ((uint32_t)colourBlock[7] << 24);
    // Pixel k owns bits 2k and 2k + 1, so k = 5 reads bits 10 and 11. For DXT1 in three-colour
    // mode the answer is false even for index 2, which holds those pixels to an exact match.
    return (!dxt1 || c0 > c1) && ((indices >> (2 * k)) & 3) >= 2;
}
} // namespace

TEST(DxtPillow, DdsFilesDecodeAlike)
{
    if (!RequirePillow())
        GTEST_SKIP() << "Pillow not installed";
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const uint32_t w = 32, h = 16;
    const std::vector<uint8_t> pixels = testPicture(w, h);
    struct Case
    {
        // The number given to the codec; it must name the same block layout as the format beside
        // it, which labels the blocks in the texture header.
        uint32_t version;
        EZELTPixelFormat format;
    } cases[] = {{1, eZELTPF_BC1}, {3, eZELTPF_BC2}, {5, eZELTPF_BC3}};
    for (const Case& c : cases)
    {
        // With a null output the call returns the size alone: 32 blocks here, so 256 bytes for
        // DXT1 and 512 for the others.
        std::vector<uint8_t> blocks(DXTCompress(pixels.data(), nullptr, w, h, c.version));
        ASSERT_EQ(DXTCompress(pixels.data(), blocks.data(), w, h, c.version), blocks.size());
        std::vector<uint8_t> ours((size_t)w * h * 4);
        ASSERT_EQ(DXTDecompress(blocks.data(), ours.data(), w, h, c.version), ours.size());

        // The header takes the height before the width.
        const CZELTexture texture(CZELTextureHeader(c.format, h, w), blocks.data());
        const std::string path = dir / ("dxt" + std::to_string(c.version) + ".dds");
        ASSERT_TRUE(texture.saveFile(path.c_str()));
        PillowPicture theirs;
        ASSERT_TRUE(PillowRead(path, theirs)) << path;
        // The loop below indexes both pictures with w and h, so a size mismatch has to end the
        // test first.
        ASSERT_EQ(theirs.width, w);
        ASSERT_EQ(theirs.height, h);

        const size_t blockBytes = c.version == 1 ? 8 : 16;
        int exact = 0, interpolated = 0, failures = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
            {
                // Pixel (5, 6) lies in block 1 * 8 + 1 = 9, at byte 72 for DXT1 and 144 for the
                // others.
                const uint8_t* block = &blocks[((y / 4) * (w / 4) + x / 4) * blockBytes];
                // The colour half is the last 8 bytes of a block: offset 0 in DXT1, 8 after the
                // alpha half in DXT3 and DXT5.
                const bool loose = interpolatedEntry(block + blockBytes - 8, c.version == 1, (y % 4) * 4 + x % 4);
                (loose ? interpolated : exact)++;
                for (int ch = 0; ch < 4; ++ch)
                {
                    const size_t i = ((size_t)y * w + x) * 4 + ch;
                    const int diff = std::abs(ours[i] - theirs.rgba[i]);
                    // Decoders may round blended colours differently, so those get a tolerance of
                    // 3; alpha and stored colours must match exactly. The counter moves on a
                    // mismatch alone and limits the messages to six per format.
                    if (diff > (loose && ch < 3 ? 3 : 0) && failures++ < 6)
                        ADD_FAILURE() << "DXT" << c.version << " pixel " << x << "," << y << " channel " << ch
                                      << ": ours " << (int)ours[i] << ", Pillow " << (int)theirs.rgba[i];
                }
            }
        // Both kinds of pixel were compared.
        EXPECT_GT(exact, 64) << c.version;
        EXPECT_GT(interpolated, 64) << c.version;
        int transparent = 0;
        for (size_t i = 3; i < ours.size(); i += 4)
            transparent += ours[i] == 0;
        EXPECT_GT(transparent, 8) << c.version;
    }
}
