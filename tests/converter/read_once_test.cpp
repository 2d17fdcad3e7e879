// Inputs are read through one open: a named pipe converts like the regular
// file it carries, and a hostile PNG chunk length allocates nothing large.
#include "convrun_helpers.h"

#include "PNGConverter.h"
#include "ZELBitmap.h"
#include "ZELTexture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace convrun_test;

namespace
{
const uint32_t kW = 13, kH = 7;

std::string Shell(const std::string& dir, const std::string& script, int& exitCode)
{
    const std::string command = "cd " + Quote(dir) + " && { " + script + " ; } >.stdout 2>.stderr";
    const int status = std::system(command.c_str());
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string err = ReadFile(dir + "/.stderr");
    unlink((dir + "/.stdout").c_str());
    unlink((dir + "/.stderr").c_str());
    return err;
}

// Runs the converter on `input` while a writer feeds `source` into it; both
// are bounded, so a converter that opens the pipe twice fails, not hangs.
std::string RunFed(const std::string& dir, const std::string& source, const std::string& input,
                   const std::string& args, int& exitCode)
{
    const std::string writer = "timeout 20 sh -c " + Quote("cat " + Quote(source) + " > " + Quote(input)) + " &";
    return Shell(dir, writer + " timeout 20 " + Quote(MIPFORGECL_PATH) + " -i " + Quote(input) + " " + args +
                          "; rc=$?; wait; exit $rc",
                 exitCode);
}

std::vector<uint8_t> Pixels(const zeltexture::CZELTexture& texture)
{
    const uint8_t* p = texture.getDataPtr(0, 0, 0);
    if (!p)
        return {};
    return std::vector<uint8_t>(p, p + 4ull * texture.getWidth(0) * texture.getHeight(0));
}

struct FedCase
{
    const char* name;   // the input's extension
    const char* args;   // after -i, {o} replaced by the output name
    const char* output; // the file the run writes for output name "{o}"
    bool exact;         // the output holds the pattern exactly
};

const FedCase kFedCases[] = {
    {"png", "-f r8g8b8a8 -o {o}.zel", "{o}.zel", true},
    {"zel", "-f r8g8b8a8 -o {o}.ktx", "{o}.ktx", true},
    {"bmp", "-f r8g8b8a8 -o {o}.zel", "{o}.zel", true},
    {"jpg", "-f r8g8b8a8 -o {o}.zel", "{o}.zel", false},
    // An unknown format sends the run to the legacy interface.
    {"png", "-f 8888 -yflip0 -o {o}.zel", "{o}.zel", false},
};

std::string Fill(std::string text, const std::string& output)
{
    for (size_t at; (at = text.find("{o}")) != std::string::npos;)
        text.replace(at, 3, output);
    return text;
}
} // namespace

TEST(ReadOnceInput, APipeConvertsLikeTheRegularFile)
{
    ScratchDir dir;
    const std::vector<uint8_t> pattern = PatternPixels(kW, kH, 3, false);
    ASSERT_TRUE(WritePicture(dir / "src.png", kW, kH, 3, false, eZELImagePNG));
    ASSERT_TRUE(WritePicture(dir / "src.bmp", kW, kH, 3, false, eZELImageBMP));
    ASSERT_TRUE(WritePicture(dir / "src.jpg", kW, kH, 3, false, eZELImageJPG));
    ASSERT_TRUE(PatternTexture(kW, kH, 3, false).saveFile(CZELTString((dir / "src.zel").c_str())));

    int n = 0;
    for (const FedCase& c : kFedCases)
    {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        const std::string tag = std::to_string(n++);
        const std::string source = std::string("src.") + c.name;
        const std::string pipe = "pipe" + tag + "." + c.name;
        ASSERT_EQ(mkfifo((dir / pipe).c_str(), 0600), 0);

        int regularCode = -1;
        const std::string regularErr =
            Shell(dir.path(), Quote(MIPFORGECL_PATH) + " -i " + source + " " + Fill(c.args, "reg" + tag), regularCode);
        int fedCode = -1;
        const std::string fedErr = RunFed(dir.path(), source, pipe, Fill(c.args, "fed" + tag), fedCode);
        EXPECT_EQ(fedCode, regularCode) << fedErr;
        EXPECT_EQ(regularCode, 0) << regularErr;

        const std::string regular = ReadFile(dir / Fill(c.output, "reg" + tag));
        const std::string fed = ReadFile(dir / Fill(c.output, "fed" + tag));
        ASSERT_FALSE(regular.empty());
        EXPECT_TRUE(fed == regular) << "piped output " << fed.size() << " bytes, regular " << regular.size();

        zeltexture::CZELTexture out;
        out.loadFromMemory(regular.data(), regular.size(), CZELTString(c.output));
        ASSERT_NE(out.getDataPtr(0, 0, 0), nullptr);
        // The texture file went through the pipe with a .zel name, so it was
        // read as a texture, not refused for lacking a picture signature.
        if (c.exact)
        {
            EXPECT_EQ(Pixels(out), pattern);
        }
    }
}

TEST(ReadOnceInput, UnreadableInputsKeepTheirMessage)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "folder.png").c_str(), 0700), 0);
    for (const char* input : {"folder.png", "missing.png"})
    {
        SCOPED_TRACE(input);
        int code = -1;
        const std::string err =
            Shell(dir.path(), Quote(MIPFORGECL_PATH) + " -i " + input + " -f r8g8b8a8 -o o.zel", code);
        EXPECT_NE(err.find(std::string("Error: Unable to load file ") + input + " - invalid file."),
                  std::string::npos)
            << err;
        EXPECT_FALSE(FileExists(dir / "o.zel"));
    }
}

TEST(ReadOnceInput, AStreamBeyondTheLimitIsRefusedWithAReason)
{
    ScratchDir dir;
    std::vector<uint8_t> bytes;
    const char* failure = nullptr;
    // /dev/zero never ends; the read stops one byte beyond the limit.
    EXPECT_FALSE(ZELReadInputFile("/dev/zero", bytes, &failure, 100000));
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(std::string(failure).find("pipe or device"), std::string::npos);
    EXPECT_TRUE(bytes.empty());

    // A pipe of exactly the limit is read whole.
    const std::string data(100000, 'q');
    WriteFile(dir / "src.bin", data);
    ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
    const std::string writer = "timeout 20 sh -c " + Quote("cat " + Quote(dir / "src.bin") + " > " + Quote(dir / "p"));
    FILE* feeding = popen(writer.c_str(), "w");
    ASSERT_NE(feeding, nullptr);
    EXPECT_TRUE(ZELReadInputFile((dir / "p").c_str(), bytes, &failure, data.size()));
    pclose(feeding);
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);

    // A regular file is read to the size it has; a directory is refused.
    EXPECT_TRUE(ZELReadInputFile((dir / "src.bin").c_str(), bytes, &failure, 10));
    EXPECT_EQ(bytes.size(), data.size());
    EXPECT_FALSE(ZELReadInputFile(dir.path().c_str(), bytes, &failure));
    EXPECT_EQ(failure, nullptr);
}

namespace
{
std::string Chunk(const char* type, const std::string& data, uint32_t claimedLength)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out += (char)((claimedLength >> shift) & 0xFF);
    const std::string body = std::string(type, 4) + data;
    out += body;
    const uint32_t crc = (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(body.data()), (uInt)body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += (char)((crc >> shift) & 0xFF);
    return out;
}

std::string Chunk(const char* type, const std::string& data)
{
    return Chunk(type, data, (uint32_t)data.size());
}

// The pattern as a PNG with extra chunks put after its IHDR.
std::string PatternPngWith(const ScratchDir& dir, const std::string& chunks)
{
    const std::string path = dir / "base.png";
    if (!WritePicture(path, kW, kH, 5, true, eZELImagePNG))
        return {};
    std::string png = ReadFile(path);
    const size_t afterHeader = 8 + 25;
    if (png.size() < afterHeader)
        return {};
    return png.insert(afterHeader, chunks);
}
} // namespace

TEST(ReadOncePng, AncillaryChunksChangeNothingDecoded)
{
    ScratchDir dir;
    // A text chunk larger than any chunk buffer the reader allows.
    const std::string text = std::string("Comment") + '\0' + std::string(9u << 20, 'x');
    std::string compressed(64, '\0');
    uLongf length = (uLongf)compressed.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&compressed[0]), &length, reinterpret_cast<const Bytef*>("hello"), 5),
              Z_OK);
    compressed.resize(length);
    const std::string chunks = Chunk("tEXt", text) + Chunk("zTXt", std::string("k") + '\0' + '\0' + compressed) +
                               Chunk("gAMA", std::string("\x00\x00\x3a\x98", 4)) + Chunk("prVt", "private") +
                               Chunk("iCCP", std::string("p") + '\0' + '\0' + compressed);
    const std::string png = PatternPngWith(dir, chunks);
    ASSERT_FALSE(png.empty());
    CZELBitmap picture(png.data(), png.size());
    ASSERT_NE(picture.getDataPtr(), nullptr);
    ASSERT_EQ(picture.getWidth(), kW);
    ASSERT_EQ(picture.getHeight(), kH);
    EXPECT_EQ(std::vector<uint8_t>(picture.getDataPtr(), picture.getDataPtr() + 4ull * kW * kH),
              PatternPixels(kW, kH, 5, true));
}

TEST(ReadOncePng, AChunkClaimingTwoGigabytesAllocatesNothingLarge)
{
    ScratchDir dir;
    // A text chunk whose length field says 2 GB, in a file of a few hundred bytes.
    const std::string png = PatternPngWith(dir, Chunk("tEXt", std::string("a") + '\0' + std::string(40, 'x'),
                                                      0x7FFFFF00u));
    ASSERT_FALSE(png.empty());
    ASSERT_LT(png.size(), 1024u);
    WriteFile(dir / "claim.png", png);

    // In process: refused.
    CZELBitmap picture(png.data(), png.size());
    EXPECT_EQ(picture.getDataPtr(), nullptr);

    // The converter is run as a child whose peak memory is measured: a
    // buffer of the claimed length would be allocated and cleared.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0)
        {
            dup2(quiet, 1);
            dup2(quiet, 2);
        }
        if (chdir(dir.path().c_str()) == 0)
            execlp("timeout", "timeout", "60", MIPFORGECL_PATH, "-i", "claim.png", "-f", "r8g8b8a8", "-o", "o.zel",
                   (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof(usage));
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 127);
    EXPECT_NE(WEXITSTATUS(status), 124); // not timed out
    EXPECT_FALSE(FileExists(dir / "o.zel"));
    EXPECT_LT(usage.ru_maxrss, 300L * 1024) << "peak resident kB";
}
