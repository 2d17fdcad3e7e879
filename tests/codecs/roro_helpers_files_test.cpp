// Little-endian words, DDS headers, the compressed-data writers, size
// fitting, and the exits of the stand-alone helpers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Codecs/ZELTC/libsimutil/bmp.h"
#include "Codecs/ZELTC/roro/ddsrw.h"
#include "Codecs/ZELTC/roro/nonendian.h"
#include "Codecs/ZELTC/roro/threadsupport.h"
#include "Codecs/ZELTC/roro/wrapper.h"
#include "roro_helpers_common.h"

using namespace roro_helpers;

namespace
{
// Everything written to a temporary stream.
std::string contents(FILE* f)
{
    // A stream must be flushed or repositioned between writing and reading. Afterwards the
    // position is at the end, so a caller that wants to read the stream again has to rewind it.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    // An int, so that the byte 0xFF stays distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF)
        out.push_back(static_cast<char>(c));
    return out;
}

// Gives a temporary stream holding these bytes, positioned at the start. The caller closes it, and
// the file then disappears.
FILE* streamOf(const std::string& bytes)
{
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

TEST(RoroHelpersFiles, LittleEndianWords)
{
    FILE* f = std::tmpfile();
    WriteU32(f, 1);
    WriteFloat(f, 1.0f);
    WriteU32(f, 0xA1B2C3D4u);
    // The length is given because the literal contains zero bytes, which would otherwise end the
    // string. 1.0f has the bit pattern 0x3F800000 and so appears as 00 00 80 3f.
    EXPECT_EQ(std::string("\x01\x00\x00\x00\x00\x00\x80\x3f\xd4\xc3\xb2\xa1", 12), contents(f));
    std::fclose(f);

    f = streamOf(std::string("\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(0x04030201u, ReadU32(f));
    testing::internal::CaptureStderr();
    // Only two of the six bytes are left, so this read falls short. Its result is not checked,
    // only the warning.
    ReadU32(f);
    EXPECT_EQ("Warning! File ran out in ReadU32\n", testing::internal::GetCapturedStderr());
    std::fclose(f);

    // A stream opened for reading only: the write falls short.
    f = std::fopen("/dev/null", "rb");
    ASSERT_NE(nullptr, f);
    testing::internal::CaptureStderr();
    // Neither failed write ends the program, so both warnings arrive in one capture. The text is
    // compared exactly, including the double space in the first.
    WriteU32(f, 5);
    WriteFloat(f, 5.0f);
    EXPECT_EQ("Warning! Write failed  WriteU32\nWarning! Write failed in WriteFloat\n",
              testing::internal::GetCapturedStderr());
    std::fclose(f);
}

TEST(RoroHelpersFiles, ZeltcHeaders)
{
    DDS_HEADER h;
    // The last three arguments select the format. The first of them picks the bits per pixel, 1
    // giving 2 and 0 giving 4; then come the version and the RORO flag.
    FillInDDSHeader(&h, 256, 128, 9, 1, 2, 0);
    EXPECT_EQ(0, std::memcmp(&h.dwFourCC, "ZEL2", 4));
    EXPECT_EQ(124u, h.dwSize);
    EXPECT_EQ(0u, h.dwFlags);
    EXPECT_EQ(128u, h.dwHeight);
    EXPECT_EQ(256u, h.dwWidth);
    EXPECT_EQ(256u, h.dwPitchOrLinearSize);
    EXPECT_EQ(9u, h.dwMipMapCount);
    EXPECT_EQ(32u, h.dwPfSize);
    EXPECT_EQ(4u, h.dwPfFlags);
    EXPECT_EQ(2u, h.dwRGBBitCount);
    EXPECT_EQ(4096u, h.dwCaps);
    // The flag changes the code only for version 1, which then becomes RORO instead of ZEL1.
    // Version 2 stays ZEL2 with the flag set or clear.
    FillInDDSHeader(&h, 256, 128, 9, 0, 1, 1);
    EXPECT_EQ(0, std::memcmp(&h.dwFourCC, "RORO", 4));
    EXPECT_EQ(4u, h.dwRGBBitCount);
    FillInDDSHeader(&h, 256, 128, 9, 0, 2, 1);
    EXPECT_EQ(0, std::memcmp(&h.dwFourCC, "ZEL2", 4));
    FillInDDSHeader(&h, 256, 128, 9, 0, 1, 0);
    EXPECT_EQ(0, std::memcmp(&h.dwFourCC, "ZEL1", 4));
    // The pattern is a regular expression, hence the escaped brackets, and it follows the wording
    // of glibc's assert. The check needs a build in which assert is active.
    EXPECT_DEATH(FillInDDSHeader(&h, 4, 4, 1, 0, 3, 0),
                 "Assertion `\\(1 <= ZELTCVersion\\) && \\(ZELTCVersion <= 2\\)' failed");

    // Written and read back; the file layout is the magic and 31 words.
    const struct
    {
        int version, roro;
        int expectVersion, expectRoro;
    } cases[] = {{1, 0, 1, 0}, {2, 0, 2, 0}, {1, 1, 1, 1}};
    for (const auto& c : cases)
    {
        FillInDDSHeader(&h, 64, 32, 1, 0, c.version, c.roro);
        FILE* f = std::tmpfile();
        EXPECT_EQ(0, WriteDDSHeader(f, &h));
        const std::string bytes = contents(f);
        // 4 bytes of magic and 31 words of 4 bytes make 128. The width follows the magic, the
        // size, the flags and the height, which puts it at byte 16.
        ASSERT_EQ(128u, bytes.size());
        EXPECT_EQ("DDS ", bytes.substr(0, 4));
        EXPECT_EQ(std::string("\x40\x00\x00\x00", 4), bytes.substr(16, 4)); // width at 16
        std::rewind(f);
        DDS_HEADER back;
        // Starts at a value that no case expects, so a reader that left it alone would be noticed.
        int roro = 7;
        // The return value is the version, with 0 kept for a header that was refused.
        EXPECT_EQ(c.expectVersion, ReadDDSHeader(f, &back, &roro));
        EXPECT_EQ(c.expectRoro, roro);
        // Comparing the whole struct also covers the fields that are not checked by name above.
        EXPECT_EQ(0, std::memcmp(&h, &back, sizeof(h)));
        std::fclose(f);
    }

    // Sizes that are not whole blocks or above 4096.
    for (int width : {4100, 6})
    {
        // 4100 is a multiple of 4 but exceeds 4096, while 6 is small enough but not a multiple of
        // 4. Writing does not check the sizes, so the refusal comes from ReadDDSHeader, whose
        // message gives the height first.
        FillInDDSHeader(&h, width, 32, 1, 0, 1, 0);
        FILE* f = std::tmpfile();
        WriteDDSHeader(f, &h);
        std::rewind(f);
        DDS_HEADER back;
        int roro = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, ReadDDSHeader(f, &back, &roro));
        EXPECT_EQ("ZELTC texture sizes are corrupt! (32 " + std::to_string(width) + ")\n",
                  testing::internal::GetCapturedStderr());
        std::fclose(f);
    }
}

TEST(RoroHelpersFiles, DxtnHeaders)
{
    DDS_HEADER h;
    FillInDXTnDDSHeader(&h, 64, 64, 1, 1);
    // DXT1 takes 4 bits per pixel: 64 * 64 / 2 = 2048 bytes. The other formats take 8 bits and so
    // 4096.
    EXPECT_EQ(2048u, h.dwPitchOrLinearSize);
    EXPECT_EQ(0, std::memcmp(&h.dwFourCC, "DXT1", 4));
    EXPECT_EQ(0xA1007u, h.dwFlags);
    EXPECT_EQ(5u, h.dwPfFlags);
    EXPECT_EQ(0u, h.dwRGBBitCount);
    // Indexed by version, so entry 0 is only a filler. Versions 2 and 3 share the code DXT3, and 4
    // and 5 share DXT5.
    const char* fourCCs[] = {"", "DXT1", "DXT3", "DXT3", "DXT5", "DXT5"};
    for (int v = 1; v <= 5; ++v)
    {
        FillInDXTnDDSHeader(&h, 64, 64, 3, v);
        EXPECT_EQ(0, std::memcmp(&h.dwFourCC, fourCCs[v], 4)) << v;
        // The size covers the first level only: it is the same as above although the header now
        // announces three levels.
        EXPECT_EQ(v == 1 ? 2048u : 4096u, h.dwPitchOrLinearSize);
        FILE* f = std::tmpfile();
        WriteDDSHeader(f, &h);
        std::rewind(f);
        DDS_HEADER back;
        EXPECT_EQ(1, ReadDXTnDDSHeader(f, &back));
        std::fclose(f);
        int w = 0, hh = 0, mips = 0, version = 0;
        testing::internal::CaptureStderr();
        InterpretDXTnDDSHeader(&back, &w, &hh, &mips, &version);
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(64, w);
        EXPECT_EQ(64, hh);
        EXPECT_EQ(3, mips);
        // The file keeps only the four-character code, so the version cannot always be recovered:
        // 2 comes back as 3, and 4 as 5.
        EXPECT_EQ(v == 1 ? 1 : v <= 3 ? 3 : 5, version);
    }
    // h still holds the version 5 header from the last pass of the loop. A wrong size causes a
    // warning but does not stop the interpretation, so version 5 is still reported.
    h.dwPitchOrLinearSize = 7;
    int w, hh, mips, version;
    testing::internal::CaptureStderr();
    InterpretDXTnDDSHeader(&h, &w, &hh, &mips, &version);
    EXPECT_EQ("Warning! Pitch doesn't match the size of first DXTn level data\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(5, version);

    // A ZELTC header is no DXTn texture; a wrong magic reads nothing more.
    FillInDDSHeader(&h, 64, 64, 1, 0, 1, 0);
    FILE* f = std::tmpfile();
    WriteDDSHeader(f, &h);
    std::rewind(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, ReadDXTnDDSHeader(f, &h));
    EXPECT_EQ("Not a valid DXTn texture\n", testing::internal::GetCapturedStderr());
    std::fclose(f);
    f = streamOf("DDX abcdefgh");
    int roro;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, ReadDDSHeader(f, &h, &roro));
    EXPECT_EQ("Failed to find \"DDS \" string\n", testing::internal::GetCapturedStderr());
    // Only the four bytes of the magic have been consumed when the reader gives up.
    EXPECT_EQ(4, std::ftell(f));
    std::fclose(f);
}

TEST(RoroHelpersFiles, ShortHeadersAreRefused)
{
    DDS_HEADER zeltc, dxt;
    FillInDDSHeader(&zeltc, 64, 32, 1, 0, 2, 0);
    FillInDXTnDDSHeader(&dxt, 64, 32, 1, 5);
    for (const DDS_HEADER* h : {&zeltc, &dxt})
    {
        FILE* f = std::tmpfile();
        WriteDDSHeader(f, h);
        const std::string whole = contents(f);
        std::fclose(f);
        // Tries each cut from 0 to 127 bytes; the whole header of 128 is left out because it would
        // be accepted.
        for (size_t n = 0; n < whole.size(); ++n)
        {
            SCOPED_TRACE(n);
            FILE* cut = streamOf(whole.substr(0, n));
            DDS_HEADER back;
            int roro = 0;
            testing::internal::CaptureStderr();
            // The address of the header tells which of the two readers belongs to it.
            const int result = h == &zeltc ? ReadDDSHeader(cut, &back, &roro) : ReadDXTnDDSHeader(cut, &back);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(0, result);
            // Below 4 bytes the magic itself is incomplete; from 4 on a word is missing. The text
            // is compared in full, so the reader has to stop at the first missing word: a second
            // warning would fail the test.
            EXPECT_EQ(n < 4 ? "Failed to find \"DDS \" string\n" : "Warning! File ran out in ReadU32\n", err);
            std::fclose(cut);
        }
    }
}

TEST(RoroHelpersFiles, IndependentReadersTakeDxtnHeaders)
{
    MFTEST_REQUIRE_TOOL(havePillow(), "Pillow");
    MFTEST_REQUIRE_TOOL(haveMagick(), "ImageMagick");
    TempDir dir;
    for (int version : {1, 5})
    {
        SCOPED_TRACE(version);
        const std::string path = dir.path("dxt" + std::to_string(version) + ".dds");
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        DDS_HEADER h;
        FillInDXTnDDSHeader(&h, 64, 32, 1, version);
        WriteDDSHeader(f, &h);
        // The other programs load the pixels as well, so the header is followed by as much block
        // data as it announces, all zero.
        const std::vector<uint8_t> blocks(h.dwPitchOrLinearSize, 0);
        ASSERT_EQ(blocks.size(), std::fwrite(blocks.data(), 1, blocks.size(), f));
        // The file has to be closed before other processes read it, or part of it could still be
        // in the buffer.
        ASSERT_EQ(0, std::fclose(f));
        const std::string format = "DXT" + std::to_string(version);

        const std::string out = dir.path("identify.txt");
        // Prints the format, width, height and compression. The same output file serves each run,
        // since runProgram truncates it.
        ASSERT_EQ(0, runProgram({kIdentify, "-format", "%m %w %h %C", path}, out));
        const std::vector<uint8_t> said = readFile(out);
        EXPECT_EQ("DDS 64 32 " + format, std::string(said.begin(), said.end()));

        ASSERT_EQ(0, runPillow("im = Image.open(sys.argv[1]); im.load()\n"
                               "print(im.format, im.size[0], im.size[1], im.tile[0][3][1] if im.tile else "
                               "im.info.get('fourcc', '?'), end='')\n",
                               {path}, out));
        const std::vector<uint8_t> pil = readFile(out);
        const std::string pillow(pil.begin(), pil.end());
        // Position 0 means that the output starts with this text; the format after it is left to
        // the second run.
        EXPECT_EQ(0u, pillow.find("DDS 64 32")) << pillow;
        // Pillow drops the tile once the picture is loaded; the format then
        // shows only through a reopen.
        ASSERT_EQ(0, runPillow("im = Image.open(sys.argv[1])\nprint(im.tile[0][3][1], end='')\n", {path}, out));
        const std::vector<uint8_t> tile = readFile(out);
        EXPECT_EQ(format, std::string(tile.begin(), tile.end()));
    }
}

TEST(RoroHelpersFiles, CompressedDataAsWordsAndText)
{
    const uint8_t oneBlock[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t block;
    // The text lists bytes in memory order. Copying them into the word keeps that order on any
    // host and gives the writer properly aligned data.
    std::memcpy(&block, oneBlock, 8);
    FILE* f = std::tmpfile();
    // The last two arguments are bits per pixel and pixels: 4 * 16 = 64 bits, exactly one block.
    WriteCompressedDataAsText(&block, f, 4, 16);
    EXPECT_EQ("\n\n0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,", contents(f));
    std::fclose(f);

    // Five 4 bpp blocks: ten words in lines of four, four and two; a second
    // call starts after an empty line again.
    std::vector<uint64_t> blocks(5);
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = 0x0101010101010101ull * (i + 1);
    f = std::tmpfile();
    WriteCompressedDataAsText(blocks.data(), f, 4, 80);
    // 2 * 32 = 64 bits, so this call writes just the first block, after the five of the call
    // before (4 * 80 / 64).
    WriteCompressedDataAsText(blocks.data(), f, 2, 32);
    const std::string text = contents(f);
    std::fclose(f);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        lines.push_back(text.substr(start, at - start));
    // The text does not end in a line break, so the loop leaves the last line for this step.
    lines.push_back(text.substr(start));
    // Two empty lines, then 16, 16 and 8 literals from the first call; one empty line and 8
    // literals from the second. The second call's first line break only ends the line before it.
    ASSERT_EQ(7u, lines.size());
    EXPECT_EQ("", lines[0]);
    EXPECT_EQ("", lines[1]);
    EXPECT_EQ(80u, lines[2].size()); // 16 literals of 5 characters
    EXPECT_EQ(0u, lines[2].find("0x01,0x01,0x01,0x01,0x01,0x01,0x01,0x01,0x02,"));
    EXPECT_EQ(80u, lines[3].size());
    EXPECT_EQ(40u, lines[4].size());
    EXPECT_EQ(0u, lines[4].find("0x05,"));
    EXPECT_EQ("", lines[5]);
    EXPECT_EQ(40u, lines[6].size());

    f = std::tmpfile();
    // 2 * 64 bits are 16 bytes, so two of the five blocks are written, as raw bytes.
    WriteCompressedData(blocks.data(), f, 2, 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks.data()), 16), contents(f));
    std::fclose(f);

    // Nothing for a null pointer, a null stream or less than one block.
    f = std::tmpfile();
    WriteCompressedData(nullptr, f, 4, 64);
    // 4 * 15 = 60 bits do not fill a block of 64, and neither do the 63 bits of the next call.
    WriteCompressedData(blocks.data(), f, 4, 15);
    WriteCompressedDataAsText(blocks.data(), f, 1, 63);
    WriteCompressedDataAsText(blocks.data(), nullptr, 4, 64);
    EXPECT_EQ("", contents(f));
    std::fclose(f);
}

TEST(RoroHelpersFiles, MakeDimsCompatable)
{
    const struct
    {
        // At 4 bpp a width of 130 is cut to 128, and at 2 bpp 12 is cut to 8. At 4 bpp 12 is kept,
        // but as it is no power of 2 the flag gets set.
        int bpp, w, h, flagIn, verbose;
        // For 5000 the flag is decided before the cut to 4096, so it stays 1 although 4096 is a
        // power of 2.
        int outW, outH, flagOut;
        // The truncation messages depend on verbose. The one about twiddling does not, but it
        // appears only when the flag changes from 0 to 1.
        const char* messages;
    } cases[] = {
        {4, 130, 64, 0, 1, 128, 64, 0, "Warning: Image \"pic\" has been truncated to a valid texture size\n"},
        {4, 130, 64, 0, 0, 128, 64, 0, ""},
        {2, 12, 8, 0, 1, 8, 8, 0, "Warning: Image \"pic\" has been truncated to a valid texture size\n"},
        {4, 12, 8, 0, 0, 12, 8, 1, "Warning :Image \"pic\" dimensions not powers of 2. Twiddling disabled\n"},
        {4, 12, 8, 1, 0, 12, 8, 1, ""},
        {1, 20, 20, 0, 0, 16, 16, 0, ""},
        {4, 5000, 16, 0, 1, 4096, 16, 1,
         "Warning :Image \"pic\" dimensions not powers of 2. Twiddling disabled\n"
         "Warning:Src Image dim \"pic\" is too large- truncating\n"},
        {2, 64, 8192, 0, 0, 64, 4096, 0, ""},
    };
    // The stream is a global shared with the other tests, so it is put back after each call and
    // before the log is closed.
    FILE* saved = GlobDebugOutput;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.bpp) + " bpp " + std::to_string(c.w) + "x" + std::to_string(c.h));
        FILE* log = std::tmpfile();
        GlobDebugOutput = log;
        int w = c.w, h = c.h, flag = c.flagIn;
        MakeDimsCompatable("pic", c.bpp, &w, &h, &flag, c.verbose);
        GlobDebugOutput = saved;
        EXPECT_EQ(c.outW, w);
        EXPECT_EQ(c.outH, h);
        EXPECT_EQ(c.flagOut, flag);
        EXPECT_EQ(c.messages, contents(log));
        std::fclose(log);
    }
    // Without a stream nothing is written, the sizes still change.
    int w = 130, h = 64, flag = 0;
    MakeDimsCompatable("pic", 4, &w, &h, &flag, 1);
    EXPECT_EQ(128, w);
}

// Writes a 54-byte BMP header and the given pixel bytes.
std::vector<uint8_t> packedBmp(int32_t w, int32_t h, size_t pixelBytes)
{
    // 54 bytes are the file header of 14 and the info header of 40. pixelBytes is independent of
    // the dimensions, so that a file can be made too short on purpose; fields not set below stay
    // zero.
    std::vector<uint8_t> b(54 + pixelBytes, 0);
    b[0] = 'B';
    b[1] = 'M';
    // Writes the lowest byte first whatever the host's byte order.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // The pixel data offset, the info header size, the width and the height. A negative height
    // keeps its two's complement bits through the cast. Bytes 26 and 28 then give one plane and 24
    // bits per pixel.
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    b[26] = 1;
    b[28] = 24;
    return b;
}

// googletest runs suites whose names end in DeathTest before the others.
TEST(RoroHelpersFilesDeathTest, ExitsOfTheHelpers)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.path("w6.bmp"), packedBmp(6, 2, 36)));
    ASSERT_TRUE(writeFile(dir.path("zero.bmp"), packedBmp(0, 2, 0)));
    ASSERT_TRUE(writeFile(dir.path("huge.bmp"), packedBmp(40000, 4, 0)));
    ASSERT_TRUE(writeFile(dir.path("negative.bmp"), packedBmp(8, -4, 96)));
    // 8 * 4 * 3 = 96 bytes would be complete, so the rows are one byte short.
    ASSERT_TRUE(writeFile(dir.path("short.bmp"), packedBmp(8, 4, 95)));
    ASSERT_TRUE(writeFile(dir.path("header.bmp"), std::vector<uint8_t>(20, 'B')));
    ASSERT_TRUE(writeFile(dir.path("big.bmp"), packedBmp(8, 8, 192)));
    // Exactly the 192 bytes of an 8 x 8 image. The small buffer case passes one less as the size,
    // so big.bmp just fails to fit.
    static unsigned char buffer[3 * 8 * 8];
    // A 4 x 4 image. The write cases ask for 5 rows of it, or for 4 pixels starting at 2, which
    // would reach 6.
    static const unsigned char pixels[3 * 4 * 4] = {0};
    int w = 0, h = 0;
    DDS_HEADER header;
    std::memset(&header, 0, sizeof(header));
    // Read as a little-endian word, the characters Z, E, L and 1 are 5a, 45, 4c and 31, which
    // gives the 314c455a in the expected message.
    std::memcpy(&header.dwFourCC, "ZEL1", 4);
    const std::string missing = dir.path("missing.bmp");
    const std::string noDir = dir.path("no/such/dir/out.bmp");
    // The cases refer to these entries by number, so the order matters. Entry 7 is the output
    // file, which must not exist beforehand.
    const std::string path[] = {dir.path("w6.bmp"),       dir.path("zero.bmp"),  dir.path("huge.bmp"),
                                dir.path("negative.bmp"), dir.path("short.bmp"), dir.path("header.bmp"),
                                dir.path("big.bmp"),      dir.path("out.bmp")};
    auto makeDims = [](int bpp, int width, int height) {
        // EXPECT_EXIT matches standard error, so the messages are sent there. The assignment
        // happens in the child process and needs no undoing.
        GlobDebugOutput = stderr;
        int flag = 0;
        MakeDimsCompatable("pic", bpp, &width, &height, &flag, 1);
    };

    const struct
    {
        const char* name;
        // Stored rather than run at once, because the call has to happen inside the child process
        // that EXPECT_EXIT starts. The captures are references to locals that outlive the loop.
        std::function<void()> call;
        bool aborts; // else exit status 1
        // A regular expression that has to match somewhere in the standard error of the child.
        const char* message;
    } cases[] = {
        {"DXTn version 0", [&] { FillInDXTnDDSHeader(&header, 4, 4, 1, 0); }, false,
         "Panic! Invalid DXTn format \\(0\\)"},
        {"DXTn version 6", [&] { FillInDXTnDDSHeader(&header, 4, 4, 1, 6); }, false,
         "Panic! Invalid DXTn format \\(6\\)"},
        {"ZEL1 as DXTn", [&] { InterpretDXTnDDSHeader(&header, &w, &h, &w, &h); }, false,
         "Panic! DXTn format \\(314c455a\\) not recognised"},
        {"3 x 16", [&] { makeDims(4, 3, 16); }, false, "Error :Src Image \"pic\" is too small for compressor"},
        {"5000 x 2", [&] { makeDims(4, 5000, 2); }, false,
         "too large- truncating\n.*Error :Src Image \"pic\" is too small for compressor"},
        {"16 x 4 at 1 bpp", [&] { makeDims(1, 16, 4); }, false, "is too small for compressor"},
        {"BMP_Read missing", [&] { BMP_Read(missing.c_str(), buffer, &w, &h, sizeof(buffer)); }, true,
         "BMP_Load: Could not open .*missing.bmp"},
        {"BMP_Read width 6", [&] { BMP_Read(path[0].c_str(), buffer, &w, &h, sizeof(buffer)); }, false,
         "BMP_Load: The X size has to be divisible by 4"},
        {"BMP_Read width 0", [&] { BMP_Read(path[1].c_str(), buffer, &w, &h, sizeof(buffer)); }, false,
         "BMP_Load: Invalid image size 0 x 2"},
        {"BMP_Read width 40000", [&] { BMP_Read(path[2].c_str(), buffer, &w, &h, sizeof(buffer)); }, false,
         "BMP_Load: Invalid image size 40000 x 4"},
        {"BMP_Read height -4", [&] { BMP_Read(path[3].c_str(), buffer, &w, &h, sizeof(buffer)); }, false,
         "BMP_Load: Invalid image size 8 x -4"},
        {"BMP_Read short rows", [&] { BMP_Read(path[4].c_str(), buffer, &w, &h, sizeof(buffer)); }, false,
         "BMP_Load: The file .*short.bmp is shorter than its image data"},
        {"BMP_Read short header", [&] { BMP_Read(path[5].c_str(), buffer, &w, &h, sizeof(buffer)); }, false,
         "is shorter than its image data"},
        {"BMP_Read small buffer", [&] { BMP_Read(path[6].c_str(), buffer, &w, &h, sizeof(buffer) - 1); }, false,
         "BMP_Load: The image of 8 x 8 does not fit in the buffer"},
        {"BMP_Write taller", [&] { BMP_Write(path[7].c_str(), pixels, 4, 4, 0, 0, 4, 5); }, true,
         "Destination bitmap must be a sub-image of whole image"},
        {"BMP_Write past the edge", [&] { BMP_Write(path[7].c_str(), pixels, 4, 4, 2, 0, 4, 4); }, true,
         "Destination bitmap must be a sub-image of whole image"},
        {"BMP_Write no directory", [&] { BMP_Write(noDir.c_str(), pixels, 4, 4, 0, 0, 4, 4); }, true,
         "BMP_Write: couldn't create the image file .*out.bmp"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // abort ends the process by SIGABRT and leaves no exit status, so the two kinds of ending
        // need different predicates.
        if (c.aborts)
            EXPECT_EXIT(c.call(), testing::KilledBySignal(SIGABRT), c.message);
        else
            EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), c.message);
    }
    EXPECT_FALSE(fileExists(path[7])); // bad windows are refused before the file is made
}
} // namespace
