// The converter's older, deprecated option interface: its option table,
// argument splitting, settings, checks, usage screen and conversion run.
#ifndef LEGACYCOMMANDLINE_H
#define LEGACYCOMMANDLINE_H

#include "ZELException.h"
#include "ZELTString.h"

#include <cstdint>
#include <new>

// Option numbers of kpCLTokens.
enum ECLTokens
{
    eCLAlpha = 0,        // a
    eCLBorder = 1,       // border
    eCLTwiddleOn = 2,    // t
    eCLBumpMap = 3,      // b
    eCLBumpMapOld = 4,   // c
    eCLDDS = 5,          // dds
    eCLDecompress = 6,   // d
    eCLDither = 7,       // dither
    eCLFalseColour = 8,  // e
    eCLFormat = 9,       // f
    eCLHelp = 10,        // help
    eCLHeader = 11,      // h
    eCLInput = 12,       // i
    eCLNoExtension = 13, // j
    eCLBleed = 14,       // l
    eCLMIPMaps = 15,     // m
    eCLNoTwiddle = 16,   // nt
    eCLBumpOrder = 17,   // ob
    eCLOutput = 18,      // o
    eCLPad2 = 19,
    eCLPad4 = 20,
    eCLPad8 = 21,
    eCLPreMultiply = 22, // premultalpha
    eCLZELTCMethod = 23,
    eCLZELTCFast = 24,
    eCLZELTCNormal = 25,
    eCLZELTCHigh = 26,
    eCLZELTCBest = 27,
    eCLZELFile = 28,     // p
    eCLQuality = 29,     // q
    eCLResizeMode = 30,  // r
    eCLSilent = 31,      // silent
    eCLShh = 32,         // shh
    eCLSquare = 33,
    eCLSkybox = 34,      // s
    eCLWidth = 35,       // x
    eCLYFlip = 36,
    eCLHeight = 37,      // y
    eCLNumTokens = 38
};

struct SCLToken
{
    int token;
    const char* name;
};

// Searched in order; a name that begins with a shorter one stands before it.
extern const SCLToken kpCLTokens[eCLNumTokens];

// The table's name of an option number.
const char* CLTokenName(int token);

// One argument after splitting: option number (-1 for none) and parameter.
struct CLOptions
{
    CLOptions() : token(-1) {}
    int token;
    CZELTString parameter;
};

extern const char* const kstrExceptionSafeArrayAlloc;
extern const char* const kstrExceptionZeroDimension;
extern const char* const kstrExceptionBadDimension;

// Largest side -x and -y accept.
static const int kLegacyMaxDimension = 8096;

// A fixed-size array of default-constructed elements.
template <typename T> class SafeArray
{
public:
    explicit SafeArray(int n) : m_pElements(nullptr), m_iSize(n > 0 ? n : 0)
    {
        m_pElements = new (std::nothrow) T[(size_t)m_iSize];
        if (!m_pElements)
            throw ZELException(kstrExceptionSafeArrayAlloc);
    }
    ~SafeArray() { delete[] m_pElements; }
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;

    T* getArray() { return m_pElements; }
    int getSize() const { return m_iSize; }

private:
    T* m_pElements;
    int m_iSize;
};

// Text of the last composed exception message; ZELException may point at it.
extern CZELTString strError;

// Bits that select the parts of the usage screen.
enum EUSAGEFLAG : uint32_t
{
    eUsageMIPMaps = 0x1,
    eUsageFalseColour = 0x2,
    eUsageBumpMap = 0x4,
    eUsageNoTwiddle = 0x10,
    eUsageZELFile = 0x20,
    eUsageHeader = 0x40,
    eUsageDecompress = 0x200,
    eUsageFormat = 0x400,
    eUsageInput = 0x800,
    eUsageAlpha = 0x1000,
    eUsageOutput = 0x2000,
    eUsageBorder = 0x4000,
    eUsageBleed = 0x8000,
    eUsageSkybox = 0x10000,
    eUsageVersion = 0x20000,
    eUsageSynopsis = 0x40000,
    eUsageOptionsTitle = 0x80000,
    eUsageExample = 0x100000,
    eUsageQuality = 0x200000,
    eUsageResize = 0x400000,
    eUsageYFlip = 0x1000000,
    eUsageHelp = 0x2000000,
    eUsageZELTCFast = 0x8000000,
    eUsagePreMultiply = 0x10000000,
    eUsageSilent = 0x20000000,
    eUsageAll = 0xFFFFFFFFu
};

void Usage(EUSAGEFLAG flags);
void Usage(CZELTString message, uint32_t flags);

// Lower-cases 'A' to 'Z' in place.
char* _strlwr_(char* text);

// Legacy pixel-type number of a format name (compared lower-case); -1 for none.
int LegacyFormatFromName(const CZELTString& name);

// Legacy pixel-type numbers the legacy run treats specially.
enum ELegacyPixelTypeNumber
{
    eLegacyZELTC2 = 12,
    eLegacyZELTC4 = 13,
    eLegacyOGL4444 = 16,
    eLegacyOGL5551 = 17,
    eLegacyOGL8888 = 18,
    eLegacyOGL565 = 19,
    eLegacyOGL888 = 21,
    eLegacyOGL8 = 22,
    eLegacyOGL88 = 23,
    eLegacyOGLZELTC2 = 24,
    eLegacyOGLZELTC4 = 25,
    eLegacyOGLBGRA8888 = 26,
    eLegacyOGLA8 = 27,
    eLegacyOGLZELTCII2 = 29,
    eLegacyETC = 54,
    // Further numbers of the ETC family, which map to no pixel format.
    eLegacyETCFamily55 = 55,
    eLegacyETCFamily56 = 56
};

// Output modes.
enum ELegacyOutputMode
{
    eLegacyOutputZEL = 0,
    eLegacyOutputHeader = 1,
    eLegacyOutputNoExtension = 2
};

// Vertical flip choice.
enum ELegacyYFlip
{
    eLegacyYFlipNever = 0,
    eLegacyYFlipAlways = 1,
    eLegacyYFlipAuto = 2
};

// Everything the option pass collects.
struct SLegacySettings
{
    CZELTString alphaName;
    bool alphaGiven = false;
    bool border = false;
    float bumpFactor = 0.0f;
    CZELTString bumpOrder = "xyz";
    bool normalMap = false;
    bool decompress = false;
    bool dither = false;
    bool falseColour = false;
    int legacyFormat = -1;
    bool zeltcFormat = false;
    CZELTString inputName;
    int outputMode = eLegacyOutputZEL;
    CZELTString outputName;
    bool bleed = false;
    bool mipMaps = false;
    bool twiddle = true;
    uint32_t padding = 0;
    bool preMultiply = false;
    int zeltcMethod = 1;
    int etcQuality = -1;
    int resizeMode = 2;
    bool silent = false;
    bool square = false;
    bool skybox = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int yFlip = eLegacyYFlipAuto;
    uint32_t faces = 1;
};

// Splits argv into options and parameters (argv[0] is skipped).
void SplitLegacyArguments(int argc, char** argv, SafeArray<CLOptions>& options);

// Splits and applies the options to settings. Returns false when the run ends
// here (help was printed).
bool ParseLegacyOptions(int argc, char** argv, SLegacySettings& settings);

// The checks made after the option pass; throws ZELException on an error.
void CheckLegacyOptions(SLegacySettings& settings);

// Loads, processes, encodes and writes; returns the run's result.
int RunLegacyConversion(const SLegacySettings& settings);

// The whole legacy interface: 0 on success and after help, 1 after a load
// error; other errors leave as ZELException.
int Mipforge(int argc, char** argv);

#endif // LEGACYCOMMANDLINE_H
