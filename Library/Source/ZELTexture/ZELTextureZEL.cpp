// Version-3 texture files (and recognition of the legacy versions).
#include <cstring>
#include <sys/stat.h>

#include "ZELTexture.h"
#include "ZELTextureLegacy.h"

namespace zeltexture
{
namespace
{
// Bounded reading position inside a file image. Offsets are checked against
// the image length before any pointer is formed.
class ImageReader
{
public:
    ImageReader(const uint8_t* image, size_t length) : m_pImage(image), m_Length(length), m_Offset(0) {}

    size_t remaining() const { return m_Length - m_Offset; }
    size_t offset() const { return m_Offset; }
    const uint8_t* current() const { return m_pImage + m_Offset; }
    bool has(uint64_t bytes) const { return bytes <= (uint64_t)remaining(); }
    // Moves on by bytes, which the caller has checked with has().
    void skip(size_t bytes) { m_Offset += bytes; }

private:
    const uint8_t* m_pImage;
    size_t m_Length;
    size_t m_Offset;
};
} // namespace

bool CZELTexture::loadFromMemory(const uint8_t* image, size_t imageLength)
{
    makeEmpty();
    if (!image)
        return false;
    ImageReader reader(image, imageLength);
    if (!reader.has(4))
        return false;

    const uint32_t version = ZELTReadLE32(image);
    ZELTextureHeaderV3 record;
    MetaDataMap metaData;
    bool legacy = false;
    if (version == ZELTEX3_IDENT)
    {
        if (!reader.has(ZELTEX3_HEADERSIZE))
            return false;
        record = ZELTReadHeaderV3(image);
        reader.skip(ZELTEX3_HEADERSIZE);
    }
    else if (version == ZELTLEGACY_V2_HEADERSIZE || version == ZELTLEGACY_V1_HEADERSIZE)
    {
        // The first word of a legacy file is the size of its header.
        if (!reader.has(version))
            return false;
        if (version == ZELTLEGACY_V2_HEADERSIZE)
            ConvertTextureHeader2To3(ReadLegacyHeaderV2(image), record, metaData);
        else
            ConvertTextureHeader1To3(ReadLegacyHeaderV1(image), record, metaData);
        reader.skip(version);
        legacy = true;
    }
    else
    {
        return false;
    }

    // Build the header in a scratch object so a failure leaves this texture empty.
    CZELTextureHeader header(record);
    if (legacy)
    {
        for (uint32_t i = 0; i < metaData.GetCount(); ++i)
        {
            const MetaDataKeyMap& inner = metaData.GetDataAtIndex(i);
            for (uint32_t k = 0; k < inner.GetCount(); ++k)
                header.addMetaData(inner.GetDataAtIndex(k));
        }
    }
    else
    {
        // Blocks follow the header; one that would cross the declared size
        // ends the metadata and is dropped.
        const uint64_t declared = record.metaDataSize;
        uint64_t walked = 0;
        while (walked < declared)
        {
            if (!reader.has(12))
                return false;
            const uint64_t blockBytes = 12 + (uint64_t)ZELTReadLE32(reader.current() + 8);
            if (blockBytes > declared - walked)
                break;
            MetaDataBlock block;
            const uint8_t* cursor = reader.current();
            if (!block.ReadFromPtr(&cursor, reader.remaining()))
                return false;
            header.addMetaData(block);
            reader.skip((size_t)blockBytes);
            walked += blockBytes;
        }
    }

    // The whole pixel data must be present before anything is allocated.
    const uint32_t dataSize = header.getDataSize(-1, true, true);
    if (dataSize == 0 || !reader.has(dataSize))
        return false;

    CZELTextureHeader::operator=(header);
    m_pTextureData = new uint8_t[dataSize];
    m_stDataSize = dataSize;
    if (!legacy)
    {
        memcpy(m_pTextureData, reader.current(), dataSize);
        return true;
    }
    // Legacy files hold each array member's faces, each face's MIP chain from
    // level 0 down.
    for (uint32_t member = 0; member < getNumArrayMembers(); ++member)
        for (uint32_t face = 0; face < getNumFaces(); ++face)
            for (uint32_t mip = 0; mip < getNumMIPLevels(); ++mip)
            {
                const uint32_t size = getDataSize((int32_t)mip, false, false);
                uint8_t* surface = getDataPtr(mip, member, face);
                if (!surface || !reader.has(size))
                {
                    makeEmpty();
                    return false;
                }
                memcpy(surface, reader.current(), size);
                reader.skip(size);
            }
    return true;
}

bool CZELTexture::buildZELFileImage(std::vector<uint8_t>& image) const
{
    image.clear();
    const uint32_t dataSize = getDataSize(-1, true, true);
    if (dataSize == 0 || !m_pTextureData || m_stDataSize < dataSize)
        return false;

    uint64_t metaBytes = 0;
    for (uint32_t i = 0; i < m_MetaDataMap.GetCount(); ++i)
    {
        const MetaDataKeyMap& inner = m_MetaDataMap.GetDataAtIndex(i);
        for (uint32_t k = 0; k < inner.GetCount(); ++k)
            metaBytes += inner.GetDataAtIndex(k).SizeInFile();
    }
    if (metaBytes != m_sHeader.metaDataSize)
        return false;

    image.resize(ZELTEX3_HEADERSIZE + (size_t)metaBytes + dataSize);
    uint8_t* out = image.data();
    ZELTWriteHeaderV3(m_sHeader, out);
    out += ZELTEX3_HEADERSIZE;
    for (uint32_t i = 0; i < m_MetaDataMap.GetCount(); ++i)
    {
        const MetaDataKeyMap& inner = m_MetaDataMap.GetDataAtIndex(i);
        for (uint32_t k = 0; k < inner.GetCount(); ++k)
        {
            const MetaDataBlock& block = inner.GetDataAtIndex(k);
            ZELTWriteLE32(out, block.fourCC);
            ZELTWriteLE32(out + 4, block.key);
            ZELTWriteLE32(out + 8, block.dataSize);
            if (block.dataSize && block.data)
                memcpy(out + 12, block.data, block.dataSize);
            else if (block.dataSize)
                memset(out + 12, 0, block.dataSize);
            out += block.SizeInFile();
        }
    }
    memcpy(out, m_pTextureData, dataSize);
    return true;
}

bool CZELTexture::privateLoadZELFile(FILE* file)
{
    if (!file)
        return false;
    // Read the whole file, bounded by its real size, and parse it in memory.
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        (uint64_t)info.st_size > (uint64_t)SIZE_MAX)
        return false;
    if (fseek(file, 0, SEEK_SET) != 0)
        return false;
    std::vector<uint8_t> image((size_t)info.st_size);
    const size_t got = image.empty() ? 0 : fread(image.data(), 1, image.size(), file);
    return loadFromMemory(image.data(), got);
}

bool CZELTexture::privateSaveZELFile(FILE* file) const
{
    std::vector<uint8_t> image;
    if (!file || !buildZELFileImage(image))
        return false;
    return fwrite(image.data(), 1, image.size(), file) == image.size();
}

void CZELTexture::addPaddingMetaData(uint32_t alignment)
{
    if (alignment <= 1)
        return;
    // An earlier padding block is replaced, so it does not count towards the
    // offset being aligned.
    uint64_t metaBytes = m_sHeader.metaDataSize;
    if (const MetaDataBlock* old = findOwnBlock(eZELTMetaDataPadding))
        metaBytes -= old->SizeInFile();
    const uint64_t dataOffset = ZELTEX3_HEADERSIZE + metaBytes + 12;
    MetaDataBlock padding;
    padding.fourCC = ZELTEX3_IDENT;
    padding.key = eZELTMetaDataPadding;
    padding.dataSize = (uint32_t)((alignment - dataOffset % alignment) % alignment);
    if (padding.dataSize)
        padding.data = new uint8_t[padding.dataSize]();
    addMetaData(padding);
}
} // namespace zeltexture
