// Option table, parser, help, encode-format parsers, option checks and the
// converter's exit codes.
#include "ConverterTestUtils.h"
#include "ZELBitmap.h"
#include "ZELCommandLine.h"

#include <sys/wait.h>

#include <string>
#include <vector>

using namespace convtest;

namespace
{
// Parses a command line given as words (the program name is added).
struct Parsed
{
    // ParseCommands returns a parser by value, so the member first gets a placeholder built from a
    // registry of its own and is overwritten in the body. The messages member is declared earlier
    // and is therefore already constructed when ParseCommands writes to it.
    explicit Parsed(const std::vector<std::string>& words) : parser(CZELCommandLineParser(RegisterArguments()))
    {
        // The argv entries point into these strings, so storage must have its final size before
        // the loop takes addresses; a later insert could reallocate and leave the pointers
        // dangling.
        std::vector<std::string> storage = {"MipforgeCL"};
        storage.insert(storage.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(&s[0]);
        // The closing null follows the C convention that argv[argc] is null. It is not counted:
        // argc comes from storage.size(), so {"-i", "a.png"} gives argc 3 and four argv entries.
        argv.push_back(nullptr);
        CArgumentRegistry registry = RegisterArguments();
        parser = ParseCommands(registry, (int)storage.size(), argv.data(), messages);
    }
    // Collects the parser's warnings. Check and the RunCommands tests hand the same string on, so
    // later errors are appended after the warnings.
    CZELTString messages;
    CZELCommandLineParser parser;
};

// Copies into standard containers so that EXPECT_EQ can compare whole lists and print both sides
// when they differ.
std::vector<std::string> Strings(const CZELTArray<CZELTString>& a)
{
    std::vector<std::string> v;
    for (unsigned int i = 0; i < a.GetSize(); ++i)
        v.push_back(a[i].c_str());
    return v;
}

// The integer counterpart of Strings, used on the Integers lists that CheckCommands fills.
std::vector<int> Ints(const CZELTArray<int32_t>& a)
{
    std::vector<int> v;
    for (unsigned int i = 0; i < a.GetSize(); ++i)
        v.push_back(a[i]);
    return v;
}

// Help writes to stdout, so the text is taken by capturing that stream. An empty name yields the
// help of the whole table, and an unknown name yields an empty string.
std::string CaptureHelp(const char* name)
{
    CArgumentRegistry registry = RegisterArguments();
    ::testing::internal::CaptureStdout();
    Help(registry, CZELTString(name));
    return ::testing::internal::GetCapturedStdout();
}
} // namespace

TEST(OptionTable, RegistryHoldsAllOptionsInOrder)
{
    // The position in this list must equal the option's token value, since the loop compares
    // m_Token with the index. Inserting an option in the middle shifts the tokens after it.
    const char* names[] = {"i", "o", "d", "cube", "array", "pad", "legacyzel", "r", "square", "pot",
                           "rfilter", "rotate", "flip", "b", "p", "l", "n", "m", "mfilter", "c",
                           "f", "q", "dither", "shh", "help", "red", "green", "blue", "alpha"};
    // One value per name above. Options with 0 take no parameters, and the parser warns when it
    // finds some, as with "-p x". The kind alone does not settle whether a bare option is
    // accepted: "-d" and "-pad" both have 2, yet CheckCommands rejects a bare "-pad".
    const int kinds[] = {1, 1, 2, 2, 0, 2, 0, 1, 2, 2, 1, 1, 1, 2, 0, 0, 2, 2, 1, 0, 1, 1, 2, 0, 2, 1, 1, 1, 1};
    CArgumentRegistry registry = RegisterArguments();
    ASSERT_EQ(29u, registry.GetCount());
    for (unsigned int i = 0; i < 29; ++i)
    {
        EXPECT_STREQ(names[i], registry.GetKeyAtIndex(i).c_str());
        EXPECT_EQ((int)i, registry.GetDataAtIndex(i).m_Token);
        EXPECT_EQ(kinds[i], registry.GetDataAtIndex(i).m_HasParameters) << names[i];
    }
    // A failed lookup returns the entry count, not -1. Searching for "I" fails because keys are
    // case-sensitive and the table holds "i".
    EXPECT_EQ(registry.GetCount(), registry.GetIndexOf(CZELTString("I")));
}

TEST(Parser, CommaSplitting)
{
    // A comma ends a piece, and text after the last comma counts only if it is not empty. So
    // "a.png,,b.png," gives three pieces with an empty one in the middle, "," gives one empty
    // piece, and an empty text gives none.
    struct Case
    {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a.png,,b.png,", {"a.png", "", "b.png"}},
        {",x", {"", "x"}},
        {",", {""}},
        {"512,256", {"512", "256"}},
    };
    CZELCommandLineParser parser(RegisterArguments());
    for (const Case& c : cases)
        EXPECT_EQ(c.pieces, Strings(parser.CommaSeparateString(CZELTString(c.text)))) << c.text;
}

TEST(Parser, WarningsAndParameters)
{
    // A word that starts with a dash is read as an option, even a lone "-". An option takes just
    // the one word after it, with several values joined by commas, which is why "b.png" is
    // orphaned in "-i a.png b.png". The parameters of an ignored option are reported along with
    // it, not as orphans.
    struct Case
    {
        std::vector<std::string> words;
        const char* warnings;
    } cases[] = {
        {{"-foo"}, "Invalid token found: \"-foo\" (Ignored)\n"},
        {{"-I", "x.png"}, "Invalid token found: \"-I\" (Ignored)\n-> With parameters: \"x.png\"\n"},
        {{"-i", "a.png", "-i", "b.png"}, "Duplicate token found: \"-i\" (Ignored)\n-> With parameters: \"b.png\"\n"},
        {{"-i", "a.png", "b.png"}, "Orphaned parameters found: \"b.png\" (Ignored)\n"},
        {{"stray"}, "Orphaned parameters found: \"stray\" (Ignored)\n"},
        {{"-p", "x"}, "Argument \"-p\" does not have parameters, but found \"x\" (Ignored)\n"},
        {{"-square", "-"}, "Invalid token found: \"-\" (Ignored)\n"},
        {{"-i", "a.png,,b.png,", "-f", "etc1"}, ""},
    };
    for (const Case& c : cases)
    {
        Parsed p(c.words);
        EXPECT_STREQ(c.warnings, p.messages.c_str()) << c.words[0];
    }
    // The first occurrence of a repeated option wins; the second only produces the warning.
    Parsed dup({"-i", "a.png", "-i", "b.png"});
    EXPECT_EQ(std::vector<std::string>({"a.png"}), Strings(dup.parser.GetParameters(eArgInput)));
    Parsed split({"-i", "a.png,,b.png,", "-f", "etc1"});
    EXPECT_EQ(std::vector<std::string>({"a.png", "", "b.png"}), Strings(split.parser.GetParameters(eArgInput)));
    // Only the options present on the command line are listed, here input and then format.
    ASSERT_EQ(2u, split.parser.GetArgsFound().GetSize());
    EXPECT_EQ(eArgInput, split.parser.GetArgsFound()[0]);
    EXPECT_EQ(eArgFormat, split.parser.GetArgsFound()[1]);
    // Valid tokens run from 0 to 28. The values just outside that range must give false and not
    // read beyond the table.
    EXPECT_FALSE(split.parser.WasArgFound((ECommandLineTokens)-1));
    EXPECT_FALSE(split.parser.WasArgFound((ECommandLineTokens)29));
}

TEST(Parser, NothingRecognisedBecomesHelp)
{
    // An empty command line and one with nothing but unknown options end up the same: the parser
    // adds the help option itself, without parameters, which selects the full help.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, std::vector<std::string>{"-foo"}})
    {
        Parsed p(words);
        ASSERT_EQ(1u, p.parser.GetArgsFound().GetSize());
        EXPECT_EQ(eArgHelp, p.parser.GetArgsFound()[0]);
        EXPECT_EQ(0u, p.parser.GetParameters(eArgHelp).GetSize());
    }
}

TEST(EncodeFormat, PixelTypeNames)
{
    using zeltexture::PixelType;
    // Compressed formats map to small numbers, while uncompressed ones pack channel letters and
    // bit counts into the 64-bit value. Names match in either case. 27 is the result for text that
    // is not accepted: a channel without a size ("r8g8b8a"), a repeated channel ("r8r8"), a size
    // such as 7 or 40, or an unknown letter. Reading stops after four complete channels, so the
    // "xyz" tail of "r32g32b32a32xyz" is ignored.
    struct Case
    {
        const char* text;
        uint64_t expected;
    } cases[] = {
        {"etc1", 6},
        {"zeltc1_4", 3},
        {"ZELTC1_2_RGB", 0},
        {"eac_rg11", 26},
        {"BC3", 27},
        {"dxt2", 27},
        {"", 27},
        {"r8g8b8a8", PixelType('r', 'g', 'b', 'a', 8, 8, 8, 8).value},
        {"R8G8B8A8", PixelType('r', 'g', 'b', 'a', 8, 8, 8, 8).value},
        {"r5g6b5", PixelType('r', 'g', 'b', 0, 5, 6, 5, 0).value},
        {"l8", PixelType('l', 0, 0, 0, 8, 0, 0, 0).value},
        {"l8a8", PixelType('l', 'a', 0, 0, 8, 8, 0, 0).value},
        {"r32g32b32a32xyz", PixelType('r', 'g', 'b', 'a', 32, 32, 32, 32).value},
        {"r8g8b8a", 27},
        {"r8r8", 27},
        {"r7", 27},
        {"r40g8", 27},
        {"q8", 27},
        {"r", 27},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, GetPixelTypeFromCLString(CZELTString(c.text)).value) << c.text;
}

TEST(EncodeFormat, ChannelTypesAndPowersOfTwo)
{
    // Unlike the pixel type names, these are matched by case here: "UBN" gives 0, but "ubn" gives
    // 14, the same result as an empty text.
    EXPECT_EQ(0u, GetVarTypeFromCLString(CZELTString("UBN")));
    EXPECT_EQ(13u, GetVarTypeFromCLString(CZELTString("UF")));
    EXPECT_EQ(12u, GetVarTypeFromCLString(CZELTString("SF")));
    EXPECT_EQ(14u, GetVarTypeFromCLString(CZELTString("ubn")));
    EXPECT_EQ(14u, GetVarTypeFromCLString(CZELTString("")));
    // Zero needs its own treatment, because the usual bit test n & (n - 1) also gives 0 for it.
    // The last value has only the top bit set and would be negative as a signed int.
    EXPECT_FALSE(isPowerOfTwo(0));
    EXPECT_TRUE(isPowerOfTwo(1));
    EXPECT_FALSE(isPowerOfTwo(6));
    EXPECT_TRUE(isPowerOfTwo(0x80000000u));
}

TEST(HelpText, FullHelp)
{
    std::string help = CaptureHelp("");
    // The JPG and PNG library strings are asked for at run time, so the expected heading follows
    // whichever library versions are linked in.
    std::string head = std::string("MipforgeCL version 3.40 \nUses: MipforgeLib version 4.2 | ") +
                       CZELBitmap::getDependencyString(eZELImageJPG) + " | " +
                       CZELBitmap::getDependencyString(eZELImagePNG) + "-i [filepath],<additionalfiles...>  -o <filepath>  ";
    EXPECT_EQ(0u, help.find(head));
    EXPECT_NE(std::string::npos, help.find("-alpha [filename],<channelname>  \n\n"));
    // Counts the usage blocks, one per registered option. The search restarts one character after
    // the last hit, so it moves forward and ends at npos.
    size_t blocks = 0;
    for (size_t at = help.find("Usage\n\t-"); at != std::string::npos; at = help.find("Usage\n\t-", at + 1))
        ++blocks;
    EXPECT_EQ(29u, blocks);
    EXPECT_NE(std::string::npos, help.find("will force it to use the specified filter instead.Usage\n\t-rfilter "
                                           "[nearest|linear|cubic]\nExample\n\t-rfilter cubic\n\n"));
    EXPECT_NE(std::string::npos, help.find("Green Channel: \nSets the Green channel in the input texture"));
    // The last blank line must sit at the very end of the text, so nothing follows the final
    // option's block.
    EXPECT_EQ(help.size() - 2, help.rfind("\n\n"));
}

TEST(HelpText, OneOptionOrNothing)
{
    EXPECT_EQ("Flip: \nFlips the texture over a given axis 'x','y', or 'z'. Currently only 'x' and 'y' are supported "
              "- a standard 2D flip. Also accepts an optional second argument 'flag' which will cause it to set the "
              "orientation flag for the flip direction chosen. So the parameters 'y,flag' will emulate the old "
              "interfaces '-yflip' argument.\nUsage\n\t-flip [x|y],<\"flag\">\nExample\n\t-flip y,flag\n\n",
              CaptureHelp("flip"));
    // An unknown option name prints nothing, not even the version heading.
    EXPECT_EQ("", CaptureHelp("zzz"));
    EXPECT_EQ(0u, CaptureHelp("f").find("Encode Format: \nREQUIRED\n"));
}

// ---- option checks ------------------------------------------------------------

namespace
{
// What CheckCommands leaves behind. The parameters array is indexed by option token, so
// parameters[eArgResize] holds the values of "-r".
struct CheckResult
{
    bool error;
    std::string messages;
    SParameters parameters[eNumCommandLineTokens];
};

// Parses and then checks, in that order, with one message string for both. r.messages therefore
// starts with the parser's warnings, followed by the errors and warnings of the checks.
void Check(const std::vector<std::string>& words, CheckResult& r)
{
    Parsed p(words);
    r.error = CheckCommands(p.parser, p.messages, r.parameters);
    r.messages = p.messages.c_str();
}

// The subject must bring its own punctuation and trailing space: BadMsg("Resize. ") gives "Error:
// Invalid values chosen for Resize. Please see -help for valid parameters.\n".
const std::string kHint = "Please see -help for valid parameters.\n";
std::string BadMsg(const std::string& subject) { return "Error: Invalid values chosen for " + subject + kHint; }
std::string MissingMsg(const std::string& subject)
{
    return "Error: Insufficient parameters specified for " + subject + kHint;
}
// Here the subject ends in a comma, as in "Resize, ", because the sentence goes on. Surplus
// parameters are only a warning and leave the error result false.
std::string TooMany(const std::string& subject)
{
    return "Warning: More parameters specified than required for " + subject + "additional parameters ignored. " + kHint;
}
} // namespace

TEST(OptionChecks, MessagesTable)
{
    // The smallest command line that passes without a message, as the first row shows. Whatever a
    // row reports is therefore caused by its extra words.
    const std::vector<std::string> base = {"-i", "a.png", "-f", "r8g8b8a8"};
    // Some rows sit on exact limits: 8096 is the largest resize value and 8097 fails. 4294967808
    // is 2^32 + 512, which would wrap to a valid 512 in 32 bits, so it must be rejected before
    // narrowing. Cube faces report one error per bad entry, hence three for "+X", "+Y" and "+Z",
    // while a wrong face count has its own message. Case matters for some words only: "Cubic" and
    // "OUT.ZEL" pass, "x.PNG" and "Flag" do not.
    struct Case
    {
        std::vector<std::string> extra;
        bool error;
        // The complete text, compared for equality, so the order of the messages and their line
        // ends matter. The resize conflict message has no line end, and the next message follows
        // it directly.
        std::string messages;
    } cases[] = {
        {{}, false, ""},
        {{"-o", "OUT.ZEL"}, false, ""},
        {{"-o", "out.png"}, true, BadMsg("Output File. ")},
        {{"-o", "a.zel,b.zel"}, false, TooMany("Output, ")},
        {{"-d", "x.PNG"}, true, BadMsg("Decompression File. ")},
        {{"-d"}, false, ""},
        {{"-cube", "X,-X,Y,-Y,Z,-Z"}, false, ""},
        {{"-cube", "+X,-X,+Y,-Y,+Z,-Z"}, true, BadMsg("Cube Face. ") + BadMsg("Cube Face. ") + BadMsg("Cube Face. ")},
        {{"-cube", "X,X,Y,-Y,Z,-Z"}, true, BadMsg("Cube Face. ")},
        {{"-cube", "X,-X,Y,-Y,Z"}, true, BadMsg("Cube Faces. ")},
        {{"-pad"}, true, BadMsg("Padding Amount. ")},
        {{"-pad", "3"}, true, BadMsg("Padding Amount. ")},
        {{"-pad", "8"}, false, ""},
        {{"-r", "512", "-square"}, true,
         "Error: Incompatible resize operations have been specified. r must be used independently, only square and "
         "pot can be used together."},
        {{"-r", "512", "-square", "x"}, true,
         "Error: Incompatible resize operations have been specified. r must be used independently, only square and "
         "pot can be used together." + BadMsg("Square Resize. ")},
        {{"-square", "+", "-pot"}, false, ""},
        {{"-r", "2,-5"}, true, BadMsg("Resize. ")},
        {{"-r", "8096,8096"}, false, ""},
        {{"-r", "8097"}, true, BadMsg("Resize. ")},
        {{"-r", "4294967808"}, true, BadMsg("Resize. ")},
        {{"-r", "1,2,3"}, false, TooMany("Resize, ")},
        {{"-pot", "x"}, true, BadMsg("Powere of Two Resize. ")},
        {{"-rfilter"}, true, MissingMsg("Resize Filter. ")},
        {{"-rfilter", "Cubic"}, false, ""},
        {{"-rfilter", "box"}, true, BadMsg("Resize Filter. ")},
        {{"-rotate", "z"}, true, MissingMsg("Rotate. ")},
        {{"-rotate", "w,*"}, true, BadMsg("Rotate Axis. ") + BadMsg("Rotate Direction. ")},
        {{"-rotate", "z,+,x"}, false, TooMany("Rotate, ")},
        {{"-flip"}, true, MissingMsg("Flip. ")},
        {{"-flip", "y,Flag"}, true, BadMsg("Flip Set Flag. ")},
        {{"-flip", "q"}, true, BadMsg("Flip Axis. ")},
        {{"-b", "8097"}, true, BadMsg("Border. ")},
        {{"-b", "-"}, false, "Invalid token found: \"-\" (Ignored)\n"},
        {{"-n", "0"}, true, BadMsg("Normal Map Scale. ")},
        {{"-n", "nan"}, true, BadMsg("Normal Map Scale. ")},
        {{"-n", "2,xxy"}, true, BadMsg("Normal Map Channel Order. ")},
        {{"-n", "2,xyq"}, true, BadMsg("Normal Map Channel Order. ")},
        {{"-m", "abc"}, true, BadMsg("Number of MIP-Maps. ")},
        {{"-mfilter"}, true,
         "Error: Insufficient parameters specified for MIP Map Filter, please check -help for valid parameters.\n"},
        {{"-mfilter", "foo"}, true, "Error: Invalid MIP-Map Filter chosen. Please see -help for more info.\n"},
        {{"-q", "3"}, true, BadMsg("Quality. ")},
        {{"-q"}, true, MissingMsg("Quality. ")},
        {{"-help", "f,g"}, false, TooMany("Help, ")},
        {{"-red", "mask.png,q"}, true, BadMsg("Red Source Channel. ")},
        {{"-green", "mask.PNG"}, true, BadMsg("Green Source File. ")},
        {{"-blue"}, true, MissingMsg("Blue. ")},
        {{"-alpha", "m.png,r,x"}, false, TooMany("Alpha, ")},
        {{"-red", "x.png", "-cube"}, true,
         "Error: Channel swapping is currently not compatible with texture arrays or cube maps.\n"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> words = base;
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        CheckResult r;
        Check(words, r);
        // Rebuilds the extra words as a label, so that a failure names its row.
        std::string line;
        for (const std::string& w : c.extra)
            line += w + " ";
        EXPECT_EQ(c.error, r.error) << line;
        EXPECT_EQ(c.messages, r.messages) << line;
    }
}

TEST(OptionChecks, FormatMessages)
{
    // The size limits for float types depend on the sign: Signed Float needs 16 or 32 bits per
    // channel, Unsigned Float 10, 11 or 16. "etc1,SF" passes, so the limits do not apply to that
    // compressed format.
    struct Case
    {
        const char* format;
        bool error;
        std::string messages;
    } cases[] = {
        {"r16g16b16a16,SF", false, ""},
        {"r8g8b8a8,SF", true,
         "Error: Floating point channel support is limited, channel sizes supported for Signed Float are only 16 or "
         "32 bits.\n"},
        {"r11g11b10,UF", false, ""},
        {"r8g8b8a8,uf", true,
         "Error: Floating point channel support is limited, channel sizes supported for Unsigned Float are only 10, "
         "11 or 16 bits.\n"},
        {"etc1,SF", false, ""},
        {"bc1", true, BadMsg("Encode Format. ")},
        {"etc1,XYZ", true, BadMsg("Encoded Variable Type. ")},
        {"etc1,UBN,srgb", false, ""},
        {"etc1,UBN,cmyk", true, BadMsg("Encoding Colour Space. ")},
        {"etc1,UBN,lRGB,x", false, TooMany("Encode, ")},
    };
    for (const Case& c : cases)
    {
        CheckResult r;
        Check({"-i", "a.png", "-f", c.format}, r);
        EXPECT_EQ(c.error, r.error) << c.format;
        EXPECT_EQ(c.messages, r.messages) << c.format;
    }
    CheckResult r;
    Check({"-i", "a.png", "-f", "r5g6b5,US,sRGB"}, r);
    zeltexture::PixelType t('r', 'g', 'b', 0, 5, 6, 5, 0);
    // The 64-bit pixel type does not fit one 32-bit entry and is stored as two, the high half
    // first. After it come the channel type, 6 for "US", and the colour space, 1 for "sRGB".
    EXPECT_EQ(std::vector<int>({(int)(t.value >> 32), (int)(uint32_t)t.value, 6, 1}), Ints(r.parameters[eArgFormat].Integers));
}

TEST(OptionChecks, MissingInputAndFormat)
{
    CheckResult r;
    // "-5" starts with a dash and is taken for an unknown option, so "-r" is left without a value.
    // The messages then name only the missing input and format and say nothing about the resize.
    Check({"-r", "-5"}, r);
    EXPECT_TRUE(r.error);
    EXPECT_EQ("Invalid token found: \"-5\" (Ignored)\nError: An input file must be specified.Error: An output format "
              "must be specified.",
              r.messages);
    // With "-help" present, neither an input nor a format is required.
    CheckResult h;
    Check({"-help"}, h);
    EXPECT_FALSE(h.error);
    EXPECT_EQ("", h.messages);
}

TEST(OptionChecks, StoredValues)
{
    // Mixes valid and invalid values: an error in one option must not keep the values of the
    // others from being stored.
    CheckResult r;
    Check({"-i", "x.png,bad.PNG,y.zel,z", "-f", "etc1", "-cube", "x,-x,Y,-Y,z,-Z", "-r", "512", "-m", "-n", "2,XYH",
           "-q", "ETCSLOW", "-flip", "y,flag", "-rotate", "Z,-", "-alpha", "mask.png,R", "-pad", "4", "-mfilter", "NEAREST"},
          r);
    EXPECT_TRUE(r.error); // bad inputs and the channel swap with a cube
    // Bad names are dropped one by one while the good ones keep their order. "bad.PNG" fails
    // because of its upper-case extension, "z" because it has none.
    EXPECT_EQ(std::vector<std::string>({"x.png", "y.zel"}), Strings(r.parameters[eArgInput].Strings));
    // Holds only if the two input errors stand at position 0. If they are absent, npos + 2 wraps
    // round to 1 and the comparison fails.
    EXPECT_EQ(2u, r.messages.find(BadMsg("Input. ") + BadMsg("Input. ")) + 2);
    EXPECT_EQ(std::vector<int>({512}), Ints(r.parameters[eArgResize].Integers));
    // A bare "-m" is stored as -1, which keeps it apart from an explicit "-m 0", stored as 0
    // further down.
    EXPECT_EQ(std::vector<int>({-1}), Ints(r.parameters[eArgMIPMaps].Integers));
    // The channel order is stored in lower case, and the scale goes to the Floats list of the same
    // option.
    EXPECT_EQ(std::vector<std::string>({"xyh"}), Strings(r.parameters[eArgNormalMap].Strings));
    ASSERT_EQ(1u, r.parameters[eArgNormalMap].Floats.GetSize());
    EXPECT_FLOAT_EQ(2.0f, r.parameters[eArgNormalMap].Floats[0]);
    EXPECT_EQ(std::vector<int>({2}), Ints(r.parameters[eArgQuality].Integers));
    // The first number is the axis, with y as 1, and the second records that "flag" was given.
    // Rotation below works alike: axis z is 2 and the direction "-" is 0.
    EXPECT_EQ(std::vector<int>({1, 1}), Ints(r.parameters[eArgFlip].Integers));
    EXPECT_EQ(std::vector<int>({2, 0}), Ints(r.parameters[eArgRotate].Integers));
    EXPECT_EQ(std::vector<int>({1}), Ints(r.parameters[eArgAlpha].Integers));
    EXPECT_EQ(std::vector<int>({4}), Ints(r.parameters[eArgPad].Integers));
    EXPECT_EQ(std::vector<int>({0}), Ints(r.parameters[eArgMIPFilter].Integers));

    // This command and the next share their cube setup. Only "-red" makes this one fail, as
    // channel swapping cannot be combined with a cube map.
    CheckResult ok;
    Check({"-i", "a.png", "-f", "etc1", "-cube", "X,-X,Y,-Y,Z,-Z", "-m", "0", "-red", "m.png", "-square", "-b", "6"}, ok);
    EXPECT_TRUE(ok.error); // channel swap with a cube
    CheckResult good;
    Check({"-i", "a.png", "-f", "etc1", "-cube", "X,-X,Y,-Y,Z,-Z", "-m", "0", "-square", "-b", "6", "-n"}, good);
    EXPECT_FALSE(good.error) << good.messages;
    // The face order is packed into one letter per face, upper case for positive and lower case
    // for negative, so "X,-X" becomes "Xx". The integer entry is the number of faces.
    EXPECT_EQ(std::vector<std::string>({"XxYyZz"}), Strings(good.parameters[eArgCube].Strings));
    EXPECT_EQ(std::vector<int>({6}), Ints(good.parameters[eArgCube].Integers));
    EXPECT_EQ(std::vector<int>({0}), Ints(good.parameters[eArgMIPMaps].Integers));
    EXPECT_EQ(std::vector<int>({1}), Ints(good.parameters[eArgSquare].Integers));
    EXPECT_EQ(std::vector<int>({6}), Ints(good.parameters[eArgBorder].Integers));
    // A bare "-n" gets the defaults: channel order "xyz" and scale 1.
    EXPECT_EQ(std::vector<std::string>({"xyz"}), Strings(good.parameters[eArgNormalMap].Strings));
    EXPECT_FLOAT_EQ(1.0f, good.parameters[eArgNormalMap].Floats[0]);
}

TEST(OptionChecks, HelpWithErrorsPrintsNothing)
{
    // "512,-1" is a single word that starts with a digit, so the -1 reaches the resize check as a
    // value and fails there, unlike the separate word "-5". The error then suppresses the help
    // output.
    Parsed p({"-help", "-r", "512,-1"});
    ::testing::internal::CaptureStdout();
    bool error = RunCommands(p.parser, p.messages);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(error);
    EXPECT_EQ("", out);

    // "-shh" silences the message about the wrong output extension, but the run must still report
    // failure.
    Parsed silent({"-i", "a.png", "-f", "etc1", "-o", "x.png", "-shh"});
    EXPECT_TRUE(RunCommands(silent.parser, silent.messages));
    EXPECT_STREQ("", silent.messages.c_str());
}

// ---- the program ------------------------------------------------------------------

namespace
{
struct ProgramResult
{
    int exitCode;
    std::string out;
    std::string err;
};
} // namespace

// Runs the built converter as a separate process, which covers the exit code and the split between
// stdout and stderr that in-process calls cannot show.
class ProgramTest : public ScratchTest
{
protected:
    // The arguments go to the shell as written, so a caller must quote special characters itself.
    // Each run overwrites the two capture files, so they must be read before the next one.
    ProgramResult RunProgram(const std::string& arguments)
    {
        std::string out = Path("stdout"), err = Path("stderr");
        int status = std::system((std::string(MIPFORGECL_PATH) + " " + arguments + " >" + out + " 2>" + err).c_str());
        ProgramResult r;
        // std::system returns an encoded wait status, not the exit code. -1 stands for a shell
        // that did not exit normally and cannot be mistaken for a real code, which lies between 0
        // and 255.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        Bytes o = ReadFile(out), e = ReadFile(err);
        r.out.assign(o.begin(), o.end());
        r.err.assign(e.begin(), e.end());
        return r;
    }
};

TEST_F(ProgramTest, ExitCodesAndStreams)
{
    // An empty command line or a lone unknown option counts as a request for help and exits with
    // 0. The picture names refer to files that need not exist, since most rows fail before
    // anything is loaded.
    struct Case
    {
        const char* arguments;
        int exitCode;
        const char* stderrText; // null: not compared
        bool helpOnStdout;
    } cases[] = {
        {"", 0, "", true},
        {"-help", 0, "", true},
        {"-foo", 0, "Invalid token found: \"-foo\" (Ignored)\n", true},
        {"-i a.png", 1, "Error: An output format must be specified.", false},
        {"-f etc1", 1, "Error: An input file must be specified.", false},
        {"-i a.png -f bc1", 1, "Error: Invalid values chosen for Encode Format. Please see -help for valid parameters.\n", false},
        {"-i a.png -f etc1 -r 9000", 1, "Error: Invalid values chosen for Resize. Please see -help for valid parameters.\n", false},
        {"-i a.png -f etc1 -r 9000 -shh", 1, "", false},
        {"-help -r 512,-1", 0, nullptr, false}, // the legacy interface then prints its help
        {"-i a.png -f etc1", 1, "Error: Unable to load file a.png - invalid file.\n", false},
        {"-i 'x%s%n.png' -f etc1 -o y.txt", 1,
         "Error: Invalid values chosen for Output File. Please see -help for valid parameters.\n", false},
    };
    for (const Case& c : cases)
    {
        ProgramResult r = RunProgram(c.arguments);
        EXPECT_EQ(c.exitCode, r.exitCode) << c.arguments;
        // A successful run must match stderr exactly, so an empty text there means that nothing
        // was written.
        if (c.stderrText && c.exitCode == 0)
        {
            EXPECT_EQ(c.stderrText, r.err) << c.arguments;
        }
        else if (c.stderrText)
        {
            // A failed run falls back to the legacy interface; its report carries the current errors.
            EXPECT_NE(std::string::npos, r.err.find(c.stderrText)) << c.arguments << "\n" << r.err;
        }
        // The heading has to be at the very start of stdout. For rows with false, any other
        // beginning is accepted.
        EXPECT_EQ(c.helpOnStdout, r.out.find("MipforgeCL version 3.40") == 0) << c.arguments;
    }
    // Help for one option starts directly with its section, without the version heading of the
    // full help.
    ProgramResult one = RunProgram("-help f");
    EXPECT_EQ(0, one.exitCode);
    EXPECT_EQ(0u, one.out.find("Encode Format: \n"));
}
