// The converter's current option interface: the option table, the parser,
// the help printer, the encode-format parsers and the conversion run.
#ifndef ZELCOMMANDLINE_H
#define ZELCOMMANDLINE_H

#include "ZELTContainers.h"
#include "ZELTString.h"
#include "ZELTextureDefines.h"

#include <cstdint>

#ifndef ZELTEX_ALLMIPLEVELS
// CheckOption stores this marker in place of a level count when the MIP-map option comes without a
// parameter.
#define ZELTEX_ALLMIPLEVELS (-1)
#endif

// The values serve as array indices: SArguments, the parser's arrays and the SParameters slots are
// indexed by token, and the text tables have the same length. A new entry therefore needs a row at
// the same position in those tables. eArgRed to eArgAlpha must stay consecutive and in this order,
// because CheckChannelSwap computes token - eArgRed.
enum ECommandLineTokens
{
    eArgInput = 0,
    eArgOutput,
    eArgDecompress,
    eArgCube,
    eArgArray,
    eArgPad,
    eArgLegacyZEL,
    eArgResize,
    eArgSquare,
    eArgPowerOfTwo,
    eArgResizeFilter,
    eArgRotate,
    eArgFlip,
    eArgBorder,
    eArgPreMultiply,
    eArgBleed,
    eArgNormalMap,
    eArgMIPMaps,
    eArgMIPFilter,
    eArgColourMIPs,
    eArgFormat,
    eArgQuality,
    eArgDither,
    eArgSilent,
    eArgHelp,
    eArgRed,
    eArgGreen,
    eArgBlue,
    eArgAlpha,
    // Number of tokens above, which holds while the numbering starts at 0 and has no gaps; it must
    // stay last.
    eNumCommandLineTokens
};

enum EHasParameters
{
    eNoParameters = 0,
    eParametersRequired = 1,
    eParametersOptional = 2
};

class CArgumentOptions
{
public:
    CArgumentOptions() : m_Token(eArgInput), m_HasParameters(eNoParameters), m_bFlag(false) {}
    CArgumentOptions(ECommandLineTokens token, EHasParameters hasParameters, bool flag)
        : m_Token(token), m_HasParameters(hasParameters), m_bFlag(flag)
    {
    }
    CArgumentOptions(const CArgumentOptions& other) = default;
    CArgumentOptions& operator=(const CArgumentOptions& other)
    {
        m_Token = other.m_Token;
        m_HasParameters = other.m_HasParameters;
        return *this;
    }

    ECommandLineTokens m_Token;
    EHasParameters m_HasParameters;
    bool m_bFlag;
};

struct sFullArgInfo
{
    CZELTString name;
    CArgumentOptions options;
};

typedef CZELTMap<CZELTString, CArgumentOptions> CArgumentRegistry;

extern const sFullArgInfo SArguments[eNumCommandLineTokens];
extern const char* const strUsageText[eNumCommandLineTokens];
extern const char* const strUsageExamples[eNumCommandLineTokens];
extern const char* const strHelpText[eNumCommandLineTokens];

// One name per compressed format; CheckFormat reads the bounding value eZELTPF_NumCompressedPFs as
// the mark of an unknown format.
extern const char* const PixelFormatStrings[eZELTPF_NumCompressedPFs];
extern const char* const VariableTypeStrings[eZELTVarTypeNumVarTypes];

extern const CZELTString strErrorNotEnough;
extern const CZELTString strErrorInvalid;
extern const CZELTString strErrorBadFloat;
extern const CZELTString strWarningTooMany;
extern const CZELTString strParamsIgnored;
extern const CZELTString strHintViewHelp;

class CZELCommandLineParser
{
public:
    explicit CZELCommandLineParser(const CArgumentRegistry& registry);

    void ParseArguments(int argc, char** argv);
    CZELTArray<CZELTString> CommaSeparateString(CZELTString text);

    CArgumentRegistry& getRegistry() { return m_Registry; }
    const CZELTString& GetWarnings() const { return m_Warnings; }
    const CZELTArray<ECommandLineTokens>& GetArgsFound() const { return m_ArgsFound; }
    // The token is not range-checked here, unlike in WasArgFound, so it must lie in 0 to
    // eNumCommandLineTokens - 1. The reference points into the parser; COptionChecker copies the
    // array before trimming it.
    const CZELTArray<CZELTString>& GetParameters(ECommandLineTokens token) const { return m_Parameters[token]; }
    bool WasArgFound(ECommandLineTokens token) const
    {
        // The range tests come first so that the array is not indexed with a negative value or
        // with eNumCommandLineTokens.
        return token >= 0 && token < eNumCommandLineTokens && m_bFound[token];
    }

private:
    CArgumentRegistry m_Registry;
    // COptionChecker::Run checks the options in this order, so their messages appear in it too. An
    // empty list makes main go straight to the legacy interface.
    CZELTArray<ECommandLineTokens> m_ArgsFound;
    bool m_bFound[eNumCommandLineTokens];
    CZELTArray<CZELTString> m_Parameters[eNumCommandLineTokens];
    bool m_bPreviousWasOption;
    int32_t m_iCurrentToken;
    int32_t m_iCurrentParameterKind;
    CZELTString m_Warnings;
};

CArgumentRegistry RegisterArguments();
CZELCommandLineParser ParseCommands(const CArgumentRegistry& registry, int argc, char** argv, CZELTString& messages);
void Help(CArgumentRegistry& registry, const CZELTString& optionName);

zeltexture::PixelType GetPixelTypeFromCLString(const CZELTString& text);
// CheckFormat passes upper-case text and takes eZELTVarTypeNumVarTypes as the answer for an
// unknown name.
uint32_t GetVarTypeFromCLString(const CZELTString& text);
bool isPowerOfTwo(uint32_t value);

// Typed values of one option, filled by the option checks.
struct SParameters
{
    // Meaning goes by position: the encode option, for instance, leaves four integers, namely the
    // high and low half of the pixel type, the channel type and the colour space.
    CZELTArray<int32_t> Integers;
    CZELTArray<float> Floats;
    CZELTArray<CZELTString> Strings;
};

// Largest size -r and -b accept for a side.
static const int32_t kMaxResizeDimension = 8096;

// Checks every option's parameters into `parameters` (one per token),
// appending errors and warnings to `messages`; returns the error flag.
bool CheckCommands(const CZELCommandLineParser& parser, CZELTString& messages,
                   SParameters parameters[eNumCommandLineTokens]);

// The whole run of the current interface; true when an error occurred.
bool RunCommands(CZELCommandLineParser& parser, CZELTString& messages);

#endif // ZELCOMMANDLINE_H
