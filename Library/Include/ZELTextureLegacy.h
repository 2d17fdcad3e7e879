// Legacy ZEL texture files (versions 1 and 2): header records, legacy
// pixel-type numbers and the conversions to and from the version-3 header.
#ifndef ZELTEXTURELEGACY_H
#define ZELTEXTURELEGACY_H

#include "ZELTExport.h"

#include "ZELTextureHeader.h"

// Legacy one-byte pixel-type number (0-181 in use; its numbering depends on
// the graphics-API family the file was made for).
typedef uint32_t ZELTPixelType;

static const uint32_t ZELTLEGACY_V1_HEADERSIZE = 44;
static const uint32_t ZELTLEGACY_V2_HEADERSIZE = 52;
static const uint32_t ZELTLEGACY_MAGIC = 0x214C455A; // "ZEL!"
static const uint32_t ZELTLEGACY_NO_NUMBER = 0xFFFFFFFFu;

// Bits of the legacy flags word above the pixel-type number (bits 0-7).
static const uint32_t ZELTLEGACY_PIXELTYPE_MASK = 0xFF;
static const uint32_t ZELTLEGACY_FLAG_MIPMAPS = 0x100;
static const uint32_t ZELTLEGACY_FLAG_BUMPMAP = 0x400;
static const uint32_t ZELTLEGACY_FLAG_CUBEMAP = 0x1000;
static const uint32_t ZELTLEGACY_FLAG_ALPHA = 0x8000;
static const uint32_t ZELTLEGACY_FLAG_VERTICALFLIP = 0x10000;

// The tools layer's 52-byte legacy record; a version-1 header fills only the
// first eleven words.
struct ZEL_Texture_Header
{
    uint32_t headerSize;
    uint32_t height;
    uint32_t width;
    uint32_t mipMapCount; // MIP levels minus 1
    uint32_t flags;       // pixel-type number in bits 0-7, flags above
    uint32_t dataSize;
    uint32_t bitCount;
    uint32_t redMask;
    uint32_t greenMask;
    uint32_t blueMask;
    uint32_t alphaMask;
    uint32_t magic;
    uint32_t numSurfaces; // array members x faces
};

namespace zeltexture
{
// Version-1 header: 44 bytes, eleven little-endian words.
struct ZELTextureHeaderV1
{
    uint32_t headerSize;
    uint32_t height;
    uint32_t width;
    uint32_t mipMapCount; // MIP levels minus 1
    uint32_t flags;       // pixel-type number in bits 0-7, flags above
    uint32_t dataSize;
    uint32_t bitCount;
    uint32_t redMask;
    uint32_t greenMask;
    uint32_t blueMask;
    uint32_t alphaMask;
};

// Version-2 header: the 52-byte record above (thirteen little-endian words).
typedef ::ZEL_Texture_Header ZELTextureHeaderV2;

// Byte forms of the legacy headers (little-endian).
ZELT_EXPORT ZELTextureHeaderV1 ReadLegacyHeaderV1(const uint8_t in[ZELTLEGACY_V1_HEADERSIZE]);
ZELT_EXPORT ZELTextureHeaderV2 ReadLegacyHeaderV2(const uint8_t in[ZELTLEGACY_V2_HEADERSIZE]);
ZELT_EXPORT void WriteLegacyHeaderV2(const ZELTextureHeaderV2& header, uint8_t out[ZELTLEGACY_V2_HEADERSIZE]);

// Legacy number for a format in one API family; ZELTLEGACY_NO_NUMBER when none fits.
ZELT_EXPORT uint32_t MapNewFormatToLegacyEnum(PixelType pixelType, EZELTColourSpace colourSpace,
                                  EZELTVariableType channelType, bool isPreMultiplied, ELegacyApi api);
// Format read for a legacy number (any family).
ZELT_EXPORT void MapLegacyEnumToNewFormat(ZELTPixelType legacyType, PixelType& pixelType, EZELTColourSpace& colourSpace,
                              EZELTVariableType& channelType, bool& isPreMultiplied);

ZELT_EXPORT ZELTextureHeaderV2 ConvertTextureHeader3To2(CZELTextureHeader header, ELegacyApi api);
ZELT_EXPORT void ConvertTextureHeader1To3(ZELTextureHeaderV1 legacyHeader, ZELTextureHeaderV3& newHeader, MetaDataMap& metaData);
ZELT_EXPORT void ConvertTextureHeader2To3(ZELTextureHeaderV2 legacyHeader, ZELTextureHeaderV3& newHeader, MetaDataMap& metaData);
} // namespace zeltexture

ZELT_EXPORT void ZELTMapLegacyTextureEnumToNewFormat(ZELTPixelType legacyType, unsigned long long& pixelType,
                                         EZELTColourSpace& colourSpace, EZELTVariableType& channelType,
                                         bool& isPreMultiplied);
// Tools-layer conversion; metaData may be null.
ZELT_EXPORT void ZELTConvertOldTextureHeaderToV3(const ZEL_Texture_Header* legacyHeader, ZELTextureHeaderV3& newHeader,
                                     zeltexture::MetaDataMap* metaData);

#endif
