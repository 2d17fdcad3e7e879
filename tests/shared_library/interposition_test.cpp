// A program linked against the shared library that defines functions of the
// same names as functions the library exports, as any program may. The
// library still calls its own: it compresses and decodes ZELTC-II as the
// converter (built on the static library) does. The variable it exports stays
// the one the program writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ZELTexture.h"
#include "ZELTranscode.h"

extern char** environ;

// Any call of these by the library is a fault: it must bind its calls to its
// own functions.
#define PROGRAM_OWN_C(name)                                                                                            \
    extern "C" void name()                                                                                             \
    {                                                                                                                  \
        fprintf(stderr, "the library called the program's " #name "\n");                                               \
        abort();                                                                                                       \
    }
PROGRAM_OWN_C(Decompress)
PROGRAM_OWN_C(FillLocalPalette)
PROGRAM_OWN_C(GetSingleColourBestMatchReps)
PROGRAM_OWN_C(LaunchThread)
PROGRAM_OWN_C(MakeDimsCompatable)
PROGRAM_OWN_C(PTPreprocess)
PROGRAM_OWN_C(TwiddleUV)
PROGRAM_OWN_C(ValIsPOW2)
PROGRAM_OWN_C(WaitForThreads)
PROGRAM_OWN_C(WriteCompressedData)
PROGRAM_OWN_C(WriteCompressedDataAsText)
PROGRAM_OWN_C(WriteU32LEAsChar)
PROGRAM_OWN_C(ZELTCCompressTexture)
PROGRAM_OWN_C(ZELTCFinaliseProgressStruct)
PROGRAM_OWN_C(ZELTCGetProgress)
PROGRAM_OWN_C(ZELTCInitProgressStruct)
PROGRAM_OWN_C(fprintf_flush)
PROGRAM_OWN_C(printf_flush)
PROGRAM_OWN_C(resultFromLocalPalette)

// C++ functions the library reaches through Transcode.
int DetermineABUpdates(const int*, const int*, const float (*)[4], float*, float*)
{
    fprintf(stderr, "the library called the program's DetermineABUpdates\n");
    abort();
}

namespace zeltexture
{
uint32_t ZELTCCompress(const void*, void*, const uint32_t&, const uint32_t&, bool, bool, uint32_t, uint32_t)
{
    fprintf(stderr, "the library called the program's ZELTCCompress\n");
    abort();
}
uint32_t ZELTCDecompress(const void*, void*, const uint32_t&, const uint32_t&, bool, const uint32_t&)
{
    fprintf(stderr, "the library called the program's ZELTCDecompress\n");
    abort();
}
} // namespace zeltexture

// The search compressor's diagnostic stream, a variable of the library.
extern "C" FILE* GlobDebugOutput;

using namespace zeltexture;

namespace
{
const uint32_t kSide = 32;

class Interposition : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mipforge_interposeXXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_Dir = pattern;
        // A smooth picture with varying alpha.
        CZELTextureHeader header;
        header.setPixelFormat(ZELStandard8PixelType.value);
        header.setChannelType(eZELTVarTypeUnsignedByteNorm);
        header.setWidth(kSide);
        header.setHeight(kSide);
        CZELTexture picture(header);
        uint8_t* p = picture.getDataPtr();
        ASSERT_NE(p, nullptr);
        for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = 0; x < kSide; ++x, p += 4)
            {
                p[0] = (uint8_t)(x * 8);
                p[1] = (uint8_t)(y * 8);
                p[2] = (uint8_t)((x + y) * 4);
                p[3] = (uint8_t)(255 - x * 4);
            }
        ASSERT_TRUE(picture.saveFile(CZELTString(path("in.zel").c_str())));
        // The converter's ZELTC-II texture and its decoded pixels.
        ASSERT_TRUE(convert({"-i", "in.zel", "-f", "ZELTC2_4", "-q", "zeltcnormal", "-o", "ref.zel"}));
        ASSERT_TRUE(convert({"-i", "ref.zel", "-f", "r8g8b8a8", "-o", "dec.zel"}));
    }

    void TearDown() override
    {
        if (!m_Dir.empty())
            std::filesystem::remove_all(m_Dir);
    }

    std::string path(const char* name) const { return m_Dir + "/" + name; }

    // Runs the converter in the scratch folder; its output goes to convert.log.
    bool convert(std::vector<std::string> args) const
    {
        args.insert(args.begin(), MIPFORGECL_PATH);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string log = path("convert.log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const std::string cwd = std::filesystem::current_path();
        std::filesystem::current_path(m_Dir);
        const int rc = posix_spawn(&pid, MIPFORGECL_PATH, &actions, nullptr, argv.data(), environ);
        std::filesystem::current_path(cwd);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (rc != 0 || waitpid(pid, &status, 0) != pid)
            return false;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        ADD_FAILURE() << "MipforgeCL failed, see " << log;
        return false;
    }

    std::string m_Dir;
};

std::vector<uint8_t> topLevel(const CZELTexture& t)
{
    const uint8_t* p = t.getDataPtr(0, 0, 0);
    return p ? std::vector<uint8_t>(p, p + t.getDataSize(0, false, false)) : std::vector<uint8_t>();
}

TEST_F(Interposition, ZeltcTwoDecodesAsInTheConverter)
{
    CZELTexture texture(path("ref.zel").c_str());
    ASSERT_EQ(texture.getPixelType().value, (uint64_t)eZELTPF_ZELTC2_4);
    ASSERT_TRUE(
        Transcode(texture, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, eZELTCNormal, false));
    const std::vector<uint8_t> expected = topLevel(CZELTexture(path("dec.zel").c_str()));
    ASSERT_EQ(expected.size(), (size_t)kSide * kSide * 4);
    EXPECT_TRUE(topLevel(texture) == expected);
}

TEST_F(Interposition, ZeltcTwoCompressesAsInTheConverterAndWritesToTheProgramsStream)
{
    FILE* log = fopen(path("debug.log").c_str(), "w+");
    ASSERT_NE(log, nullptr);
    GlobDebugOutput = log;
    CZELTexture texture(path("in.zel").c_str());
    const bool ok = Transcode(texture, PixelType(eZELTPF_ZELTC2_4), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB,
                              eZELTCNormal, false);
    GlobDebugOutput = nullptr;
    ASSERT_TRUE(ok);
    EXPECT_TRUE(topLevel(texture) == topLevel(CZELTexture(path("ref.zel").c_str())));

    // The library wrote its messages to the stream the program set.
    std::string text(4096, '\0');
    rewind(log);
    text.resize(fread(&text[0], 1, text.size(), log));
    fclose(log);
    EXPECT_NE(text.find("Compressing top map (32 * 32)"), std::string::npos) << text;
}
} // namespace
