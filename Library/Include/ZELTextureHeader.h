// Texture header: the version-3 record plus the metadata that travels with a texture.
#ifndef ZELTEXTUREHEADER_H
#define ZELTEXTUREHEADER_H

#include "ZELTExport.h"

#include "ZELTContainers.h"
#include "ZELTString.h"
#include "ZELTextureDefines.h"

// One metadata record: owner FourCC, key, and owned data bytes.
class ZELT_EXPORT MetaDataBlock
{
public:
    uint32_t fourCC;
    uint32_t key;
    uint32_t dataSize;
    uint8_t* data;

    MetaDataBlock() : fourCC(0), key(0), dataSize(0), data(nullptr) {}
    MetaDataBlock(const MetaDataBlock& other);
    // Moves hand the data over and leave the source without data.
    MetaDataBlock(MetaDataBlock&& other) noexcept;
    ~MetaDataBlock();
    MetaDataBlock& operator=(const MetaDataBlock& other);
    MetaDataBlock& operator=(MetaDataBlock&& other) noexcept;

    // Size of the block in a file: 12 bytes of fields plus its data.
    uint32_t SizeInFile() const { return 12 + dataSize; }

    // Reads one block at *ppCursor, never past bytesAvailable; advances the
    // cursor past it. False (block unchanged, cursor unchanged) when the bytes
    // are not all there. Any data the block held before is released.
    bool ReadFromPtr(const uint8_t** ppCursor, size_t bytesAvailable);
};

namespace zeltexture
{
typedef CZELTMap<uint32_t, MetaDataBlock> MetaDataKeyMap;
typedef CZELTMap<uint32_t, MetaDataKeyMap> MetaDataMap;

class ZELT_EXPORT CZELTextureHeader
{
public:
    CZELTextureHeader();
    CZELTextureHeader(uint64_t pixelFormat, uint32_t height = 1, uint32_t width = 1, uint32_t depth = 1,
                      uint32_t numMipMaps = 1, uint32_t numArrayMembers = 1, uint32_t numFaces = 1,
                      EZELTColourSpace colourSpace = eZELTCSpacelRGB,
                      EZELTVariableType channelType = eZELTVarTypeUnsignedByteNorm, bool preMultiplied = false);
    CZELTextureHeader(ZELTextureHeaderV3 fileHeader, uint32_t metaDataCount = 0, MetaDataBlock* metaData = nullptr);
    CZELTextureHeader(const CZELTextureHeader& other);
    // Copy and swap: a failed allocation leaves the target as it was.
    CZELTextureHeader& operator=(const CZELTextureHeader& other);
    // Moves allocate nothing; the source is left as the default header.
    CZELTextureHeader(CZELTextureHeader&& other) noexcept;
    CZELTextureHeader& operator=(CZELTextureHeader&& other) noexcept;
    ~CZELTextureHeader();

    // Queries.
    ZELTextureHeaderV3 getFileHeader() const { return m_sHeader; }
    PixelType getPixelType() const { return PixelType(m_sHeader.pixelFormat); }
    uint32_t getBitsPerPixel() const { return ZELTGetBitsPerPixel(m_sHeader.pixelFormat); }
    EZELTColourSpace getColourSpace() const { return (EZELTColourSpace)m_sHeader.colourSpace; }
    EZELTVariableType getChannelType() const { return (EZELTVariableType)m_sHeader.channelType; }
    uint32_t getWidth(uint32_t mipLevel = 0) const;
    uint32_t getHeight(uint32_t mipLevel = 0) const;
    uint32_t getDepth(uint32_t mipLevel = 0) const;
    uint32_t getNumArrayMembers() const { return m_sHeader.numArrayMembers; }
    uint32_t getNumFaces() const { return m_sHeader.numFaces; }
    uint32_t getNumMIPLevels() const { return m_sHeader.numMIPLevels; }
    bool isFileCompressed() const { return (m_sHeader.flags & ZELTEX3_FLAG_COMPRESSED) != 0; }
    bool isPreMultiplied() const { return (m_sHeader.flags & ZELTEX3_FLAG_PREMULTIPLIED) != 0; }
    uint32_t getMetaDataSize() const { return m_sHeader.metaDataSize; }
    uint32_t getDataSize(int32_t mipLevel = -1, bool allSurfaces = true, bool allFaces = true) const;
    uint32_t getTextureSize(int32_t mipLevel = -1, bool allSurfaces = true, bool allFaces = true) const;
    const MetaDataMap* getMetaDataMap() const { return &m_MetaDataMap; }

    // Setters; none checks its value or touches pixel data.
    void setPixelFormat(PixelType pixelFormat) { m_sHeader.pixelFormat = pixelFormat.value; }
    void setColourSpace(EZELTColourSpace colourSpace) { m_sHeader.colourSpace = colourSpace; }
    void setChannelType(EZELTVariableType channelType) { m_sHeader.channelType = channelType; }
    void setWidth(uint32_t v) { m_sHeader.width = v; }
    void setHeight(uint32_t v) { m_sHeader.height = v; }
    void setDepth(uint32_t v) { m_sHeader.depth = v; }
    void setNumArrayMembers(uint32_t v) { m_sHeader.numArrayMembers = v; }
    void setNumMIPLevels(uint32_t v) { m_sHeader.numMIPLevels = v; }
    void setNumFaces(uint32_t v) { m_sHeader.numFaces = v; }
    void setIsFileCompressed(bool v);
    void setIsPreMultiplied(bool v);

    // Metadata.
    bool hasMetaData(uint32_t fourCC, uint32_t key) const;
    MetaDataBlock getMetaData(uint32_t fourCC, uint32_t key) const;
    void addMetaData(const MetaDataBlock& block);
    void removeMetaData(const uint32_t& fourCC, const uint32_t& key);
    bool isBumpMap() const;
    float getBumpMapScale() const;
    CZELTString getBumpMapOrder() const;
    CZELTString getCubeMapOrder() const;
    const float* getTextureAtlasData() const;
    uint32_t getNumTextureAtlasMembers() const;
    EZELTOrientation getOrientation(EZELTAxis axis) const;
    void getBorder(uint32_t& borderWidth, uint32_t& borderHeight, uint32_t& borderDepth) const;
    void setTextureAtlas(const float* atlasData, uint32_t dataSize);
    void setBumpMap(float bumpScale, CZELTString bumpOrder);
    void setCubeMapOrder(CZELTString cubeMapOrder);
    void setOrientation(EZELTOrientation orientation);
    void setBorder(uint32_t borderWidth, uint32_t borderHeight, uint32_t borderDepth);

    // Graphics-API formats (defined with the format mapping tables).
    bool setOGLFormat(const uint32_t& glInternalFormat, const uint32_t& glFormat, const uint32_t& glType);
    bool setOGLESFormat(const uint32_t& glInternalFormat, const uint32_t& glFormat, const uint32_t& glType);
    bool setD3DFormat(const uint32_t& d3dFormat);
    bool setDXGIFormat(const uint32_t& dxgiFormat);
    bool getOGLFormat(uint32_t& glInternalFormat, uint32_t& glFormat, uint32_t& glType) const;
    bool getOGLESFormat(uint32_t& glInternalFormat, uint32_t& glFormat, uint32_t& glType) const;
    uint32_t getD3DFormat() const;
    uint32_t getDXGIFormat() const;

protected:
    // The library's own block of a key, or null.
    const MetaDataBlock* findOwnBlock(uint32_t key) const;
    // Stores data under the library's FourCC and the key, keeping metaDataSize.
    void setOwnBlock(uint32_t key, const void* data, uint32_t dataSize);

    ZELTextureHeaderV3 m_sHeader;
    MetaDataMap m_MetaDataMap;
};
} // namespace zeltexture

#endif
