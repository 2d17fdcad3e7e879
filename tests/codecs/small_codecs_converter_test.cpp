// The converter writes the small formats and decodes them back: narrow
// surfaces, MIP tails and odd-width texture files written by the library.
#include "YUVCodec.h"
#include "ZELTexture.h"
#include "ZELTranscode.h"
#include "converter/convrun_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zeltexture;
using namespace convrun_test;

#ifdef MIPFORGECL_PATH
namespace
{
struct SmallFormat
{
    const char* name;
    EZELTPixelFormat format;
};

const SmallFormat kFormats[] = {{"1BPP", eZELTPF_1BPP},         {"RGBE9995", eZELTPF_RGBE9995},
                                {"UYVY", eZELTPF_UYVY},         {"YUY2", eZELTPF_YUY2},
                                {"RGBG8888", eZELTPF_RGBG8888}, {"GRGB8888", eZELTPF_GRGB8888}};

// What a round trip through the format makes of pixel x of a row; the
// partner of a pixel pair is the pixel to its right, or itself at the end.
std::vector<uint8_t> expectedPixel(EZELTPixelFormat format, const uint8_t* row, uint32_t width, uint32_t x)
{
    const uint32_t left = x & ~1u;
    const uint8_t* p0 = row + left * 4;
    const uint8_t* p1 = left + 1 < width ? p0 + 4 : p0;
    const uint8_t* own = row + x * 4;
    switch (format)
    {
    case eZELTPF_1BPP:
    {
        const uint8_t v = own[0] + own[1] + own[2] >= 384 ? 255 : 0;
        return {v, v, v, 255};
    }
    case eZELTPF_RGBE9995: return {own[0], own[1], own[2], 255};
    case eZELTPF_RGBG8888:
    case eZELTPF_GRGB8888: return {p0[0], own[1], p0[2], 255};
    default:
    {
        Pixel<unsigned char> a, b;
        for (unsigned c = 0; c < 4; ++c)
        {
            a[c] = p0[c];
            b[c] = p1[c];
        }
        uint8_t y0, y1, u, v;
        ConvertRGBToYUV(a, b, y0, y1, u, v);
        std::vector<uint8_t> out(4, 255);
        ConvertYUVToRGB(x == left ? y0 : y1, u, v, out[0], out[1], out[2]);
        return out;
    }
    }
}

// A picture whose pixels fall on both sides of the 1BPP threshold in an
// irregular pattern, with varied alpha.
std::vector<uint8_t> mixedPixels(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> pixels((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
        {
            uint8_t* p = &pixels[((size_t)y * width + x) * 4];
            const bool bright = (x * 5 + y * 3 + x * y) % 7 > 3;
            p[0] = (uint8_t)((bright ? 150 : 20) + x * 9);
            p[1] = (uint8_t)((bright ? 140 : 60) + y * 13);
            p[2] = (uint8_t)((bright ? 130 : 40) + (x ^ y) * 7);
            p[3] = (uint8_t)(255 - x * 11);
        }
    return pixels;
}

// Every level of the decoded texture against the reference RGBA texture.
void expectRoundTrip(EZELTPixelFormat format, const CZELTexture& reference, const CZELTexture& decoded,
                     const std::string& what)
{
    ASSERT_EQ(decoded.getPixelType(), ZELStandard8PixelType) << what;
    ASSERT_EQ(decoded.getNumMIPLevels(), reference.getNumMIPLevels()) << what;
    const int tolerance = format == eZELTPF_RGBE9995 ? 1 : 0;
    for (uint32_t level = 0; level < reference.getNumMIPLevels(); ++level)
    {
        const uint32_t w = reference.getWidth(level), h = reference.getHeight(level);
        ASSERT_EQ(decoded.getWidth(level), w) << what;
        const uint8_t* ref = reference.getDataPtr(level);
        const uint8_t* out = decoded.getDataPtr(level);
        ASSERT_TRUE(ref && out) << what;
        int mismatches = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
            {
                const std::vector<uint8_t> expected = expectedPixel(format, ref + (size_t)y * w * 4, w, x);
                for (int c = 0; c < 4; ++c)
                    if (std::abs(out[((size_t)y * w + x) * 4 + c] - expected[c]) > tolerance && mismatches++ < 4)
                        ADD_FAILURE() << what << " level " << level << " pixel " << x << "," << y << " channel "
                                      << c << ": " << (int)out[((size_t)y * w + x) * 4 + c] << " expected "
                                      << (int)expected[c];
            }
    }
}
} // namespace

class SmallCodecsConverter : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(m_Dir.path().empty()); }

    // Converts the picture to the format (with the extra options) and back to
    // RGBA 8.8.8.8 with the converter; also writes the RGBA reference.
    void roundTrip(const SmallFormat& f, uint32_t width, uint32_t height, const std::vector<std::string>& extra)
    {
        const std::string what = std::string(f.name) + " " + std::to_string(width) + "x" + std::to_string(height) +
                                 (extra.empty() ? "" : " " + extra[0]);
        std::vector<uint8_t> pixels = mixedPixels(width, height);
        ASSERT_TRUE(CZELBitmap(width, height, pixels.data(), false).saveFile((m_Dir / "in.png").c_str(), eZELImagePNG))
            << what;
        std::vector<std::string> args = {"-i", "in.png", "-f", "r8g8b8a8", "-o", "ref.zel"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(RunConverter(m_Dir.path(), args).exitCode, 0) << what;
        args[3] = f.name;
        args[5] = "small.zel";
        const RunResult encoded = RunConverter(m_Dir.path(), args);
        ASSERT_EQ(encoded.exitCode, 0) << what << ": " << encoded.err;
        const CZELTexture small((m_Dir / "small.zel").c_str());
        ASSERT_EQ(small.getPixelType().value, (uint64_t)f.format) << what;
        decodeAndCompare(f, CZELTexture((m_Dir / "ref.zel").c_str()), what);
    }

    void decodeAndCompare(const SmallFormat& f, const CZELTexture& reference, const std::string& what)
    {
        const RunResult back = RunConverter(m_Dir.path(), {"-i", "small.zel", "-f", "r8g8b8a8", "-o", "back.zel"});
        ASSERT_EQ(back.exitCode, 0) << what << ": " << back.err;
        expectRoundTrip(f.format, reference, CZELTexture((m_Dir / "back.zel").c_str()), what);
    }

    ScratchDir m_Dir;
};

TEST_F(SmallCodecsConverter, WholeAndNarrowSurfaces)
{
    for (const SmallFormat& f : kFormats)
    {
        roundTrip(f, 16, 4, {});
        // Narrower than the format's smallest block: tiled when written.
        roundTrip(f, f.format == eZELTPF_1BPP ? 5 : 1, 3, {});
        // A MIP chain down to 1 x 1.
        roundTrip(f, 8, 4, {"-m"});
    }
}

// Texture files at odd widths (which the converter does not write) decode too.
TEST_F(SmallCodecsConverter, OddWidthFilesDecode)
{
    for (const SmallFormat& f : kFormats)
    {
        const uint32_t width = f.format == eZELTPF_1BPP ? 16 : 5, height = f.format == eZELTPF_1BPP ? 1 : 3;
        std::vector<uint8_t> pixels = mixedPixels(width, height);
        const CZELTexture reference(CZELTextureHeader(ZELStandard8PixelType.value, height, width), pixels.data());
        CZELTexture small = reference;
        ASSERT_TRUE(Transcode(small, PixelType(f.format), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, eZELTCFast,
                              false))
            << f.name;
        ASSERT_TRUE(small.saveFile((m_Dir / "small.zel").c_str())) << f.name;
        decodeAndCompare(f, reference, std::string(f.name) + " odd width");
    }
}
#endif
