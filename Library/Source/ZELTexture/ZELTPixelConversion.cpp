/*
 * Converts one pixel between uncompressed layouts by reading each channel as a raw code, decoding
 * it to float and encoding it for the target. Building an encoder validates its layout and
 * settles, per position, where the bits lie and which reader and writer apply, so the per-pixel
 * calls only follow stored choices. EncodeFrom keeps a plan for the last source layout it met and
 * reuses it while type, names and widths stay the same. Both EncodeFrom and ConvertToColourSpace
 * start with the float formulas and switch narrow channels to lookup tables after 256 calls.
 * Layouts with error bits set are left untouched by EncodeFrom.
 */
#include "ZELTPixelConversion.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

// The per-pixel helpers are small and called millions of times per texture.
#if defined(__GNUC__)
#define ZELT_HOT_INLINE inline __attribute__((always_inline))
#else
#define ZELT_HOT_INLINE inline
#endif

namespace zeltexture
{
bool isStandardPixelType(const PixelType& pixelType, const EZELTVariableType& channelType)
{
    if (pixelType == ZELStandard8PixelType)
        return channelType == eZELTVarTypeUnsignedByteNorm;
    if (pixelType == ZELStandard16PixelType)
        return channelType == eZELTVarTypeUnsignedShortNorm;
    if (pixelType == ZELStandard32PixelType)
        return channelType == eZELTVarTypeUnsignedIntegerNorm || channelType == eZELTVarTypeSignedFloat;
    return false;
}

EChannelName MapCharToEnum(uint8_t letter)
{
    // Only lowercase letters match; a zero byte, as an unused position would carry, ends up as
    // eNoChannel.
    switch (letter)
    {
    case 'r': return eRed;
    case 'g': return eGreen;
    case 'b': return eBlue;
    case 'a': return eAlpha;
    case 'l': return eLuminance;
    case 'i': return eIntensity;
    case 'x': return eUnspecified;
    default: return eNoChannel;
    }
}

uint8_t MapEnumToChar(EChannelName name)
{
    // Indexed by the enum value, so the order of the letters has to follow EChannelName. The
    // unsigned comparison also turns negative values away before they index the table.
    static const uint8_t kLetters[8] = {0, 'r', 'g', 'b', 'a', 'l', 'i', 'x'};
    return (unsigned)name < 8 ? kLetters[name] : 0;
}

namespace
{
uint32_t floatBits(float f)
{
    // Copying the bytes reads the bit pattern without breaking the aliasing rules that a pointer
    // cast would violate.
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float bitsFloat(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// 2^bits - 1 for bits up to 32.
uint32_t maxCode(uint32_t bits)
{
    // Shifting in 64 bits keeps widths near 32 exact, and 0 bits gives 0. Widths above 32 are
    // treated as 32.
    return bits >= 32 ? 0xFFFFFFFFu : (uint32_t)((1ull << bits) - 1);
}

bool isSignedNorm(EZELTVariableType type)
{
    // The plain integer types count here as well, so they are read and written as normalised
    // values just like their Norm counterparts.
    return type == eZELTVarTypeSignedByteNorm || type == eZELTVarTypeSignedByte ||
           type == eZELTVarTypeSignedShortNorm || type == eZELTVarTypeSignedShort ||
           type == eZELTVarTypeSignedIntegerNorm || type == eZELTVarTypeSignedInteger;
}

// Luminance weights and the colour-space constants.
const float kLumR = 0.2126f, kLumG = 0.7152f, kLumB = 0.0722f;

float linearToSRGB(float v)
{
    // Negative values take this linear branch too, which keeps them away from pow, where a
    // negative base with a fractional exponent gives NaN. The limit matches the one in
    // sRGBToLinear: 0.00304 * 12.92 is about 0.03928.
    if (v <= 0.00304f)
        return v * 12.92f;
    return (float)(std::pow((double)v, 0.4166666567325592) * 1.0556000471115112 - 0.05559999868273735);
}

float sRGBToLinear(float v)
{
    if (v <= 0.03928f)
        return v / 12.92f;
    float base = (v + 0.0556f) / 1.0556f;
    return (float)std::pow((double)base, 2.4000000953674316);
}

// The number conversions of CPixelEncoder, here so that the per-pixel path
// can inline them.
inline float growUNorm(uint32_t code, uint32_t bits)
{
    if (bits == 0)
        return 0.0f;
    return (float)code / (float)maxCode(bits);
}

inline float growSNorm(uint32_t u, uint32_t bits)
{
    // Codes are sign and magnitude, not two's complement: the top bit is the sign and the other n
    // - 1 bits are the size. Negative codes divide by 2^(n-1) and positive ones by 2^(n-1) - 1.
    // With 8 bits, 0x7F gives 1.0, 0xC0 gives -64/128 = -0.5 and 0xFF gives -127/128.
    if (bits == 0)
        return 0.0f;
    uint32_t n = bits > 32 ? 32 : bits;
    bool negative = ((u >> (n - 1)) & 1) != 0;
    uint32_t magnitude = n == 1 ? 0 : (u & maxCode(n - 1));
    if (negative)
        return -((float)magnitude / (float)(1ull << (n - 1)));
    if (n == 1)
        return 0.0f;
    return (float)magnitude / (float)maxCode(n - 1);
}

inline uint32_t shrinkUNorm(float value, uint32_t bits)
{
    // Written as a negated comparison so that NaN is caught together with zero and negatives and
    // stores 0.
    if (bits == 0 || !(value > 0.0f))
        return 0;
    // A float cannot represent 2^32 - 1, so the scaling runs in double. Adding 0.5 rounds to
    // nearest: 0.5 in 8 bits gives 127.5 + 0.5 = 128. The test against scale has to precede the
    // cast, because converting an oversized or infinite value to uint32_t is undefined.
    double scale = (double)maxCode(bits);
    double code = (double)value * scale + 0.5;
    if (code >= scale)
        return maxCode(bits);
    return (uint32_t)code;
}

inline uint32_t shrinkSNorm(float value, uint32_t bits)
{
    if (bits == 0)
        return 0;
    uint32_t n = bits > 32 ? 32 : bits;
    uint32_t s = value < 0.0f ? 1 : 0;
    uint32_t limit = maxCode(n - 1); // largest magnitude the n - 1 bits hold
    uint32_t magnitude = 0;
    if (value == value) // NaN stores 0
    {
        // Negative values scale by one more than positive ones, mirroring growSNorm. With 8 bits,
        // -0.5 becomes 0.5 * 128 + 0.5 = 64.5, so magnitude 64 and code 0xC0. For -1.0 the result
        // 128.5 exceeds the 7 magnitude bits and is held at 127, giving 0xFF.
        double m = std::fabs((double)value) * ((double)maxCode(n - 1) + s) + 0.5;
        magnitude = m >= (double)limit ? limit : (uint32_t)m;
    }
    return magnitude | (n == 32 ? (s << 31) : (s << (n - 1)));
}

inline float growFloat(uint32_t code, uint32_t m, uint32_t e, uint32_t bias, bool isSigned)
{
    // The mantissa and exponent must fit inside those of a 32-bit float, because the result is
    // assembled directly in that format. The check also keeps every shift below in range.
    if (m > 23 || e == 0 || e > 8)
        return 0.0f;
    const uint32_t maxE = (1u << e) - 1;
    uint32_t E = (code >> m) & maxE;
    uint32_t M = code & ((1u << m) - 1);
    uint32_t sign = isSigned ? ((code >> (e + m)) & 1) : 0;
    float result;
    // An all-ones exponent stands for infinity or NaN. The mantissa is moved to the top of the
    // float's mantissa, so a zero one stays infinity and a non-zero one stays NaN.
    if (E == maxE)
        result = bitsFloat((255u << 23) | (M << (23 - m)));
    else if (E == 0)
        result = std::ldexp((float)M, 1 - (int)bias - (int)m); // zero or subnormal
    else
    {
        // Replaces the format's bias with the float's 127. With m = 10, e = 5 and bias 15, code
        // 0x3C00 has E = 15, which becomes 127 and yields 1.0. The smallest subnormal, code 1,
        // goes through ldexp instead and yields 2^-24.
        int exponent = (int)E - (int)bias + 127;
        if (exponent <= 0 || exponent >= 255)
            return 0.0f;
        result = bitsFloat(((uint32_t)exponent << 23) | (M << (23 - m)));
    }
    return sign ? -result : result;
}

inline uint32_t shrinkFloat(float value, uint32_t m, uint32_t e, uint32_t bias, bool isSigned, bool limitToRange)
{
    if (m > 23 || e == 0 || e > 8)
        return 0;
    const uint32_t maxE = (1u << e) - 1;
    const uint32_t bits = floatBits(value);
    const uint32_t sign = bits >> 31;
    const uint32_t F = (bits >> 23) & 0xFF;
    const uint32_t G = bits & 0x7FFFFF;
    const uint32_t signBit = isSigned ? (sign << (e + m)) : 0;

    // Without limiting, the exponent simply wraps to e bits and the mantissa is cut off, so an
    // out-of-range value turns into an unrelated code instead of saturating.
    if (!limitToRange)
    {
        uint32_t exponent = F == 0 ? 0 : (F + bias - 127) & maxE;
        return signBit | (exponent << m) | (G >> (23 - m));
    }
    // NaN has to be tested before the sign, otherwise a NaN with its sign bit set would become 0
    // in an unsigned format. Only the top mantissa bit is set, so the original payload is lost.
    if (F == 255 && G != 0) // NaN stays NaN
        return signBit | (maxE << m) | (m ? (1u << (m - 1)) : 0);
    // From here on negatives are 0 in unsigned formats, and that includes negative infinity,
    // because this test comes before the infinity test.
    if (sign && !isSigned)
        return 0;
    if (F == 255) // infinity
        return signBit | (maxE << m);
    if (F == 0) // zero, and float subnormals far below any target's range
        return signBit;
    int exponent = (int)F - 127 + (int)bias;
    // The all-ones exponent is reserved for infinity and NaN, so finite values stop one below it.
    // With m = 10, e = 5 and bias 15, 1000000.0 gets exponent 34, is over 31, and is stored as
    // 0x7BFF, which is 65504.
    if (exponent >= (int)maxE) // too large: largest finite value
        return signBit | ((maxE - 1) << m) | ((1u << m) - 1);
    if (exponent <= 0) // too small for a normal number: subnormal, truncated
    {
        // The implicit leading 1 becomes an explicit bit and is shifted down to the subnormal
        // scale. For 2^-15 in the 10/5/15 format the exponent is 0, the shift is 13 + 1 = 14 and
        // the mantissa is 0x800000 >> 14 = 512, and 512 * 2^-24 is 2^-15 again. Shifts of 32 or
        // more are undefined in C++, hence the guard.
        uint32_t shift = 23 - m + (uint32_t)(1 - exponent);
        uint32_t mantissa = shift >= 32 ? 0 : ((0x800000u | G) >> shift);
        return signBit | mantissa;
    }
    return signBit | ((uint32_t)exponent << m) | (G >> (23 - m));
}

// A full float that holds no negative values.
inline uint32_t unsignedFloat32(float value)
{
    // Negative zero does not compare below 0.0, so its bit pattern needs the separate test on the
    // next line. NaN also fails the comparison and passes through with its bits unchanged.
    uint32_t code = (value < 0.0f) ? 0u : floatBits(value);
    return code == 0x80000000u ? 0u : code;
}
} // namespace

// ---- construction ----------------------------------------------------------

CPixelEncoder::CPixelEncoder(PixelType pixelType, EZELTVariableType type)
{
    uint8_t bits[4];
    EChannelName names[4];
    for (int k = 0; k < 4; ++k)
    {
        bits[k] = pixelType.channelBits[k];
        names[k] = MapCharToEnum(pixelType.channelName[k]);
    }
    if (pixelType.isCompressed())
    {
        // A compressed format number holds no channels.
        for (int k = 0; k < 4; ++k)
        {
            bits[k] = 0;
            names[k] = eNoChannel;
        }
    }
    init(type, bits, names);
}

CPixelEncoder::CPixelEncoder(EZELTVariableType type, uint8_t bits0, uint8_t bits1, uint8_t bits2, uint8_t bits3,
                             EChannelName name0, EChannelName name1, EChannelName name2, EChannelName name3)
{
    const uint8_t bits[4] = {bits0, bits1, bits2, bits3};
    const EChannelName names[4] = {name0, name1, name2, name3};
    init(type, bits, names);
}

void CPixelEncoder::init(EZELTVariableType type, const uint8_t bits[4], const EChannelName names[4])
{
    // The order of the steps matters. The type size must be known before isElementChannel is
    // asked, the total width before the shifts are derived, and the error bits before the
    // supported-layout check and the reader and writer kinds are set up.
    errorBits = 0;
    channelType = type;
    totalBits = 0;
    channelCount = 0;
    memset(colourData, 0, sizeof(colourData));
    for (int k = 0; k < 4; ++k)
    {
        // Names outside 0..7 cannot index the position table.
        channelNames[k] = (unsigned)names[k] < 8 ? names[k] : eNoChannel;
        bitCounts[k] = bits[k];
        totalBits += bits[k];
        if (channelNames[k] != eNoChannel)
            ++channelCount;
    }
    // 255 marks a name the pixel does not have. Unnamed positions write their index into slot 0
    // during the loop, so that slot is put back to 255 afterwards. If a name occurs twice the
    // later position wins here, and CheckDuplicatedChannels records the error.
    memset(channelPositions, 255, sizeof(channelPositions));
    for (uint8_t k = 0; k < 4; ++k)
        channelPositions[channelNames[k]] = k;
    channelPositions[0] = 255;

    typeSize = GetTypeSize();
    uint32_t offset = 0;
    for (uint8_t k = 0; k < 4; ++k)
    {
        // Offsets count from the top of the packed value, so the first channel gets the highest
        // bits. Widths 5, 6, 5 give offsets 0, 5, 11 and shifts 11, 5, 0.
        bitOffsets[k] = offset;
        offset += bitCounts[k];
        bitShifts[k] = totalBits - bitOffsets[k] - bitCounts[k];
        channelByteMasks[k] = GenerateChannelByteMask(k);
    }
    CheckPixelValidity();
    // The deeper check assumes consistent names and widths, so it runs only on layouts that passed
    // the first checks. An empty layout, such as a compressed format produces, has nothing to
    // address and stays free of errors.
    if (errorBits == 0 && totalBits != 0)
        checkSupportedLayout();
    initCodeKinds();
}

// Folds channel type and width into one reader and one writer per position,
// matching GetChannelFloat and the writer EncodeFrom picks for the type.
void CPixelEncoder::initCodeKinds()
{
    const bool isFloat = channelType == eZELTVarTypeSignedFloat || channelType == eZELTVarTypeUnsignedFloat;
    const bool isSigned = channelType == eZELTVarTypeSignedFloat;
    for (uint8_t k = 0; k < 4; ++k)
    {
        const uint32_t n = bitCounts[k];
        // 0 sends readCode and writeCode to the packed 64-bit path; 1, 2 or 4 means the channel is
        // addressed as whole bytes at its own position.
        elementBytes[k] = isElementChannel(k) ? (uint8_t)(n / 8) : 0;
        unormDivisors[k] = (float)maxCode(n);
        // eKindNone leaves the stored bits alone, whereas eKindZero as a writer actively stores
        // code 0. An unsigned float of an unlisted width is therefore cleared, while a signed one
        // is skipped.
        uint8_t read = eKindZero, write = eKindNone; // unknown types read 0.0 and write nothing
        if (knownType() && isFloat)
        {
            switch (n)
            {
            case 16:
                read = isSigned ? eKindHalf : eKindUHalf;
                write = isSigned ? eKindHalf : eKindUHalf;
                break;
            case 32:
                read = eKindFloat32;
                write = isSigned ? eKindFloat32 : eKindUFloat32;
                break;
            case 11: read = write = eKindFloat11; break;
            case 10: read = write = eKindFloat10; break;
            default: write = isSigned ? eKindNone : eKindZero; break;
            }
        }
        else if (knownType())
        {
            read = write = isSignedNorm(channelType) ? eKindSNorm : eKindUNorm;
            if (n == 0)
                read = eKindZero;
        }
        readKinds[k] = read;
        writeKinds[k] = write;
    }
    // Tables and plan depend on the widths, names and channel type set in init, so none from
    // before may survive.
    memset(colourSpaceCalls, 0, sizeof(colourSpaceCalls));
    memset(colourSpaceTablesBuilt, 0, sizeof(colourSpaceTablesBuilt));
    encodePlan.valid = false;
}

uint8_t CPixelEncoder::GetTypeSize() const
{
    // Channel types come from files as unsigned numbers: compare them so.
    const uint32_t type = (uint32_t)channelType;
    // The range tests rely on the enum listing its types in groups of rising width: 8-bit, then
    // 16-bit, then 32-bit including the floats. Anything beyond returns 0, which knownType treats
    // as an unknown type.
    if (type <= eZELTVarTypeSignedByte)
        return 8;
    if (type <= eZELTVarTypeSignedShort)
        return 16;
    if (type <= eZELTVarTypeUnsignedFloat)
        return 32;
    return 0;
}

bool CPixelEncoder::isElementChannel(uint8_t position) const
{
    // An element channel is stored as whole little-endian bytes at position times width, instead
    // of as a field in the packed value. For float types 16-bit channels qualify too, although the
    // type size is 32; 10 and 11 bit floats remain packed.
    uint8_t n = bitCounts[position];
    if (n == 0)
        return false;
    if (n == typeSize)
        return true;
    return (channelType == eZELTVarTypeSignedFloat || channelType == eZELTVarTypeUnsignedFloat) && n == 16;
}

uint64_t CPixelEncoder::GenerateChannelByteMask(uint8_t position) const
{
    if (position > 3)
        return 0;
    // For an element channel the result is its position, not a bit mask, so it may be used as a
    // mask only on the packed path.
    if (isElementChannel(position))
        return position;
    uint64_t mask = 0;
    uint32_t shift = bitShifts[position];
    for (uint32_t b = shift; b < shift + bitCounts[position] && b < 64; ++b)
        mask |= 1ull << b;
    return mask;
}

void CPixelEncoder::CheckChannelContinuity()
{
    // Used positions have to come first: names r, g, none, a set the gap error because a follows
    // an empty position.
    bool sawEmpty = false;
    for (int k = 0; k < 4; ++k)
    {
        if (channelNames[k] == eNoChannel)
            sawEmpty = true;
        else if (sawEmpty)
            errorBits |= ePixelErrorGap;
    }
}

void CPixelEncoder::CheckDuplicatedChannels()
{
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
            if (channelNames[a] != eNoChannel && channelNames[a] == channelNames[b])
                errorBits |= ePixelErrorDuplicatedChannel;
}

void CPixelEncoder::CheckInvalidChannelBits()
{
    for (int k = 0; k < 4; ++k)
    {
        if (channelNames[k] != eNoChannel && bitCounts[k] == 0)
            errorBits |= ePixelErrorNamedWithoutBits;
        if (channelNames[k] == eNoChannel && bitCounts[k] != 0)
            errorBits |= ePixelErrorBitsWithoutName;
    }
}

void CPixelEncoder::CheckValidTotalBits()
{
    if (totalBits % 8 != 0)
        errorBits |= ePixelErrorPartialByte;
}

void CPixelEncoder::CheckPixelValidity()
{
    // These checks only add error bits and never clear old ones; init resets them beforehand. The
    // limits of what the encoder can address are tested separately in checkSupportedLayout.
    CheckChannelContinuity();
    CheckDuplicatedChannels();
    CheckInvalidChannelBits();
    CheckValidTotalBits();
}

// Refuses layouts this encoder cannot address: wider than its 16 bytes,
// packed fields past the 64-bit packed value, channels that overlap, and
// float widths the channel type has no encoding for.
void CPixelEncoder::checkSupportedLayout()
{
    if (!knownType())
        errorBits |= ePixelErrorUnsupportedType;
    // Stopping here keeps the bit indices below within the two 64-bit words of the occupancy map.
    if (totalBits > 128)
    {
        errorBits |= ePixelErrorTooWide;
        return;
    }
    uint64_t used[2] = {0, 0};
    for (uint8_t k = 0; k < 4; ++k)
    {
        uint32_t n = bitCounts[k];
        if (channelNames[k] == eNoChannel)
            continue;
        if (n > 32)
        {
            errorBits |= ePixelErrorOverlap;
            continue;
        }
        if (channelType == eZELTVarTypeSignedFloat || channelType == eZELTVarTypeUnsignedFloat)
        {
            if (n != 10 && n != 11 && n != 16 && n != 32)
                errorBits |= ePixelErrorUnsupportedType;
        }
        // Works out the channel's first bit just as readCode and writeCode will address it. Mixed
        // widths can collide: with an 8-bit type and widths 8, 4, 4, channel 0 is an element at
        // bits 0 to 7, while channel 1 is packed at shift 4 and covers bits 4 to 7 as well.
        uint32_t first = isElementChannel(k) ? k * n : bitShifts[k];
        if (!isElementChannel(k) && first + n > 64)
        {
            errorBits |= ePixelErrorFieldBeyond64;
            continue;
        }
        if (first + n > totalBits)
        {
            errorBits |= ePixelErrorOverlap;
            continue;
        }
        for (uint32_t b = first; b < first + n; ++b)
        {
            uint64_t bit = 1ull << (b & 63);
            if (used[b >> 6] & bit)
                errorBits |= ePixelErrorOverlap;
            used[b >> 6] |= bit;
        }
    }
}

// ---- raw channel access ------------------------------------------------------

ZELT_HOT_INLINE uint32_t CPixelEncoder::readCode(uint8_t p) const
{
    const uint8_t* e = colourData + p * elementBytes[p];
    switch (elementBytes[p])
    {
    case 1: return e[0];
    case 2: return (uint32_t)e[0] | ((uint32_t)e[1] << 8);
    case 4: return ZELTReadLE32(e);
    default: break;
    }
    // Shifting a 64-bit value by 64 or more is undefined, so such a field reads as 0; writeCode
    // ignores it in the same way.
    if (bitShifts[p] >= 64)
        return 0;
    return (uint32_t)((ZELTReadLE64(colourData) & channelByteMasks[p]) >> bitShifts[p]);
}

ZELT_HOT_INLINE void CPixelEncoder::writeCode(uint8_t p, uint32_t code)
{
    uint8_t* e = colourData + p * elementBytes[p];
    switch (elementBytes[p])
    {
    case 1: e[0] = (uint8_t)code; return;
    case 2:
        e[0] = (uint8_t)code;
        e[1] = (uint8_t)(code >> 8);
        return;
    case 4: ZELTWriteLE32(e, code); return;
    default: break;
    }
    if (bitShifts[p] >= 64)
        return;
    // Reads, merges and writes back the whole packed value so that neighbouring channels keep
    // their bits. Code bits outside the channel's mask are dropped.
    uint64_t packed = ZELTReadLE64(colourData);
    packed = (packed & ~channelByteMasks[p]) | (((uint64_t)code << bitShifts[p]) & channelByteMasks[p]);
    ZELTWriteLE64(colourData, packed);
}

ZELT_HOT_INLINE float CPixelEncoder::decode(uint8_t p, uint32_t code) const
{
    switch (readKinds[p])
    {
    // Gives the same result as growUNorm with the divisor prepared once in initCodeKinds. Width 0
    // never gets this kind, so the divisor is not 0.
    case eKindUNorm: return (float)code / unormDivisors[p];
    case eKindSNorm: return growSNorm(code, bitCounts[p]);
    case eKindHalf: return growFloat(code, 10, 5, 15, true);
    case eKindUHalf: return growFloat(code, 10, 5, 15, false);
    case eKindFloat11: return growFloat(code, 6, 5, 15, false);
    case eKindFloat10: return growFloat(code, 5, 5, 15, false);
    case eKindFloat32: return bitsFloat(code);
    default: return 0.0f;
    }
}

ZELT_HOT_INLINE float CPixelEncoder::readFloat(uint8_t p) const
{
    return decode(p, readCode(p));
}

ZELT_HOT_INLINE uint32_t CPixelEncoder::encode(uint8_t p, float value) const
{
    // The kind was fixed in initCodeKinds; the float kinds pass limitToRange, so oversized values
    // saturate instead of wrapping.
    switch (writeKinds[p])
    {
    case eKindUNorm: return shrinkUNorm(value, bitCounts[p]);
    case eKindSNorm: return shrinkSNorm(value, bitCounts[p]);
    case eKindHalf: return shrinkFloat(value, 10, 5, 15, true, true);
    case eKindUHalf: return shrinkFloat(value, 10, 5, 15, false, true);
    case eKindFloat11: return shrinkFloat(value, 6, 5, 15, false, true);
    case eKindFloat10: return shrinkFloat(value, 5, 5, 15, false, true);
    case eKindFloat32: return floatBits(value);
    case eKindUFloat32: return unsignedFloat32(value);
    default: return 0;
    }
}

bool CPixelEncoder::OverwriteColourData(const uint8_t* src)
{
    if (!src)
        return false;
    // The source must provide at least GetColourDataSize() bytes. Bytes of the 16-byte buffer
    // beyond that keep their old content.
    memcpy(colourData, src, GetColourDataSize());
    return true;
}

float CPixelEncoder::GetChannelFloat(EChannelName name) const
{
    // The range test guards the eight-entry position table. A missing alpha or x channel reads as
    // 1.0, so pixels without alpha count as opaque, and other missing channels read as 0.0.
    uint8_t p = (unsigned)name < 8 ? channelPositions[name] : 255;
    if (p == 255)
        return (name == eAlpha || name == eUnspecified) ? 1.0f : 0.0f;
    return decode(p, readCode(p));
}

void CPixelEncoder::SetChannelUNorm(EChannelName name, const float& value)
{
    // The setter chooses the encoding, not the channel type: the value is written as unsigned
    // normalised whatever type the encoder was built with. A name the pixel lacks is ignored.
    uint8_t p = (unsigned)name < 8 ? channelPositions[name] : 255;
    if (p != 255)
        writeCode(p, ShrinkFloatToUNorm(value, bitCounts[p]));
}

void CPixelEncoder::SetChannelSNorm(EChannelName name, const float& value)
{
    uint8_t p = (unsigned)name < 8 ? channelPositions[name] : 255;
    if (p != 255)
        writeCode(p, ShrinkFloatToSNorm(value, bitCounts[p]));
}

void CPixelEncoder::SetChannelUFloat(EChannelName name, const float& value)
{
    uint8_t p = (unsigned)name < 8 ? channelPositions[name] : 255;
    if (p == 255)
        return;
    uint32_t code = 0;
    switch (bitCounts[p])
    {
    case 11: code = ShrinkFloat(value, 6, 5, 15, false, true); break;
    case 16: code = ShrinkFloat(value, 10, 5, 15, false, true); break;
    case 10: code = ShrinkFloat(value, 5, 5, 15, false, true); break;
    case 32: code = unsignedFloat32(value); break;
    // Other widths keep code 0, so the channel is cleared rather than left as it was.
    default: break;
    }
    writeCode(p, code);
}

void CPixelEncoder::SetChannelSFloat(EChannelName name, const float& value)
{
    uint8_t p = (unsigned)name < 8 ? channelPositions[name] : 255;
    if (p == 255)
        return;
    switch (bitCounts[p])
    {
    case 16: writeCode(p, ShrinkFloat(value, 10, 5, 15, true, true)); break;
    case 32: writeCode(p, floatBits(value)); break;
    // These widths have no sign bit, so the unsigned writer handles them and negative values
    // become 0.
    case 11:
    case 10: SetChannelUFloat(name, value); break;
    default: break;
    }
}

// Writes one channel with the writer of the channel type (unsigned or signed
// normalised, signed or unsigned float).
ZELT_HOT_INLINE void CPixelEncoder::writeChannel(EChannelName name, float value)
{
    uint8_t p = (unsigned)name < 8 ? channelPositions[name] : 255;
    if (p == 255 || writeKinds[p] == eKindNone)
        return;
    writeCode(p, encode(p, value));
}

// ---- number conversions ----------------------------------------------------

float CPixelEncoder::GrowUNormToFloat(const uint32_t& code, const uint8_t& bits) const
{
    return growUNorm(code, bits);
}

float CPixelEncoder::GrowSNormToFloat(const int32_t& code, const uint8_t& bits) const
{
    return growSNorm((uint32_t)code, bits);
}

uint32_t CPixelEncoder::ShrinkFloatToUNorm(const float& value, const uint8_t& bits) const
{
    return shrinkUNorm(value, bits);
}

uint32_t CPixelEncoder::ShrinkFloatToSNorm(const float& value, const uint8_t& bits) const
{
    return shrinkSNorm(value, bits);
}

float CPixelEncoder::GrowFloat(const uint32_t& code, const uint8_t& mantissaBits, const uint8_t& exponentBits,
                               const uint8_t& bias, const bool& isSigned) const
{
    return growFloat(code, mantissaBits, exponentBits, bias, isSigned);
}

uint32_t CPixelEncoder::ShrinkFloat(const float& value, const uint8_t& mantissaBits, const uint8_t& exponentBits,
                                    const uint8_t& bias, const bool& isSigned, const bool& limitToRange) const
{
    return shrinkFloat(value, mantissaBits, exponentBits, bias, isSigned, limitToRange);
}

int32_t CPixelEncoder::ResizeSInt(const int32_t& value, const uint8_t& fromBits, const uint8_t& toBits) const
{
    if (fromBits == 0 || toBits == 0)
        return 0;
    uint32_t from = fromBits > 32 ? 32 : fromBits, to = toBits > 32 ? 32 : toBits;
    // Moving the field to the top of 64 bits and shifting back arithmetically copies its sign bit
    // downwards, so 0xFF with fromBits 8 becomes -1.
    int64_t v = (int64_t)((uint64_t)(uint32_t)value << (64 - from)) >> (64 - from); // sign-extend
    // The range is symmetric, leaving out the most negative two's complement value. Reducing to 8
    // bits turns 200 into 127 and -128 into -127.
    int64_t limit = (int64_t)(1ull << (to - 1)) - 1;
    if (v > limit)
        v = limit;
    if (v < -limit)
        v = -limit;
    return (int32_t)v;
}

// ---- whole-pixel operations ------------------------------------------------

namespace
{
enum EGreyMode : uint8_t
{
    eGreyNone,      // L, I and G stay 0.0
    eGreyCopy,      // a source grey channel
    eGreyLuminance, // weighted sum of the source's r, g, b
    eGreyMean       // mean of the source's r, g, b
};
// Markers that share a byte with source positions. Real positions are 0 to 3, so they cannot be
// confused with these.
const uint8_t kFixedCode = 254, kGreyValue = 255;

// One step of the luminance and mean sums. When the term is NaN the sum
// takes the term's NaN, sign included, whichever operand order the compiler
// picks for the addition.
inline float addTerm(float sum, float term)
{
    return term != term ? term + 0.0f : sum + term;
}
// Tables cost about as much to fill as this many calls through the formulas.
const uint32_t kTableAfterCalls = 256;
} // namespace

ZELT_HOT_INLINE bool CPixelEncoder::encodePlanFits(const CPixelEncoder& source) const
{
    const SEncodePlan& plan = encodePlan;
    // Only type, names and widths are compared, because the plan holds no pixel data. A different
    // source object with the same layout can therefore reuse it.
    return plan.valid && plan.sourceType == source.channelType &&
           memcmp(plan.sourceNames, source.channelNames, sizeof(plan.sourceNames)) == 0 &&
           memcmp(plan.sourceBits, source.bitCounts, sizeof(plan.sourceBits)) == 0;
}

// Resolves the rules of EncodeFrom for the source's layout: which grey value
// to make, and for each channel this pixel has (in the order r, g, b, a, l, i,
// x) whether it takes a source channel, the grey value or a fixed value.
void CPixelEncoder::buildEncodePlan(const CPixelEncoder& source)
{
    SEncodePlan& plan = encodePlan;
    plan.sourceType = source.channelType;
    memcpy(plan.sourceNames, source.channelNames, sizeof(plan.sourceNames));
    memcpy(plan.sourceBits, source.bitCounts, sizeof(plan.sourceBits));
    plan.greyMode = eGreyNone;
    plan.greyCount = 0;

    const bool srcL = source.has(eLuminance), srcI = source.has(eIntensity);
    const bool dstL = has(eLuminance), dstI = has(eIntensity);
    // Which of L, I and G take the grey value; the others stay 0.0.
    bool setL = false, setI = false, setG = false;
    if (dstL || dstI || srcL || srcI)
    {
        // The cases are tried in order: luminance to luminance first, then source intensity, then
        // source luminance feeding intensity, and last a value computed from r, g and b. If both
        // pixels have luminance, a target intensity channel stays 0.0. setG covers each of r, g
        // and b that the source lacks, so a luminance-only source fills all three with grey.
        if (dstL && srcL)
        {
            plan.greyMode = eGreyCopy;
            plan.greyPositions[plan.greyCount++] = source.channelPositions[eLuminance];
            setL = setG = true;
        }
        else if (srcI)
        {
            plan.greyMode = eGreyCopy;
            plan.greyPositions[plan.greyCount++] = source.channelPositions[eIntensity];
            (dstI ? setI : setL) = true;
            setG = true;
        }
        else if (srcL)
        {
            plan.greyMode = eGreyCopy;
            plan.greyPositions[plan.greyCount++] = source.channelPositions[eLuminance];
            setI = setG = true;
        }
        else
        {
            plan.greyMode = dstL ? eGreyLuminance : eGreyMean;
            const float weights[3] = {kLumR, kLumG, kLumB};
            int k = 0;
            for (EChannelName c : {eRed, eGreen, eBlue})
            {
                // The weight index advances even for a missing channel, which keeps each weight
                // with its colour. The weights are not rescaled: a source with only red at 1.0
                // gives luminance 0.2126, while the mean divides by the channels present and gives
                // 1.0.
                if (source.has(c))
                {
                    plan.greyPositions[plan.greyCount] = source.channelPositions[c];
                    plan.greyWeights[plan.greyCount++] = weights[k];
                }
                ++k;
            }
            (dstL ? setL : setI) = true;
        }
    }

    plan.writeCount = 0;
    auto addWrite = [&](EChannelName c, uint8_t from, float fixedValue) {
        const uint8_t p = channelPositions[c];
        // Channels the target lacks or cannot write are left out of the plan, so the loop in
        // EncodeFrom needs no such test.
        if (p == 255 || writeKinds[p] == eKindNone)
            return;
        const uint8_t w = plan.writeCount++;
        plan.writePositions[w] = p;
        plan.writeSources[w] = from;
        plan.writeTables[w] = false;
        // The fixed value is encoded once here in the target's own format; 1.0 in an 8-bit
        // unsigned normalised alpha is stored as 255.
        plan.fixedCodes[w] = encode(p, fixedValue);
    };
    auto sourceOr = [&](EChannelName c, uint8_t otherwise) {
        return source.has(c) ? source.channelPositions[c] : otherwise;
    };
    const uint8_t grey = setG ? kGreyValue : kFixedCode;
    for (EChannelName c : {eRed, eGreen, eBlue})
        addWrite(c, sourceOr(c, grey), 0.0f);
    // Alpha and x stand in for each other: each takes its own source channel first, then the other
    // one, and becomes 1.0 if the source has neither.
    addWrite(eAlpha, sourceOr(eAlpha, sourceOr(eUnspecified, kFixedCode)), 1.0f);
    addWrite(eLuminance, setL ? kGreyValue : kFixedCode, 0.0f);
    addWrite(eIntensity, setI ? kGreyValue : kFixedCode, 0.0f);
    addWrite(eUnspecified, sourceOr(eUnspecified, sourceOr(eAlpha, kFixedCode)), 1.0f);
    // Restarting the count means tables are filled only after this layout has been used often
    // enough. Sources that alternate between layouts rebuild the plan each time and stay with the
    // formulas.
    plan.uses = 0;
    plan.valid = true;
}

// A channel copied from a source channel of at most 8 bits has at most 256
// source codes: tabulate its code with the formulas once.
void CPixelEncoder::buildEncodeTables(const CPixelEncoder& source)
{
    SEncodePlan& plan = encodePlan;
    for (uint8_t w = 0; w < plan.writeCount; ++w)
    {
        const uint8_t p = plan.writePositions[w], from = plan.writeSources[w];
        // The markers for fixed and grey values are above 3 and get width 0, which rules out a
        // table for them. Tables are indexed by the raw source code and hold the target code.
        const uint32_t n = from < 4 ? source.bitCounts[from] : 0;
        plan.writeTables[w] = n >= 1 && n <= 8;
        if (plan.writeTables[w])
            for (uint32_t code = 0; code <= maxCode(n); ++code)
                plan.tables[w][code] = encode(p, source.decode(from, code));
    }
}

CPixelEncoder& CPixelEncoder::EncodeFrom(CPixelEncoder& source)
{
    if (source.errorBits != 0 || errorBits != 0)
        return *this;
    if (!encodePlanFits(source))
        buildEncodePlan(source);
    SEncodePlan& plan = encodePlan;
    // The count stops at the threshold, so the tables are filled exactly once per plan and the
    // counter cannot overflow.
    if (plan.uses < kTableAfterCalls && ++plan.uses == kTableAfterCalls)
        buildEncodeTables(source);
    // Clearing first gives 0 to channels that have no entry in the plan, since the loop below
    // writes only the planned ones.
    memset(colourData, 0, sizeof(colourData));

    float grey = 0.0f;
    switch (plan.greyMode)
    {
    case eGreyCopy: grey = source.readFloat(plan.greyPositions[0]); break;
    case eGreyLuminance:
        for (uint8_t k = 0; k < plan.greyCount; ++k)
            grey = addTerm(grey, plan.greyWeights[k] * source.readFloat(plan.greyPositions[k]));
        break;
    case eGreyMean:
        for (uint8_t k = 0; k < plan.greyCount; ++k)
            grey = addTerm(grey, source.readFloat(plan.greyPositions[k]));
        if (plan.greyCount)
            grey /= (float)plan.greyCount;
        break;
    default: break;
    }

    for (uint8_t w = 0; w < plan.writeCount; ++w)
    {
        const uint8_t p = plan.writePositions[w], from = plan.writeSources[w];
        uint32_t code;
        if (from == kFixedCode)
            code = plan.fixedCodes[w];
        else if (from == kGreyValue)
            code = encode(p, grey);
        else if (plan.writeTables[w])
            code = plan.tables[w][source.readCode(from)];
        else
            code = encode(p, source.readFloat(from));
        writeCode(p, code);
    }
    return *this;
}

void CPixelEncoder::ConvertToColourSpace(EZELTColourSpace target, EZELTColourSpace source)
{
    float (*convert)(float);
    uint8_t direction;
    // Only these two directions do anything; equal or other colour spaces leave the pixel
    // unchanged. Each direction has its own call counter and its own tables.
    if (target == eZELTCSpacesRGB && source == eZELTCSpacelRGB)
    {
        convert = linearToSRGB;
        direction = 0;
    }
    else if (target == eZELTCSpacelRGB && source == eZELTCSpacesRGB)
    {
        convert = sRGBToLinear;
        direction = 1;
    }
    else
        return;
    if (!colourSpaceTablesBuilt[direction] && ++colourSpaceCalls[direction] >= kTableAfterCalls)
        buildColourSpaceTables(direction, convert);
    const bool tables = colourSpaceTablesBuilt[direction];
    // Alpha and x are not in the list because they carry no colour and stay as they are.
    for (EChannelName c : {eRed, eGreen, eBlue, eLuminance, eIntensity})
    {
        const uint8_t p = channelPositions[c];
        if (p == 255)
            continue;
        // Wider channels, and those without a writer, have no table even once the direction is
        // built, so they still take the float path, where writeChannel skips the unwritable ones.
        if (tables && colourSpaceTableUsed[direction][p])
            writeCode(p, colourSpaceTables[direction][p][readCode(p)]);
        else
            writeChannel(c, convert(GetChannelFloat(c)));
    }
}

// A channel of at most 8 bits has at most 256 codes, and its converted code
// depends on nothing else: tabulate it once with the per-channel path.
void CPixelEncoder::buildColourSpaceTables(uint8_t direction, float (*convert)(float))
{
    for (uint8_t p = 0; p < 4; ++p)
    {
        const uint32_t n = bitCounts[p];
        bool& used = colourSpaceTableUsed[direction][p];
        // Positions without a table are marked explicitly, because ConvertToColourSpace consults
        // this flag for each position once the direction counts as built.
        used = n >= 1 && n <= 8 && writeKinds[p] != eKindNone;
        if (!used)
            continue;
        for (uint32_t code = 0; code <= maxCode(n); ++code)
            colourSpaceTables[direction][p][code] = (uint8_t)(encode(p, convert(decode(p, code))) & maxCode(n));
    }
    colourSpaceTablesBuilt[direction] = true;
}

} // namespace zeltexture
