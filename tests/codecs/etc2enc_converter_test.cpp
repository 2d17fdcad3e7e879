// The converter writes ETC2 RGB, RGBA and RGB A1, linear and sRGB, at every quality.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "ZELTexture.h"
#include "etc2enc_util.h"

using namespace zeltexture;

#ifdef MIPFORGECL_PATH
namespace
{
// Copies the file byte for byte into a string. A path that cannot be opened gives the same empty
// string as an empty file.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ETC2EncConverter, WritesEveryFormatQualityAndSpace)
{
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array, and dir is copied from it only afterwards.
    char pattern[] = "/tmp/etc2enc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Neither side is a multiple of 4, so the picture covers its blocks only in part; the size
    // checks below expect 5 x 3 back and not the padded 8 x 4.
    const uint32_t w = 5, h = 3;  // one block row, two blocks
    CZELTexture input(CZELTextureHeader(ZELStandard8PixelType.value, h, w));
    uint8_t* p = input.getDataPtr(0);
    // i stops at 14, so red ends at 194 and green at 158 without wrapping. Alpha is 0 at each
    // third pixel, which gives the alpha formats both transparent and opaque pixels.
    for (uint32_t i = 0; i < w * h; ++i)
    {
        p[4 * i] = static_cast<uint8_t>(40 + i * 11);
        p[4 * i + 1] = static_cast<uint8_t>(200 - i * 3);
        p[4 * i + 2] = static_cast<uint8_t>(i % 2 ? 90 : 30);
        p[4 * i + 3] = static_cast<uint8_t>(i % 3 ? 255 : 0);
    }
    const std::string in = dir + "/in.ktx";
    ASSERT_TRUE(input.saveFile(in.c_str()));

    struct Format
    {
        const char* name;
        uint32_t value;
    };
    const Format formats[] = {{"ETC2_RGB", eZELTPF_ETC2_RGB}, {"ETC2_RGBA", eZELTPF_ETC2_RGBA},
                              {"ETC2_RGB_A1", eZELTPF_ETC2_RGB_A1}};
    const char* qualities[] = {"etcfast", "etcfastperceptual", "etcslow", "etcslowperceptual"};
    for (const Format& f : formats)
        for (const char* q : qualities)
            for (const char* space : {"lRGB", "sRGB"})
            {
                // Under a sanitizer the etcfast quality still runs for all formats and spaces, but
                // etcslowperceptual runs only for linear ETC2_RGB: 7 conversions in place of 24.
                // Comparing the pointers works because q is copied out of the same array.
                if (etc2test::kSanitized && q != qualities[0] &&
                    (q != qualities[3] || f.value != eZELTPF_ETC2_RGB || space[0] != 'l'))
                    continue;
                const std::string out = dir + "/out.ktx", log = dir + "/stdout";
                const std::string cmd = std::string(MIPFORGECL_PATH) + " -i " + in + " -f " + f.name + ",UBN," + space +
                                        " -q " + q + " -o " + out + " -shh >" + log;
                const int status = std::system(cmd.c_str());
                // WEXITSTATUS has a meaning only after a normal exit, hence the WIFEXITED test in
                // front of it.
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << readAll(log);
                EXPECT_EQ(readAll(log), "") << cmd;
                CZELTexture result(out.c_str());
                EXPECT_EQ(result.getPixelType().value, static_cast<uint64_t>(f.value)) << cmd;
                EXPECT_EQ(result.getColourSpace(), std::strcmp(space, "sRGB") ? eZELTCSpacelRGB : eZELTCSpacesRGB)
                    << cmd;
                EXPECT_EQ(result.getWidth(), w);
                EXPECT_EQ(result.getHeight(), h);
                // With the output gone, the next combination cannot pass by reading the file of
                // this one.
                std::remove(out.c_str());
                std::remove(log.c_str());
            }
    // rmdir removes only an empty directory, so the input file has to go first.
    std::remove(in.c_str());
    rmdir(dir.c_str());
}
} // namespace
#endif
