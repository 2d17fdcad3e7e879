// Agreement of the per-channel PSNR and mean error with ImageMagick's
// `compare` on small random pictures written as binary PPM files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "DiffFixtures.h"

using namespace zeltexture;
using namespace difftest;

namespace
{
// An absolute path, so the same string serves both the access check in the test and the command
// line in runCompare.
const char* const kCompare = "/usr/bin/compare";

// Both the pictures written and the pictures compared get their paths from here, so one instance
// has to live through the whole test.
class TempDir
{
public:
    std::string file(const char* name) const { return m_Temp.path(name); }

private:
    mftest::TempDir m_Temp{"difftools"};
};

// Writes the red, green and blue channels of a 8- or 16-bit texture as PPM.
template <typename T>
void writePPM(const CZELTexture& texture, const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    // The maximum value in the PPM header decides the sample size: up to 255 a sample is one byte,
    // above that two.
    out << "P6\n" << texture.getWidth(0) << " " << texture.getHeight(0) << "\n" << (sizeof(T) == 1 ? 255 : 65535) << "\n";
    const Pixel<T>* p = surface<T>(texture);
    for (uint32_t i = 0; i < texture.getTextureSize(0, false, false); ++i)
        for (unsigned int c = 0; c < 3; ++c)
        {
            // PPM stores 16-bit samples with the high byte first, whatever the machine's own
            // order: 0x1234 is written as 0x12, 0x34.
            if (sizeof(T) == 2)
                out.put((char)(p[i][c] >> 8));
            out.put((char)(p[i][c] & 0xFF));
        }
}

// Runs compare for one channel and metric; returns the first number printed
// and, for metrics that print one, the normalised value in parentheses.
bool runCompare(const std::string& a, const std::string& b, const char* channel, const char* metric, double& value,
                double& normalised)
{
    // compare prints its metric on stderr, hence the redirection into the pipe, and "null:"
    // discards the difference picture it would otherwise write.
    const std::string command = std::string(kCompare) + " -channel " + channel + " -metric " + metric + " '" + a +
                                "' '" + b + "' null: 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe))
        output += buffer;
    // The exit status is not used, because compare also returns non-zero when the pictures merely
    // differ, which is the normal case here.
    pclose(pipe);
    char* end = nullptr;
    value = std::strtod(output.c_str(), &end);
    // No number at the start means compare printed something else, such as an error message.
    if (end == output.c_str())
        return false;
    // Output such as "321.5 (0.0049)" yields 0.0049 here. Without a parenthesis the plain value is
    // used for both results.
    const size_t open = output.find('(');
    normalised = open == std::string::npos ? value : std::strtod(output.c_str() + open + 1, nullptr);
    return true;
}

template <typename T>
class ImageMagickAgreement : public ::testing::Test
{
};
// The two sample sizes writePPM handles, 8 and 16 bits.
typedef ::testing::Types<uint8_t, uint16_t> IntegerChannelTypes;
TYPED_TEST_SUITE(ImageMagickAgreement, IntegerChannelTypes);

TYPED_TEST(ImageMagickAgreement, PerChannelPSNRAndMeanError)
{
    MFTEST_REQUIRE_TOOL(access(kCompare, X_OK) == 0, "ImageMagick compare");
    const uint32_t maxValue = sizeof(TypeParam) == 1 ? 255 : 65535;
    CZELTexture a = makeTexture<TypeParam>(9, 7);
    // Starting from a copy keeps alpha identical, since the loop below rewrites only the first
    // three channels. The infinite PSNR expected for alpha depends on this.
    CZELTexture b(a);
    // A fixed seed gives the same pictures on each run, so a disagreement can be reproduced.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat with short periods, so they are dropped; the
        // remaining 24 bits still cover a 16-bit channel.
        return seed >> 8;
    };
    for (uint32_t i = 0; i < a.getTextureSize(0, false, false); ++i)
        for (unsigned int c = 0; c < 3; ++c)
        {
            const uint32_t v = next() % (maxValue + 1);
            // Noise that grows with the channel so each channel has its own error.
            const int32_t noise = (int32_t)(next() % (maxValue / 16 * (c + 1))) - (int32_t)(maxValue / 32 * (c + 1));
            // For 8 bits the noise spans -7 to 7 in red and -21 to 23 in blue, so the sum can
            // leave the channel's range. Clamping turns 250 + 10 into 255, where a bare cast would
            // wrap it to 4 and create a huge error.
            const int64_t w = std::min<int64_t>(maxValue, std::max<int64_t>(0, (int64_t)v + noise));
            surface<TypeParam>(a)[i][c] = (TypeParam)v;
            surface<TypeParam>(b)[i][c] = (TypeParam)w;
        }
    TempDir dir;
    writePPM<TypeParam>(a, dir.file("a.ppm"));
    writePPM<TypeParam>(b, dir.file("b.ppm"));

    const SChannelErrors psnr = GetPSNRValue(a, b, 0, 0, 0);
    const SChannelErrors mean = GetMeanErrorValue(a, b, 0, 0, 0);
    const float ours[3][2] = {{psnr.red, mean.red}, {psnr.green, mean.green}, {psnr.blue, mean.blue}};
    const char* channels[3] = {"red", "green", "blue"};
    for (unsigned int c = 0; c < 3; ++c)
    {
        double value = 0, normalised = 0;
        ASSERT_TRUE(runCompare(dir.file("a.ppm"), dir.file("b.ppm"), channels[c], "PSNR", value, normalised));
        // The tolerance is relative because compare prints only a limited number of digits.
        EXPECT_NEAR(ours[c][0], value, 1e-3 * value) << channels[c];
        ASSERT_TRUE(runCompare(dir.file("a.ppm"), dir.file("b.ppm"), channels[c], "MAE", value, normalised));
        // The first number of MAE is on ImageMagick's internal scale, which depends on how it was
        // built. The normalised one runs from 0 to 1, so multiplying by maxValue gives texture
        // units: 0.01 becomes 2.55 for 8 bits.
        EXPECT_NEAR(ours[c][1], normalised * maxValue, 1e-4 * ours[c][1]) << channels[c];
    }
    // Alpha is equal everywhere.
    EXPECT_EQ(psnr.alpha, std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(mean.alpha, 0.0f);
}
} // namespace
