// Legacy command lines run through the built converter: output files, stderr
// text and exit code.
#include "LegacyCommandLine.h"
#include "TestSupport.h"
#include "ZELBitmap.h"
#include "ZELTexture/ZELTHeaderRecord.h"
#include "ZELTexture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace zeltexture;

namespace
{
// Ends without a newline. Cases that compare stderr exactly put this text last, so a newline added
// after it in the converter's output would fail them.
const char* const kDeprecation = "Deprecation Warning: Used old Mipforge interface. This is now deprecated and may be "
                                 "turned off in a future release. Please see Mipforge manual for help";

// What one converter process left behind. An exitCode of -1 means the process did not exit
// normally, for instance because a signal ended it.
struct RunResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps the bytes as they are, which matters for textures and for exact text
// comparison. A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True for directories as well as files, since only the success of stat counts.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Fills in the test directory wherever "{d}" stands: with dir "/tmp/a", "{d}/pic.png" becomes
// "/tmp/a/pic.png". The search restarts at the beginning after each replacement, so dir must not
// itself contain "{d}" or the loop would not end.
std::string Replace(std::string text, const std::string& dir)
{
    for (size_t p = text.find("{d}"); p != std::string::npos; p = text.find("{d}"))
        text.replace(p, 3, dir);
    return text;
}

// Solid-coloured or patterned RGBA pictures.
struct Colour
{
    uint8_t r, g, b, a;
};

// Entry i is the colour of the pictures numbered i + 1, so sky1.png is red and sky3.png is blue.
// No two entries are equal, which lets a test tell from a face's red, green and blue which file it
// came from.
const Colour kSkyColours[6] = {{255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
                               {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}};

// Gives a test its own directory of input pictures and a way to run the converter on them. SetUp
// writes the pictures, Run starts the program and collects its result, and the test then inspects
// the files through Path. Arguments may use "{d}" for the directory, as its name is known only at
// run time.
class LegacyRun : public testing::Test
{
protected:
    void SetUp() override
    {
        // Later steps write into the directory, so the set-up stops here if it could not be made.
        ASSERT_TRUE(m_Temp.valid());
        m_Dir = m_Temp.str();
        // An 8 x 8 picture whose every pixel differs.
        std::vector<uint8_t> pixels(8 * 8 * 4);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
            {
                uint8_t* p = &pixels[(y * 8 + x) * 4];
                // Red and green alone identify a pixel, as they hold x and y times 32. The largest
                // values are 224 for red and green and 7 * 8 + 7 * 16 = 168 for blue, so nothing
                // wraps in a byte and a flipped or shifted row shows up in a comparison.
                p[0] = (uint8_t)(x * 32);
                p[1] = (uint8_t)(y * 32);
                p[2] = (uint8_t)(x * 8 + y * 16);
                p[3] = 255;
            }
        // Kept as the reference that the tests compare converted pixels with.
        m_Picture = pixels;
        WritePicture("pic.png", 8, 8, pixels.data());
        // The directory name has a dot and the picture inside has no extension. A converter that
        // looked for the last dot in the whole path would cut at the directory and write sub.zel.
        ASSERT_EQ(0, mkdir((m_Dir + "/sub.dir").c_str(), 0755));
        WritePicture("sub.dir/picture", 8, 8, pixels.data());
        // Grey alpha source: value 10 + 30 * x.
        std::vector<uint8_t> grey(8 * 8 * 4);
        for (int i = 0; i < 64; ++i)
        {
            // i % 8 is the column, so rows are alike and values run from 10 at the left to 220 at
            // the right. Equal red, green and blue make the picture grey.
            uint8_t v = (uint8_t)(10 + 30 * (i % 8));
            grey[i * 4] = grey[i * 4 + 1] = grey[i * 4 + 2] = v;
            grey[i * 4 + 3] = 255;
        }
        WritePicture("alpha.png", 8, 8, grey.data());
        for (int i = 0; i < 6; ++i)
        {
            WriteSolid("sky" + std::to_string(i + 1) + ".png", 8, 8, kSkyColours[i]);
            // The rect pictures share one size but are not square, so they fail only the square
            // check. The mix pictures are square, but the first is 4 x 4 and the others 8 x 8, so
            // they fail only the size comparison.
            WriteSolid("rect" + std::to_string(i + 1) + ".png", 8, 4, kSkyColours[i]);
            WriteSolid("mix" + std::to_string(i + 1) + ".png", i == 0 ? 4 : 8, i == 0 ? 4 : 8, kSkyColours[i]);
        }
    }

    // The PNG type is passed explicitly, which is what allows a name with no extension, such as
    // sub.dir/picture. PNG is lossless, so tests can compare pixels exactly.
    void WritePicture(const std::string& name, uint32_t w, uint32_t h, uint8_t* data)
    {
        CZELBitmap picture(w, h, data, true);
        ASSERT_TRUE(picture.saveFile((m_Dir + "/" + name).c_str(), eZELImagePNG)) << name;
    }

    void WriteSolid(const std::string& name, uint32_t w, uint32_t h, Colour c)
    {
        std::vector<uint8_t> pixels(w * h * 4);
        for (uint32_t i = 0; i < w * h; ++i)
        {
            pixels[i * 4] = c.r;
            pixels[i * 4 + 1] = c.g;
            pixels[i * 4 + 2] = c.b;
            pixels[i * 4 + 3] = c.a;
        }
        WritePicture(name, w, h, pixels.data());
    }

    // Runs the converter once and waits for it to end. Output goes to files rather than pipes, so
    // the child can't block on a full pipe while the parent waits. The program path becomes
    // argv[0], and "{d}" is replaced in the arguments that follow.
    RunResult Run(const std::vector<std::string>& args)
    {
        RunResult result;
        std::string outPath = m_Dir + "/stdout.txt";
        std::string errPath = m_Dir + "/stderr.txt";
        std::vector<std::string> storage{MIPFORGECL_PATH};
        for (const std::string& a : args)
            storage.push_back(Replace(a, m_Dir));
        // Pointers are taken only once storage is complete. Adding another string later could move
        // the strings and leave earlier pointers dangling.
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(&s[0]);
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0)
        {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Descriptors 1 and 2 are redirected before execv and stay open across it, so the
            // converter writes straight to the two files.
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(127);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process, which would otherwise run or be flushed twice. Code
            // 127 differs from the 0 and 1 the tests expect.
            _exit(127);
        }
        int status = 0;
        // The files are read after the child has ended, so their contents are complete.
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadFile(outPath);
        result.err = ReadFile(errPath);
        // Removes the captured output so that only the pictures and the converter's own files
        // remain between runs.
        unlink(outPath.c_str());
        unlink(errPath.c_str());
        return result;
    }

    std::string Path(const std::string& name) const { return m_Dir + "/" + name; }

    // Files left in the directory whose name holds ".tmp" or ".mf" (temporary save files).
    std::vector<std::string> TempFiles() const
    {
        // Looks only at the top directory, not inside sub.dir. ".tmp" counts anywhere in a name,
        // but ".mf" only at its start. Names are copied into strings at once because readdir may
        // reuse its entry.
        std::vector<std::string> found;
        if (DIR* dir = opendir(m_Dir.c_str()))
        {
            while (dirent* e = readdir(dir))
                if (strstr(e->d_name, ".tmp") || strncmp(e->d_name, ".mf", 3) == 0)
                    found.push_back(e->d_name);
            closedir(dir);
        }
        return found;
    }

    mftest::TempDir m_Temp{"legacycl"};
    std::string m_Dir;
    // The RGBA bytes of pic.png, top row first: 32 bytes a row and 256 in all.
    std::vector<uint8_t> m_Picture;
};

// One command line with what it must produce. "{d}" is replaced in args, err and contains, while
// present and absent hold names relative to the test directory. An empty err means that stderr is
// not compared as a whole, not that it must be empty.
struct RunCase
{
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;                   // exact stderr, when not empty
    std::vector<std::string> contains; // parts of stderr
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the object's raw bytes.
void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

// Keeps "{d}" in the text, because the table is built before a test directory exists. The test
// replaces it just before comparing.
std::string Written(const char* name)
{
    return std::string("File {d}/") + name + " written.\n" + kDeprecation;
}

// These two strings must stay above kRunCases: its rows copy them during static initialisation,
// which follows the order of definition within a source file.
const std::string kCombined = "Errors occurred.\n Whilst trying new version of Mipforge, found these errors: \n";
// Rows join this directly to the expected legacy error, so they check that the error comes
// straight after this heading and not merely somewhere in stderr.
const std::string kLegacyToo = "\nAttempted to use the legacy interface, but found errors here too: \n";

// Rows follow the field order name, args, exitCode, err, contains, present, absent. Absent files
// matter as much as present ones: with -d or -h the texture itself must not be left behind, and
// "named.x" must become named.zel. In the border case the 8-pixel picture grows to 8 + 8 + 8 = 24,
// which is not a power of two, so that error proves the border was added first.
const RunCase kRunCases[] = {
    {"PlainConversion", {"-f", "8888", "-i", "{d}/pic.png"}, 0, Written("pic.zel"), {}, {"pic.zel"}, {}},
    {"NoCurrentOptionPrintsHelpOnly",
     {"-f8888", "-i{d}/pic.png"},
     0,
     "",
     {"Invalid token found: \"-f8888\" (Ignored)\n"},
     {},
     {"pic.zel"}},
    {"Decompressed", {"-i", "{d}/pic.png", "-f", "8888", "-d"}, 0, Written("pic_out.png"), {}, {"pic_out.png"},
     {"pic.zel"}},
    {"DecompressedAsBMP",
     {"-i", "{d}/pic.png", "-f", "8888", "-d", "-o", "{d}/out.bmp"},
     0,
     Written("out.bmp"),
     {},
     {"out.bmp"},
     {"pic.zel", "out.zel"}},
    {"CSource", {"-i", "{d}/pic.png", "-f", "8888", "-h"}, 0, Written("pic.h"), {}, {"pic.h"}, {"pic.zel"}},
    {"NoExtensionModeReportsTheFileWritten",
     {"-i", "{d}/pic.png", "-f", "8888", "-j"},
     0,
     Written("pic.zel"),
     {},
     {"pic.zel"},
     {"pic"}},
    {"OutputName", {"-i", "{d}/pic.png", "-f", "565", "-o", "{d}/named.x"}, 0, Written("named.zel"), {}, {"named.zel"},
     {}},
    {"DotInDirectoryName",
     {"-i", "{d}/sub.dir/picture", "-f", "8888"},
     0,
     Written("sub.dir/picture.zel"),
     {},
     {"sub.dir/picture.zel"},
     {"sub.zel"}},
    {"EveryProcessingStep",
     {"-i", "{d}/pic.png", "-f", "ogl8888", "-m", "-e", "-l", "-border", "-b", "2", "-dither", "-r1", "-square", "-nt"},
     0,
     Written("pic.zel"),
     {},
     {"pic.zel"},
     {}},
    {"Silent", {"-i", "{d}/pic.png", "-f", "8888", "-shh"}, 0, kDeprecation, {}, {"pic.zel"}, {}},
    {"Skybox", {"-s", "-i", "{d}/sky1.png", "-f", "8888"}, 0, Written("sky.zel"), {}, {"sky.zel"}, {}},
    {"NoValidFormat",
     {"-i", "{d}/pic.png", "-f", "test"},
     1,
     "",
     {"Please supply a valid texture format.\n\n\n\t-f\t\tOutput file format:\n", kCombined,
      kLegacyToo + "Please supply a valid texture format.\n"},
     {},
     {"pic.zel"}},
    {"MissingInputName", {"-f", "8888", "-m"}, 1, "", {kLegacyToo + "Please specify an input file.\n"}, {}, {}},
    {"ZeroDimension",
     {"-i", "{d}/pic.png", "-f", "8888", "-x0"},
     1,
     "",
     {kLegacyToo + kstrExceptionZeroDimension},
     {},
     {"pic.zel"}},
    {"NonPowerOfTwoZELTC1",
     {"-i", "{d}/pic.png", "-f", "zeltc4", "-x", "100", "-y", "64"},
     1,
     "",
     {kLegacyToo + "Could not process:\n\nError: Non-Power Of Two ZELTC 1 textures are not supported."},
     {},
     {"pic.zel"}},
    {"SkyboxBadlyNumbered",
     {"-i", "{d}/sky2.png", "-s", "-f", "8888"},
     1,
     "",
     {kLegacyToo + "\nSkybox images must be numbered 1 through 6. Eg:\n\nsky1.bmp\nsky2.bmp\nsky3.bmp\nsky4.bmp\n"
                   "sky5.bmp\nsky6.bmp\n"},
     {},
     {"sky.zel"}},
    {"SkyboxAlphaBadlyNumbered",
     {"-i", "{d}/sky1.png", "-a", "{d}/alpha.png", "-s", "-f", "8888"},
     1,
     "",
     {"\nSkybox alpha images must be numbered 1 through 6."},
     {},
     {"sky.zel"}},
    {"SkyboxNotSquare", {"-i", "{d}/rect1.png", "-s", "-f", "8888"}, 1, "", {"Skybox images must be square.\n"}, {},
     {"rect.zel"}},
    {"SkyboxSizesDiffer",
     {"-i", "{d}/mix1.png", "-s", "-f", "8888"},
     1,
     "",
     {"Dimensions of skybox images must match.\n"},
     {},
     {"mix.zel"}},
    {"MissingInput",
     {"-i", "{d}/missing.png", "-f", "8888"},
     1,
     std::string("Error: Unable to load file '{d}/missing.png'. Only PNG, JPEG and BMP files are supported.\n") +
         kDeprecation,
     {},
     {},
     {"missing.zel"}},
    {"MissingAlpha",
     {"-i", "{d}/pic.png", "-a", "{d}/noalpha.png", "-f", "8888"},
     1,
     std::string("Error: Unable to load alpha file '{d}/noalpha.png'.\n") + kDeprecation,
     {},
     {},
     {"pic.zel"}},
    {"UnwritableTexture",
     {"-i", "{d}/pic.png", "-f", "8888", "-o", "{d}/nodir/out.zel"},
     1,
     "",
     {kLegacyToo + "Could not write to file {d}/nodir/out.zel\n"},
     {},
     {}},
    {"UnwritablePicture",
     {"-i", "{d}/pic.png", "-f", "8888", "-d", "-o", "{d}/nodir/out.png"},
     1,
     "",
     {kLegacyToo + "Could not write file {d}/nodir/out.png.\n"},
     {},
     {}},
    // The ZELTC 2-bit border (8 at the sides) is added before the power-of-two check.
    {"BorderBeforePowerOfTwoCheck",
     {"-i", "{d}/pic.png", "-f", "zeltc2", "-border"},
     1,
     "",
     {kLegacyToo + "Could not process:\n\nError: Non-Power Of Two ZELTC 1 textures are not supported."},
     {},
     {"pic.zel"}},
    // The current run's -shh empties its text, so the legacy error is not written.
    {"LegacyErrorWithEmptyCurrentText",
     {"-shh", "-i", "{d}/pic.png", "-f", "test"},
     1,
     "Please supply a valid texture format.\n\n\n\t-f\t\tOutput file format:\n\t\t\t4444, 1555, 565, 555, 888, 8888, "
     "8332, 88, 8, VY1UY0, Y1VY0U,\n\t\t\tZELTC2, ZELTC4, ETC, OGL4444, OGL5551, OGL8888, OGLBGRA8888, OGL565,\n\t\t\t"
     "OGL888, OGL88, OGL8, OGLZELTC2, OGLZELTC4,  1_BPP,\n\t\t\t 332, 44, LVU655, XLVU8888, QWVU8888,\n\t\t\t"
     "ABGR2101010, ARGB2101010, AWVU2101010, GR1616, VU1616, ABGR16161616,\n\t\t\tR16F, GR1616F, ABGR16161616F, "
     "R32F, GR3232F, ABGR32323232F.\n\t\t\tPlease examine the Mipforge documentation for further format options.\n",
     {},
     {},
     {"pic.zel"}},
    {"UnknownPictureType",
     {"-i", "{d}/pic.png", "-f", "8888", "-d", "-o", "{d}/out.xyz"},
     1,
     "",
     {"Could not write file {d}/out.xyz.\n"},
     {},
     {"out.xyz", "out.zel"}},
};

// Joins the fixture to the table. GoogleTest creates a new object for each row, so a row starts
// with fresh pictures and can't see another row's output.
class LegacyRunTable : public LegacyRun, public testing::WithParamInterface<RunCase>
{
};

// Applies the same checks to a row whatever its outcome. Expectations rather than assertions are
// used, so one run reports all the mismatches of a row.
TEST_P(LegacyRunTable, OutputsTextAndExitCode)
{
    const RunCase& c = GetParam();
    RunResult r = Run(c.args);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
    if (!c.err.empty())
    {
        EXPECT_EQ(Replace(c.err, m_Dir), r.err);
    }
    // Parts may appear in any order. Only their presence is checked.
    for (const std::string& part : c.contains)
        EXPECT_NE(std::string::npos, r.err.find(Replace(part, m_Dir))) << "missing: " << part << "\nin:\n" << r.err;
    // A failed run must not also claim that it wrote a file.
    if (c.exitCode != 0)
    {
        EXPECT_EQ(std::string::npos, r.err.find(" written.\n")) << r.err;
    }
    for (const std::string& f : c.present)
        EXPECT_TRUE(Exists(Path(f))) << f;
    for (const std::string& f : c.absent)
        EXPECT_FALSE(Exists(Path(f))) << f;
    // Holds for failed runs too: a save that is given up must remove its temporary file.
    EXPECT_TRUE(TempFiles().empty());
}

// The generator turns the case name into part of the test name, so names in the table must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLines, LegacyRunTable, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The format is one the current interface accepts. Neither the deprecation text nor the legacy
// format error may then appear, which shows that the legacy path was not entered.
TEST_F(LegacyRun, LegacyRunsOnlyWhenTheCurrentRunFails)
{
    RunResult r = Run({"-i", "{d}/pic.png", "-f", "r8g8b8a8", "-o", "{d}/cur.zel"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Deprecation")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Please supply a valid texture format.")) << r.err;
    EXPECT_FALSE(Exists(Path("pic.zel")));
}

// Pixel of level 0, member 0, face f of an RGBA 8.8.8.8 texture.
const uint8_t* PixelAt(const CZELTexture& t, uint32_t face, uint32_t x, uint32_t y)
{
    // Rows are packed with no gap and a pixel takes 4 bytes, so pixel (7, 7) of an 8-wide face
    // starts at byte (7 * 8 + 7) * 4 = 252. The width is that of the stored level, with any border
    // included.
    return t.getDataPtr(0, 0, face) + (y * t.getWidth(0) + x) * 4;
}

// Checks rows and recorded orientation together, as a reader needs both to show the picture the
// right way up.
TEST_F(LegacyRun, OpenGLFormatsFlipAndRecordTheOrientation)
{
    RunResult r = Run({"-i", "{d}/pic.png", "-f", "ogl8888"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CZELTexture t(Path("pic.zel").c_str());
    // Stops here if the texture did not load, since the comparisons below read through its
    // pointer.
    ASSERT_NE(nullptr, t.getDataPtr());
    EXPECT_EQ(eZELTOrientUp, t.getOrientation(eZELTAxisY));
    EXPECT_EQ(ZELStandard8PixelType.value, t.getPixelType().value);
    for (uint32_t y = 0; y < 8; ++y)
        EXPECT_EQ(0, memcmp(PixelAt(t, 0, 0, y), &m_Picture[(7 - y) * 32], 32)) << y;

    // -yflip0 keeps the rows; -yflip1 flips a format that would not flip.
    r = Run({"-i", "{d}/pic.png", "-f", "ogl8888", "-yflip0", "-o", "{d}/kept.zel"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CZELTexture kept(Path("kept.zel").c_str());
    // The sizes must agree before memcmp, which reads m_Picture.size() bytes from both sides.
    ASSERT_EQ(m_Picture.size(), kept.getPixelDataSize());
    EXPECT_EQ(0, memcmp(kept.getDataPtr(), m_Picture.data(), m_Picture.size()));
    EXPECT_EQ(eZELTOrientDown, kept.getOrientation(eZELTAxisY));

    r = Run({"-i", "{d}/pic.png", "-f", "8888", "-yflip1", "-o", "{d}/forced.zel"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(eZELTOrientUp, CZELTexture(Path("forced.zel").c_str()).getOrientation(eZELTAxisY));
}

// -yflip0 is needed for the direct comparison, because an OpenGL format would otherwise turn the
// rows over.
TEST_F(LegacyRun, DecompressedPictureMatchesTheInput)
{
    RunResult r = Run({"-i", "{d}/pic.png", "-f", "ogl8888", "-yflip0", "-d"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CZELBitmap out(Path("pic_out.png").c_str());
    ASSERT_NE(nullptr, out.getDataPtr());
    ASSERT_EQ(8u, out.getWidth());
    ASSERT_EQ(8u, out.getHeight());
    EXPECT_EQ(0, memcmp(out.getDataPtr(), m_Picture.data(), m_Picture.size()));

    r = Run({"-i", "{d}/pic.png", "-f", "ogl8888", "-yflip0", "-d", "-o", "{d}/out.bmp"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    // BMP files begin with the letters "BM", so this shows that the extension given with -o chose
    // the picture type.
    EXPECT_EQ("BM", ReadFile(Path("out.bmp")).substr(0, 2));
}

// An 8 x 8 picture has levels of 8, 4, 2 and 1, hence four levels with level 3 one pixel wide. The
// data is (64 + 16 + 4 + 1) * 4 = 340 bytes.
TEST_F(LegacyRun, MIPMapsMakeTheFullChain)
{
    RunResult r = Run({"-i", "{d}/pic.png", "-f", "ogl8888", "-yflip0", "-m"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CZELTexture t(Path("pic.zel").c_str());
    EXPECT_EQ(4u, t.getNumMIPLevels());
    EXPECT_EQ(1u, t.getWidth(3));
    EXPECT_EQ((8 * 8 + 4 * 4 + 2 * 2 + 1) * 4u, t.getPixelDataSize());
}

TEST_F(LegacyRun, SkyboxFacesFollowTheLegacyOrder)
{
    RunResult r = Run({"-s", "-i", "{d}/sky1.png", "-f", "ogl8888", "-yflip0"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CZELTexture t(Path("sky.zel").c_str());
    ASSERT_EQ(6u, t.getNumFaces());
    // Numbers of the input files, counted from 1, by texture face. Face 0 comes from sky3.png and
    // must be blue, and face 4 comes from sky1.png and must be red. Subtracting 1 gives the index
    // into kSkyColours.
    const int fileOfFace[6] = {3, 4, 6, 5, 1, 2};
    for (uint32_t f = 0; f < 6; ++f)
    {
        const Colour& c = kSkyColours[fileOfFace[f] - 1];
        // The faces are solid, so one pixel is enough to identify the source file.
        const uint8_t* p = PixelAt(t, f, 7, 7);
        EXPECT_EQ(c.r, p[0]) << f;
        EXPECT_EQ(c.g, p[1]) << f;
        EXPECT_EQ(c.b, p[2]) << f;
    }

    // Decompressed skybox faces are numbered 1 to 6 in face order.
    r = Run({"-s", "-i", "{d}/sky1.png", "-f", "ogl8888", "-yflip0", "-d"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    // Six pictures are written but the message names only the last one.
    EXPECT_EQ(Replace(Written("sky_out6.png"), m_Dir), r.err);
    for (int f = 0; f < 6; ++f)
    {
        CZELBitmap face(Path("sky_out" + std::to_string(f + 1) + ".png").c_str());
        ASSERT_NE(nullptr, face.getDataPtr()) << f;
        // The output number follows the face and not the input file, so sky_out1.png holds the
        // colour of sky3.png.
        EXPECT_EQ(kSkyColours[fileOfFace[f] - 1].r, face.getDataPtr()[0]);
        EXPECT_EQ(kSkyColours[fileOfFace[f] - 1].b, face.getDataPtr()[2]);
    }
}

// The input's own alpha is 255 everywhere, so a gradient from 10 to 220 can only come from
// alpha.png. One step of rounding is allowed there, while red must match exactly to show that the
// colour was left alone.
TEST_F(LegacyRun, AlphaPictureGivesTheAlphaChannel)
{
    RunResult r = Run({"-i", "{d}/pic.png", "-a", "{d}/alpha.png", "-f", "ogl8888", "-yflip0"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CZELTexture t(Path("pic.zel").c_str());
    ASSERT_EQ(m_Picture.size(), t.getPixelDataSize());
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
        {
            const uint8_t* p = PixelAt(t, 0, x, y);
            EXPECT_NEAR(10 + 30 * (int)x, p[3], 1) << x << "," << y;
            EXPECT_EQ(m_Picture[(y * 8 + x) * 4], p[0]);
        }

    // An alpha picture of another size is refused, not ignored.
    r = Run({"-i", "{d}/pic.png", "-a", "{d}/rect1.png", "-f", "ogl8888", "-o", "{d}/mismatch.zel"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("must have the dimensions of its colour image")) << r.err;
    EXPECT_FALSE(Exists(Path("mismatch.zel")));
}

// Four pixels on both sides give 4 + 8 + 4 = 16 in each direction. The border is also recorded in
// the texture, with a depth of 0.
TEST_F(LegacyRun, BorderOfFourAroundOtherFormats)
{
    RunResult r = Run({"-i", "{d}/pic.png", "-f", "ogl8888", "-yflip0", "-border"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CZELTexture t(Path("pic.zel").c_str());
    EXPECT_EQ(16u, t.getWidth(0));
    EXPECT_EQ(16u, t.getHeight(0));
    uint32_t bx = 0, by = 0, bz = 0;
    t.getBorder(bx, by, bz);
    EXPECT_EQ(4u, bx);
    EXPECT_EQ(4u, by);
    EXPECT_EQ(0u, bz);
}

TEST_F(LegacyRun, MIPLevelsAreColouredAfterTheyAreMade)
{
    // Level 1 turns green: red and blue cleared, green holds the grey.
    RunResult r = Run({"-i", "{d}/sky1.png", "-f", "ogl8888", "-yflip0", "-m", "-e"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    CZELTexture t(Path("sky1.zel").c_str());
    ASSERT_EQ(4u, t.getNumMIPLevels());
    // The source is solid red, so any green in level 1 must come from the colouring. Level 0 keeps
    // its red, which shows that the top level is not coloured.
    const uint8_t* top = t.getDataPtr(0, 0, 0);
    const uint8_t* level1 = t.getDataPtr(1, 0, 0);
    ASSERT_NE(nullptr, top);
    ASSERT_NE(nullptr, level1);
    EXPECT_EQ(255, top[0]);
    EXPECT_EQ(0, level1[0]);
    EXPECT_NE(0, level1[1]);
    EXPECT_EQ(0, level1[2]);
    EXPECT_EQ(255, level1[3]);
}

TEST_F(LegacyRun, PaddingAlignsTheData)
{
    RunResult r = Run({"-i", "{d}/pic.png", "-f", "ogl8888", "-yflip0", "-pad8"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::string file = ReadFile(Path("pic.zel"));
    // The header is read from a bare pointer with no length, so the file must be known to hold a
    // full header first.
    ASSERT_GE(file.size(), (size_t)ZELTEX3_HEADERSIZE);
    ZELTextureHeaderV3 header = ZELTReadHeaderV3(reinterpret_cast<const uint8_t*>(file.data()));
    // Pixel data starts after the header and the metadata, so the padding is counted in
    // metaDataSize. The data starts at byte 64, a multiple of 8, and 8 * 8 * 4 = 256 bytes follow.
    EXPECT_EQ(64u, ZELTEX3_HEADERSIZE + header.metaDataSize);
    EXPECT_EQ(64u + 256u, file.size());
}

// The array is called pic, the input name without its directory and extension.
TEST_F(LegacyRun, CSourceNamesTheArrayAfterTheInput)
{
    RunResult r = Run({"-i", "{d}/pic.png", "-f", "ogl8888", "-yflip0", "-h"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::string text = ReadFile(Path("pic.h"));
    EXPECT_NE(std::string::npos, text.find("A8BIT pic[] = {\n"));
    EXPECT_NE(std::string::npos, text.find("\n/* Data */\n"));
}

// Neither run gives -o, so both would write pic.zel. The second fails because 100 is not a power
// of two, and the file must still hold the first run's bytes.
TEST_F(LegacyRun, ExistingOutputSurvivesAFailedRun)
{
    // A run that fails while processing leaves an earlier output untouched.
    ASSERT_EQ(0, Run({"-i", "{d}/pic.png", "-f", "8888"}).exitCode);
    std::string before = ReadFile(Path("pic.zel"));
    RunResult r = Run({"-i", "{d}/pic.png", "-f", "zeltc4", "-x", "100", "-y", "64"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(before, ReadFile(Path("pic.zel")));
}
} // namespace
