// MipforgeCL through the search compressor: every ZELTC format at every
// quality, with a MIP chain and a decoded picture; one line of progress marks
// per surface on stdout and no diagnostic messages.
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
// Runs the converter program on small pictures and checks its printed output, the texture file it
// writes and the picture it decodes. Marks() builds the progress line expected for a number of
// passes, and Count() tells how often that line appears in the captured output. The first test
// goes through formats and qualities and compares the decoded picture with a separate decode of
// the texture; the second leaves the quality option out and looks for signs of a search.
std::string Marks(int passes)
{
    std::string line = "..";
    for (int p = 0; p < passes; ++p)
        line += "*....";
    // Two passes give "..*....*....". The newline is part of the text, so a match has to reach the
    // end of the printed line.
    return line + "\n";
}

// Counts matches that do not overlap, as each search resumes behind the last match. part must not
// be empty, or the position would never advance.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

TEST(RoroSearchConverter, EveryZeltcFormatAtEveryQuality)
{
    struct Format
    {
        const char* name;
        uint64_t type;
        bool version2;
    };
    const Format formats[] = {{"ZELTC1_2", eZELTPF_ZELTC1_2, false},      {"ZELTC1_4", eZELTPF_ZELTC1_4, false},
                              {"ZELTC1_2_RGB", eZELTPF_ZELTC1_2_RGB, false}, {"ZELTC1_4_RGB", eZELTPF_ZELTC1_4_RGB, false},
                              {"ZELTC2_2", eZELTPF_ZELTC2_2, true},       {"ZELTC2_4", eZELTPF_ZELTC2_4, true}};
    struct Quality
    {
        const char* name;
        int level; // 0 fast .. 3 best
    };
    const Quality qualities[] = {{"zeltcfast", 0}, {"zeltcnormal", 1}, {"zeltchigh", 2}, {"zeltcbest", 3}};
    for (const Format& f : formats)
        for (const Quality& q : qualities)
        {
            // The RGB variants share every path with the others: one quality.
            if (std::string(f.name).find("RGB") != std::string::npos && q.level != 2)
                continue;
            // A fresh directory for each combination keeps files of an earlier run from being
            // found below.
            ScratchDir dir;
            ASSERT_TRUE(WritePicture(dir / "in.png", 4, 4, 7, false));
            const RunResult run = RunConverter(
                dir.path(), {"-i", "in.png", "-o", "out.zel", "-f", f.name, "-q", q.name, "-m", "-d", "dec.png"});
            ASSERT_EQ(run.exitCode, 0) << f.name << " " << q.name << ": " << run.out << run.err;
            // The formats of the first version sit one step lower: their fast quality gives -1,
            // which means no search. At best quality they reach index 2 and 8 passes, while the
            // second version reaches index 3 and 16 passes.
            const int search = f.version2 ? q.level : q.level - 1;
            if (search >= 0)
            {
                static const int passes[4] = {2, 4, 8, 16};
                // One line per MIP level: 4, 2 and 1 pixels.
                EXPECT_EQ(Count(run.out, Marks(passes[search])), 3u) << f.name << " " << q.name << ": " << run.out;
            }
            else
                EXPECT_EQ(run.out.find("..*"), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find("Compressing"), std::string::npos);
            CZELTexture texture((dir / "out.zel").c_str());
            EXPECT_EQ(texture.getPixelType().value, f.type);
            EXPECT_EQ(texture.getNumMIPLevels(), 3u);
            // Decodes the texture in place to 8-bit RGBA, the layout needed for the byte
            // comparison at the end.
            ASSERT_TRUE(Transcode(texture, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB,
                                  eZELTCFast, false));
            // The decoded file is looked up by a part of its name, and exactly one match is
            // accepted.
            const std::vector<std::string> decoded = FilesContaining(dir.path(), "dec");
            ASSERT_EQ(decoded.size(), 1u);
            CZELBitmap picture((dir / decoded[0]).c_str());
            ASSERT_NE(picture.getDataPtr(), nullptr);
            ASSERT_EQ(picture.getWidth(), 4u);
            // Compares the top MIP level only: 4 * 4 pixels of 4 bytes, 64 in all.
            EXPECT_EQ(0, memcmp(picture.getDataPtr(), texture.getDataPtr(0, 0, 0), 4 * 4 * 4)) << f.name;
        }
}

TEST(RoroSearchConverter, DefaultQualityUsesTheSearch)
{
    ScratchDir dir;
    ASSERT_TRUE(WritePicture(dir / "in.png", 8, 8, 3, true));
    for (const char* format : {"ZELTC1_4", "ZELTC2_4"})
    {
        const RunResult run = RunConverter(dir.path(), {"-i", "in.png", "-o", "out.zel", "-f", format});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        // One pass is enough for this text to appear. No quality is passed, so for ZELTC1_4 the
        // default has to lie above fast, which prints no such marks.
        EXPECT_NE(run.out.find("..*...."), std::string::npos) << format << ": " << run.out;
    }
}
} // namespace

#endif
