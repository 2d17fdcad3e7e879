/*
 * Turns the command line into a set of found options with comma-separated parameters, prints the
 * help, and translates format and channel type names into library values. RegisterArguments fills
 * a registry from SArguments; ParseCommands runs the parser over argv with it and returns the
 * parser, adding its warnings to the caller's messages. A refused argument does not stop the
 * parse: it becomes warning text and is skipped. SArguments and the usage, example and help tables
 * are tied together by position, so an option added or moved in one must be added or moved in all
 * four.
 */
#include "ZELCommandLine.h"

#include "ZELBitmap.h"

#include <cstdio>

// clang-format off
const sFullArgInfo SArguments[eNumCommandLineTokens] = {
    {"i", CArgumentOptions(eArgInput, eParametersRequired, true)},
    {"o", CArgumentOptions(eArgOutput, eParametersRequired, true)},
    {"d", CArgumentOptions(eArgDecompress, eParametersOptional, true)},
    {"cube", CArgumentOptions(eArgCube, eParametersOptional, true)},
    {"array", CArgumentOptions(eArgArray, eNoParameters, true)},
    {"pad", CArgumentOptions(eArgPad, eParametersOptional, true)},
    {"legacyzel", CArgumentOptions(eArgLegacyZEL, eNoParameters, true)},
    {"r", CArgumentOptions(eArgResize, eParametersRequired, true)},
    {"square", CArgumentOptions(eArgSquare, eParametersOptional, true)},
    {"pot", CArgumentOptions(eArgPowerOfTwo, eParametersOptional, true)},
    {"rfilter", CArgumentOptions(eArgResizeFilter, eParametersRequired, true)},
    {"rotate", CArgumentOptions(eArgRotate, eParametersRequired, true)},
    {"flip", CArgumentOptions(eArgFlip, eParametersRequired, true)},
    {"b", CArgumentOptions(eArgBorder, eParametersOptional, true)},
    {"p", CArgumentOptions(eArgPreMultiply, eNoParameters, true)},
    {"l", CArgumentOptions(eArgBleed, eNoParameters, true)},
    {"n", CArgumentOptions(eArgNormalMap, eParametersOptional, true)},
    {"m", CArgumentOptions(eArgMIPMaps, eParametersOptional, true)},
    {"mfilter", CArgumentOptions(eArgMIPFilter, eParametersRequired, true)},
    {"c", CArgumentOptions(eArgColourMIPs, eNoParameters, true)},
    {"f", CArgumentOptions(eArgFormat, eParametersRequired, true)},
    {"q", CArgumentOptions(eArgQuality, eParametersRequired, true)},
    {"dither", CArgumentOptions(eArgDither, eParametersOptional, true)},
    {"shh", CArgumentOptions(eArgSilent, eNoParameters, true)},
    {"help", CArgumentOptions(eArgHelp, eParametersOptional, true)},
    {"red", CArgumentOptions(eArgRed, eParametersRequired, true)},
    {"green", CArgumentOptions(eArgGreen, eParametersRequired, true)},
    {"blue", CArgumentOptions(eArgBlue, eParametersRequired, true)},
    {"alpha", CArgumentOptions(eArgAlpha, eParametersRequired, true)},
};

// Help reads this table by loop index when it lists everything and by m_Token when it explains one
// option, so an entry's position must equal its token value. A table with one entry too few still
// compiles and ends in a null pointer.
const char* const strUsageText[eNumCommandLineTokens] = {
    "[filepath],<additionalfiles...>",
    "<filepath>",
    "<filepath>",
    "<faceorder>",
    "",
    "[2|4|8]",
    "",
    "[width],[height]",
    "<+|->",
    "<+|->",
    "[nearest|linear|cubic]",
    "[z],<+|->",
    "[x|y],<\"flag\">",
    "<width>,<height>",
    "",
    "",
    "[scale],<channelorder>",
    "<numberofmipmaps>",
    "[nearest|linear|cubic]",
    "",
    "[format],<variabletype>,<colourspace>",
    "[compressorquality]",
    "",
    "",
    "<commandargument>",
    "[filename],<channelname>",
    "[filename],<channelname>",
    "[filename],<channelname>",
    "[filename],<channelname>",
};

// Same order as strUsageText. The entry for -f is several literals with no commas between them,
// which are joined into one string; a comma missing between two entries would join them in the
// same way and shift the later ones. The formats listed there are a copy of PixelFormatStrings
// without the BC and DXT names, which GetPixelTypeFromCLString refuses, so a new format belongs in
// both places.
const char* const strUsageExamples[eNumCommandLineTokens] = {
    "picture.jpg, otherpicture.png",
    "texture.zel",
    "decompressed.png",
    "+X,-X,+Y,-Y,+Z,-Z",
    "",
    "4",
    "",
    "512,256",
    "+",
    "+",
    "cubic",
    "z,+",
    "y,flag",
    "4,4",
    "",
    "",
    "1.0,xyzh",
    "9",
    "cubic",
    "",
    "ZELTC1_2,UBN,lRGB \n\n-Valid Formats: ZELTC1_2, ZELTC1_4, ZELTC1_2_RGB, ZELTC1_4_RGB, ZELTC2_2, ZELTC2_4, ETC1, UYVY, YUY2, 1BPP, RGBE9995, RGBG8888, GRGB8888, ETC2_RGB, ETC2_RGBA, ETC2_RGB_A1, EAC_R11, EAC_RG11\n"
    "\n-Valid Variable Types: UB, UBN, SB, SBN, US, USN, SS, SSN, UI, UIN, SI, SIN, UF, SF. \n"
    "\n\tKey: \n\tFirst Char- S=Signed, U=Unsigned. \n\tSecond Char- B=Byte, S=Short, I=Integer, F=Float. \n"
    "\tThird Character (optional) N=Normalised.\n-Valid Colourspaces: lRGB, sRGB.",
    "zeltcfast",
    "",
    "",
    "\"flip\"",
    "Red.png,g",
    "Green.dds,b",
    "Blue.zel,r",
    "Alpha.bmp,i",
};

// Also read by token value. PrintHelpBlock writes the text as it stands, not as a printf format,
// so a percent sign in it needs no doubling.
const char* const strHelpText[eNumCommandLineTokens] = {
    "Input File: \nREQUIRED\nSet the input file or files. Must be a JPEG, PNG, BMP, ZEL, KTX or DDS file. If either the cube map or texture array flag is set, multiple files should be explicitly specified.\n",
    "Output File: \nSet the output file destination. If specified, must be a ZEL, H, KTX or DDS file. Otherwise will output a file with the same name as the first input file. \n",
    "Decompress Output: \nWhether or not to save a decompressed file alongside the input. A filename can be specified which must be a JPEG, PNG or BMP. Otherwise will decompress to a file with the same name as the first input file, but with '.Out' inserted between the name and the extension. For cubemaps and texture arrays, behaviour is special - a series of files will be output in the following format: <Name>.Face<FaceNumber>.Array<ArrayNumber>.<Extension> - e.g. Texture.Out.Face1.Array12.png\n",
    "Cube Map: \nWill construct a cube map from available input files. If present, the input file argument must contain at least 6 textures, or a multiple of 6 textures if the array flag is present. Textures of different sizes will all be resized with a linear filter into the size of the original texture, or the specified size if resizing.\n",
    "Texture Array: \nWill construct a texture array from available input files. If present, the input file argument should contain multiple files, or a multiple of 6 textures if the cube map flag is present.\n",
    "Pad Meta Data: \nWill add padding to the meta data, so that the texture data sits on a 2,4 or 8 byte boundary, according to the parameter specified. Must have a parameter in the form of an integer, valid values are 2,4 or 8.\n",
    "Legacy ZEL: DEPRECATED \nWill force the output file to be saved out as a legacy ZEL file (ZEL v2) for backwards compatibility purposes.\n",
    "Resize: \nResizes a texture to the given size. Accepts two unsigned integer parameters - width and height. Values up to 8096x8096 are supported. Option is incompatible with Square or Power of Two resize options.\n",
    "Resize Square: \nForces the texture into a square. A single character parameter, '-' or '+', can be specified to specify whether it is resized smaller(-) or larger(+). Incompatible with standard resize.\n",
    "Resize Power of Two: \nForces the texture into power of two dimensions. A single character parameter, '-' or '+', can be specified to specify whether it is resized smaller(-) or larger(+). Incompatible with standard resize.\n",
    "Resize Filter: \nBy default, a linear filter is used to resize textures. Setting this flag to 'nearest','linear' or 'cubic' will force it to use the specified filter instead.",
    "Rotate: \nRotate the texture around a given axis 'x','y' or 'z'. Currently only 'z' is supported - this is a standard 2D rotate. Also requires a second argument '-' or '+' to choose the rotate direction. In the context of a 2D rotation, + is clockwise, - is anti-clockwise.\n",
    "Flip: \nFlips the texture over a given axis 'x','y', or 'z'. Currently only 'x' and 'y' are supported - a standard 2D flip. Also accepts an optional second argument 'flag' which will cause it to set the orientation flag for the flip direction chosen. So the parameters 'y,flag' will emulate the old interfaces '-yflip' argument.\n",
    "Add Border: \nAdds a mirrored border to the texture. If no arguments are specified, Mipforge will choose an appropriate border size for the texture. Alternative, border sizes can be chosen manually for the width and height. Specifying just the width is allowed, and will result in the vertical border having a height of 0.\n",
    "Pre-Multiply Alpha: \nPre-Multiplies the texture by its alpha value.\n",
    "Alpha Bleed: \nDiscards any data in fully transparent areas to optimise the texture for better compression.\n",
    "Normal Map Generation: \nUsing the input texture as a height map (by creating an intensity texture from the r,g and b channels), will generate a normal map. Accepts two arguments: A positive float which determines the scale that the height map is assumed to be on, and a string of a combination of the four characters 'x','y','z' and 'h'. These specify the channel order as saved out into the texture. x,y and z specify these components, and h specifies the original height value used. Duplicate channels are not allowed, but channels can be missed off. This argument is optional, and will default to 'xyz'.\n",
    "MIP-Map Generation: \nGenerates MIP-Maps for the current texture. An optional unsigned integer can be added to specify the number of MIP Map levels which should be generated, otherwise a full chain will be created.\n",
    "MIP-Map Filter: \nBy default, a linear filter is used to generate MIP-Maps. Setting this flag to 'nearest','linear' or 'cubic' will force it to use the specified filter instead.\n",
    "Colour MIP-Maps: \nSaturates the tail of the MIP-Map chain with colours for debugging purposes - if you never see the original colour of a texture, then you know it's using MIP-Maps at all times and some upper levels can be removed from the texture to reduce memory consumption.\n",
    "Encode Format: \nREQUIRED\nSets the format to encode to. \nFirst argument (required) is the format, which can be either a compressed format (see Usage for a list) or a non-compressed format in the form 'r8g8b8a8'. Any number of channels up to 4 can be specified, but must be matched with a size (in bits) at all times. Valid channel names are 'r','g','b','a','i','l' or 'x'. Valid sizes range from 1 to 32, but the total of all sizes must be a multiple of 8 (byte aligned).\n"
    "The second argument is the channel type. This is optional - defaults to Normalised Unsigned Byte. Specifying a type is generally not required for compressed formats, but generally is for uncompressed formats. See usage table for valid values. \n"
    "The third and final argument specifies the colour space, which will accept either sRGB or lRGB - default is lRGB for linear rgb.\n",
    "Encode Quality: \nSets the quality level to compress with. See usage table for valid options. Only currently useful with ETC and ZELTC formats.\n",
    "Dither: \nTells the compressor to dither the texture before compression to avoid banding artifacts.\n",
    "Silence: \nTells the utility to not output messages of any kind.\n",
    "Help: \nRequests help with either a list of all commands or for help on a specified argument, if the argument name is listed as a parameter.\n",
    "Red Channel: \nSets the Red channel in the input texture to match the channel specified in a second image. A filename is specified for the source, and an optional channel name (single character) can be specified to select the source. By default, the channel will draw from its equivalent in the new texture. E.g. Red will draw from red, green from green etc. Valid source channels are 'r','g','b','a','l','i'. These represent red, green, blue, alpha, luminance and intensity.\n",
    "Green Channel: \nSets the Green channel in the input texture to match the channel specified in a second image. A filename is specified for the source, and an optional channel name (single character) can be specified to select the source. By default, the channel will draw from its equivalent in the new texture. E.g. Red will draw from red, green from green etc. Valid source channels are 'r','g','b','a','l','i'. These represent red, green, blue, alpha, luminance and intensity.\n",
    "Blue Channel: \nSets the Blue channel in the input texture to match the channel specified in a second image. A filename is specified for the source, and an optional channel name (single character) can be specified to select the source. By default, the channel will draw from its equivalent in the new texture. E.g. Red will draw from red, green from green etc. Valid source channels are 'r','g','b','a','l','i'. These represent red, green, blue, alpha, luminance and intensity.\n",
    "Alpha Channel: \nSets the Alpha channel in the input texture to match the channel specified in a second image. A filename is specified for the source, and an optional channel name (single character) can be specified to select the source. By default, the channel will draw from its equivalent in the new texture. E.g. Red will draw from red, green from green etc. Valid source channels are 'r','g','b','a','l','i'. These represent red, green, blue, alpha, luminance and intensity.\n",
};
// clang-format on

const char* const PixelFormatStrings[eZELTPF_NumCompressedPFs] = {
    "ZELTC1_2_RGB", "ZELTC1_2", "ZELTC1_4_RGB", "ZELTC1_4", "ZELTC2_2", "ZELTC2_4", "ETC1",
    "BC1", "DXT2", "BC2", "DXT4", "BC3", "BC4", "BC5", "BC6", "BC7",
    "UYVY", "YUY2", "1BPP", "RGBE9995", "RGBG8888", "GRGB8888",
    "ETC2_RGB", "ETC2_RGBA", "ETC2_RGB_A1", "EAC_R11", "EAC_RG11"};

// The position of a name is the value GetVarTypeFromCLString returns, so the order must follow the
// library's enum: USN, at index 4, yields 4.
const char* const VariableTypeStrings[eZELTVarTypeNumVarTypes] = {
    "UBN", "SBN", "UB", "SB", "USN", "SSN", "US", "SS", "UIN", "SIN", "UI", "SI", "SF", "UF"};

// Pieces of messages: those ending in "for " leave room for a name to be appended, and the hint
// ends the line.
const CZELTString strErrorNotEnough("Error: Insufficient parameters specified for ");
const CZELTString strErrorInvalid("Error: Invalid values chosen for ");
const CZELTString strErrorBadFloat("Error: Floating point channel support is limited, channel sizes supported for ");
const CZELTString strWarningTooMany("Warning: More parameters specified than required for ");
const CZELTString strParamsIgnored("additional parameters ignored. ");
const CZELTString strHintViewHelp("Please see -help for valid parameters.\n");

// Starts as if no option had been seen: m_bPreviousWasOption is false, so a parameter before the
// first option is reported as orphaned, and -1 in m_iCurrentToken stands for no usable option.
CZELCommandLineParser::CZELCommandLineParser(const CArgumentRegistry& registry)
    : m_Registry(registry), m_bPreviousWasOption(false), m_iCurrentToken(-1), m_iCurrentParameterKind(eParametersOptional)
{
    for (int i = 0; i < eNumCommandLineTokens; ++i)
        m_bFound[i] = false;
}

// Walks the arguments once, remembering whether the one before was an option, which token it had
// (-1 when refused) and what parameters that token takes. For "-m 9 -m 4" the first pair stores
// "9" under eArgMIPMaps, the second -m is refused as a duplicate and its "4" is reported along
// with it. An option of kind eParametersRequired that gets none is still recorded as found, with
// nothing stored for it and no warning. A second call on the same parser adds to what the first
// one found.
void CZELCommandLineParser::ParseArguments(int argc, char** argv)
{
    for (int k = 1; k < argc; ++k)
    {
        const char* argument = argv[k];
        // A leading '-' makes an argument an option whatever came before it; the rest is the name
        // as registered, without the dash.
        if (argument[0] == '-')
        {
            // Set for refused options too, so that a parameter after one is reported with it and
            // not as orphaned.
            m_bPreviousWasOption = true;
            unsigned int index = m_Registry.GetIndexOf(CZELTString(argument + 1));
            // GetIndexOf answers with the entry count when the name is not registered.
            if (index == m_Registry.GetCount())
            {
                m_iCurrentToken = -1;
                m_Warnings += "Invalid token found: \"";
                m_Warnings += argument;
                m_Warnings += "\" (Ignored)\n";
                continue;
            }
            const CArgumentOptions& options = m_Registry.GetDataAtIndex(index);
            // The first occurrence wins and keeps its parameters.
            if (m_bFound[options.m_Token])
            {
                m_iCurrentToken = -1;
                m_Warnings += "Duplicate token found: \"";
                m_Warnings += argument;
                m_Warnings += "\" (Ignored)\n";
                continue;
            }
            m_bFound[options.m_Token] = true;
            // m_bFound tells whether a token was given, while this list keeps the order in which
            // the options came; ParseCommands uses its size to see whether any option was
            // accepted.
            m_ArgsFound.Append(options.m_Token);
            m_iCurrentToken = options.m_Token;
            m_iCurrentParameterKind = options.m_HasParameters;
            // Skips the reset at the end of the loop, so the next argument still sees
            // m_bPreviousWasOption as true.
            continue;
        }

        // Only one argument can follow an option as its parameters. In "-i a.png b.png" the first
        // name clears the flag, so b.png lands here; several values must be joined by commas, as
        // in "-i a.png,b.png".
        if (!m_bPreviousWasOption)
        {
            m_Warnings += "Orphaned parameters found: \"";
            m_Warnings += argument;
            m_Warnings += "\" (Ignored)\n";
        }
        else if (m_iCurrentToken == -1)
        {
            m_Warnings += "-> With parameters: \"";
            m_Warnings += argument;
            m_Warnings += "\"\n";
        }
        else if (m_iCurrentParameterKind == eNoParameters)
        {
            m_Warnings += "Argument \"";
            // The flag is true only directly after an option, so the argument before this one is
            // that option as typed.
            m_Warnings += argv[k - 1];
            m_Warnings += "\" does not have parameters, but found \"";
            m_Warnings += argument;
            m_Warnings += "\" (Ignored)\n";
        }
        else
        {
            // Duplicates are refused and a second parameter counts as orphaned, so this does not
            // replace a list stored earlier for the token.
            m_Parameters[m_iCurrentToken] = CommaSeparateString(CZELTString(argument));
        }
        m_bPreviousWasOption = false;
    }
}

// Cuts at each comma. "512,256" gives "512" and "256"; "4,,2" gives three pieces with an empty one
// in the middle; "4," gives just "4", as nothing follows the last comma. An empty text gives no
// pieces at all. Spaces stay part of their piece.
CZELTArray<CZELTString> CZELCommandLineParser::CommaSeparateString(CZELTString text)
{
    CZELTArray<CZELTString> pieces;
    const size_t length = text.length();
    size_t start = 0;
    while (start < length)
    {
        size_t p = start;
        while (p < length && text[p] != ',')
            ++p;
        pieces.Append(text.substr(start, p - start));
        // Steps over the comma. After the last piece p equals length, so start moves past the end
        // and the loop stops.
        start = p + 1;
    }
    return pieces;
}

CArgumentRegistry RegisterArguments()
{
    CArgumentRegistry registry;
    // Entries are stored and looked up by name. The parser and Help take the token from the
    // options' m_Token, not from the registry index, so the two numberings need not agree.
    for (int i = 0; i < eNumCommandLineTokens; ++i)
        registry[SArguments[i].name] = SArguments[i].options;
    return registry;
}

// A command line that is empty or holds nothing but refused arguments is parsed again as "-help",
// so the returned parser has at least one option found as long as the registry knows that name.
CZELCommandLineParser ParseCommands(const CArgumentRegistry& registry, int argc, char** argv, CZELTString& messages)
{
    CZELCommandLineParser parser(registry);
    parser.ParseArguments(argc, argv);
    // The warnings are handed over before the fallback, whose own parse adds nothing to messages.
    messages += parser.GetWarnings();
    if (parser.GetArgsFound().GetSize() == 0)
    {
        // ParseArguments takes char**, so these are writable arrays and not literals. The parser
        // keeps only the token of "-help", nothing that points into these locals. As no option was
        // found in the first pass, this one cannot be refused as a duplicate.
        char program[] = "MipforgeCL.exe";
        char help[] = "-help";
        char* fallback[] = {program, help, nullptr};
        parser.ParseArguments(2, fallback);
    }
    return parser;
}

namespace
{
// The token picks the texts, while the name is printed as given, so the caller must pass a pair
// that belongs together.
void PrintHelpBlock(int token, const char* name)
{
    fputs(strHelpText[token], stdout);
    printf("Usage\n\t-%s %s\nExample\n\t-%s %s\n\n", name, strUsageText[token], name, strUsageExamples[token]);
}
} // namespace

// Names are looked up as registered, without the dash: "flip" prints the block for -flip. An empty
// name prints the version line, a summary and the block of each option; a name the registry does
// not hold prints nothing.
void Help(CArgumentRegistry& registry, const CZELTString& optionName)
{
    if (optionName.length() == 0)
    {
        // The version numbers are written out here, so a new version has to be entered by hand;
        // the JPEG and PNG module names come from the converters.
        printf("MipforgeCL version %d.%d \nUses: MipforgeLib version %d.%d | %s | %s", 3, 40, 4, 2,
               CZELBitmap::getDependencyString(eZELImageJPG), CZELBitmap::getDependencyString(eZELImagePNG));
        for (int i = 0; i < eNumCommandLineTokens; ++i)
            printf("-%s %s  ", SArguments[i].name.c_str(), strUsageText[i]);
        fputs("\n\n", stdout);
        for (int i = 0; i < eNumCommandLineTokens; ++i)
            PrintHelpBlock(i, SArguments[i].name.c_str());
        return;
    }
    unsigned int index = registry.GetIndexOf(optionName);
    if (index < registry.GetCount())
        PrintHelpBlock(registry.GetDataAtIndex(index).m_Token, optionName.c_str());
}

namespace
{
// 0 is accepted because the scan leaves unused channel slots at 0, as with the fourth letter of
// r5g6b5.
bool IsChannelLetter(unsigned char c)
{
    return c == 0 || c == 'r' || c == 'g' || c == 'b' || c == 'a' || c == 'l' || c == 'i' || c == 'x';
}
} // namespace

// Tries the compressed names first, then the channel form. "etc1" is raised to "ETC1", found at
// index 6 of PixelFormatStrings and returned as that number, so that table must keep the order of
// the library's enum. "r5g6b5" matches no name and is scanned into the letters r, g, b and the
// sizes 5, 6, 5. Refused text gives the PixelType of eZELTPF_NumCompressedPFs, the bound of the
// name table and so the number of no entry in it.
zeltexture::PixelType GetPixelTypeFromCLString(const CZELTString& text)
{
    const zeltexture::PixelType none(eZELTPF_NumCompressedPFs);
    if (text.length() == 0)
        return none;

    CZELTString upper(text);
    upper.toUpper();
    for (int n = 0; n < eZELTPF_NumCompressedPFs; ++n)
    {
        // Names from eZELTPF_BC1 to eZELTPF_BC7 are recognised but refused; returning at once also
        // keeps them from the channel scan below. The test needs these enum values to stay in one
        // unbroken run.
        if (upper == PixelFormatStrings[n])
            return (n >= eZELTPF_BC1 && n <= eZELTPF_BC7) ? none : zeltexture::PixelType((uint64_t)n);
    }

    // Channel letters are compared in lower case, so R8G8 and r8g8 mean the same.
    CZELTString lower(text);
    lower.toLower();
    char letters[4] = {0, 0, 0, 0};
    unsigned int sizes[4] = {0, 0, 0, 0};
    // Each complete pair adds 2 to the count: r8g8b8a8 gives 8, and r5g6b5 gives 6 and leaves the
    // fourth pair at 0. "r8g" gives 3, a letter without its size, and the odd count refuses it.
    int count = sscanf(lower.c_str(), "%c%u%c%u%c%u%c%u", &letters[0], &sizes[0], &letters[1], &sizes[1],
                       &letters[2], &sizes[2], &letters[3], &sizes[3]);
    if (count < 0 || (count % 2) != 0)
        return none;
    uint64_t total = 0;
    for (int i = 0; i < 4; ++i)
    {
        // The limit of 32 also makes the sizes fit the uint8_t casts at the end and keeps the
        // total at 128 or less.
        if (sizes[i] > 32 || !IsChannelLetter((unsigned char)letters[i]))
            return none;
        total += sizes[i];
        // Compares with the earlier letters. 0 is left out, or two unused slots would count as a
        // duplicate; r8r8 is refused at i = 1, j = 0.
        for (int j = 0; j < i; ++j)
            if (letters[i] != 0 && letters[i] == letters[j])
                return none;
    }
    // A pixel must fill whole bytes: r5g6b5 has 16 bits and passes, r5g5b5 has 15 and does not.
    if (total % 8 != 0)
        return none;
    return zeltexture::PixelType((uint8_t)letters[0], (uint8_t)letters[1], (uint8_t)letters[2], (uint8_t)letters[3],
                                 (uint8_t)sizes[0], (uint8_t)sizes[1], (uint8_t)sizes[2], (uint8_t)sizes[3]);
}

// The position in VariableTypeStrings is the result, so "US" gives 6. The text is compared without
// the change of case made for pixel formats. Empty and unknown texts both give
// eZELTVarTypeNumVarTypes, so the caller cannot tell them apart by the result.
uint32_t GetVarTypeFromCLString(const CZELTString& text)
{
    if (text.length() == 0)
        return eZELTVarTypeNumVarTypes;
    for (uint32_t i = 0; i < eZELTVarTypeNumVarTypes; ++i)
        if (text == VariableTypeStrings[i])
            return i;
    return eZELTVarTypeNumVarTypes;
}

// value & (value - 1) clears the lowest set bit, which leaves 0 when there was only one: 8 & 7 is
// 0, but 12 & 11 is 8. Zero is tested apart because it would pass the mask test too.
bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }
