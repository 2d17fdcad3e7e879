#include "ZELTPixelConversion.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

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
    static const uint8_t kLetters[8] = {0, 'r', 'g', 'b', 'a', 'l', 'i', 'x'};
    return (unsigned)name < 8 ? kLetters[name] : 0;
}

namespace
{
uint32_t floatBits(float f)
{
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
    return bits >= 32 ? 0xFFFFFFFFu : (uint32_t)((1ull << bits) - 1);
}

bool isSignedNorm(EZELTVariableType type)
{
    return type == eZELTVarTypeSignedByteNorm || type == eZELTVarTypeSignedByte ||
           type == eZELTVarTypeSignedShortNorm || type == eZELTVarTypeSignedShort ||
           type == eZELTVarTypeSignedIntegerNorm || type == eZELTVarTypeSignedInteger;
}

// Luminance weights and the colour-space constants.
const float kLumR = 0.2126f, kLumG = 0.7152f, kLumB = 0.0722f;

float linearToSRGB(float v)
{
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
    memset(channelPositions, 255, sizeof(channelPositions));
    for (uint8_t k = 0; k < 4; ++k)
        channelPositions[channelNames[k]] = k;
    channelPositions[0] = 255;

    typeSize = GetTypeSize();
    uint32_t offset = 0;
    for (uint8_t k = 0; k < 4; ++k)
    {
        bitOffsets[k] = offset;
        offset += bitCounts[k];
        bitShifts[k] = totalBits - bitOffsets[k] - bitCounts[k];
        channelByteMasks[k] = GenerateChannelByteMask(k);
    }
    CheckPixelValidity();
    if (errorBits == 0 && totalBits != 0)
        checkSupportedLayout();
}

uint8_t CPixelEncoder::GetTypeSize() const
{
    // Channel types come from files as unsigned numbers: compare them so.
    const uint32_t type = (uint32_t)channelType;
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

uint32_t CPixelEncoder::readCode(uint8_t p) const
{
    if (isElementChannel(p))
    {
        const uint8_t* e = colourData + p * (bitCounts[p] / 8);
        switch (bitCounts[p])
        {
        case 8: return e[0];
        case 16: return (uint32_t)e[0] | ((uint32_t)e[1] << 8);
        default: return ZELTReadLE32(e);
        }
    }
    if (bitShifts[p] >= 64)
        return 0;
    return (uint32_t)((ZELTReadLE64(colourData) & channelByteMasks[p]) >> bitShifts[p]);
}

void CPixelEncoder::writeCode(uint8_t p, uint32_t code)
{
    if (isElementChannel(p))
    {
        uint8_t* e = colourData + p * (bitCounts[p] / 8);
        switch (bitCounts[p])
        {
        case 8: e[0] = (uint8_t)code; break;
        case 16:
            e[0] = (uint8_t)code;
            e[1] = (uint8_t)(code >> 8);
            break;
        default: ZELTWriteLE32(e, code); break;
        }
        return;
    }
    if (bitShifts[p] >= 64)
        return;
    uint64_t packed = ZELTReadLE64(colourData);
    packed = (packed & ~channelByteMasks[p]) | (((uint64_t)code << bitShifts[p]) & channelByteMasks[p]);
    ZELTWriteLE64(colourData, packed);
}

bool CPixelEncoder::OverwriteColourData(const uint8_t* src)
{
    if (!src)
        return false;
    memcpy(colourData, src, GetColourDataSize());
    return true;
}

float CPixelEncoder::GetChannelFloat(EChannelName name) const
{
    uint8_t p = (unsigned)name < 8 ? channelPositions[name] : 255;
    if (p == 255)
        return (name == eAlpha || name == eUnspecified) ? 1.0f : 0.0f;
    if (!knownType())
        return 0.0f;
    uint32_t code = readCode(p);
    uint8_t n = bitCounts[p];
    switch (channelType)
    {
    case eZELTVarTypeSignedFloat:
    case eZELTVarTypeUnsignedFloat:
    {
        bool isSigned = channelType == eZELTVarTypeSignedFloat;
        switch (n)
        {
        case 16: return GrowFloat(code, 10, 5, 15, isSigned);
        case 32: return bitsFloat(code);
        case 11: return GrowFloat(code, 6, 5, 15, false);
        case 10: return GrowFloat(code, 5, 5, 15, false);
        default: return 0.0f;
        }
    }
    default:
        if (isSignedNorm(channelType))
            return GrowSNormToFloat((int32_t)code, n);
        return GrowUNormToFloat(code, n);
    }
}

void CPixelEncoder::SetChannelUNorm(EChannelName name, const float& value)
{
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
    case 32:
        // A full float that holds no negative values.
        code = (value < 0.0f) ? 0u : floatBits(value);
        if (code == 0x80000000u)
            code = 0;
        break;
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
    case 11:
    case 10: SetChannelUFloat(name, value); break;
    default: break;
    }
}

void CPixelEncoder::writeChannel(EChannelName name, float value)
{
    switch (channelType)
    {
    case eZELTVarTypeSignedFloat: SetChannelSFloat(name, value); break;
    case eZELTVarTypeUnsignedFloat: SetChannelUFloat(name, value); break;
    default:
        if (!knownType())
            break;
        if (isSignedNorm(channelType))
            SetChannelSNorm(name, value);
        else
            SetChannelUNorm(name, value);
        break;
    }
}

// ---- number conversions ----------------------------------------------------

float CPixelEncoder::GrowUNormToFloat(const uint32_t& code, const uint8_t& bits) const
{
    if (bits == 0)
        return 0.0f;
    return (float)code / (float)maxCode(bits);
}

float CPixelEncoder::GrowSNormToFloat(const int32_t& code, const uint8_t& bits) const
{
    if (bits == 0)
        return 0.0f;
    uint32_t n = bits > 32 ? 32 : bits;
    uint32_t u = (uint32_t)code;
    bool negative = ((u >> (n - 1)) & 1) != 0;
    uint32_t magnitude = n == 1 ? 0 : (u & maxCode(n - 1));
    if (negative)
        return -((float)magnitude / (float)(1ull << (n - 1)));
    if (n == 1)
        return 0.0f;
    return (float)magnitude / (float)maxCode(n - 1);
}

uint32_t CPixelEncoder::ShrinkFloatToUNorm(const float& value, const uint8_t& bits) const
{
    if (bits == 0 || !(value > 0.0f))
        return 0;
    double scale = (double)maxCode(bits);
    double code = (double)value * scale + 0.5;
    if (code >= scale)
        return maxCode(bits);
    return (uint32_t)code;
}

uint32_t CPixelEncoder::ShrinkFloatToSNorm(const float& value, const uint8_t& bits) const
{
    if (bits == 0)
        return 0;
    uint32_t n = bits > 32 ? 32 : bits;
    uint32_t s = value < 0.0f ? 1 : 0;
    uint32_t limit = maxCode(n - 1); // largest magnitude the n - 1 bits hold
    uint32_t magnitude = 0;
    if (value == value) // NaN stores 0
    {
        double m = std::fabs((double)value) * ((double)maxCode(n - 1) + s) + 0.5;
        magnitude = m >= (double)limit ? limit : (uint32_t)m;
    }
    return magnitude | (n == 32 ? (s << 31) : (s << (n - 1)));
}

float CPixelEncoder::GrowFloat(const uint32_t& code, const uint8_t& mantissaBits, const uint8_t& exponentBits,
                               const uint8_t& bias, const bool& isSigned) const
{
    const uint32_t m = mantissaBits, e = exponentBits;
    if (m > 23 || e == 0 || e > 8)
        return 0.0f;
    const uint32_t maxE = (1u << e) - 1;
    uint32_t E = (code >> m) & maxE;
    uint32_t M = code & ((1u << m) - 1);
    uint32_t sign = isSigned ? ((code >> (e + m)) & 1) : 0;
    float result;
    if (E == maxE)
        result = bitsFloat((255u << 23) | (M << (23 - m)));
    else if (E == 0)
        result = std::ldexp((float)M, 1 - (int)bias - (int)m); // zero or subnormal
    else
    {
        int exponent = (int)E - (int)bias + 127;
        if (exponent <= 0 || exponent >= 255)
            return 0.0f;
        result = bitsFloat(((uint32_t)exponent << 23) | (M << (23 - m)));
    }
    return sign ? -result : result;
}

uint32_t CPixelEncoder::ShrinkFloat(const float& value, const uint8_t& mantissaBits, const uint8_t& exponentBits,
                                    const uint8_t& bias, const bool& isSigned, const bool& limitToRange) const
{
    const uint32_t m = mantissaBits, e = exponentBits;
    if (m > 23 || e == 0 || e > 8)
        return 0;
    const uint32_t maxE = (1u << e) - 1;
    const uint32_t bits = floatBits(value);
    const uint32_t sign = bits >> 31;
    const uint32_t F = (bits >> 23) & 0xFF;
    const uint32_t G = bits & 0x7FFFFF;
    const uint32_t signBit = isSigned ? (sign << (e + m)) : 0;

    if (!limitToRange)
    {
        uint32_t exponent = F == 0 ? 0 : (F + bias - 127) & maxE;
        return signBit | (exponent << m) | (G >> (23 - m));
    }
    if (F == 255 && G != 0) // NaN stays NaN
        return signBit | (maxE << m) | (m ? (1u << (m - 1)) : 0);
    if (sign && !isSigned)
        return 0;
    if (F == 255) // infinity
        return signBit | (maxE << m);
    if (F == 0) // zero, and float subnormals far below any target's range
        return signBit;
    int exponent = (int)F - 127 + (int)bias;
    if (exponent >= (int)maxE) // too large: largest finite value
        return signBit | ((maxE - 1) << m) | ((1u << m) - 1);
    if (exponent <= 0) // too small for a normal number: subnormal, truncated
    {
        uint32_t shift = 23 - m + (uint32_t)(1 - exponent);
        uint32_t mantissa = shift >= 32 ? 0 : ((0x800000u | G) >> shift);
        return signBit | mantissa;
    }
    return signBit | ((uint32_t)exponent << m) | (G >> (23 - m));
}

int32_t CPixelEncoder::ResizeSInt(const int32_t& value, const uint8_t& fromBits, const uint8_t& toBits) const
{
    if (fromBits == 0 || toBits == 0)
        return 0;
    uint32_t from = fromBits > 32 ? 32 : fromBits, to = toBits > 32 ? 32 : toBits;
    int64_t v = (int64_t)((uint64_t)(uint32_t)value << (64 - from)) >> (64 - from); // sign-extend
    int64_t limit = (int64_t)(1ull << (to - 1)) - 1;
    if (v > limit)
        v = limit;
    if (v < -limit)
        v = -limit;
    return (int32_t)v;
}

// ---- whole-pixel operations ------------------------------------------------

CPixelEncoder& CPixelEncoder::EncodeFrom(CPixelEncoder& source)
{
    if (source.errorBits != 0 || errorBits != 0)
        return *this;
    memset(colourData, 0, sizeof(colourData));
    float L = 0.0f, I = 0.0f, G = 0.0f;
    const bool srcL = source.has(eLuminance), srcI = source.has(eIntensity);
    const bool dstL = has(eLuminance), dstI = has(eIntensity);
    if (dstL || dstI || srcL || srcI)
    {
        if (dstL && srcL)
            L = G = source.GetChannelFloat(eLuminance);
        else if (srcI)
        {
            float v = source.GetChannelFloat(eIntensity);
            if (dstI)
                I = v;
            else
                L = v;
            G = v;
        }
        else if (srcL)
            I = G = source.GetChannelFloat(eLuminance);
        else if (dstL)
        {
            if (source.has(eRed))
                L += kLumR * source.GetChannelFloat(eRed);
            if (source.has(eGreen))
                L += kLumG * source.GetChannelFloat(eGreen);
            if (source.has(eBlue))
                L += kLumB * source.GetChannelFloat(eBlue);
        }
        else
        {
            int count = 0;
            for (EChannelName c : {eRed, eGreen, eBlue})
                if (source.has(c))
                {
                    I += source.GetChannelFloat(c);
                    ++count;
                }
            if (count)
                I /= (float)count;
        }
    }
    if (!knownType())
        return *this;

    for (EChannelName c : {eRed, eGreen, eBlue})
        if (has(c))
            writeChannel(c, source.has(c) ? source.GetChannelFloat(c) : G);
    if (has(eAlpha))
        writeChannel(eAlpha, source.has(eAlpha) ? source.GetChannelFloat(eAlpha)
                                                : source.GetChannelFloat(eUnspecified));
    if (dstL)
        writeChannel(eLuminance, L);
    if (dstI)
        writeChannel(eIntensity, I);
    if (has(eUnspecified))
        writeChannel(eUnspecified, source.has(eUnspecified) ? source.GetChannelFloat(eUnspecified)
                                                            : source.GetChannelFloat(eAlpha));
    return *this;
}

void CPixelEncoder::ConvertToColourSpace(EZELTColourSpace target, EZELTColourSpace source)
{
    float (*convert)(float);
    if (target == eZELTCSpacesRGB && source == eZELTCSpacelRGB)
        convert = linearToSRGB;
    else if (target == eZELTCSpacelRGB && source == eZELTCSpacesRGB)
        convert = sRGBToLinear;
    else
        return;
    for (EChannelName c : {eRed, eGreen, eBlue, eLuminance, eIntensity})
        if (has(c))
            writeChannel(c, convert(GetChannelFloat(c)));
}
} // namespace zeltexture
