// Per-pixel conversion between uncompressed layouts, and the standard-layout test.
#ifndef ZELTPIXELCONVERSION_H
#define ZELTPIXELCONVERSION_H

#include "ZELTextureDefines.h"

namespace zeltexture
{
// True for RGBA 8.8.8.8 / channel type 0, RGBA 16.16.16.16 / 4 and
// RGBA 32.32.32.32 / 8 or 12: the layouts the image operations accept.
bool isStandardPixelType(const PixelType& pixelType, const EZELTVariableType& channelType);

// Channel letters of a PixelType ('r','g','b','a','l','i','x') to channel
// names 1 to 7 and back; anything else maps to 0.
EChannelName MapCharToEnum(uint8_t letter);
uint8_t MapEnumToChar(EChannelName name);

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
class CPixelEncoder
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
    void init(EZELTVariableType type, const uint8_t bits[4], const EChannelName names[4]);
    void checkSupportedLayout();
    bool isElementChannel(uint8_t position) const;
    uint32_t readCode(uint8_t position) const;
    void writeCode(uint8_t position, uint32_t code);
    void writeChannel(EChannelName name, float value);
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
};
} // namespace zeltexture

#endif
