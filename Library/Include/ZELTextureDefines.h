// Basic enumerations, the 64-bit pixel-format identifier and the version-3
// header record shared by every unit of the texture library.
#ifndef ZELTEXTUREDEFINES_H
#define ZELTEXTUREDEFINES_H

#include "ZELTExport.h"

#include <cstddef>
#include <cstdint>

// The enumerations below whose values come from files have a fixed underlying
// type, so any stored number is a well-defined value.

// Compressed and packed format numbers (a PixelType below 2^32).
enum EZELTPixelFormat
{
    eZELTPF_ZELTC1_2_RGB = 0,
    eZELTPF_ZELTC1_2 = 1,
    eZELTPF_ZELTC1_4_RGB = 2,
    eZELTPF_ZELTC1_4 = 3,
    eZELTPF_ZELTC2_2 = 4,
    eZELTPF_ZELTC2_4 = 5,
    eZELTPF_ETC1 = 6,
    eZELTPF_BC1 = 7,
    eZELTPF_DXT2 = 8,
    eZELTPF_BC2 = 9,
    eZELTPF_DXT4 = 10,
    eZELTPF_BC3 = 11,
    eZELTPF_BC4 = 12,
    eZELTPF_BC5 = 13,
    eZELTPF_BC6 = 14,
    eZELTPF_BC7 = 15,
    eZELTPF_UYVY = 16,
    eZELTPF_YUY2 = 17,
    eZELTPF_1BPP = 18,
    eZELTPF_RGBE9995 = 19,
    eZELTPF_RGBG8888 = 20,
    eZELTPF_GRGB8888 = 21,
    eZELTPF_ETC2_RGB = 22,
    eZELTPF_ETC2_RGBA = 23,
    eZELTPF_ETC2_RGB_A1 = 24,
    eZELTPF_EAC_R11 = 25,
    eZELTPF_EAC_RG11 = 26,
    eZELTPF_NumCompressedPFs = 27 // no format
};

// Data type of every channel.
enum EZELTVariableType : int
{
    eZELTVarTypeUnsignedByteNorm = 0,
    eZELTVarTypeSignedByteNorm = 1,
    eZELTVarTypeUnsignedByte = 2,
    eZELTVarTypeSignedByte = 3,
    eZELTVarTypeUnsignedShortNorm = 4,
    eZELTVarTypeSignedShortNorm = 5,
    eZELTVarTypeUnsignedShort = 6,
    eZELTVarTypeSignedShort = 7,
    eZELTVarTypeUnsignedIntegerNorm = 8,
    eZELTVarTypeSignedIntegerNorm = 9,
    eZELTVarTypeUnsignedInteger = 10,
    eZELTVarTypeSignedInteger = 11,
    eZELTVarTypeSignedFloat = 12,
    eZELTVarTypeUnsignedFloat = 13,
    eZELTVarTypeNumVarTypes = 14
};

enum EZELTColourSpace : int
{
    eZELTCSpacelRGB = 0,
    eZELTCSpacesRGB = 1
};

enum EZELTAxis
{
    eZELTAxisX = 0,
    eZELTAxisY = 1,
    eZELTAxisZ = 2
};

// Orientation flags; an orientation is the sum of one flag per axis.
enum EZELTOrientation : int
{
    eZELTOrientRight = 0,
    eZELTOrientLeft = 1,
    eZELTOrientDown = 0,
    eZELTOrientUp = 2,
    eZELTOrientIn = 0,
    eZELTOrientOut = 4
};

namespace zeltexture
{
enum EChannelName
{
    eNoChannel = 0,
    eRed = 1,
    eGreen = 2,
    eBlue = 3,
    eAlpha = 4,
    eLuminance = 5,
    eIntensity = 6,
    eUnspecified = 7 // 'x'
};

enum EResizeMode
{
    eResizeNearest = 0,
    eResizeLinear = 1,
    eResizeCubic = 2
};

// ZELTC compressors read these as fast/normal/high/best, the ETC compressor
// as fast/fast perceptual/slow/slow perceptual.
enum ECompressorQuality
{
    eZELTCFast = 0,
    eZELTCNormal = 1,
    eZELTCHigh = 2,
    eZELTCBest = 3,
    eETCFast = 0,
    eETCFastPerceptual = 1,
    eETCSlow = 2,
    eETCSlowPerceptual = 3
};

// Graphics-API family a legacy version-2 file is written for (callers may
// pass any number).
enum ELegacyApi : int
{
    eLegacyApiNone = 0,
    eLegacyApiOGLES = 1,
    eLegacyApiOGLES2 = 2,
    eLegacyApiD3DM = 3,
    eLegacyApiOGL = 4,
    eLegacyApiDX9 = 5,
    eLegacyApiDX10 = 6,
    eLegacyApiOVG = 7
};

// 64-bit pixel-format identifier: bytes 0-3 channel letters in storage order,
// bytes 4-7 the bit width of each channel. With the upper 32 bits zero the
// value is an EZELTPixelFormat number.
union PixelType
{
    PixelType() : value(0) {}
    PixelType(uint64_t type) : value(type) {}
    PixelType(uint8_t c1Name, uint8_t c2Name, uint8_t c3Name, uint8_t c4Name,
              uint8_t c1Bits, uint8_t c2Bits, uint8_t c3Bits, uint8_t c4Bits)
        : value((uint64_t)c1Name | ((uint64_t)c2Name << 8) | ((uint64_t)c3Name << 16) |
                ((uint64_t)c4Name << 24) | ((uint64_t)c1Bits << 32) | ((uint64_t)c2Bits << 40) |
                ((uint64_t)c3Bits << 48) | ((uint64_t)c4Bits << 56))
    {
    }

    bool isCompressed() const { return (value >> 32) == 0; }
    bool operator==(const PixelType& o) const { return value == o.value; }
    bool operator!=(const PixelType& o) const { return value != o.value; }

    uint64_t value;
    struct
    {
        uint8_t channelName[4];
        uint8_t channelBits[4];
    };
};
static_assert(sizeof(PixelType) == 8, "PixelType is an 8-byte value");

// Each unit gets its own copies (internal linkage).
static const PixelType ZELStandard8PixelType = PixelType('r', 'g', 'b', 'a', 8, 8, 8, 8);
static const PixelType ZELStandard16PixelType = PixelType('r', 'g', 'b', 'a', 16, 16, 16, 16);
static const PixelType ZELStandard32PixelType = PixelType('r', 'g', 'b', 'a', 32, 32, 32, 32);
} // namespace zeltexture

// FourCC of the library's own metadata and version word of a version-3 file.
static const uint32_t ZELTEX3_IDENT = 0x034C455A;

// Keys of the library's own metadata blocks.
enum EZELTMetaDataKey
{
    eZELTMetaDataTextureAtlasCoords = 0,
    eZELTMetaDataBumpData = 1,
    eZELTMetaDataCubeMapOrder = 2,
    eZELTMetaDataTextureOrientation = 3,
    eZELTMetaDataBorderData = 4,
    eZELTMetaDataPadding = 5
};

static const uint32_t ZELTEX3_FLAG_COMPRESSED = 1;
static const uint32_t ZELTEX3_FLAG_PREMULTIPLIED = 2;

// The fixed part of a version-3 texture file; 52 bytes, little-endian, no gaps.
#pragma pack(push, 4)
struct ZELTextureHeaderV3
{
    uint32_t version = ZELTEX3_IDENT;
    uint32_t flags = 0;
    uint64_t pixelFormat = eZELTPF_NumCompressedPFs;
    uint32_t colourSpace = eZELTCSpacelRGB;
    uint32_t channelType = eZELTVarTypeUnsignedByteNorm;
    uint32_t height = 1;
    uint32_t width = 1;
    uint32_t depth = 1;
    uint32_t numArrayMembers = 1;
    uint32_t numFaces = 1;
    uint32_t numMIPLevels = 1;
    uint32_t metaDataSize = 0;
};
#pragma pack(pop)
static const size_t ZELTEX3_HEADERSIZE = 52;
static_assert(sizeof(ZELTextureHeaderV3) == ZELTEX3_HEADERSIZE, "header record must be 52 bytes");

// Little-endian helpers for the file readers and writers.
inline uint32_t ZELTReadLE32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t ZELTReadLE64(const uint8_t* p)
{
    return (uint64_t)ZELTReadLE32(p) | ((uint64_t)ZELTReadLE32(p + 4) << 32);
}
inline void ZELTWriteLE32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
inline void ZELTWriteLE64(uint8_t* p, uint64_t v)
{
    ZELTWriteLE32(p, (uint32_t)v);
    ZELTWriteLE32(p + 4, (uint32_t)(v >> 32));
}

// Format facts.
ZELT_EXPORT uint32_t ZELTGetBitsPerPixel(uint64_t pixelFormat);
ZELT_EXPORT void ZELTGetFormatMinDims(uint64_t pixelFormat, uint32_t& minX, uint32_t& minY, uint32_t& minZ);
// Bytes of pixel data; mip -1 means every level. 0 when the size does not fit
// in 32 bits or the level is invalid.
ZELT_EXPORT uint32_t ZELTGetTextureDataSize(ZELTextureHeaderV3 header, int32_t mip = -1, bool allSurfaces = true,
                                bool allFaces = true);

#endif
