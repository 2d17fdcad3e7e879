/*
 * Holds a texture's header record together with its metadata blocks, which sit in a two-level map
 * keyed first by fourCC and then by key. Size and dimension queries work from the record alone.
 * The typed accessors for bump map, cube order, atlas, orientation and border encode their values
 * as bytes, store them through setOwnBlock under the ZELTEX3_IDENT fourCC, and read them back
 * through findOwnBlock. Adding and removing blocks also adjusts metaDataSize in the record, so
 * blocks must go through addMetaData and removeMetaData for that total to match the map.
 */
#include "ZELTextureHeader.h"

#include <cstring>
#include <new>
#include <utility>

// ---- MetaDataBlock ---------------------------------------------------------

MetaDataBlock::MetaDataBlock(const MetaDataBlock& other) : fourCC(0), key(0), dataSize(0), data(nullptr)
{
    *this = other;
}

// Takes over the byte array instead of copying it. The source is left with null data and size 0,
// so its destructor does not free the array that now belongs to this block.
MetaDataBlock::MetaDataBlock(MetaDataBlock&& other) noexcept
    : fourCC(other.fourCC), key(other.key), dataSize(other.dataSize), data(other.data)
{
    other.dataSize = 0;
    other.data = nullptr;
}

MetaDataBlock& MetaDataBlock::operator=(MetaDataBlock&& other) noexcept
{
    if (&other == this)
        return *this;
    // The old bytes must go before the pointer is overwritten. The self-assignment test above
    // keeps this from freeing the very array about to be taken.
    delete[] data;
    fourCC = other.fourCC;
    key = other.key;
    dataSize = other.dataSize;
    data = other.data;
    other.dataSize = 0;
    other.data = nullptr;
    return *this;
}

MetaDataBlock::~MetaDataBlock()
{
    delete[] data;
}

// Deep copy, so each block owns its own array. The copy constructor also runs through here, which
// is why it sets data to null first: delete[] on an uninitialised pointer would be undefined.
MetaDataBlock& MetaDataBlock::operator=(const MetaDataBlock& other)
{
    if (&other == this)
        return *this;
    delete[] data;
    // Cleared before the allocation below, so that if new throws, the destructor does not free the
    // old array a second time.
    data = nullptr;
    fourCC = other.fourCC;
    key = other.key;
    dataSize = other.dataSize;
    if (other.data && dataSize)
    {
        data = new uint8_t[dataSize];
        memcpy(data, other.data, dataSize);
    }
    else if (dataSize)
    {
        // A size without bytes: keep the size so file sizes stay consistent.
        data = new uint8_t[dataSize]();
    }
    return *this;
}

// Parses one serialised block: three little-endian 32-bit fields (fourCC, key, size) followed by
// size bytes of data. All checks come before the first change, so a false result leaves both the
// block and the cursor as they were. On success the cursor stands just past the data, ready for
// the next block.
bool MetaDataBlock::ReadFromPtr(const uint8_t** ppCursor, size_t bytesAvailable)
{
    if (!ppCursor || !*ppCursor || bytesAvailable < 12)
        return false;
    const uint8_t* p = *ppCursor;
    uint32_t size = ZELTReadLE32(p + 8);
    // The subtraction cannot wrap because at least 12 bytes were confirmed above. With 20 bytes
    // available, a size of 8 is accepted and moves the cursor by 20, while a size of 9 is refused.
    if ((uint64_t)size > (uint64_t)bytesAvailable - 12)
        return false;
    delete[] data;
    data = nullptr;
    fourCC = ZELTReadLE32(p);
    key = ZELTReadLE32(p + 4);
    dataSize = size;
    if (size)
    {
        data = new uint8_t[size];
        memcpy(data, p + 12, size);
    }
    *ppCursor = p + 12 + size;
    return true;
}

namespace zeltexture
{
// ---- construction ----------------------------------------------------------

CZELTextureHeader::CZELTextureHeader() {}

CZELTextureHeader::CZELTextureHeader(uint64_t pixelFormat, uint32_t height, uint32_t width, uint32_t depth,
                                     uint32_t numMipMaps, uint32_t numArrayMembers, uint32_t numFaces,
                                     EZELTColourSpace colourSpace, EZELTVariableType channelType,
                                     bool preMultiplied)
{
    m_sHeader.version = ZELTEX3_IDENT;
    m_sHeader.flags = preMultiplied ? ZELTEX3_FLAG_PREMULTIPLIED : 0;
    m_sHeader.pixelFormat = pixelFormat;
    m_sHeader.colourSpace = colourSpace;
    m_sHeader.channelType = channelType;
    m_sHeader.height = height;
    m_sHeader.width = width;
    m_sHeader.depth = depth;
    m_sHeader.numArrayMembers = numArrayMembers;
    m_sHeader.numFaces = numFaces;
    m_sHeader.numMIPLevels = numMipMaps;
    m_sHeader.metaDataSize = 0;
}

// Takes the record from the caller but recounts metaDataSize from zero, since addMetaData adds
// each block's size itself; keeping the incoming value would count the blocks twice. If two blocks
// share fourCC and key, the later one wins.
CZELTextureHeader::CZELTextureHeader(ZELTextureHeaderV3 fileHeader, uint32_t metaDataCount, MetaDataBlock* metaData)
    : m_sHeader(fileHeader)
{
    m_sHeader.metaDataSize = 0;
    if (metaData && metaDataCount)
        for (uint32_t i = 0; i < metaDataCount; ++i)
            addMetaData(metaData[i]);
}

CZELTextureHeader::CZELTextureHeader(const CZELTextureHeader& other)
    : m_sHeader(other.m_sHeader), m_MetaDataMap(other.m_MetaDataMap)
{
}

CZELTextureHeader& CZELTextureHeader::operator=(const CZELTextureHeader& other)
{
    if (&other == this)
        return *this;
    // Copying into a local first means that an allocation failure leaves this object unchanged;
    // the move that follows is noexcept.
    CZELTextureHeader copy(other);
    return *this = std::move(copy);
}

CZELTextureHeader::CZELTextureHeader(CZELTextureHeader&& other) noexcept
    : m_sHeader(other.m_sHeader), m_MetaDataMap(std::move(other.m_MetaDataMap))
{
    // The record carries metaDataSize, which describes the map, so both leave the source together
    // and it gets a default record.
    other.m_sHeader = ZELTextureHeaderV3();
}

CZELTextureHeader& CZELTextureHeader::operator=(CZELTextureHeader&& other) noexcept
{
    if (&other == this)
        return *this;
    m_sHeader = other.m_sHeader;
    m_MetaDataMap = std::move(other.m_MetaDataMap);
    other.m_sHeader = ZELTextureHeaderV3();
    return *this;
}

CZELTextureHeader::~CZELTextureHeader() {}

// ---- dimensions and sizes --------------------------------------------------

static uint32_t levelSize(uint32_t size, uint32_t level, uint32_t numLevels)
{
    // Levels above numLevels yield 0, which lets callers tell them from a real dimension.
    if (level > numLevels)
        return 0;
    // Shifting a 32-bit value by 32 or more is undefined, hence the explicit case. Dimensions
    // halve, rounding down, and stop at 1: a size of 5 gives 5, 2, 1, 1 for levels 0 to 3.
    uint32_t v = level >= 32 ? 0 : (size >> level);
    return v ? v : 1;
}

uint32_t CZELTextureHeader::getWidth(uint32_t mipLevel) const
{
    return levelSize(m_sHeader.width, mipLevel, m_sHeader.numMIPLevels);
}

uint32_t CZELTextureHeader::getHeight(uint32_t mipLevel) const
{
    return levelSize(m_sHeader.height, mipLevel, m_sHeader.numMIPLevels);
}

uint32_t CZELTextureHeader::getDepth(uint32_t mipLevel) const
{
    return levelSize(m_sHeader.depth, mipLevel, m_sHeader.numMIPLevels);
}

// A mipLevel of -1 asks for the whole MIP chain. A result of 0 also covers sizes that do not fit
// in 32 bits.
uint32_t CZELTextureHeader::getDataSize(int32_t mipLevel, bool allSurfaces, bool allFaces) const
{
    return ZELTGetTextureDataSize(m_sHeader, mipLevel, allSurfaces, allFaces);
}

// Derives the texel count from the byte size, so padding to whole compressed blocks is included. A
// 4x4 surface at 32 bits per pixel has 64 bytes, and 64 * 8 / 32 gives 16. The zero test guards
// the division for unknown formats.
uint32_t CZELTextureHeader::getTextureSize(int32_t mipLevel, bool allSurfaces, bool allFaces) const
{
    uint32_t bpp = getBitsPerPixel();
    if (bpp == 0)
        return 0;
    uint64_t pixels = (uint64_t)getDataSize(mipLevel, allSurfaces, allFaces) * 8 / bpp;
    return pixels > 0xFFFFFFFFu ? 0 : (uint32_t)pixels;
}

// Changes the flag bit only; the texture data is not touched.
void CZELTextureHeader::setIsFileCompressed(bool v)
{
    if (v)
        m_sHeader.flags |= ZELTEX3_FLAG_COMPRESSED;
    else
        m_sHeader.flags &= ~ZELTEX3_FLAG_COMPRESSED;
}

void CZELTextureHeader::setIsPreMultiplied(bool v)
{
    if (v)
        m_sHeader.flags |= ZELTEX3_FLAG_PREMULTIPLIED;
    else
        m_sHeader.flags &= ~ZELTEX3_FLAG_PREMULTIPLIED;
}

// ---- metadata --------------------------------------------------------------

bool CZELTextureHeader::hasMetaData(uint32_t fourCC, uint32_t key) const
{
    // GetIndexOf signals a missing key by returning the count, so the index must be compared with
    // GetCount before it is used.
    uint32_t i = m_MetaDataMap.GetIndexOf(fourCC);
    if (i == m_MetaDataMap.GetCount())
        return false;
    const MetaDataKeyMap& inner = m_MetaDataMap.GetDataAtIndex(i);
    return inner.GetIndexOf(key) != inner.GetCount();
}

// Returns an independent copy, or a default-constructed block when either key is absent; use
// hasMetaData to tell an absent block from an empty one.
MetaDataBlock CZELTextureHeader::getMetaData(uint32_t fourCC, uint32_t key) const
{
    uint32_t i = m_MetaDataMap.GetIndexOf(fourCC);
    if (i == m_MetaDataMap.GetCount())
        return MetaDataBlock();
    const MetaDataKeyMap& inner = m_MetaDataMap.GetDataAtIndex(i);
    uint32_t k = inner.GetIndexOf(key);
    if (k == inner.GetCount())
        return MetaDataBlock();
    return inner.GetDataAtIndex(k);
}

void CZELTextureHeader::addMetaData(const MetaDataBlock& block)
{
    // Copy first: the argument may be a block held in this very map.
    MetaDataBlock copy(block);
    // Indexing creates the inner map when this fourCC is new.
    MetaDataKeyMap& inner = m_MetaDataMap[copy.fourCC];
    uint32_t k = inner.GetIndexOf(copy.key);
    // A block being replaced must leave the total first. If the old block takes 20 bytes in the
    // file and the new one 28, metaDataSize grows by 8.
    if (k != inner.GetCount())
        m_sHeader.metaDataSize -= inner.GetDataAtIndex(k).SizeInFile();
    inner[copy.key] = copy;
    m_sHeader.metaDataSize += copy.SizeInFile();
}

// Removes one block by moving the last entry into its place, so the order of entries may change:
// keys 5, 7, 9 become 9, 7 after removing 5. The inner map stays in the outer map even when it
// becomes empty, and lookups in it then simply find nothing.
void CZELTextureHeader::removeMetaData(const uint32_t& fourCC, const uint32_t& key)
{
    uint32_t i = m_MetaDataMap.GetIndexOf(fourCC);
    if (i == m_MetaDataMap.GetCount())
        return;
    MetaDataKeyMap& inner = m_MetaDataMap.GetDataAtIndex(i);
    uint32_t k = inner.GetIndexOf(key);
    uint32_t count = inner.GetCount();
    if (k == count)
        return;
    m_sHeader.metaDataSize -= inner.GetDataAtIndex(k).SizeInFile();
    uint32_t last = count - 1;
    if (k != last)
    {
        // Keys and values are parallel arrays, so both must be moved for the same index.
        inner.Keys()[k] = inner.Keys()[last];
        inner.Values()[k] = inner.Values()[last];
    }
    // Assigning an empty block releases the bytes still held in the last slot.
    inner.Values()[last] = MetaDataBlock();
    inner.Keys().RemoveLast();
    inner.Values().RemoveLast();
    // The map's count has to shrink with the two arrays, because lookups treat an index equal to
    // the count as missing.
    inner.SetCount(last);
}

// Returns a pointer into the map, not a copy, so it must not be kept across a call that adds,
// replaces or removes metadata.
const MetaDataBlock* CZELTextureHeader::findOwnBlock(uint32_t key) const
{
    uint32_t i = m_MetaDataMap.GetIndexOf(ZELTEX3_IDENT);
    if (i == m_MetaDataMap.GetCount())
        return nullptr;
    const MetaDataKeyMap& inner = m_MetaDataMap.GetDataAtIndex(i);
    uint32_t k = inner.GetIndexOf(key);
    if (k == inner.GetCount())
        return nullptr;
    return &inner.GetDataAtIndex(k);
}

// Stores a copy of the caller's bytes, replacing any block with the same key. The data pointer may
// be null only when dataSize is 0.
void CZELTextureHeader::setOwnBlock(uint32_t key, const void* data, uint32_t dataSize)
{
    MetaDataBlock block;
    block.fourCC = ZELTEX3_IDENT;
    block.key = key;
    block.dataSize = dataSize;
    if (dataSize)
    {
        block.data = new uint8_t[dataSize];
        memcpy(block.data, data, dataSize);
    }
    addMetaData(block);
}

// Copies up to maxLen bytes of a block into a zero-terminated text.
static CZELTString blockText(const MetaDataBlock* block, uint32_t offset, uint32_t maxLen)
{
    // The zero fill supplies the terminator, so maxLen must stay below 16; the callers pass 4 and
    // 6.
    char buffer[16] = {0};
    if (block && block->data && block->dataSize > offset)
    {
        // Cannot wrap, since dataSize exceeds offset here. An 8-byte bump block read from offset 4
        // gives n = 4.
        uint32_t n = block->dataSize - offset;
        if (n > maxLen)
            n = maxLen;
        memcpy(buffer, block->data + offset, n);
    }
    return CZELTString(buffer);
}

bool CZELTextureHeader::isBumpMap() const
{
    return findOwnBlock(eZELTMetaDataBumpData) != nullptr;
}

float CZELTextureHeader::getBumpMapScale() const
{
    const MetaDataBlock* b = findOwnBlock(eZELTMetaDataBumpData);
    float scale = 0.0f;
    // The scale is the first four bytes in the machine's own float layout, as setBumpMap stores
    // it; a missing or short block gives 0.
    if (b && b->data && b->dataSize >= 4)
        memcpy(&scale, b->data, 4);
    return scale;
}

CZELTString CZELTextureHeader::getBumpMapOrder() const
{
    return blockText(findOwnBlock(eZELTMetaDataBumpData), 4, 4);
}

CZELTString CZELTextureHeader::getCubeMapOrder() const
{
    // The order has meaning only with several faces, so a single-face texture reports empty text
    // even if a block is stored.
    if (m_sHeader.numFaces <= 1)
        return CZELTString();
    return blockText(findOwnBlock(eZELTMetaDataCubeMapOrder), 0, 6);
}

// The pointer refers to the stored block itself and becomes invalid when that block is replaced or
// removed.
const float* CZELTextureHeader::getTextureAtlasData() const
{
    const MetaDataBlock* b = findOwnBlock(eZELTMetaDataTextureAtlasCoords);
    return b ? reinterpret_cast<const float*>(b->data) : nullptr;
}

uint32_t CZELTextureHeader::getNumTextureAtlasMembers() const
{
    const MetaDataBlock* b = findOwnBlock(eZELTMetaDataTextureAtlasCoords);
    if (!b)
        return 0;
    // Counts single floats, not rectangles: a 32-byte block gives 8. A 1x1x1 texture reports 0
    // whatever is stored.
    if (m_sHeader.width > 1 || m_sHeader.height > 1 || m_sHeader.depth > 1)
        return b->dataSize / 4;
    return 0;
}

EZELTOrientation CZELTextureHeader::getOrientation(EZELTAxis axis) const
{
    const MetaDataBlock* b = findOwnBlock(eZELTMetaDataTextureOrientation);
    // The block holds one byte per axis. The unsigned cast also turns a negative axis into a large
    // value, so it is refused too.
    if (!b || !b->data || (uint32_t)axis > 2 || b->dataSize <= (uint32_t)axis)
        return (EZELTOrientation)0;
    return (EZELTOrientation)b->data[axis];
}

// Shorter blocks are read as far as they go: 8 bytes give width and height, and depth stays 0.
void CZELTextureHeader::getBorder(uint32_t& borderWidth, uint32_t& borderHeight, uint32_t& borderDepth) const
{
    borderWidth = borderHeight = borderDepth = 0;
    const MetaDataBlock* b = findOwnBlock(eZELTMetaDataBorderData);
    if (!b || !b->data)
        return;
    if (b->dataSize >= 4)
        borderWidth = ZELTReadLE32(b->data);
    if (b->dataSize >= 8)
        borderHeight = ZELTReadLE32(b->data + 4);
    if (b->dataSize >= 12)
        borderDepth = ZELTReadLE32(b->data + 8);
}

void CZELTextureHeader::setTextureAtlas(const float* atlasData, uint32_t dataSize)
{
    // Here dataSize counts floats. The 64-bit product catches overflow: 0x40000000 floats would
    // need 4 GiB, which does not fit the 32-bit block size, so the call changes nothing.
    uint64_t bytes = (uint64_t)dataSize * 4;
    if (bytes > 0xFFFFFFFFu || (!atlasData && dataSize))
        return;
    setOwnBlock(eZELTMetaDataTextureAtlasCoords, atlasData, (uint32_t)bytes);
}

// Packs the scale into bytes 0 to 3 and up to four characters of the order into bytes 4 to 7.
// Shorter text is filled up with zeros, longer text is cut.
void CZELTextureHeader::setBumpMap(float bumpScale, CZELTString bumpOrder)
{
    uint8_t bytes[8] = {0};
    memcpy(bytes, &bumpScale, 4);
    size_t n = bumpOrder.length() < 4 ? bumpOrder.length() : 4;
    memcpy(bytes + 4, bumpOrder.c_str(), n);
    setOwnBlock(eZELTMetaDataBumpData, bytes, 8);
}

void CZELTextureHeader::setCubeMapOrder(CZELTString cubeMapOrder)
{
    // Stores at most six characters and no terminator; blockText adds one when reading.
    uint32_t n = cubeMapOrder.length() < 6 ? (uint32_t)cubeMapOrder.length() : 6;
    setOwnBlock(eZELTMetaDataCubeMapOrder, cubeMapOrder.c_str(), n);
}

void CZELTextureHeader::setOrientation(EZELTOrientation orientation)
{
    // Splits the combined flags into one byte per axis, which getOrientation indexes by axis. With
    // only the up flag set, the bytes are 0, 2, 0.
    uint8_t bytes[3] = {(uint8_t)(orientation & eZELTOrientLeft), (uint8_t)((orientation & eZELTOrientUp) ? 2 : 0),
                        (uint8_t)((orientation & eZELTOrientOut) ? 4 : 0)};
    setOwnBlock(eZELTMetaDataTextureOrientation, bytes, 3);
}

void CZELTextureHeader::setBorder(uint32_t borderWidth, uint32_t borderHeight, uint32_t borderDepth)
{
    uint8_t bytes[12];
    ZELTWriteLE32(bytes, borderWidth);
    ZELTWriteLE32(bytes + 4, borderHeight);
    ZELTWriteLE32(bytes + 8, borderDepth);
    setOwnBlock(eZELTMetaDataBorderData, bytes, 12);
}
} // namespace zeltexture

// ---- exported container instances ------------------------------------------

template class CZELTArray<uint32_t>;
// Explicit instantiation emits all member functions of these containers here, so other translation
// units can link against them.
template class CZELTArray<MetaDataBlock>;
template class CZELTArray<zeltexture::MetaDataKeyMap>;
template class CZELTMap<uint32_t, MetaDataBlock>;
template class CZELTMap<uint32_t, zeltexture::MetaDataKeyMap>;
