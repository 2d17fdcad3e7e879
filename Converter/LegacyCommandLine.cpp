/*
 * Turns a command line of short, dash-led options into an SLegacySettings and starts the
 * conversion with it. Mipforge drives the steps in order: SplitLegacyArguments matches each
 * argument against the token table, ApplyLegacyOption stores its effect, CheckLegacyOptions
 * resolves defaults that depend on several options, and RunLegacyConversion does the work. The
 * token table also supplies the option names printed by Usage, so parser and help share one
 * spelling. Unusable sizes, a missing format and a missing input are reported by throwing
 * ZELException; lesser problems print a warning and fall back to a default.
 */
#include "LegacyCommandLine.h"

#include "ZELBitmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const kstrExceptionSafeArrayAlloc = "Couldn't perform memory allocation for SafeArray class.";
const char* const kstrExceptionZeroDimension =
    "An illegal dimension of zero has been requested for the texture. Please check Mipforge's parameters.";
// The limits in this text are typed in by hand, while ParseDimension tests against
// kLegacyMaxDimension; change both together.
const char* const kstrExceptionBadDimension =
    "An illegal dimension has been requested for the texture (sides from 1 to 8096 are supported). Please check "
    "Mipforge's parameters.";

CZELTString strError;

// The order matters: SplitLegacyArguments takes the first entry that is a prefix of the argument.
// A name must therefore stand before any shorter name it begins with, as border before b, dds and
// dither before d, ob before o, pad2 before p and yflip before y. With b first, -border would be
// read as -b with the parameter "order".
const SCLToken kpCLTokens[eCLNumTokens] = {
    {eCLAlpha, "a"},
    {eCLBorder, "border"},
    {eCLTwiddleOn, "t"},
    {eCLBumpMap, "b"},
    {eCLBumpMapOld, "c"},
    {eCLDDS, "dds"},
    {eCLDither, "dither"},
    {eCLDecompress, "d"},
    {eCLFalseColour, "e"},
    {eCLFormat, "f"},
    {eCLHelp, "help"},
    {eCLHeader, "h"},
    {eCLInput, "i"},
    {eCLNoExtension, "j"},
    {eCLBleed, "l"},
    {eCLMIPMaps, "m"},
    {eCLNoTwiddle, "nt"},
    {eCLBumpOrder, "ob"},
    {eCLOutput, "o"},
    {eCLPad2, "pad2"},
    {eCLPad4, "pad4"},
    {eCLPad8, "pad8"},
    {eCLPreMultiply, "premultalpha"},
    {eCLZELTCMethod, "zeltcmethod"},
    {eCLZELTCFast, "zeltcfast"},
    {eCLZELTCNormal, "zeltcnormal"},
    {eCLZELTCHigh, "zeltchigh"},
    {eCLZELTCBest, "zeltcbest"},
    {eCLZELFile, "p"},
    {eCLQuality, "q"},
    {eCLResizeMode, "r"},
    {eCLShh, "shh"},
    {eCLSilent, "silent"},
    {eCLSquare, "square"},
    {eCLSkybox, "s"},
    {eCLWidth, "x"},
    {eCLYFlip, "yflip"},
    {eCLHeight, "y"},
};

// Gives an empty string, not null, for a token without an entry, so the result can go straight to
// a %s.
const char* CLTokenName(int token)
{
    for (const SCLToken& entry : kpCLTokens)
        if (entry.token == token)
            return entry.name;
    return "";
}

// Changes the text in place and returns the same pointer. Only the ASCII letters A to Z are
// touched, whatever the locale; the text must be writable and end in a zero.
char* _strlwr_(char* text)
{
    for (char* c = text; *c; ++c)
        if (*c >= 'A' && *c <= 'Z')
            *c = (char)(*c - 'A' + 'a');
    return text;
}

namespace
{
// One spelling of a format and its number. The number is stored explicitly because the numbering
// has gaps and cannot be taken from the position in the table.
struct SLegacyFormatName
{
    const char* name;
    int number;
};

// Names must be in lower case, since LegacyFormatFromName lowers the text it looks up and then
// compares the whole name. Position and number differ from the first gap on: zeltc4 is 13 and the
// next entry, ogl4444, is 16.
const SLegacyFormatName kLegacyFormatNames[] = {
    {"4444", 0},
    {"1555", 1},
    {"565", 2},
    {"555", 3},
    {"888", 4},
    {"8888", 5},
    {"8332", 6},
    {"8", 7},
    {"88", 8},
    {"1_bpp", 9},
    {"vy1uy0", 10},
    {"y1vy0u", 11},
    {"zeltc2", 12},
    {"zeltc4", 13},
    {"ogl4444", 16},
    {"ogl5551", 17},
    {"ogl8888", 18},
    {"ogl565", 19},
    {"ogl555", 20},
    {"ogl888", 21},
    {"ogl8", 22},
    {"ogl88", 23},
    {"oglzeltc2", 24},
    {"oglzeltc4", 25},
    {"oglbgra8888", 26},
    {"zeltcii4", 28},
    {"zeltcii2", 29},
    {"332", 37},
    {"44", 38},
    {"lvu655", 39},
    {"xlvu8888", 40},
    {"qwvu8888", 41},
    {"abgr2101010", 42},
    {"argb2101010", 43},
    {"awvu2101010", 44},
    {"gr1616", 45},
    {"vu1616", 46},
    {"abgr16161616", 47},
    {"r16f", 48},
    {"gr1616f", 49},
    {"abgr16161616f", 50},
    {"r32f", 51},
    {"gr3232f", 52},
    {"abgr32323232f", 53},
    {"etc", 54},
    {"dx10_r32g32b32a32_float", 80},
    {"dx10_r32g32b32a32_uint", 81},
    {"dx10_r32g32b32a32_sint", 82},
    {"dx10_r32g32b32_float", 83},
    {"dx10_r32g32b32_uint", 84},
    {"dx10_r32g32b32_sint", 85},
    {"dx10_r16g16b16a16_float", 86},
    {"dx10_r16g16b16a16_unorm", 87},
    {"dx10_r16g16b16a16_uint", 88},
    {"dx10_r16g16b16a16_snorm", 89},
    {"dx10_r16g16b16a16_sint", 90},
    {"dx10_r32g32_float", 91},
    {"dx10_r32g32_uint", 92},
    {"dx10_r32g32_sint", 93},
    {"dx10_r10g10b10a2_unorm", 94},
    {"dx10_r10g10b10a2_uint", 95},
    {"dx10_r8g8b8a8_unorm", 97},
    {"dx10_r8g8b8a8_uint", 99},
    {"dx10_r8g8b8a8_snorm", 100},
    {"dx10_r8g8b8a8_sint", 101},
    {"dx10_r16g16_float", 102},
    {"dx10_r16g16_unorm", 103},
    {"dx10_r16g16_uint", 104},
    {"dx10_r16g16_snorm", 105},
    {"dx10_r16g16_sint", 106},
    {"dx10_r32_float", 107},
    {"dx10_r32_uint", 108},
    {"dx10_r32_sint", 109},
    {"dx10_r8g8_unorm", 110},
    {"dx10_r8g8_uint", 111},
    {"dx10_r8g8_snorm", 112},
    {"dx10_r8g8_sint", 113},
    {"dx10_r16_float", 114},
    {"dx10_r16_unorm", 115},
    {"dx10_r16_uint", 116},
    {"dx10_r16_snorm", 117},
    {"dx10_r16_sint", 118},
    {"dx10_r8_unorm", 119},
    {"dx10_r8_uint", 120},
    {"dx10_r8_snorm", 121},
    {"dx10_r8_sint", 122},
    {"dx10_a8_unorm", 123},
    {"dx10_r1_unorm", 124},
    {"dx10_bc_1", 128},
    {"dx10_bc_1_srgb", 129},
    {"dx10_bc_2", 130},
    {"dx10_bc_2_srgb", 131},
    {"dx10_bc_3", 132},
    {"dx10_bc_3_srgb", 133},
    {"ovg_rgbx_8888_srgb", 144},
    {"ovg_rgba_8888_srgb", 145},
    {"ovg_rgba_8888_srgb_pre", 146},
    {"ovg_rgb_565_srgb", 147},
    {"ovg_rgba_5551_srgb", 148},
    {"ovg_rgba_4444_srgb", 149},
    {"ovg_l_8_srgb", 150},
    {"ovg_rgbx_8888_lrgb", 151},
    {"ovg_rgba_8888_lrgb", 152},
    {"ovg_rgba_8888_lrgb_pre", 153},
    {"ovg_l_8_lrgb", 154},
    {"ovg_a_8", 155},
    {"ovg_1_bpp", 156},
    {"ovg_xrgb_8888_srgb", 157},
    {"ovg_argb_8888_srgb", 158},
    {"ovg_argb_8888_srgb_pre", 159},
    {"ovg_argb_1555_srgb", 160},
    {"ovg_argb_4444_srgb", 161},
    {"ovg_xrgb_8888_lrgb", 162},
    {"ovg_argb_8888_lrgb", 163},
    {"ovg_argb_8888_lrgb_pre", 164},
    {"ovg_bgrx_8888_srgb", 165},
    {"ovg_bgra_8888_srgb", 166},
    {"ovg_bgra_8888_srgb_pre", 167},
    {"ovg_bgr_565_srgb", 168},
    {"ovg_bgr_5551_srgb", 169},
    {"ovg_bgra_4444_srgb", 170},
    {"ovg_bgrx_8888_lrgb", 171},
    {"ovg_bgra_8888_lrgb", 172},
    {"ovg_bgra_8888_lrgb_pre", 173},
    {"ovg_xbgr_8888_srgb", 174},
    {"ovg_abgr_8888_srgb", 175},
    {"ovg_abgr_8888_srgb_pre", 176},
    {"ovg_abgr_1555_srgb", 177},
    {"ovg_abgr_4444_srgb", 178},
    {"ovg_xbgr_8888_lrgb", 179},
    {"ovg_abgr_8888_lrgb", 180},
    {"ovg_abgr_8888_lrgb_pre", 181},
};

// Serves both as the heading of the format help and as the text of the exception thrown after it.
const char* const kstrPleaseSupplyFormat = "Please supply a valid texture format.\n";

// A side given with -x or -y.
uint32_t ParseDimension(const CZELTString& parameter)
{
    // Read wide, so a value past the range of int is refused instead of wrapping.
    long long value = strtoll(parameter.c_str(), nullptr, 10);
    // strtoll also gives 0 for an empty or non-numeric parameter, so a bare -x ends up here.
    // Digits followed by other text count up to that text: "64px" gives 64.
    if (value == 0)
        throw ZELException(kstrExceptionZeroDimension);
    // A number too large even for long long is clamped by strtoll to its largest value and so is
    // still refused here.
    if (value < 0 || value > kLegacyMaxDimension)
        throw ZELException(kstrExceptionBadDimension);
    return (uint32_t)value;
}

// Applies one option; returns false when the run ends here.
bool ApplyLegacyOption(const CLOptions& option, const char* argument, SLegacySettings& s)
{
    const CZELTString& parameter = option.parameter;
    switch (option.token)
    {
    // alphaGiven records that the option was present, even when no file name came with it.
    case eCLAlpha:
        s.alphaName = parameter;
        s.alphaGiven = true;
        break;
    case eCLBorder:
        s.border = true;
        break;
    case eCLBumpMapOld:
        fprintf(stderr, "Warning: -%s option is deprecated. Use -%s instead.\n", CLTokenName(eCLBumpMapOld),
                CLTokenName(eCLBumpMap));
        Usage(eUsageBumpMap);
        // fall through
    case eCLBumpMap:
        // A bare -b leaves the factor as it was. Text that is not a number gives 0, which
        // CheckLegacyOptions later replaces with 2.0.
        if (!parameter.empty())
            s.bumpFactor = (float)atof(parameter.c_str());
        s.normalMap = true;
        break;
    case eCLDecompress:
        s.decompress = true;
        break;
    case eCLDither:
        s.dither = true;
        break;
    case eCLFalseColour:
        s.falseColour = true;
        break;
    case eCLFormat:
    {
        CZELTString name = parameter;
        name.toLower();
        int number = LegacyFormatFromName(name);
        // An unknown name leaves legacyFormat alone; a number that is still negative after all
        // options is reported by CheckLegacyOptions. The test is >= 0 because 0 is a real format,
        // 4444.
        if (number >= 0)
            s.legacyFormat = number;
        // True when the name ends in "zeltc" plus one character. For "oglzeltc4", 9 characters
        // long, the comparison starts at 3 and matches; for "zeltcii4" it starts at 2, sees
        // "ltcii" and does not. The length test comes first because the unsigned subtraction would
        // wrap on shorter names.
        if (name.length() >= 6 && name.compare(name.length() - 6, 5, "zeltc") == 0)
            s.zeltcFormat = true;
        break;
    }
    // Stops the run: later arguments are not applied, and Mipforge returns 0 without converting.
    case eCLHelp:
        Usage(eUsageAll);
        return false;
    // The three output modes share one setting, so the last of -h, -j and -p on the command line
    // wins.
    case eCLHeader:
        s.outputMode = eLegacyOutputHeader;
        break;
    case eCLInput:
        s.inputName = parameter;
        break;
    case eCLNoExtension:
        s.outputMode = eLegacyOutputNoExtension;
        break;
    case eCLBleed:
    {
        s.bleed = true;
        unsigned int colour = 0;
        // The colour is read only to find out whether one was given; its value is not stored. A
        // bare -l enables bleeding without the warning.
        if (!parameter.empty() && sscanf(parameter.c_str(), "%x", &colour) == 1)
            fprintf(stderr, "Warning: Bleed no longer based on colour values. Colour argument ignored, bleeding now "
                            "based on areas where alpha==0.\n");
        break;
    }
    case eCLMIPMaps:
        s.mipMaps = true;
        break;
    case eCLNoTwiddle:
        s.twiddle = false;
        break;
    case eCLBumpOrder:
        s.bumpOrder = parameter.empty() ? CZELTString() : parameter.substr(1);
        // A dot marks the text as a file name instead of a channel order. Since ob is matched
        // before o, -obrick.h arrives with the parameter "rick.h"; putting back argument[2], the b
        // as it was typed, gives the output name "brick.h".
        if (s.bumpOrder.find_first_of('.') != CZELTString::npos)
            s.outputName = CZELTString(argument[2]) + parameter;
        if (s.bumpOrder.length() > 4)
            fprintf(stderr, "Warning: Channel order string too long. Using only first 4 values.\n");
        break;
    case eCLOutput:
        s.outputName = parameter;
        break;
    case eCLPad2:
        s.padding = 2;
        break;
    case eCLPad4:
        s.padding = 4;
        break;
    case eCLPad8:
        s.padding = 8;
        break;
    case eCLPreMultiply:
        s.preMultiply = true;
        break;
    case eCLZELTCMethod:
    {
        int method = atoi(parameter.c_str());
        if (method == 0)
            method = 1;
        if (method == 1)
            method = 0;
        if (method < 0 || method > 3)
        {
            fprintf(stderr, "Warning: undefined ZELTC method selected, reverting to default.\n");
            method = 1;
        }
        s.zeltcMethod = method;
        break;
    }
    // The method number is the distance from eCLZELTCFast, which itself gives 0. These four tokens
    // must therefore keep consecutive values, in this order, in their enum.
    case eCLZELTCFast:
    case eCLZELTCNormal:
    case eCLZELTCHigh:
    case eCLZELTCBest:
        s.zeltcMethod = option.token - eCLZELTCFast;
        break;
    case eCLZELFile:
        s.outputMode = eLegacyOutputZEL;
        break;
    case eCLQuality:
        // Stored unchecked, because the fallback for a bad value depends on the format, and -f may
        // come later on the command line. CheckLegacyOptions settles it.
        s.etcQuality = atoi(parameter.c_str());
        break;
    case eCLResizeMode:
        // atoi gives 0 for an empty or non-numeric parameter, so a bare -r selects mode 0, which
        // the help calls Nearest.
        s.resizeMode = atoi(parameter.c_str());
        if (s.resizeMode != 0 && s.resizeMode != 1)
        {
            fprintf(stderr, "Warning: undefined resize mode selected, reverting to default.\n");
            s.resizeMode = 2;
        }
        break;
    case eCLSilent:
    case eCLShh:
        s.silent = true;
        break;
    case eCLSquare:
        s.square = true;
        break;
    case eCLSkybox:
        s.skybox = true;
        break;
    case eCLWidth:
        s.width = ParseDimension(parameter);
        break;
    case eCLHeight:
        s.height = ParseDimension(parameter);
        break;
    case eCLYFlip:
        // Only the exact texts "0" and "1" change the setting. A bare -yflip or another value
        // leaves it as it was.
        if (parameter == "0")
            s.yFlip = eLegacyYFlipNever;
        else if (parameter == "1")
            s.yFlip = eLegacyYFlipAlways;
        break;
    // A parameter standing on its own also passes through here: in "-i a.bmp" the second argument
    // has token -1 and is skipped silently, having already been stored with the -i before it.
    // Because -t does nothing, it cannot undo an -nt.
    default: // t, dds and unmatched arguments
        break;
    }
    return true;
}
} // namespace

// Works on a lowered copy, so callers may pass a name in any case. Returns -1 for an unknown name;
// 0 is a valid result.
int LegacyFormatFromName(const CZELTString& name)
{
    CZELTString lower = name;
    lower.toLower();
    for (const SLegacyFormatName& entry : kLegacyFormatNames)
        if (lower == entry.name)
            return entry.number;
    return -1;
}

// Fills options[k] from argv[k], keeping the same index, so slot 0 is not written. An argument
// that matches no option gets token -1 and an empty parameter. At most options.getSize() slots are
// used.
void SplitLegacyArguments(int argc, char** argv, SafeArray<CLOptions>& options)
{
    SafeArray<CZELTString> texts(argc);
    CZELTString* stored = texts.getArray();
    CLOptions* parsed = options.getArray();
    for (int k = 1; k < argc && k < options.getSize(); ++k)
    {
        // Arguments without a dash keep an empty text, which the check below turns into "no
        // option"; a lone "-" ends the same way.
        if (argv[k][0] == '-')
            stored[k] = argv[k] + 1;
        parsed[k].token = -1;
        parsed[k].parameter.clear();
        if (stored[k].empty())
            continue;
        for (const SCLToken& entry : kpCLTokens)
        {
            size_t nameLength = strlen(entry.name);
            if (stored[k].length() < nameLength)
                continue;
            // Only the head is lowered for the comparison. The rest keeps its case, which matters
            // for file names: -IPhoto.BMP matches i and yields "Photo.BMP".
            CZELTString head = stored[k].substr(0, nameLength);
            head.toLower();
            if (!(head == entry.name))
                continue;
            parsed[k].token = entry.token;
            CZELTString rest = stored[k].substr(nameLength);
            if (rest.empty())
            {
                // The next argument is taken whether or not this option uses a parameter, but
                // never when it starts with a dash. A negative value must therefore be attached:
                // "-b -2" leaves the parameter empty, while "-b-2" and "-b=-2" both give "-2".
                if (k + 1 < argc && argv[k + 1][0] != '-')
                    parsed[k].parameter = argv[k + 1];
            }
            else if (rest[0] == '=')
                parsed[k].parameter = rest.substr(1);
            else
                parsed[k].parameter = rest;
            // The first match ends the search; this is what makes the order of the table decisive.
            break;
        }
    }
}

// Applies the options from left to right onto the settings passed in, so a later option replaces
// the value of an earlier one. Returns false when help was requested; an unusable -x or -y leaves
// by exception.
bool ParseLegacyOptions(int argc, char** argv, SLegacySettings& settings)
{
    SafeArray<CLOptions> options(argc);
    SplitLegacyArguments(argc, argv, options);
    for (int k = 1; k < argc; ++k)
        if (!ApplyLegacyOption(options.getArray()[k], argv[k], settings))
            return false;
    return true;
}

// Runs once after all options are applied, since several defaults depend on combinations that may
// be given in either order. Changes the settings in place and throws when no conversion is
// possible.
void CheckLegacyOptions(SLegacySettings& s)
{
    // Only a notice: the twiddle setting is left as given.
    if (s.zeltcFormat && !s.twiddle)
        fprintf(stderr, "Warning: -nt has no effect when using zeltc formats - see documentation.\n");

    if (s.etcQuality > 5)
        fprintf(stderr, "Warning: undefined quality method selected, reverting to default.\n");
    // The default follows the format: -q7 becomes 1 when zeltcFormat is set and 3 otherwise. A
    // negative value gets the same default, but without the warning above.
    if (s.etcQuality > 5 || s.etcQuality < 0)
        s.etcQuality = s.zeltcFormat ? 1 : 3;

    // A skybox is handled as the six faces of a cube, anything else as a single face.
    s.faces = s.skybox ? 6 : 1;

    // Covers an explicit -b0 as well as text that atof could not read. The run continues with the
    // replacement factor.
    if (s.normalMap && s.bumpFactor == 0.0f)
    {
        fprintf(stderr, "Please specify a multiplication factor for the normal map.\n");
        Usage(eUsageBumpMap);
        fprintf(stderr, "A value of 2.0 will be used.\n");
        s.bumpFactor = 2.0f;
    }

    // Negative means that no -f named a known format. The format is checked before the input, so a
    // command line lacking both reports the format.
    if (s.legacyFormat < 0)
    {
        // The list of formats is printed before the throw, because the exception carries only the
        // short message.
        Usage(kstrPleaseSupplyFormat, eUsageFormat);
        throw ZELException(kstrPleaseSupplyFormat);
    }

    if (s.inputName.empty())
        throw ZELException("Please specify an input file.\n");
}

// Returns 0 after printing help, both for an empty command line and for -help; otherwise the
// result is that of RunLegacyConversion. Exceptions from parsing and checking are not caught here,
// so the caller has to handle them.
int Mipforge(int argc, char** argv)
{
    if (argc <= 1)
    {
        fprintf(stderr, "Please supply a parameter.\n");
        Usage(eUsageAll);
        return 0;
    }
    SLegacySettings settings;
    if (!ParseLegacyOptions(argc, argv, settings))
        return 0;
    CheckLegacyOptions(settings);
    return RunLegacyConversion(settings);
}

void Usage(EUSAGEFLAG flags)
{
    // The cast and the empty message select the two-parameter overload, which then prints the
    // sections without a heading.
    Usage(CZELTString(), (uint32_t)flags);
}

// Prints the message, if there is one, and then each section whose bit is set in flags. Sections
// appear in the order of the code below, not in the order of the bits, and all go to stderr.
void Usage(CZELTString message, uint32_t flags)
{
    FILE* out = stderr;
    // Option names come from the token table, so renaming an option there also changes the help.
    auto name = [](int token) { return CLTokenName(token); };

    if (!message.empty())
        fprintf(out, "%s\n\n", message.c_str());
    if (flags & eUsageOptionsTitle)
        fprintf(out, "\nOptions:\n");
    // The arguments are matched to the placeholders by position alone: 31 option names, then the
    // two library descriptions. Adding or moving an option means changing the format text and the
    // argument list in step.
    if (flags & eUsageSynopsis)
        fprintf(out,
                "Usage: Mipforge -%s<format> -%s<inputfilename>\n"
                "\t\t[-%s<filename>] [-%s<factor>] [-%s] [-%s] [-%s] [-%s] [-%s]\n"
                "\t\t[-%s] [-%s] [-%s] [-%s] [-%s<outputfilename>] [-%s] [-%s] [-%s] [-%s] [-%s]\n"
                "\t\t[-%s] [-%s] [-%s] [-%s] [-%s<QualityMode>] [-%s<algorithm>]\n"
                "\t\t[-%s] [-%s] [-%s] [-%s<width>] [-%s<height>] [-%s<0,1>]\n\n"
                "Please refer to the user manual for Mipforge for more information\n\n"
                "Uses %s and %s for image file saving/loading",
                name(eCLFormat), name(eCLInput), name(eCLAlpha), name(eCLBumpMap), name(eCLBorder), name(eCLDither),
                name(eCLDecompress), name(eCLFalseColour), name(eCLMIPMaps), name(eCLNoTwiddle), name(eCLHeader),
                name(eCLHelp), name(eCLBleed), name(eCLOutput), name(eCLPad2), name(eCLPad4), name(eCLPad8),
                name(eCLPreMultiply), name(eCLZELFile), name(eCLZELTCFast), name(eCLZELTCNormal),
                name(eCLZELTCHigh), name(eCLZELTCBest), name(eCLQuality), name(eCLResizeMode), name(eCLSkybox),
                name(eCLSquare), name(eCLShh), name(eCLWidth), name(eCLHeight), name(eCLYFlip),
                CZELBitmap::getDependencyString(eZELImageJPG), CZELBitmap::getDependencyString(eZELImagePNG));
    if (flags & eUsageAlpha)
        fprintf(out, "\t-%s\t\tAlpha file name (BMP, TGA, JPG, PNG, GIF).\n", name(eCLAlpha));
    if (flags & eUsageBorder)
        fprintf(out,
                "\t-%s\t\tPreprocess texture for tiling with a mirrored border\n"
                "\t\t\taround the texture. A texture with dimensions that are non-power of two will be expanded\n"
                "\t\t\tto power of two dimension. For power of two input images the border will be of 4 pixels\n"
                "\t\t\tall round, unless the chosen format is ZELTC2 or OGLZELTC2 in which case the border "
                "generated\n"
                "\t\t\tis 4 pixels at top and bottom and 8 pixels at the sides of the texture.\n",
                name(eCLBorder));
    if (flags & eUsageBumpMap)
    {
        fprintf(out, "\t-%s[factor]\tBumpmap. Normal-map from a source height-map.\n", name(eCLBumpMap));
        fprintf(out, "\t\t\t[factor] is a multiplication factor for the normal map.\n");
    }
    if (flags & eUsageDecompress)
        fprintf(out, "\t-%s\t\tCreate output file(s) with decompressed texture data.\n", name(eCLDecompress));
    if (flags & eUsageFalseColour)
        fprintf(out, "\t-%s\t\tApply false colouring to MIP map levels.\n", name(eCLFalseColour));
    // This list is written by hand and is not built from kLegacyFormatNames, so a new format has
    // to be added in both places. It shows capitals, but names are accepted in any case.
    if (flags & eUsageFormat)
        fprintf(out,
                "\t-%s\t\tOutput file format:\n"
                "\t\t\t4444, 1555, 565, 555, 888, 8888, 8332, 88, 8, VY1UY0, Y1VY0U,\n"
                "\t\t\tZELTC2, ZELTC4, ETC, OGL4444, OGL5551, OGL8888, OGLBGRA8888, OGL565,\n"
                "\t\t\tOGL888, OGL88, OGL8, OGLZELTC2, OGLZELTC4,  1_BPP,\n"
                "\t\t\t 332, 44, LVU655, XLVU8888, QWVU8888,\n"
                "\t\t\tABGR2101010, ARGB2101010, AWVU2101010, GR1616, VU1616, ABGR16161616,\n"
                "\t\t\tR16F, GR1616F, ABGR16161616F, R32F, GR3232F, ABGR32323232F.\n"
                "\t\t\tPlease examine the Mipforge documentation for further format options.\n",
                name(eCLFormat));
    if (flags & eUsageHelp)
        fprintf(out, "\t-%s\t\tDisplays help information for Mipforge\n", name(eCLHelp));
    if (flags & eUsageHeader)
        fprintf(out, "\t-%s\t\tCreate include file with texture data. (default)\n", name(eCLHeader));
    if (flags & eUsageInput)
        fprintf(out, "\t-%s\t\tInput file name (BMP, JPG, PNG ).\n", name(eCLInput));
    if (flags & eUsageBleed)
        fprintf(out,
                "\t-%sRRGGBB\tApply a bleed filter to the texture and its MIP-maps\n"
                "\t\t\twith RRGGBB supplied as a 32-bit hexadecimal colour value.\n",
                name(eCLBleed));
    if (flags & eUsageMIPMaps)
        fprintf(out, "\t-%s\t\tAutomatically generate MIP map levels.\n", name(eCLMIPMaps));
    if (flags & eUsageNoTwiddle)
        fprintf(out, "\t-%s\t\tDisable twiddle.\n", name(eCLNoTwiddle));
    if (flags & eUsageOutput)
        fprintf(out,
                "\t-%s\t\tOutput filename. Extension will depend on the mode chosen\n"
                "\t\t\tby options -%s,-%s etc.\n",
                name(eCLOutput), name(eCLZELFile), name(eCLHeader));
    if (flags & eUsageZELFile)
        fprintf(out, "\t-%s\t\tCreate a binary ZEL file with texture data.\n", name(eCLZELFile));
    if (flags & eUsageZELTCFast)
        fprintf(out, "\t-%s\tUse the faster, medium quality compressor.\n", name(eCLZELTCFast));
    if (flags & eUsagePreMultiply)
        fprintf(out, "\t-%s\tPremultiplies the RGB channels in the texture by the alpha values.\n",
                name(eCLPreMultiply));
    if (flags & eUsageQuality)
        fprintf(out,
                "\t-%s\t\tSpecify ETC compressor algorithm:\n"
                "\t\t\t0 Fast, 1 Slow,\n"
                "\t\t\t2 Fast Perceptual, 3 Slow Perceptual.\n",
                name(eCLQuality));
    // One bit covers the three options -x, -y and -r, which are explained together.
    if (flags & eUsageResize)
        fprintf(out,
                "\t-%s[size]\tSets the target horizontal dimension for resizing textures.\n"
                "\t-%s[size]\tSets the target vertical dimension for resizing textures.\n\n"
                "\t-%s[mode]\tSets the scaling algorithm used for resizing textures.\n"
                "\t\t\t0: Nearest, 1: Bilinear, 2: Bicubic.\n",
                name(eCLWidth), name(eCLHeight), name(eCLResizeMode));
    if (flags & eUsageSilent)
        fprintf(out, "\t-%s\t\tForces Mipforge into \"silent\" mode.\n", name(eCLShh));
    if (flags & eUsageSkybox)
        fprintf(out, "\t-%s\t\tCompress a skybox. Files must be named XXXXXn where n=1-6.\n", name(eCLSkybox));
    if (flags & eUsageYFlip)
        fprintf(out, "\t-%s\t\tVertically flip texture data. Use -%s1 to force flipping; -%s0 for no flip.\n",
                name(eCLYFlip), name(eCLYFlip), name(eCLYFlip));
    // Shows parameters attached directly to their option: -f1555 is split into f and "1555".
    if (flags & eUsageExample)
        fprintf(out, "\n\nExample:\tMipforge -%s -%s -%s1555 -%sExample.bmp\n", name(eCLHeader), name(eCLMIPMaps),
                name(eCLFormat), name(eCLInput));
    if (flags & eUsageVersion)
    {
        fprintf(out, "\n\t\t%s\n", "3.40");
        fprintf(out, "\n\t\tSDK Build: %s\n", "3.0@2149614");
    }
}
