// The C-source writer emits the version-3 file image; these tests need the
// version-3 image builder and writer of the texture object.
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "ZELTexture.h"
#include "fileformats_util.h"

using namespace zeltexture;
using namespace fftest;

namespace
{
std::string readText(const std::string& path)
{
    std::vector<uint8_t> b = readFile(path);
    return std::string(b.begin(), b.end());
}

} // namespace

TEST(CSourceFile, LayoutOfASmallTexture)
{
    TempDir dir;
    CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 2, 2);
    const std::string path = dir.path("small.h");
    ASSERT_TRUE(t.saveFile(path.c_str()));
    const std::string text = readText(path);
    // Compared byte for byte, including the spaces before some line ends. The last line holds the
    // first four bytes of the file image, the letters ZEL and the version number 3.
    const std::string banner = "/" + std::string(58, '*') + " \n * MipforgeLib v 4.2 \n " + std::string(58, '*') +
                               "/\n\n#ifndef A8BIT \n #define A8BIT static const unsigned char\n#endif\n\n"
                               "A8BIT small[] = {\n\n/* Header */\n0x5a,0x45,0x4c,0x03,\n";
    EXPECT_EQ(text.substr(0, banner.size()), banner);
    // A texture without metadata gets no section heading for it.
    EXPECT_EQ(text.find("Meta Data"), std::string::npos);
    // 16 data bytes on one line, then the closing brace.
    const size_t data = text.find("\n/* Data */\n");
    ASSERT_NE(data, std::string::npos);
    std::string line;
    const uint8_t* p = t.getDataPtr(0, 0, 0);
    for (int i = 0; i < 16; ++i)
    {
        char b[8];
        snprintf(b, sizeof(b), "0x%02x,", p[i]);
        line += b;
    }
    // 12 is the length of the searched marker: a newline, the ten characters of the comment, and
    // another newline. Comparing the whole rest of the text also shows that nothing follows the
    // closing brace.
    EXPECT_EQ(text.substr(data + 12), line + "};\n");
}

TEST(CSourceFile, MetaDataBlocks)
{
    TempDir dir;
    CZELTexture t = makeTexture(PF("r", 8), 1, 1);
    // One direction for each axis, which makes the metadata a block of three bytes, expected below
    // as 1, 2 and 4.
    t.setOrientation((EZELTOrientation)(eZELTOrientLeft | eZELTOrientUp | eZELTOrientOut));
    ASSERT_TRUE(t.saveFile(dir.path("m.h").c_str()));
    const std::string text = readText(dir.path("m.h"));
    // Each 32-bit word of the block takes a line of four bytes, lowest first, and the three data
    // bytes form a short line of their own. One search string spans both headings, so anything
    // extra between them would fail the test.
    EXPECT_NE(text.find("\n/* Meta Data */\n0x5a,0x45,0x4c,0x03,\n0x03,0x00,0x00,0x00,\n0x03,0x00,0x00,0x00,\n"
                        "0x01,0x02,0x04,\n\n/* Data */\n"),
              std::string::npos);
}

TEST(CSourceFile, ArrayNameIsAnIdentifierFromTheFileName)
{
    TempDir dir;
    // A dot in a directory name must not end the array name; only dots in the last path component
    // count.
    ASSERT_EQ(run("mkdir -p '" + dir.path("dir.v2") + "'"), 0);
    CZELTexture t = makeTexture(PF("r", 8), 1, 1);
    // The name is the file name up to its first dot, with characters that are not valid in an
    // identifier turned into underscores. A leading digit gets an underscore in front, and an
    // empty name becomes a single one. In the fourth case the space and the three signs give four
    // underscores: we_ird___.
    struct Case
    {
        std::string path, name;
    } cases[] = {
        {dir.path("dir.v2/tex.h"), "tex"},
        {dir.path("a.b.h"), "a"},
        {dir.path("3d-map.h"), "_3d_map"},
        {dir.path("we ird;{}.h"), "we_ird___"},
        {dir.path(".h"), "_"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(t.saveFile(c.path.c_str()));
        EXPECT_NE(readText(c.path).find("A8BIT " + c.name + "[] = {\n"), std::string::npos);
    }
    // A relative path.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path("").c_str()), 0);
    // The result is kept and asserted only after the directory is restored. The working directory
    // belongs to the whole process, so returning early here would leave later tests inside a
    // temporary directory.
    const bool saved = t.saveFile("./tex.h");
    const std::string text = readText("tex.h");
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(saved);
    EXPECT_NE(text.find("A8BIT tex[] = {\n"), std::string::npos);
}

TEST(CSourceFile, GeneratedArrayCompilesAndLoadsLikeTheZelFile)
{
    MFTEST_REQUIRE_TOOL(fileExists("/usr/bin/c++"), "C++ compiler");
    TempDir dir;
    // Six faces with three levels, plus the orientation and border set below, fill the header,
    // metadata and data sections, so the comparison covers each of them.
    CZELTexture t = makeTexture(PF("rgba", 8, 8, 8, 8), 19, 7, 1, 3, 1, 6);
    t.setOrientation(eZELTOrientUp);
    t.setBorder(1, 2, 0);
    ASSERT_TRUE(t.saveFile(dir.path("tex.h").c_str()));
    ASSERT_TRUE(t.saveFile(dir.path("tex.zel").c_str()));

    // A program that includes the array and writes its bytes out.
    const std::string program = dir.path("dump.cpp");
    {
        FILE* f = fopen(program.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The program finds tex.h because both files are in the same directory, and it relies on
        // the array being called tex after that file. sizeof gives the full array length, so
        // missing or extra elements change the size of the output.
        fprintf(f, "#include <cstdio>\n#include \"tex.h\"\n"
                   "int main(int, char** argv) { FILE* f = fopen(argv[1], \"wb\");\n"
                   "  return !f || fwrite(tex, 1, sizeof(tex), f) != sizeof(tex) || fclose(f) != 0; }\n");
        fclose(f);
    }
    // Warnings count as errors here, so the generated header has to compile cleanly and not merely
    // compile.
    ASSERT_EQ(run("/usr/bin/c++ -Wall -Werror -o '" + dir.path("dump") + "' '" + program + "'"), 0);
    ASSERT_EQ(run("'" + dir.path("dump") + "' '" + dir.path("array.bin") + "'"), 0);

    const std::vector<uint8_t> array = readFile(dir.path("array.bin"));
    const std::vector<uint8_t> zel = readFile(dir.path("tex.zel"));
    // Two empty vectors would compare equal, so the next check alone could pass without any data.
    EXPECT_FALSE(array.empty());
    EXPECT_TRUE(array == zel);

    // This constructor receives a pointer without a length, so how much is read follows from the
    // image's own header.
    CZELTexture fromArray(array.data());
    EXPECT_EQ(fromArray.getPixelType().value, t.getPixelType().value);
    EXPECT_EQ(fromArray.getNumFaces(), 6u);
    EXPECT_EQ(fromArray.getNumMIPLevels(), 3u);
    EXPECT_EQ(fromArray.getOrientation(eZELTAxisY), eZELTOrientUp);
    EXPECT_TRUE(pixelBytes(fromArray) == pixelBytes(t));
}
