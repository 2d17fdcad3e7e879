// Version-3 texture files (and recognition of the legacy versions).
#include <cstring>
#include <sys/stat.h>

#include "ZELTexture.h"
#include "ZELTByteReader.h"
#include "ZELTHeaderRecord.h"
#include "ZELTextureLegacy.h"

namespace zeltexture
{
bool CZELTexture::privateLoadZELImage(CZELTByteReader& reader)
{
    makeEmpty();
    const uint8_t* image = reader.peek(4);
    if (!image)
        return false;

    const uint32_t version = ZELTReadLE32(image);
    ZELTextureHeaderV3 record;
    MetaDataMap metaData;
    bool legacy = false;
    if (version == ZELTEX3_IDENT)
    {
        image = reader.take(ZELTEX3_HEADERSIZE);
        if (!image)
            return false;
        record = ZELTReadHeaderV3(image);
    }
    else if (version == ZELTLEGACY_V2_HEADERSIZE || version == ZELTLEGACY_V1_HEADERSIZE)
    {
        // The first word of a legacy file is the size of its header.
        image = reader.take(version);
        if (!image)
            return false;
        if (version == ZELTLEGACY_V2_HEADERSIZE)
            ConvertTextureHeader2To3(ReadLegacyHeaderV2(image), record, metaData);
        else
            ConvertTextureHeader1To3(ReadLegacyHeaderV1(image), record, metaData);
        legacy = true;
    }
    else
    {
        return false;
    }
    // A side field of 0 holds one pixel, as in the other readers.
    for (uint32_t* side : {&record.width, &record.height, &record.depth})
        if (*side == 0)
            *side = 1;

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
            const uint8_t* blockStart = reader.peek(12);
            if (!blockStart)
                return false;
            const uint64_t blockBytes = 12 + (uint64_t)ZELTReadLE32(blockStart + 8);
            if (blockBytes > declared - walked)
                break;
            MetaDataBlock block;
            const uint8_t* cursor = blockStart;
            const uint64_t room = reader.remaining();
            if (!block.ReadFromPtr(&cursor, room > SIZE_MAX ? SIZE_MAX : (size_t)room) || !reader.skip(blockBytes))
                return false;
            header.addMetaData(block);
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
        return reader.read(m_pTextureData, dataSize);
    // Legacy files hold each array member's faces, each face's MIP chain from
    // level 0 down.
    for (uint32_t member = 0; member < getNumArrayMembers(); ++member)
        for (uint32_t face = 0; face < getNumFaces(); ++face)
            for (uint32_t mip = 0; mip < getNumMIPLevels(); ++mip)
            {
                const uint32_t size = getDataSize((int32_t)mip, false, false);
                uint8_t* surface = getDataPtr(mip, member, face);
                if (!surface || !reader.read(surface, size))
                {
                    makeEmpty();
                    return false;
                }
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
    // The record carries the sides the texture holds: a side field of 0 holds
    // one pixel, so it is written as 1.
    ZELTextureHeaderV3 record = m_sHeader;
    record.width = getWidth(0);
    record.height = getHeight(0);
    record.depth = getDepth(0);
    uint8_t* out = image.data();
    ZELTWriteHeaderV3(record, out);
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
