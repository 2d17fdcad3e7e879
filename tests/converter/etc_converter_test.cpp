// The converter writes ETC1 and EAC at every ETC quality and reads every ETC
// and EAC file; EAC files read from KTX and ZEL decode alike.
#include "convrun_helpers.h"
#include "ZELTranscode.h"

using namespace convrun_test;
using namespace zeltexture;

namespace
{
// Runs the converter as a separate program to write ETC1 and EAC files and to read the Khronos
// sample files, then opens the results in process with CZELTexture to check format, channel type
// and size. The two tests that start the program are built when MIPFORGECL_PATH is defined. The
// last test needs no program: it saves a loaded KTX file as ZEL, decodes both and compares the
// bytes. Scratch directories hold the outputs.
const char* const kQualities[] = {"etcfast", "etcfastperceptual", "etcslow", "etcslowperceptual"};

std::string khronos(const char* name)
{
    return std::string(MIPFORGE_SHARED_DATA) + "/ktx11-khronos/" + name;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}
} // namespace

#ifdef MIPFORGECL_PATH
TEST(EtcConverter, WritesETC1AndEACAtEveryQuality)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(WritePicture(dir / "s.png", 12, 8, 3, false));
    struct Target
    {
        // The ",SBN" ending asks for signed normalised channels; without it the tests expect
        // unsigned ones. The pixel format is the same either way, so channelType tells the two
        // apart.
        const char* option;
        uint64_t format;
        EZELTVariableType channelType;
    } targets[] = {
        {"ETC1", eZELTPF_ETC1, eZELTVarTypeUnsignedByteNorm},
        {"EAC_R11", eZELTPF_EAC_R11, eZELTVarTypeUnsignedByteNorm},
        {"EAC_R11,SBN", eZELTPF_EAC_R11, eZELTVarTypeSignedByteNorm},
        {"EAC_RG11", eZELTPF_EAC_RG11, eZELTVarTypeUnsignedByteNorm},
        {"EAC_RG11,SBN", eZELTPF_EAC_RG11, eZELTVarTypeSignedByteNorm},
    };
    for (const Target& t : targets)
        for (const char* q : kQualities)
        {
            SCOPED_TRACE(std::string(t.option) + " " + q);
            const RunResult r = RunConverter(dir.path(), {"-i", "s.png", "-f", t.option, "-q", q, "-o", "o.ktx",
                                                          "-d", "o.png"});
            // Stops here on failure, since the checks below need the files this run writes.
            ASSERT_EQ(r.exitCode, 0) << r.err;
            CZELTexture out((dir / "o.ktx").c_str());
            EXPECT_EQ(out.getPixelType().value, t.format);
            EXPECT_EQ(out.getChannelType(), t.channelType);
            EXPECT_EQ(out.getWidth(), 12u);
            EXPECT_TRUE(FileExists(dir / "o.Out.png"));
            // Both outputs go before the next round, so a file left by one quality cannot satisfy
            // the checks of the next.
            unlink((dir / "o.ktx").c_str());
            unlink((dir / "o.Out.png").c_str());
        }
}

TEST(EtcConverter, ReadsEveryETCAndEACFile)
{
    const char* files[] = {"conftestimage_R11_EAC.ktx", "conftestimage_RG11_EAC.ktx",
                           "conftestimage_SIGNED_R11_EAC.ktx", "conftestimage_SIGNED_RG11_EAC.ktx",
                           "etc1.ktx", "etc2-rgb.ktx", "etc2-rgba1.ktx", "etc2-rgba8.ktx",
                           "etc2-sRGB.ktx", "etc2-sRGBa1.ktx", "etc2-sRGBa8.ktx"};
    // The first file stands for the whole set: missing sample data fails the test instead of
    // skipping it.
    ASSERT_TRUE(exists(khronos(files[0]))) << "Khronos KTX files missing: " << khronos(files[0]);
    ScratchDir dir;
    for (const char* name : files)
    {
        SCOPED_TRACE(name);
        const RunResult r = RunConverter(dir.path(), {"-i", khronos(name), "-f", "r8g8b8a8", "-o", "o.zel"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        CZELTexture out((dir / "o.zel").c_str());
        EXPECT_EQ(out.getPixelType().value, ZELStandard8PixelType.value);
        // The expected width comes from the source file itself, so the table above needs no sizes.
        EXPECT_EQ(out.getWidth(), CZELTexture(khronos(name).c_str()).getWidth());
    }
}
#endif

TEST(EtcConverter, EACFromKTXAndZELDecodesAlike)
{
    const char* files[] = {"conftestimage_R11_EAC.ktx", "conftestimage_SIGNED_RG11_EAC.ktx"};
    ASSERT_TRUE(exists(khronos(files[0]))) << "Khronos KTX files missing: " << khronos(files[0]);
    ScratchDir dir;
    for (const char* name : files)
    {
        SCOPED_TRACE(name);
        CZELTexture fromKTX(khronos(name).c_str());
        ASSERT_NE(fromKTX.getDataPtr(), nullptr);
        EXPECT_EQ(fromKTX.getColourSpace(), eZELTCSpacelRGB);
        // Saved before the loop below transcodes fromKTX in place, so the ZEL file still holds the
        // EAC blocks.
        ASSERT_TRUE(fromKTX.saveFile((dir / "same.zel").c_str()));
        CZELTexture fromZEL((dir / "same.zel").c_str());
        ASSERT_NE(fromZEL.getDataPtr(), nullptr);
        for (CZELTexture* t : {&fromKTX, &fromZEL})
            ASSERT_TRUE(Transcode(*t, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB,
                                  eETCFast, false));
        // Equal sizes must be certain first, because memcmp reads that many bytes from both
        // textures.
        ASSERT_EQ(fromKTX.getPixelDataSize(), fromZEL.getPixelDataSize());
        EXPECT_EQ(memcmp(fromKTX.getDataPtr(), fromZEL.getDataPtr(), fromKTX.getPixelDataSize()), 0);
    }
}
