// Per-pixel conversion between uncompressed layouts, and the standard-layout test.
#ifndef ZELTPIXELCONVERSION_H
#define ZELTPIXELCONVERSION_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

namespace zeltexture
{
// True for RGBA 8.8.8.8 / channel type 0, RGBA 16.16.16.16 / 4 and
// RGBA 32.32.32.32 / 8 or 12: the layouts the image operations accept.
ZELT_EXPORT bool isStandardPixelType(const PixelType& pixelType, const EZELTVariableType& channelType);

// Channel letters of a PixelType ('r','g','b','a','l','i','x') to channel
// names 1 to 7 and back; anything else maps to 0.
ZELT_EXPORT EChannelName MapCharToEnum(uint8_t letter);
ZELT_EXPORT uint8_t MapEnumToChar(EChannelName name);

// Error bits of CPixelEncoder::GetError.
enum EPixelEncoderError
{
    ePixelErrorDuplicatedChannel = 0x01, // two positions carry the same name
    ePixelErrorNamedWithoutBits = 0x02,  // a named position has width 0
    ePixelErrorBitsWithoutName = 0x04,   // an unnamed position has a width
    ePixelErrorGap = 0x08,               // a named position follows an empty one
    ePixelErrorPartialByte = 0x10,       // total width is not a multiple of 8
    ePixelErrorTooWide = 0x20,           // pixel wider than 128 bits
    ePixelErrorFieldBeyond64 = 0x40,     // a packed field reaches past bit 63
    ePixelErrorOverlap = 0x80,           // channels overlap, leave the pixel or exceed 32 bits
    ePixelErrorUnsupportedType = 0x100   // channel type unknown, or a float width it cannot encode
};

// Holds one pixel of any uncompressed layout and channel type, reads and
// writes its channels as floats, and converts between colour spaces.
class ZELT_EXPORT CPixelEncoder
{
public:
    CPixelEncoder(PixelType pixelType, EZELTVariableType channelType);
    CPixelEncoder(EZELTVariableType channelType, uint8_t bits0, uint8_t bits1, uint8_t bits2, uint8_t bits3,
                  EChannelName name0, EChannelName name1, EChannelName name2, EChannelName name3);
    CPixelEncoder(const CPixelEncoder& other) = default;
    CPixelEncoder& operator=(const CPixelEncoder& other) = default;

    uint32_t GetBitsPerPixel() const { return totalBits; }
    uint32_t GetError() const { return errorBits; }
    // Bytes of the held pixel; never more than the 16 bytes the encoder holds.
    uint32_t GetColourDataSize() const { return totalBits > 128 ? 16 : totalBits / 8; }
    const uint8_t* GetColourData() const { return colourData; }
    uint8_t* GetColourData() { return colourData; }
    uint8_t GetTypeSize() const;

    bool OverwriteColourData(const uint8_t* src);
    float GetChannelFloat(EChannelName name) const;
    void SetChannelUNorm(EChannelName name, const float& value);
    void SetChannelSNorm(EChannelName name, const float& value);
    void SetChannelUFloat(EChannelName name, const float& value);
    void SetChannelSFloat(EChannelName name, const float& value);
    CPixelEncoder& EncodeFrom(CPixelEncoder& source);
    void ConvertToColourSpace(EZELTColourSpace target, EZELTColourSpace source);

    // Number conversions.
    float GrowUNormToFloat(const uint32_t& code, const uint8_t& bits) const;
    float GrowSNormToFloat(const int32_t& code, const uint8_t& bits) const;
    uint32_t ShrinkFloatToUNorm(const float& value, const uint8_t& bits) const;
    uint32_t ShrinkFloatToSNorm(const float& value, const uint8_t& bits) const;
    float GrowFloat(const uint32_t& code, const uint8_t& mantissaBits, const uint8_t& exponentBits,
                    const uint8_t& bias, const bool& isSigned) const;
    // With limitToRange, values outside the target's range saturate (largest
    // finite value, 0 for negatives in unsigned formats, subnormals for tiny
    // values); infinities and NaN keep their meaning.
    uint32_t ShrinkFloat(const float& value, const uint8_t& mantissaBits, const uint8_t& exponentBits,
                         const uint8_t& bias, const bool& isSigned, const bool& limitToRange) const;
    int32_t ResizeSInt(const int32_t& value, const uint8_t& fromBits, const uint8_t& toBits) const;

    // Layout helpers.
    uint64_t GenerateChannelByteMask(uint8_t position) const;
    void CheckChannelContinuity();
    void CheckDuplicatedChannels();
    void CheckInvalidChannelBits();
    void CheckValidTotalBits();
    void CheckPixelValidity();

private:
    // How a position's code turns into a float (reading) and a float into a
    // code (writing with the writer of the channel type); fixed per layout.
    enum ECodeKind : uint8_t
    {
        eKindNone,      // nothing is written
        eKindZero,      // reads 0.0 / writes 0
        eKindUNorm,
        eKindSNorm,
        eKindHalf,      // 16-bit float with sign
        eKindUHalf,     // 16-bit float without sign
        eKindFloat11,
        eKindFloat10,
        eKindFloat32,   // the float's own bits
        eKindUFloat32   // the float's own bits, negatives stored as 0
    };

    ZELT_HIDDEN void init(EZELTVariableType type, const uint8_t bits[4], const EChannelName names[4]);
    ZELT_HIDDEN void initCodeKinds();
    ZELT_HIDDEN void checkSupportedLayout();
    ZELT_HIDDEN bool isElementChannel(uint8_t position) const;
    ZELT_HIDDEN uint32_t readCode(uint8_t position) const;
    ZELT_HIDDEN void writeCode(uint8_t position, uint32_t code);
    ZELT_HIDDEN float decode(uint8_t position, uint32_t code) const;
    ZELT_HIDDEN uint32_t encode(uint8_t position, float value) const;
    ZELT_HIDDEN void writeChannel(EChannelName name, float value);
    ZELT_HIDDEN float readFloat(uint8_t position) const;
    ZELT_HIDDEN void buildColourSpaceTables(uint8_t direction, float (*convert)(float));
    ZELT_HIDDEN bool encodePlanFits(const CPixelEncoder& source) const;
    ZELT_HIDDEN void buildEncodePlan(const CPixelEncoder& source);
    ZELT_HIDDEN void buildEncodeTables(const CPixelEncoder& source);
    bool has(EChannelName name) const { return channelPositions[name] != 255; }
    bool knownType() const { return typeSize != 0; }

    uint32_t errorBits;
    EZELTVariableType channelType;
    EChannelName channelNames[4];
    uint64_t channelByteMasks[4];
    uint8_t channelPositions[8];
    uint32_t bitOffsets[4];
    uint8_t bitCounts[4];
    uint32_t bitShifts[4];
    uint32_t totalBits;
    uint8_t typeSize;
    uint8_t channelCount;
    uint8_t colourData[16];

    // Layout facts precomputed for the per-pixel path.
    uint8_t readKinds[4];
    uint8_t writeKinds[4];
    uint8_t elementBytes[4]; // bytes of an element channel; 0 for a packed field
    float unormDivisors[4];  // 2^n - 1 of each position as a float
    // Colour-space change (0 linear to sRGB, 1 sRGB to linear) of channels of
    // at most 8 bits as code-to-code tables, filled from the per-channel path
    // once a direction has been used often enough to pay for them.
    uint32_t colourSpaceCalls[2];
    bool colourSpaceTablesBuilt[2];
    bool colourSpaceTableUsed[2][4];
    uint8_t colourSpaceTables[2][4][256];

    // What EncodeFrom reads and writes for one source layout; rebuilt when
    // the source's layout differs from the one it was made for.
    struct SEncodePlan
    {
        bool valid;
        uint32_t uses;            // calls since it was made; tables come at kTableAfterCalls
        EZELTVariableType sourceType;
        EChannelName sourceNames[4];
        uint8_t sourceBits[4];
        uint8_t greyMode;         // EGreyMode
        uint8_t greyCount;        // source positions the grey value is made of
        uint8_t greyPositions[3];
        float greyWeights[3];
        uint8_t writeCount;
        uint8_t writePositions[4];
        uint8_t writeSources[4];  // a source position, kFixedCode or kGreyValue
        bool writeTables[4];      // code from the table instead of the formulas
        uint32_t fixedCodes[4];
        uint32_t tables[4][256];  // source code to code, for sources of at most 8 bits
    } encodePlan;
};
} // namespace zeltexture

#endif
