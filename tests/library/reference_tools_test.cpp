// Agreement with independent tools: Pillow for 5.6.5 unpacking, ImageMagick
// for the sRGB transfer curves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "TestSupport.h"
#include "ZELTranscode.h"
#include "pixelconv_util.h"

using namespace zeltexture;
using namespace pixelconv_test;

namespace
{
const char* kPython = "/usr/bin/python3";
const char* kMagick = "/usr/bin/convert";

std::string tempPath(const std::string& name)
{
    return ::testing::TempDir() + "pixelconv_" + std::to_string(getpid()) + "_" + name;
}

bool runs(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(ReferenceTools, Unpack565MatchesPillow)
{
    MFTEST_REQUIRE_TOOL(access(kPython, X_OK) == 0 && mftest::HavePillow(), "Pillow");
    // Every 16-bit code, decoded by both.
    std::vector<uint8_t> codes(65536 * 2);
    for (uint32_t v = 0; v < 65536; ++v)
    {
        codes[2 * v] = (uint8_t)v;
        codes[2 * v + 1] = (uint8_t)(v >> 8);
    }
    const std::string in = tempPath("565.raw"), out = tempPath("565.rgb");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(codes.data()), codes.size());
    }
    const std::string script = "from PIL import Image; import sys; d=open(sys.argv[1],'rb').read(); "
                               "open(sys.argv[2],'wb').write(Image.frombytes('RGB',(256,256),d,'raw','BGR;16')"
                               ".tobytes())";
    ASSERT_TRUE(runs(std::string(kPython) + " -c \"" + script + "\" " + in + " " + out));
    const std::string pillow = readFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    ASSERT_EQ(pillow.size(), 65536u * 3);

    CZELTexture t = makeTexture(PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm, 256, 256,
                                codes);
    ASSERT_TRUE(Transcode(t, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, eZELTCFast,
                          false));
    const std::vector<uint8_t> ours = bytesOf(t);
    // Pillow truncates the expansion, this library rounds: at most one apart.
    int worst = 0;
    for (uint32_t v = 0; v < 65536; ++v)
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs((int)ours[v * 4 + c] - (int)(uint8_t)pillow[v * 3 + c]));
    EXPECT_LE(worst, 1);
}

TEST(ReferenceTools, TransferCurvesMatchImageMagick)
{
    MFTEST_REQUIRE_TOOL(access(kMagick, X_OK) == 0, "ImageMagick");
    const std::string ramp = tempPath("ramp.ppm");
    {
        std::ofstream f(ramp, std::ios::binary);
        f << "P6\n256 1\n255\n";
        for (int i = 0; i < 256; ++i)
            f << (char)i << (char)(255 - i) << (char)i;
    }
    struct Direction
    {
        const char* from;
        const char* to;
        EZELTColourSpace source, target;
    } directions[] = {{"RGB", "sRGB", eZELTCSpacelRGB, eZELTCSpacesRGB},
                      {"sRGB", "RGB", eZELTCSpacesRGB, eZELTCSpacelRGB}};
    for (const Direction& d : directions)
    {
        const std::string txt = tempPath(std::string(d.to) + ".txt");
        ASSERT_TRUE(runs(std::string(kMagick) + " " + ramp + " -set colorspace " + d.from + " -colorspace " + d.to +
                         " -depth 8 txt:" + txt));
        const std::string text = readFile(txt);
        std::remove(txt.c_str());
        std::vector<int> magick;
        std::regex pixel(R"(: \((\d+),(\d+),(\d+))");
        for (std::sregex_iterator it(text.begin(), text.end(), pixel), end; it != end; ++it)
            for (int c = 1; c <= 3; ++c)
                magick.push_back(std::stoi((*it)[c]));
        ASSERT_EQ(magick.size(), 768u);

        std::vector<uint8_t> px;
        for (int i = 0; i < 256; ++i)
            px.insert(px.end(), {(uint8_t)i, (uint8_t)(255 - i), (uint8_t)i, 255});
        CZELTexture t = makeTexture(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, 256, 1, px, 1, 1, 1, 1,
                                    d.source);
        ASSERT_TRUE(Transcode(t, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, d.target, eZELTCFast, false));
        const std::vector<uint8_t> ours = bytesOf(t);
        int worst = 0;
        for (int i = 0; i < 256; ++i)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs((int)ours[i * 4 + c] - magick[i * 3 + c]));
        // The curves use 0.0556 / 1.0556 rather than 0.055 / 1.055.
        EXPECT_LE(worst, 1) << d.to;
        EXPECT_EQ(ours[4 * 200 + 3], 255);
    }
    std::remove(ramp.c_str());
}
