/*
 * Turns the parsed command line into typed values and starts the work they ask for. RunCommands
 * holds one SParameters slot per token, CheckCommands lets a COptionChecker fill them option by
 * option, and then either the help is printed or RunConversion receives the slots. Messages and
 * one error flag are shared by the checks, so a single run can report several mistakes; a missing
 * input or format ends the checks early. Once the flag is set, neither help nor conversion starts.
 */
#include "ZELCommandLine.h"

#include "ConversionRun.h"

#include <cmath>
#include <cstdio>

namespace
{
using zeltexture::PixelType;

CZELTString Lowered(const CZELTString& text)
{
    CZELTString result(text);
    result.toLower();
    return result;
}

CZELTString Uppered(const CZELTString& text)
{
    CZELTString result(text);
    result.toUpper();
    return result;
}

// The text after the last '.'; a path without '.' is all extension.
CZELTString ExtensionOf(const CZELTString& path)
{
    // npos doubles as "no dot seen". The loop does not stop at the first dot, so "a.b.png" gives
    // "png", and a dot in a directory name, as in "a.b/c", gives "b/c", which is in none of the
    // lists.
    size_t dot = CZELTString::npos;
    for (size_t i = 0; i < path.length(); ++i)
        if (path[i] == '.')
            dot = i;
    return dot == CZELTString::npos ? path : path.substr(dot + 1);
}

bool IsOneOf(const CZELTString& text, const char* const* set)
{
    // The nullptr at the end of the list is the sole stop condition, so a list without it would be
    // read past its end.
    for (; *set; ++set)
        if (text == *set)
            return true;
    return false;
}

const char* const kInputExtensions[] = {"ktx", "zel", "dds", "png", "jpg", "jpeg", "bmp", nullptr};
// The output extension is lowered before it is looked up here, so the entries must stay in lower
// case.
const char* const kOutputExtensions[] = {"ktx", "zel", "dds", "h", nullptr};
const char* const kPictureExtensions[] = {"png", "jpg", "jpeg", "bmp", nullptr};

// Index of `text` in a null-terminated list, or -1.
int IndexIn(const CZELTString& text, const char* const* list)
{
    for (int i = 0; list[i]; ++i)
        if (text == list[i])
            return i;
    return -1;
}

// The position is the value stored for the conversion: nearest is 0, linear 1 and cubic 2.
// Reordering the names changes which filter a command line selects.
const char* const kFilterNames[] = {"nearest", "linear", "cubic", nullptr};
// As with the filters, the position is the stored axis number: x is 0, y is 1 and z is 2.
const char* const kAxisNames[] = {"x", "y", "z", nullptr};

// A signed decimal number, 0 when the piece holds none; read wide so that
// values beyond 32 bits are not wrapped into range.
int64_t ScanInt(const CZELTString& piece)
{
    // This 0 is what remains when sscanf finds no number, as for "abc"; "12px" gives 12. The width
    // matters for the range tests of the callers: 4294967300 would become 4 in 32 bits and pass as
    // a padding amount, but kept in 64 bits it is refused.
    long long value = 0;
    sscanf(piece.c_str(), "%lld", &value);
    return value;
}

// Collects the messages and the error flag of the option checks.
class COptionChecker
{
public:
    // Nothing is copied: the parser, the message string and the array of slots must outlive the
    // checker. The array needs one slot per token, since Run indexes it by token.
    COptionChecker(const CZELCommandLineParser& parser, CZELTString& messages, SParameters* parameters)
        : m_Parser(parser), m_Messages(messages), m_Parameters(parameters), m_bError(false)
    {
    }

    bool Run();
    bool Error() const { return m_bError; }

private:
    // Raises the flag but does not leave the check, so callers that cannot go on must return or
    // break themselves.
    void Fail(const CZELTString& text)
    {
        m_Messages += text;
        m_bError = true;
    }
    // The subject ends in ". " here and in Bad, but in ", " for Limit, because different texts
    // follow it.
    void Missing(const char* subject) { Fail(strErrorNotEnough + subject + strHintViewHelp); }
    void Bad(const char* subject) { Fail(strErrorInvalid + subject + strHintViewHelp); }
    // Warns and drops the pieces beyond `maximum`.
    void Limit(CZELTArray<CZELTString>& pieces, unsigned int maximum, const char* subject)
    {
        if (pieces.GetSize() <= maximum)
            return;
        // Surplus pieces are a warning and leave the error flag alone. With a maximum of 2 and
        // four pieces given, the last two are dropped and the first two are used.
        m_Messages += strWarningTooMany + subject + strParamsIgnored + strHintViewHelp;
        while (pieces.GetSize() > maximum)
            pieces.RemoveLast();
    }
    bool Given(ECommandLineTokens token) const { return m_Parser.WasArgFound(token); }

    void CheckOption(ECommandLineTokens token, CZELTArray<CZELTString>& p, SParameters& out);
    void CheckCube(const CZELTArray<CZELTString>& p, SParameters& out);
    void CheckSizes(const CZELTArray<CZELTString>& p, SParameters& out, const char* subject);
    void CheckSign(const CZELTArray<CZELTString>& p, SParameters& out, const char* subject);
    void CheckFilter(const CZELTArray<CZELTString>& p, SParameters& out, const CZELTString& missing,
                     const CZELTString& bad);
    void CheckNormalMap(const CZELTArray<CZELTString>& p, SParameters& out);
    void CheckFormat(const CZELTArray<CZELTString>& p, SParameters& out);
    void CheckQuality(const CZELTArray<CZELTString>& p, SParameters& out);
    void CheckChannelSwap(ECommandLineTokens token, const CZELTArray<CZELTString>& p, SParameters& out);

    const CZELCommandLineParser& m_Parser;
    CZELTString& m_Messages;
    SParameters* m_Parameters;
    // Not reset between options. CheckCube and CheckFormat read it before storing, so an error in
    // an earlier option also keeps their values out, which does no harm because no conversion
    // follows an error.
    bool m_bError;
};

bool COptionChecker::Run()
{
    // A call for help needs neither an input nor a format, so the two mandatory options are tested
    // just for conversion runs.
    if (!Given(eArgHelp))
    {
        if (!Given(eArgInput))
            Fail("Error: An input file must be specified.");
        if (!Given(eArgFormat))
            Fail("Error: An output format must be specified.");
    }
    // At this point the flag can come from the two tests above alone; the other options are then
    // left unchecked.
    if (m_bError)
        return true;

    const CZELTArray<ECommandLineTokens>& found = m_Parser.GetArgsFound();
    for (unsigned int i = 0; i < found.GetSize(); ++i)
    {
        // Limit removes pieces from the array it is given, so the check works on a copy and the
        // parser keeps what was typed.
        CZELTArray<CZELTString> pieces(m_Parser.GetParameters(found[i]));
        CheckOption(found[i], pieces, m_Parameters[found[i]]);
    }
    return m_bError;
}

// Appends the accepted values to `out` in a fixed order per option, as later code finds them by
// position. A refused value leaves a gap that shifts the ones after it, which is acceptable
// because the raised flag stops the run.
void COptionChecker::CheckOption(ECommandLineTokens token, CZELTArray<CZELTString>& p, SParameters& out)
{
    switch (token)
    {
    case eArgInput:
        if (p.GetSize() == 0)
            Missing("Input. ");
        // The loop goes on after a bad name so that the message covers each unusable input, while
        // the good ones keep their order.
        for (unsigned int k = 0; k < p.GetSize(); ++k)
        {
            if (IsOneOf(ExtensionOf(p[k]), kInputExtensions))
                out.Strings.Append(p[k]);
            else
                Bad("Input. ");
        }
        break;
    case eArgOutput:
        Limit(p, 1, "Output, ");
        if (p.GetSize() == 0)
            Missing("Output. ");
        else if (IsOneOf(Lowered(ExtensionOf(p[0])), kOutputExtensions))
            out.Strings.Append(p[0]);
        else
            Bad("Output File. ");
        break;
    case eArgDecompress:
        Limit(p, 1, "Decompression, ");
        // The picture file is optional: without it Strings stays empty and no error is raised.
        if (p.GetSize() == 0)
            break;
        if (IsOneOf(ExtensionOf(p[0]), kPictureExtensions))
            out.Strings.Append(p[0]);
        else
            Bad("Decompression File. ");
        break;
    case eArgCube:
        CheckCube(p, out);
        break;
    case eArgPad:
    {
        // A missing piece counts as 0 and so gets the same message as a wrong number. Since 2, 4
        // and 8 alone pass, the cast below loses nothing.
        int64_t value = p.GetSize() > 0 ? ScanInt(p[0]) : 0;
        if (value == 2 || value == 4 || value == 8)
            out.Integers.Append((int32_t)value);
        else
            Bad("Padding Amount. ");
        break;
    }
    case eArgResize:
        Limit(p, 2, "Resize, ");
        // Given looks at the whole command line, so the conflict is found whatever the order of
        // the options, and the other two cases need no test of their own. Those two may be
        // combined with each other.
        if (Given(eArgSquare) || Given(eArgPowerOfTwo))
        {
            Fail(CZELTString("Error: Incompatible resize operations have been specified. ") + SArguments[eArgResize].name +
                 " must be used independently, only " + SArguments[eArgSquare].name + " and " +
                 SArguments[eArgPowerOfTwo].name + " can be used together.");
            break;
        }
        CheckSizes(p, out, "Resize. ");
        break;
    case eArgSquare:
        Limit(p, 1, "Square Resize, ");
        CheckSign(p, out, "Square Resize. ");
        break;
    case eArgPowerOfTwo:
        Limit(p, 1, "Power of Two Resize, ");
        CheckSign(p, out, "Powere of Two Resize. ");
        break;
    case eArgResizeFilter:
        Limit(p, 1, "Resize Filter, ");
        CheckFilter(p, out, strErrorNotEnough + "Resize Filter. " + strHintViewHelp,
                    strErrorInvalid + "Resize Filter. " + strHintViewHelp);
        break;
    case eArgRotate:
    {
        Limit(p, 2, "Rotate, ");
        // Axis and direction are both required, unlike for flip, where the second piece may be
        // left out.
        if (p.GetSize() < 2)
        {
            Missing("Rotate. ");
            break;
        }
        int axis = IndexIn(Lowered(p[0]), kAxisNames);
        if (axis < 0)
            Bad("Rotate Axis. ");
        else
            out.Integers.Append(axis);
        // The first character decides, so "+90" counts as "+". An empty piece becomes '\0', which
        // matches neither sign and is refused.
        char direction = p[1].length() ? p[1][0] : '\0';
        if (direction == '-' || direction == '+')
            out.Integers.Append(direction == '+' ? 1 : 0);
        else
            Bad("Rotate Direction. ");
        break;
    }
    case eArgFlip:
    {
        Limit(p, 2, "Flip, ");
        if (p.GetSize() == 0)
        {
            Missing("Flip. ");
            break;
        }
        int axis = IndexIn(Lowered(p[0]), kAxisNames);
        if (axis < 0)
            Bad("Flip Axis. ");
        else
            out.Integers.Append(axis);
        // Without a second piece just the axis is stored; the 1 in second place is how the request
        // for the flag is passed on.
        if (p.GetSize() > 1)
        {
            if (p[1] == "flag")
                out.Integers.Append(1);
            else
                Bad("Flip Set Flag. ");
        }
        break;
    }
    case eArgBorder:
        Limit(p, 2, "Border, ");
        CheckSizes(p, out, "Border. ");
        break;
    case eArgNormalMap:
        Limit(p, 2, "Normal Map, ");
        CheckNormalMap(p, out);
        break;
    case eArgMIPMaps:
    {
        Limit(p, 1, "MIP-Mapping, ");
        if (p.GetSize() == 0)
        {
            out.Integers.Append(ZELTEX_ALLMIPLEVELS);
            break;
        }
        unsigned int count = 0;
        // sscanf returns 1 when it has read a number, so "abc" is refused while "0" is accepted
        // and stored.
        if (sscanf(p[0].c_str(), "%u", &count) == 1)
            out.Integers.Append((int32_t)count);
        else
            Bad("Number of MIP-Maps. ");
        break;
    }
    case eArgMIPFilter:
        Limit(p, 1, "MIP-Map Filter, ");
        CheckFilter(p, out,
                    "Error: Insufficient parameters specified for MIP Map Filter, please check -help for valid "
                    "parameters.\n",
                    "Error: Invalid MIP-Map Filter chosen. Please see -help for more info.\n");
        break;
    case eArgFormat:
        Limit(p, 3, "Encode, ");
        CheckFormat(p, out);
        break;
    case eArgQuality:
        Limit(p, 1, "Quality, ");
        CheckQuality(p, out);
        break;
    case eArgHelp:
        Limit(p, 1, "Help, ");
        // The name is optional; RunCommands passes an empty one to Help when Strings is empty.
        if (p.GetSize() >= 1)
            out.Strings.Append(p[0]);
        break;
    case eArgRed:
    case eArgGreen:
    case eArgBlue:
    case eArgAlpha:
        CheckChannelSwap(token, p, out);
        break;
    default: // array, legacyzel, p, l, c, dither, shh
        break;
    }
}

void COptionChecker::CheckCube(const CZELTArray<CZELTString>& p, SParameters& out)
{
    static const char* const faces[] = {"X", "Y", "Z", "-X", "-Y", "-Z", nullptr};
    // Runs parallel to `faces`: a lower-case letter is the negative side, so "-X" at index 3
    // becomes 'x'. Both lists must change together.
    static const char letters[] = {'X', 'Y', 'Z', 'x', 'y', 'z'};
    if (p.GetSize() == 0)
    {
        // Without an order just the face count is stored, and the empty Strings tells that none
        // was given.
        out.Integers.Append(6);
        return;
    }
    if (p.GetSize() != 6)
    {
        Bad("Cube Faces. ");
        return;
    }
    CZELTString order;
    bool named[6] = {false, false, false, false, false, false};
    for (unsigned int k = 0; k < 6; ++k)
    {
        int face = IndexIn(Uppered(p[k]), faces);
        // Refusing repeats is enough to prove the order complete: six known faces with none named
        // twice must be all six. The pieces x,-x,y,-y,z,-z give "XxYyZz".
        if (face < 0 || named[face])
        {
            Bad("Cube Face. ");
            continue;
        }
        named[face] = true;
        order += letters[face];
    }
    // Keeps a partly built order from being stored after a bad face.
    if (!m_bError)
    {
        out.Strings.Append(order);
        out.Integers.Append(6);
    }
}

// Up to two sizes (-r and -b): negative values and values above the largest
// supported side are refused.
void COptionChecker::CheckSizes(const CZELTArray<CZELTString>& p, SParameters& out, const char* subject)
{
    for (unsigned int k = 0; k < p.GetSize() && k < 2; ++k)
    {
        int64_t value = ScanInt(p[k]);
        // The test is made on the 64-bit value, before the cast. 0 and 8096 are accepted; -1 and
        // 8097 are refused.
        if (value < 0 || value > kMaxResizeDimension)
            Bad(subject);
        else
            out.Integers.Append((int32_t)value);
    }
}

void COptionChecker::CheckSign(const CZELTArray<CZELTString>& p, SParameters& out, const char* subject)
{
    if (p.GetSize() == 0)
    {
        // A bare option means the same as "+".
        out.Integers.Append(1);
        return;
    }
    char sign = p[0].length() ? p[0][0] : '\0';
    if (sign == '-' || sign == '+')
        out.Integers.Append(sign == '+' ? 1 : 0);
    else
        Bad(subject);
}

// A filter name: its resize mode is stored; a missing or unknown name fails
// with the option's own text.
void COptionChecker::CheckFilter(const CZELTArray<CZELTString>& p, SParameters& out, const CZELTString& missing,
                                 const CZELTString& bad)
{
    if (p.GetSize() == 0)
    {
        Fail(missing);
        return;
    }
    int mode = IndexIn(Lowered(p[0]), kFilterNames);
    if (mode >= 0)
        out.Integers.Append(mode);
    else
        Fail(bad);
}

void COptionChecker::CheckNormalMap(const CZELTArray<CZELTString>& p, SParameters& out)
{
    if (p.GetSize() == 0)
    {
        out.Floats.Append(1.0f);
    }
    else
    {
        float scale = 1.0f;
        // The negated comparison also catches NaN, for which scale > 0 is false, and isfinite
        // catches infinity; sscanf reads both "nan" and "inf" as numbers.
        if (sscanf(p[0].c_str(), "%f", &scale) != 1 || !(scale > 0.0f) || !std::isfinite(scale))
            Bad("Normal Map Scale. ");
        else
            out.Floats.Append(scale);
    }
    if (p.GetSize() <= 1)
    {
        out.Strings.Append(CZELTString("xyz"));
        return;
    }
    CZELTString order = Lowered(p[1]);
    unsigned int counts[4] = {0, 0, 0, 0};
    static const char channels[] = {'x', 'y', 'z', 'h'};
    for (size_t i = 0; i < order.length(); ++i)
        for (int c = 0; c < 4; ++c)
            if (order[i] == channels[c])
                ++counts[c];
    unsigned int total = counts[0] + counts[1] + counts[2] + counts[3];
    // Repeats fail on the counts and foreign letters on the total. "xyh" counts three letters in a
    // length of three and passes; "xxy" has two x; "xyw" counts two letters in a length of three.
    if (counts[0] > 1 || counts[1] > 1 || counts[2] > 1 || counts[3] > 1 || total != order.length())
        Bad("Normal Map Channel Order. ");
    else
        out.Strings.Append(order);
}

void COptionChecker::CheckFormat(const CZELTArray<CZELTString>& p, SParameters& out)
{
    PixelType type = GetPixelTypeFromCLString(p.GetSize() > 0 ? p[0] : CZELTString());
    // Together with the colour space below, these are the values used when the second and third
    // piece are left out.
    uint32_t channelType = eZELTVarTypeUnsignedByteNorm;
    uint32_t colourSpace = eZELTCSpacelRGB;
    if (type.value == eZELTPF_NumCompressedPFs)
        Bad("Encode Format. ");
    if (p.GetSize() > 1)
    {
        channelType = GetVarTypeFromCLString(Uppered(p[1]));
        if (channelType == eZELTVarTypeNumVarTypes)
            Bad("Encoded Variable Type. ");
        // Widths per channel are looked at for uncompressed formats alone, where they decide
        // whether a float type can be stored.
        if (!type.isCompressed())
        {
            bool badSigned = false;
            bool badUnsigned = false;
            for (int c = 0; c < 4; ++c)
            {
                uint8_t bits = type.channelBits[c];
                // A width of 0 stands for an unused channel and does not count against the format.
                // Widths 11, 11, 10, 0 are bad for signed floats but fine for unsigned ones; 16 in
                // each channel suits both; 8 suits neither.
                badSigned |= bits != 0 && bits != 16 && bits != 32;
                badUnsigned |= bits != 0 && bits != 10 && bits != 11 && bits != 16;
            }
            if (channelType == eZELTVarTypeSignedFloat && badSigned)
                Fail(strErrorBadFloat + "Signed Float are only 16 or 32 bits.\n");
            if (channelType == eZELTVarTypeUnsignedFloat && badUnsigned)
                Fail(strErrorBadFloat + "Unsigned Float are only 10, 11 or 16 bits.\n");
        }
    }
    if (p.GetSize() > 2)
    {
        CZELTString space = Lowered(p[2]);
        if (space == "lrgb")
            colourSpace = eZELTCSpacelRGB;
        else if (space == "srgb")
            colourSpace = eZELTCSpacesRGB;
        else
            Bad("Encoding Colour Space. ");
    }
    // The four integers are stored together or not at all, so their positions can be relied on.
    if (!m_bError)
    {
        // The 64-bit type does not fit one integer and is split, high half first: 0x100000002 is
        // stored as 1 and 2. A half with its top bit set becomes negative, so it must go back
        // through uint32_t before the halves are joined.
        out.Integers.Append((int32_t)(uint32_t)(type.value >> 32));
        out.Integers.Append((int32_t)(uint32_t)(type.value & 0xFFFFFFFFu));
        out.Integers.Append((int32_t)channelType);
        out.Integers.Append((int32_t)colourSpace);
    }
}

void COptionChecker::CheckQuality(const CZELTArray<CZELTString>& p, SParameters& out)
{
    static const char* const names[] = {"etcfast",   "etcfastperceptual", "etcslow",   "etcslowperceptual",
                                        "zeltcfast", "zeltcnormal",       "zeltchigh", "zeltcbest", nullptr};
    if (p.GetSize() == 0)
    {
        Missing("Quality. ");
        return;
    }
    int index = IndexIn(Lowered(p[0]), names);
    // index % 4 folds the two families of four names onto the levels 0 to 3: "zeltchigh" at index
    // 6 gives 2, as "etcslow" does. Each family must therefore keep four names in rising order of
    // level.
    if (index < 0)
        Bad("Quality. ");
    else
        out.Integers.Append(index % 4);
}

void COptionChecker::CheckChannelSwap(ECommandLineTokens token, const CZELTArray<CZELTString>& p0, SParameters& out)
{
    static const char* const names[] = {"Red", "Green", "Blue", "Alpha"};
    const int which = token - eArgRed;
    const CZELTString name(names[which]);
    CZELTArray<CZELTString> p(p0);
    // The joined string is a temporary that lives until the call has returned, so its c_str() is
    // valid for as long as Limit uses it.
    Limit(p, 2, (name + ", ").c_str());
    // The check goes on after this error, so a bad source file or channel is reported in the same
    // run.
    if (Given(eArgArray) || Given(eArgCube))
        Fail("Error: Channel swapping is currently not compatible with texture arrays or cube maps.\n");
    if (p.GetSize() == 0)
    {
        Missing((name + ". ").c_str());
        return;
    }
    if (!IsOneOf(ExtensionOf(p[0]), kInputExtensions))
    {
        Bad((name + " Source File. ").c_str());
        return;
    }
    out.Strings.Append(p[0]);
    if (p.GetSize() == 1)
    {
        // With no channel named, the source channel is the one being replaced: for -green style
        // options `which` is 1 and eRed + 1 is stored.
        out.Integers.Append(zeltexture::eRed + which);
        return;
    }
    static const char channels[] = {'r', 'g', 'b', 'a', 'l', 'i', 'x'};
    // The first letter alone is compared, in either case: "Blue" becomes 'b' at index 2 and is
    // stored as eRed + 2. The order of `channels` must therefore follow the channel values that
    // start at eRed.
    char c = p[1].length() ? p[1][0] : '\0';
    if (c >= 'A' && c <= 'Z')
        c = (char)(c - 'A' + 'a');
    for (int i = 0; i < 7; ++i)
    {
        if (c == channels[i])
        {
            out.Integers.Append(zeltexture::eRed + i);
            return;
        }
    }
    Bad((name + " Source Channel. ").c_str());
}
} // namespace

bool CheckCommands(const CZELCommandLineParser& parser, CZELTString& messages,
                   SParameters parameters[eNumCommandLineTokens])
{
    COptionChecker checker(parser, messages, parameters);
    return checker.Run();
}

bool RunCommands(CZELCommandLineParser& parser, CZELTString& messages)
{
    // The slots live on this stack frame, so RunConversion must not keep pointers to them after it
    // returns.
    SParameters parameters[eNumCommandLineTokens];
    bool error = CheckCommands(parser, messages, parameters);

    // Help replaces the conversion: when both are asked for, the help is printed and no file is
    // converted.
    if (!error && parser.WasArgFound(eArgHelp))
    {
        const CZELTArray<CZELTString>& name = parameters[eArgHelp].Strings;
        Help(parser.getRegistry(), name.GetSize() > 0 ? name[0] : CZELTString());
    }
    else if (!error && !RunConversion(parser, parameters, messages, error))
        return error; // input counts that fit neither -cube nor -array end the run at once

    // Done last, so that messages from the checks and from the conversion are both dropped. The
    // error flag is still returned, so silence does not turn a failure into a success.
    if (parser.WasArgFound(eArgSilent))
        messages.clear();
    return error;
}
