// Splitting, option settings, checks and usage texts of the legacy interface.
#include "LegacyCommandLine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// argv built from a list of arguments, with a program name in front.
class Args
{
public:
    // Pointers are taken in a second loop, once all strings are stored. Taking them earlier would
    // leave them dangling, because a growing vector moves its strings.
    Args(std::initializer_list<const char*> args)
    {
        m_Storage.push_back("MipforgeCL");
        for (const char* a : args)
            m_Storage.push_back(a);
        for (std::string& s : m_Storage)
            m_Pointers.push_back(&s[0]);
        // The extra null pointer ends the list as in a real argv. It is not part of argc, which
        // counts the strings.
        m_Pointers.push_back(nullptr);
    }
    int argc() const { return (int)m_Storage.size(); }
    char** argv() { return m_Pointers.data(); }

private:
    // The pointers below refer to these strings, so the object has to outlive every use of argv,
    // and a copy of it would still point into the original.
    std::vector<std::string> m_Storage;
    std::vector<char*> m_Pointers;
};

// Parses and returns the settings; stderr output goes to err.
SLegacySettings Parse(std::initializer_list<const char*> list, std::string* err = nullptr, bool* go = nullptr)
{
    Args args(list);
    SLegacySettings settings;
    testing::internal::CaptureStderr();
    // If this call throws, the capture is never ended. Tests that expect an exception therefore
    // call the parser directly.
    bool result = ParseLegacyOptions(args.argc(), args.argv(), settings);
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    if (go)
        *go = result;
    return settings;
}

// Runs the checks; returns the exception text ("" when none) and stderr.
std::string Check(SLegacySettings& settings, std::string* err = nullptr)
{
    std::string thrown;
    testing::internal::CaptureStderr();
    // The exception is caught while the capture is running, so that the capture always ends and
    // the text printed before the throw is kept.
    try
    {
        // The checks also fill in defaults, such as the quality and the number of faces, so the
        // caller's settings change.
        CheckLegacyOptions(settings);
    }
    catch (const ZELException& e)
    {
        thrown = e.what();
    }
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    return thrown;
}

// Supplies the expected text for tests of other functions that print usage. GoogleTest allows one
// capture of stderr at a time, so this must not be called while another one is running.
std::string UsageText(uint32_t flags, const char* message = "")
{
    testing::internal::CaptureStderr();
    Usage(CZELTString(message), flags);
    return testing::internal::GetCapturedStderr();
}
} // namespace

TEST(LegacyTokens, TableOrderLetsLongerNamesMatchFirst)
{
    // A name that begins with an earlier, shorter name would never match.
    for (int i = 0; i < eCLNumTokens; ++i)
        for (int j = 0; j < i; ++j)
        {
            const char* earlier = kpCLTokens[j].name;
            // Comparing only the length of the earlier name makes this a prefix test. With "d"
            // ahead of "dither", the argument -dither would be taken as -d with the parameter
            // "ither".
            EXPECT_NE(0, strncmp(kpCLTokens[i].name, earlier, strlen(earlier)))
                << kpCLTokens[i].name << " is hidden by " << earlier;
        }
    // Token numbers and table positions differ where a longer name had to move ahead of a shorter
    // one, so a token must not be used as an index into the table.
    EXPECT_EQ(7, kpCLTokens[6].token);
    EXPECT_STREQ("dither", kpCLTokens[6].name);
    EXPECT_EQ(6, kpCLTokens[7].token);
    EXPECT_EQ(32, kpCLTokens[31].token);
    EXPECT_STREQ("shh", kpCLTokens[31].name);
    EXPECT_EQ(31, kpCLTokens[32].token);
    // Every token number appears once.
    std::vector<int> seen(eCLNumTokens, 0);
    // The at call throws for a number outside the table, so a stray token fails the test instead
    // of writing out of bounds.
    for (const SCLToken& t : kpCLTokens)
        seen.at(t.token)++;
    for (int n : seen)
        EXPECT_EQ(1, n);
}

// One command line, and what its first argument should become. A token of -1 means that no option
// matched, and the parameter is then empty.
struct SplitCase
{
    std::vector<const char*> args;
    int token;
    const char* parameter;
};

class LegacySplit : public testing::TestWithParam<SplitCase>
{
};

TEST_P(LegacySplit, FirstArgumentMatches)
{
    const SplitCase& c = GetParam();
    std::vector<std::string> storage{"MipforgeCL"};
    for (const char* a : c.args)
        storage.push_back(a);
    std::vector<char*> argv;
    // As in Args, pointers are taken only after the strings have stopped moving. This argv has no
    // null at its end, so the splitter has to go by the count.
    for (std::string& s : storage)
        argv.push_back(&s[0]);
    // There is one slot for each entry of argv, so slot 1 belongs to argv[1] and slot 0 to the
    // program name.
    SafeArray<CLOptions> options((int)argv.size());
    SplitLegacyArguments((int)argv.size(), argv.data(), options);
    EXPECT_EQ(c.token, options.getArray()[1].token);
    EXPECT_STREQ(c.parameter, options.getArray()[1].parameter.c_str());
}

// A parameter may be attached, follow an equals sign or be the next argument. Option names ignore
// case, but the parameter keeps its own. The first name in the table that fits decides, with
// surprising results: -obig.zel is the channel order option with "ig.zel", not -o, and -pad3 fits
// none of the padding names and becomes -p with "ad3".
INSTANTIATE_TEST_SUITE_P(
    AllOptions, LegacySplit,
    testing::Values(SplitCase{{"-a", "alpha.png"}, eCLAlpha, "alpha.png"}, SplitCase{{"-border"}, eCLBorder, ""},
                    SplitCase{{"-t"}, eCLTwiddleOn, ""}, SplitCase{{"-b2.5"}, eCLBumpMap, "2.5"},
                    SplitCase{{"-c3"}, eCLBumpMapOld, "3"}, SplitCase{{"-dds"}, eCLDDS, ""},
                    SplitCase{{"-dither"}, eCLDither, ""}, SplitCase{{"-d"}, eCLDecompress, ""},
                    SplitCase{{"-e"}, eCLFalseColour, ""}, SplitCase{{"-f8888"}, eCLFormat, "8888"},
                    SplitCase{{"-f=8888"}, eCLFormat, "8888"}, SplitCase{{"-f", "8888"}, eCLFormat, "8888"},
                    SplitCase{{"-FOGL8888"}, eCLFormat, "OGL8888"}, SplitCase{{"-help"}, eCLHelp, ""},
                    SplitCase{{"-HELP"}, eCLHelp, ""}, SplitCase{{"-hx"}, eCLHeader, "x"},
                    SplitCase{{"-h"}, eCLHeader, ""}, SplitCase{{"-i", "pic.png"}, eCLInput, "pic.png"},
                    SplitCase{{"-j"}, eCLNoExtension, ""}, SplitCase{{"-lff00ff"}, eCLBleed, "ff00ff"},
                    SplitCase{{"-m"}, eCLMIPMaps, ""}, SplitCase{{"-nt"}, eCLNoTwiddle, ""},
                    SplitCase{{"-obig.zel"}, eCLBumpOrder, "ig.zel"}, SplitCase{{"-o", "out.zel"}, eCLOutput, "out.zel"},
                    SplitCase{{"-pad2"}, eCLPad2, ""}, SplitCase{{"-pad4"}, eCLPad4, ""},
                    SplitCase{{"-pad8"}, eCLPad8, ""}, SplitCase{{"-pad3"}, eCLZELFile, "ad3"},
                    SplitCase{{"-premultalpha"}, eCLPreMultiply, ""},
                    SplitCase{{"-zeltcmethod", "3"}, eCLZELTCMethod, "3"}, SplitCase{{"-zeltcfast"}, eCLZELTCFast, ""},
                    SplitCase{{"-zeltcnormal"}, eCLZELTCNormal, ""}, SplitCase{{"-zeltchigh"}, eCLZELTCHigh, ""},
                    SplitCase{{"-zeltcbest"}, eCLZELTCBest, ""}, SplitCase{{"-p"}, eCLZELFile, ""},
                    SplitCase{{"-q3"}, eCLQuality, "3"}, SplitCase{{"-r1"}, eCLResizeMode, "1"},
                    SplitCase{{"-shh"}, eCLShh, ""}, SplitCase{{"-silent"}, eCLSilent, ""},
                    SplitCase{{"-square"}, eCLSquare, ""}, SplitCase{{"-s"}, eCLSkybox, ""},
                    SplitCase{{"-sky"}, eCLSkybox, "ky"}, SplitCase{{"-x", "64"}, eCLWidth, "64"},
                    SplitCase{{"-yflip0"}, eCLYFlip, "0"}, SplitCase{{"-y64"}, eCLHeight, "64"},
                    // The next argument is not taken when it is an option; unknown names and
                    // plain arguments match nothing.
                    SplitCase{{"-i", "-f8888"}, eCLInput, ""}, SplitCase{{"-n"}, -1, ""},
                    SplitCase{{"-zz"}, -1, ""}, SplitCase{{"plain.png"}, -1, ""}, SplitCase{{"-"}, -1, ""}));

TEST(LegacySplit, ParameterArgumentIsAlsoExaminedAndIgnored)
{
    Args args({"-f", "8888", "-i", "pic.png"});
    SafeArray<CLOptions> options(args.argc());
    SplitLegacyArguments(args.argc(), args.argv(), options);
    EXPECT_EQ(eCLFormat, options.getArray()[1].token);
    // The value was already taken by -f, but it still has its own slot. Without a leading dash it
    // matches nothing, so it cannot act a second time.
    EXPECT_EQ(-1, options.getArray()[2].token);
    EXPECT_EQ(eCLInput, options.getArray()[3].token);
    EXPECT_STREQ("pic.png", options.getArray()[3].parameter.c_str());
    EXPECT_EQ(-1, options.getArray()[4].token);
}

TEST(LegacyOptions, DefaultsWhenNothingGiven)
{
    // These two options leave the settings checked here at their defaults, so the values below are
    // those of a fresh settings object.
    SLegacySettings s = Parse({"-t", "-dds"});
    SLegacySettings d;
    EXPECT_EQ(d.legacyFormat, s.legacyFormat);
    // The value -1 means that no format was chosen. It is not 0, because 0 is the number of a real
    // format, 4444.
    EXPECT_EQ(-1, s.legacyFormat);
    EXPECT_EQ(1, s.zeltcMethod);
    // Here -1 stands for a quality that was not given. The later checks replace it with a default.
    EXPECT_EQ(-1, s.etcQuality);
    EXPECT_EQ(2, s.resizeMode);
    EXPECT_TRUE(s.twiddle);
    EXPECT_STREQ("xyz", s.bumpOrder.c_str());
    EXPECT_EQ(eLegacyYFlipAuto, s.yFlip);
    EXPECT_EQ(0u, s.padding);
    EXPECT_EQ(eLegacyOutputZEL, s.outputMode);
}

TEST(LegacyOptions, SettingsOfEachOption)
{
    // Attached and separate parameters are mixed on purpose, so a value taken from the wrong
    // argument would show up in a neighbouring setting.
    SLegacySettings s = Parse({"-apic_a.png", "-border", "-b", "1.5", "-d", "-dither", "-e", "-fOGL8888", "-ipic.png",
                               "-m", "-nt", "-o", "out.zel", "-pad8", "-premultalpha", "-q4", "-r0", "-square", "-s",
                               "-x", "128", "-y32", "-yflip1", "-zeltchigh", "-shh"});
    EXPECT_TRUE(s.alphaGiven);
    EXPECT_STREQ("pic_a.png", s.alphaName.c_str());
    EXPECT_TRUE(s.border);
    EXPECT_FLOAT_EQ(1.5f, s.bumpFactor);
    EXPECT_TRUE(s.normalMap);
    EXPECT_TRUE(s.decompress);
    EXPECT_TRUE(s.dither);
    EXPECT_TRUE(s.falseColour);
    // The OGL prefix matters: OGL8888 is number 18, while plain 8888 is number 5.
    EXPECT_EQ(18, s.legacyFormat);
    EXPECT_FALSE(s.zeltcFormat);
    EXPECT_STREQ("pic.png", s.inputName.c_str());
    EXPECT_TRUE(s.mipMaps);
    EXPECT_FALSE(s.twiddle);
    EXPECT_STREQ("out.zel", s.outputName.c_str());
    EXPECT_EQ(8u, s.padding);
    EXPECT_TRUE(s.preMultiply);
    EXPECT_EQ(4, s.etcQuality);
    EXPECT_EQ(0, s.resizeMode);
    EXPECT_TRUE(s.square);
    EXPECT_TRUE(s.skybox);
    EXPECT_EQ(128u, s.width);
    EXPECT_EQ(32u, s.height);
    EXPECT_EQ(eLegacyYFlipAlways, s.yFlip);
    EXPECT_EQ(2, s.zeltcMethod);
    EXPECT_TRUE(s.silent);
}

TEST(LegacyOptions, LaterOptionsOverrideEarlierOnes)
{
    // Options are applied from left to right, so the last of several output modes decides, and -p
    // can undo -h and -j.
    EXPECT_EQ(eLegacyOutputZEL, Parse({"-h", "-j", "-p"}).outputMode);
    EXPECT_EQ(eLegacyOutputHeader, Parse({"-p", "-h"}).outputMode);
    EXPECT_EQ(eLegacyOutputNoExtension, Parse({"-j"}).outputMode);
    EXPECT_EQ(5, Parse({"-f565", "-f8888"}).legacyFormat);
    // A name that is not in the list leaves the earlier choice.
    EXPECT_EQ(5, Parse({"-f8888", "-ftest"}).legacyFormat);
}

TEST(LegacyOptions, FormatNamesAndZELTCDetection)
{
    struct
    {
        const char* name;
        int number;
        bool zeltc;
    } cases[] = {{"4444", 0, false},
                 {"8", 7, false},
                 {"1_BPP", 9, false},
                 {"zeltc2", 12, true},
                 {"ZELTC4", 13, true},
                 {"oglzeltc2", 24, true},
                 {"oglbgra8888", 26, false},
                 {"zeltcii2", 29, false},
                 {"etc", 54, false},
                 {"abgr32323232f", 53, false},
                 {"dx10_r8g8b8a8_unorm", 97, false},
                 {"dx10_bc_3_srgb", 133, false},
                 {"ovg_abgr_8888_lrgb_pre", 181, false},
                 {"test", -1, false},
                 {"8888x", -1, false}};
    // Each name is checked twice, in the lookup itself and through a full parse. Case is ignored
    // but the whole name must match, so "8888x" finds nothing. The ZELTC flag is set for zeltc2,
    // zeltc4 and oglzeltc2, but not for zeltcii2.
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.number, LegacyFormatFromName(c.name)) << c.name;
        std::string arg = std::string("-f") + c.name;
        SLegacySettings s = Parse({arg.c_str()});
        EXPECT_EQ(c.number, s.legacyFormat) << c.name;
        EXPECT_EQ(c.zeltc, s.zeltcFormat) << c.name;
    }
}

TEST(LegacyOptions, ZELTCMethodMapping)
{
    // The number is not used as it stands: 1 and 0 both give method 0, while 2 and 3 are kept. A
    // number outside the range gives the default, 1, with a warning. Text that is no number counts
    // as 0 and gives no warning.
    struct
    {
        const char* parameter;
        int method;
        bool warns;
    } cases[] = {{"3", 3, false}, {"2", 2, false}, {"1", 0, false}, {"0", 0, false}, {"7", 1, true}, {"x", 0, false}};
    for (const auto& c : cases)
    {
        std::string err;
        SLegacySettings s = Parse({"-zeltcmethod", c.parameter}, &err);
        EXPECT_EQ(c.method, s.zeltcMethod) << c.parameter;
        EXPECT_EQ(c.warns ? "Warning: undefined ZELTC method selected, reverting to default.\n" : "", err);
    }
    EXPECT_EQ(0, Parse({"-zeltcfast"}).zeltcMethod);
    EXPECT_EQ(1, Parse({"-zeltcnormal"}).zeltcMethod);
    EXPECT_EQ(3, Parse({"-zeltcbest"}).zeltcMethod);
}

TEST(LegacyOptions, ResizeModeWarnsOutsideZeroAndOne)
{
    std::string err;
    // Mode 2 is also the default, so the result is the same either way and only the warning shows
    // that the value was not accepted.
    EXPECT_EQ(2, Parse({"-r", "2"}, &err).resizeMode);
    EXPECT_EQ("Warning: undefined resize mode selected, reverting to default.\n", err);
    EXPECT_EQ(1, Parse({"-r1"}, &err).resizeMode);
    EXPECT_EQ("", err);
}

TEST(LegacyOptions, Pad4SetsOnlyThePadding)
{
    // The other settings are checked because an option that ran on into the handling of the next
    // one would change them as well.
    SLegacySettings s = Parse({"-pad4"});
    EXPECT_EQ(4u, s.padding);
    EXPECT_EQ(eLegacyOutputZEL, s.outputMode);
    EXPECT_EQ(1, s.zeltcMethod);
    EXPECT_FALSE(s.preMultiply);
}

TEST(LegacyOptions, DimensionsOfZeroOrOutOfRangeThrow)
{
    // Text without digits reads as 0 and is reported in the same way as a real 0.
    for (const char* arg : {"-x0", "-y0", "-xabc"})
    {
        Args args({"-f8888", arg, "-ipic.png"});
        SLegacySettings s;
        try
        {
            ParseLegacyOptions(args.argc(), args.argv(), s);
            // Reached only if the parser did not throw, which is the failure this test looks for.
            ADD_FAILURE() << arg;
        }
        catch (const ZELException& e)
        {
            EXPECT_STREQ(kstrExceptionZeroDimension, e.what());
        }
    }
    // Values past the range of int must not wrap into range (4294967360 = 2^32 + 64).
    for (const char* arg : {"-x100000", "-x4294967360", "-y-5", "-y99999999999999999999"})
    {
        Args huge({"-f8888", arg, "-ipic.png"});
        SLegacySettings s;
        try
        {
            ParseLegacyOptions(huge.argc(), huge.argv(), s);
            ADD_FAILURE() << arg;
        }
        catch (const ZELException& e)
        {
            EXPECT_STREQ(kstrExceptionBadDimension, e.what()) << arg;
        }
    }
}

TEST(LegacyOptions, ChannelOrderOptionCanNameTheOutput)
{
    std::string err;
    // The splitter hands over "ig.zel". The output name gets its "b" back, while the channel order
    // drops the first character and becomes "g.zel", whose five characters cause the warning.
    SLegacySettings s = Parse({"-obig.zel"}, &err);
    EXPECT_STREQ("big.zel", s.outputName.c_str());
    EXPECT_STREQ("g.zel", s.bumpOrder.c_str());
    EXPECT_EQ("Warning: Channel order string too long. Using only first 4 values.\n", err);

    // Dropping the "w" leaves "xyzh", four characters, so there is no warning. This parameter does
    // not set an output name either.
    s = Parse({"-obwxyzh"}, &err);
    EXPECT_STREQ("xyzh", s.bumpOrder.c_str());
    EXPECT_TRUE(s.outputName.empty());
    EXPECT_EQ("", err);

    // With no parameter there is no first character to drop. The order becomes empty instead of
    // keeping its default, "xyz".
    s = Parse({"-ob"}, &err);
    EXPECT_TRUE(s.bumpOrder.empty());
}

TEST(LegacyOptions, BleedColourArgumentWarns)
{
    std::string err;
    // Bleeding is switched on with or without a colour. The colour only brings the warning.
    EXPECT_TRUE(Parse({"-lff00ff"}, &err).bleed);
    EXPECT_EQ("Warning: Bleed no longer based on colour values. Colour argument ignored, bleeding now based on areas "
              "where alpha==0.\n",
              err);
    EXPECT_TRUE(Parse({"-l"}, &err).bleed);
    EXPECT_EQ("", err);
}

TEST(LegacyOptions, OldBumpOptionWarnsAndActsAsB)
{
    std::string err;
    SLegacySettings s = Parse({"-c3"}, &err);
    EXPECT_TRUE(s.normalMap);
    EXPECT_FLOAT_EQ(3.0f, s.bumpFactor);
    // The usage block for normal maps follows the warning, so the old option also explains its
    // replacement.
    EXPECT_EQ(std::string("Warning: -c option is deprecated. Use -b instead.\n") + UsageText(eUsageBumpMap), err);
}

TEST(LegacyOptions, YFlipChoices)
{
    EXPECT_EQ(eLegacyYFlipNever, Parse({"-yflip0"}).yFlip);
    EXPECT_EQ(eLegacyYFlipAlways, Parse({"-yflip", "1"}).yFlip);
    // A value other than 0 and 1, or none, keeps the automatic choice and is not an error.
    EXPECT_EQ(eLegacyYFlipAuto, Parse({"-yflip2"}).yFlip);
    EXPECT_EQ(eLegacyYFlipAuto, Parse({"-yflip"}).yFlip);
}

TEST(LegacyOptions, HelpEndsTheRunWithTheFullScreen)
{
    std::string err;
    // Starts as true, so that false afterwards can only come from the parser.
    bool go = true;
    Parse({"-help", "-f8888"}, &err, &go);
    EXPECT_FALSE(go);
    EXPECT_EQ(UsageText(eUsageAll), err);
}

TEST(LegacyChecks, FormatAndInputRequired)
{
    std::string err;
    SLegacySettings s = Parse({"-ipic.png", "-ftest"});
    // The same message is thrown for the caller and printed at the head of the usage block, so
    // both are compared.
    EXPECT_EQ("Please supply a valid texture format.\n", Check(s, &err));
    EXPECT_EQ(UsageText(eUsageFormat, "Please supply a valid texture format.\n"), err);
    // The message brings its own line break and the usage function adds two more, which makes
    // three before the block.
    EXPECT_NE(std::string::npos, err.find("Please supply a valid texture format.\n\n\n\t-f\t\tOutput file format:\n"));

    s = Parse({"-f8888"});
    EXPECT_EQ("Please specify an input file.\n", Check(s));
}

TEST(LegacyChecks, QualityDefaultsByFormat)
{
    std::string err;
    SLegacySettings s = Parse({"-ipic.png", "-f8888"});
    EXPECT_EQ("", Check(s, &err));
    // A quality that was not given, -1, becomes 3 for this format, without a warning.
    EXPECT_EQ(3, s.etcQuality);
    EXPECT_EQ("", err);
    EXPECT_EQ(1u, s.faces);

    // For ZELTC formats the default quality is 1. The invalid 9 falls back to it with a warning,
    // while the ETC format below accepts 5 as given.
    s = Parse({"-ipic.png", "-fzeltc4", "-q9"});
    EXPECT_EQ("", Check(s, &err));
    EXPECT_EQ(1, s.etcQuality);
    EXPECT_EQ("Warning: undefined quality method selected, reverting to default.\n", err);

    s = Parse({"-ipic.png", "-fetc", "-q5"});
    EXPECT_EQ("", Check(s));
    EXPECT_EQ(5, s.etcQuality);
}

TEST(LegacyChecks, WarningsAndDefaultsInOrder)
{
    std::string err;
    // The -b option has no factor here, which is reported but does not stop the run: 2.0 is used.
    // The skybox option sets the face count to 6, where other runs have 1.
    SLegacySettings s = Parse({"-isky1.png", "-fzeltc2", "-nt", "-b", "-s"});
    EXPECT_EQ("", Check(s, &err));
    EXPECT_EQ(6u, s.faces);
    EXPECT_FLOAT_EQ(2.0f, s.bumpFactor);
    // The texts are compared as one string, so their order is fixed as well: first the twiddle
    // warning, then the missing factor with its usage block, and the fallback value last.
    EXPECT_EQ(std::string("Warning: -nt has no effect when using zeltc formats - see documentation.\n") +
                  "Please specify a multiplication factor for the normal map.\n" + UsageText(eUsageBumpMap) +
                  "A value of 2.0 will be used.\n",
              err);
}

TEST(LegacyUsage, SelectedBlocks)
{
    EXPECT_EQ("\n\t\t3.40\n\n\t\tSDK Build: 3.0@2149614\n", UsageText(eUsageVersion));
    // With no blocks selected, only the message and two line breaks are printed. An empty message
    // prints nothing at all, not even the line breaks, as the check further down shows.
    EXPECT_EQ("hello\n\n", UsageText(0, "hello"));
    EXPECT_EQ("\t-o\t\tOutput filename. Extension will depend on the mode chosen\n\t\t\tby options -p,-h etc.\n",
              UsageText(eUsageOutput));
    EXPECT_EQ("\t-yflip\t\tVertically flip texture data. Use -yflip1 to force flipping; -yflip0 for no flip.\n",
              UsageText(eUsageYFlip));
    EXPECT_EQ("\n\nExample:\tMipforge -h -m -f1555 -iExample.bmp\n", UsageText(eUsageExample));
    EXPECT_EQ("\t-x[size]\tSets the target horizontal dimension for resizing textures.\n\t-y[size]\tSets the target "
              "vertical dimension for resizing textures.\n\n\t-r[mode]\tSets the scaling algorithm used for resizing "
              "textures.\n\t\t\t0: Nearest, 1: Bilinear, 2: Bicubic.\n",
              UsageText(eUsageResize));
    EXPECT_EQ("", UsageText(0));

    std::string all = UsageText(eUsageAll);
    // A position of 0 means that the full text begins with this part. The rest of it is not
    // compared here.
    EXPECT_EQ(0u, all.find("\nOptions:\nUsage: Mipforge -f<format> -i<inputfilename>\n\t\t[-a<filename>] [-b<factor>] "
                           "[-border] [-dither] [-d] [-e] [-m]\n\t\t[-nt] [-h] [-help] [-l] [-o<outputfilename>] "
                           "[-pad2] [-pad4] [-pad8] [-premultalpha] [-p]\n\t\t[-zeltcfast] [-zeltcnormal] "
                           "[-zeltchigh] [-zeltcbest] [-q<QualityMode>] [-r<algorithm>]\n\t\t[-s] [-square] [-shh] "
                           "[-x<width>] [-y<height>] [-yflip<0,1>]\n\nPlease refer to the user manual"));
    // Blocks appear in their fixed order, the version last.
    size_t alpha = all.find("\t-a\t\tAlpha file name");
    size_t border = all.find("\t-border\t\tPreprocess");
    size_t silent = all.find("\t-shh\t\tForces Mipforge into \"silent\" mode.\n");
    size_t version = all.find("\n\t\t3.40\n");
    EXPECT_LT(alpha, border);
    EXPECT_LT(border, silent);
    EXPECT_LT(silent, version);
    // A block that was not found has the largest possible position, so the comparison just above
    // would pass without a version block. This line rules that out.
    EXPECT_NE(std::string::npos, version);
}

TEST(LegacyEntry, NoArgumentsPrintsUsage)
{
    // The list is empty but the program name is still there, so argc is 1, as in a real call
    // without arguments.
    Args args({});
    testing::internal::CaptureStderr();
    // Printing the usage text counts as a normal end, so the exit value is 0.
    EXPECT_EQ(0, Mipforge(args.argc(), args.argv()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string("Please supply a parameter.\n") + UsageText(eUsageAll), err);
}

TEST(LegacyHelpers, LowerCaseInPlaceAndSafeArray)
{
    // This has to be an array and not a pointer to a literal, because the function writes into it.
    // It returns the same pointer and leaves digits and punctuation as they are.
    char text[] = "AbC-Z_9";
    EXPECT_EQ(text, _strlwr_(text));
    EXPECT_STREQ("abc-z_9", text);

    SafeArray<CZELTString> strings(3);
    EXPECT_EQ(3, strings.getSize());
    EXPECT_TRUE(strings.getArray()[2].empty());
    SafeArray<CLOptions> options(2);
    // A new slot starts with token -1. The splitter's results rely on that value to mark arguments
    // that matched no option.
    EXPECT_EQ(-1, options.getArray()[1].token);
}
