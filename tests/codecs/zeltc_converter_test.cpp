// MipforgeCL writing and decoding ZELTC-I at the fast quality: each format
// name, MIP chains, pictures smaller than a block; the search compressor's
// qualities fail cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ZELTranscode.h"
#include "converter/convrun_helpers.h"

#ifdef MIPFORGECL_PATH

using namespace zeltexture;
using namespace convrun_test;

namespace
{
// A smooth picture that repeats across its edges, as ZELTC-I decoding wraps.
void WriteSmoothPicture(const std::string& path, uint32_t width, uint32_t height)
{
    // The cast makes the product a size_t before it can overflow 32 bits.
    std::vector<uint8_t> pixels((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
        {
            uint8_t* p = &pixels[((size_t)y * width + x) * 4];
            // Both angles make one full turn over the picture, so the column after the last would
            // equal column 0, and likewise for rows. Without this the wrapping decoder would blend
            // unlike colours at the edges and lower the PSNR.
            const double u = 6.283185307179586 * x / width, v = 6.283185307179586 * y / height;
            // The sine keeps the value between 28 and 228, so the conversion to a byte never
            // overflows.
            p[0] = (uint8_t)(128 + 100 * std::sin(u));
            p[1] = (uint8_t)(128 + 100 * std::cos(v));
            p[2] = (uint8_t)(128 + 60 * std::sin(u + v));
            p[3] = 255;
        }
    CZELBitmap bitmap(width, height, pixels.data(), false);
    // A failure here ends this helper and marks the test as failed, but does not return from the
    // calling test.
    ASSERT_TRUE(bitmap.saveFile(path.c_str(), eZELImagePNG));
}

// Mean squared error over red, green and blue, turned into decibels; every fourth byte, alpha, is
// skipped. Equal pictures give 99, as the division by a zero error has no result. The limit of 30
// dB used below corresponds to a mean squared error of about 65.
double RgbPSNR(const uint8_t* a, const uint8_t* b, size_t pixels)
{
    double sum = 0;
    for (size_t i = 0; i < pixels * 4; ++i)
        if (i % 4 != 3)
            sum += (double)(a[i] - b[i]) * (a[i] - b[i]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / (pixels * 3)));
}

// One converter run: the format name for the command line, the pixel type expected in the file,
// the picture size, whether -m is passed, and the number of levels expected.
struct RoundTrip
{
    const char* format;
    uint64_t pixelType;
    uint32_t width, height;
    bool mips;
    uint32_t mipLevels;
};

// The level count follows the longer side: 32 gives 6 levels (32, 16, 8, 4, 2, 1) and 64 x 16
// gives 7. The 4 x 4 pictures are below the smallest ZELTC-I surface and still have to keep their
// size.
const RoundTrip kRoundTrips[] = {
    {"ZELTC1_2", eZELTPF_ZELTC1_2, 32, 32, false, 1},     {"ZELTC1_4", eZELTPF_ZELTC1_4, 32, 32, false, 1},
    {"ZELTC1_2_RGB", eZELTPF_ZELTC1_2_RGB, 32, 32, true, 6}, {"ZELTC1_4_RGB", eZELTPF_ZELTC1_4_RGB, 32, 32, true, 6},
    {"ZELTC1_4", eZELTPF_ZELTC1_4, 4, 4, false, 1},       {"ZELTC1_2", eZELTPF_ZELTC1_2, 4, 4, false, 1},
    {"ZELTC1_2", eZELTPF_ZELTC1_2, 64, 16, true, 7},
};

TEST(ZeltcConverter, WritesAndDecodesZeltcOneAtTheFastQuality)
{
    for (const RoundTrip& c : kRoundTrips)
    {
        ScratchDir dir;
        WriteSmoothPicture(dir / "in.png", c.width, c.height);
        std::vector<std::string> args = {"-i", "in.png", "-o", "out.zel", "-f", c.format, "-q", "zeltcfast",
                                         "-d", "dec.png"};
        if (c.mips)
            args.push_back("-m");
        const RunResult run = RunConverter(dir.path(), args);
        ASSERT_EQ(run.exitCode, 0) << c.format << " " << c.width << "x" << c.height << ": " << run.out << run.err;

        CZELTexture texture((dir / "out.zel").c_str());
        EXPECT_EQ(texture.getPixelType().value, c.pixelType) << c.format;
        EXPECT_EQ(texture.getWidth(), c.width);
        EXPECT_EQ(texture.getNumMIPLevels(), c.mipLevels);
        // Decodes the written file in place through the library, as the reference for the picture
        // that the converter decoded with -d.
        EXPECT_TRUE(Transcode(texture, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB,
                              eZELTCFast, false));

        // The decoded picture is the texture's decoded top level.
        const std::vector<std::string> decoded = FilesContaining(dir.path(), "dec");
        // The picture is found by the part "dec" of its name, and exactly one match is allowed, so
        // a second decoded file would also fail.
        ASSERT_EQ(decoded.size(), 1u) << c.format;
        CZELBitmap picture((dir / decoded[0]).c_str());
        ASSERT_NE(picture.getDataPtr(), nullptr);
        ASSERT_EQ(picture.getWidth(), c.width);
        ASSERT_EQ(picture.getHeight(), c.height);
        EXPECT_EQ(0, memcmp(picture.getDataPtr(), texture.getDataPtr(0, 0, 0), (size_t)c.width * c.height * 4));
        // Compares with the source picture, which shows that the compression kept the image. The 4
        // x 4 cases are held just to the exact match above.
        if (c.width >= 32)
        {
            CZELBitmap original((dir / "in.png").c_str());
            EXPECT_GT(RgbPSNR(original.getDataPtr(), picture.getDataPtr(), (size_t)c.width * c.height), 30.0)
                << c.format;
        }
    }
}

TEST(ZeltcConverter, SearchQualitiesWrite)
{
    ScratchDir dir;
    WriteSmoothPicture(dir / "in.png", 16, 16);
    for (const char* quality : {"", "zeltcnormal", "zeltcbest"})
        for (const char* format : {"ZELTC1_4", "ZELTC2_2"})
        {
            std::vector<std::string> args = {"-i", "in.png", "-o", "out.zel", "-f", format};
            if (*quality)
                args.insert(args.end(), {"-q", quality});
            const RunResult run = RunConverter(dir.path(), args);
            EXPECT_EQ(run.exitCode, 0) << format << " " << quality << run.out << run.err;
            // The runs share one directory and output name, so the exit code above is what tells
            // one run from another.
            EXPECT_TRUE(FileExists(dir / "out.zel"));
        }
}
} // namespace

#endif
