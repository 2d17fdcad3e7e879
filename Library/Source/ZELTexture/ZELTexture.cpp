/*
 * Holds a texture as a header plus one owned heap block of pixel data, and moves it between memory
 * and files. Loading picks a reader from the file name's extension, lets it fill the header and
 * the block, and falls back to an empty texture when the reader fails. Saving picks a writer by
 * extension too and runs it through ZELTReplaceFile. The header, m_pTextureData and m_stDataSize
 * have to agree: copying relies on the stored size, and getDataPtr works out offsets from the
 * header and checks them against that size.
 */
#include "ZELTexture.h"

#include "Tools/ZELTFileReplaceStream.h"
#include "ZELTByteReader.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zeltexture
{
CZELTexture::CZELTexture() : CZELTextureHeader(), m_stDataSize(0), m_pTextureData(nullptr)
{
    m_stDataSize = getDataSize(-1, true, true);
    if (m_stDataSize)
        m_pTextureData = new uint8_t[m_stDataSize];
}

CZELTexture::CZELTexture(const CZELTextureHeader& header, const void* data)
    : CZELTextureHeader(header), m_stDataSize(0), m_pTextureData(nullptr)
{
    m_stDataSize = getDataSize(-1, true, true);
    // At least one byte is allocated, so the pointer is non-null even when the header's size is 0.
    // The trailing () zeroes the block, which is what a caller passing null data gets.
    m_pTextureData = new uint8_t[m_stDataSize ? m_stDataSize : 1]();
    if (data && m_stDataSize)
        memcpy(m_pTextureData, data, m_stDataSize);
}

// Does the work of the header constructor without zeroing the block, so the caller must write
// every byte before reading it.
CZELTexture CZELTexture::allocateUncleared(const CZELTextureHeader& header)
{
    CZELTexture texture;
    // Frees whatever block the default constructor allocated; it would leak when the pointer is
    // overwritten below.
    texture.makeEmpty();
    static_cast<CZELTextureHeader&>(texture) = header;
    texture.m_stDataSize = texture.getDataSize(-1, true, true);
    texture.m_pTextureData = new uint8_t[texture.m_stDataSize ? texture.m_stDataSize : 1];
    return texture;
}

CZELTexture::CZELTexture(const void* fileImage) : m_stDataSize(0), m_pTextureData(nullptr)
{
    // The image's length is unknown: the parser trusts the sizes it holds.
    if (fileImage)
    {
        CZELTByteReader reader(fileImage, SIZE_MAX);
        if (!privateLoadZELImage(reader))
            makeEmpty();
    }
}

CZELTexture::CZELTexture(const void* fileImage, size_t imageLength) : m_stDataSize(0), m_pTextureData(nullptr)
{
    if (fileImage)
    {
        CZELTByteReader reader(fileImage, imageLength);
        if (!privateLoadZELImage(reader))
            makeEmpty();
    }
}

namespace
{
enum EFileReader
{
    eReaderZEL,
    eReaderKTX,
    eReaderDDS
};

EFileReader ReaderForName(const CZELTString& path)
{
    // The dot is kept, so "a.DDS" gives ".dds". A name with no dot is compared whole, and any
    // unknown extension goes to the ZEL reader.
    size_t dot = path.find_last_of('.', 0);
    CZELTString extension = dot == CZELTString::npos ? path : path.substr(dot);
    extension.toLower();
    if (extension == ".ktx")
        return eReaderKTX;
    if (extension == ".dds")
        return eReaderDDS;
    return eReaderZEL;
}

// The whole of a regular file, read once; false when it cannot be read.
bool ReadWholeFile(const char* path, std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return false;
    struct stat info;
    // st_size is a usable length only for regular files, so directories and pipes are refused. The
    // last test matters where size_t is narrower than the file size type.
    bool ok = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
              (uint64_t)info.st_size <= (uint64_t)SIZE_MAX;
    if (ok)
    {
        try
        {
            bytes.resize((size_t)info.st_size);
        }
        catch (const std::bad_alloc&)
        {
            ok = false;
        }
    }
    // A file that shrank while being read gives what is there.
    if (ok && !bytes.empty())
        bytes.resize(fread(bytes.data(), 1, bytes.size(), file));
    fclose(file);
    return ok;
}
} // namespace

CZELTexture::CZELTexture(const char* filePath) : m_stDataSize(0), m_pTextureData(nullptr)
{
    if (!filePath)
        return;
    std::vector<uint8_t> bytes;
    if (ReadWholeFile(filePath, bytes))
        loadFromMemory(bytes.data(), bytes.size(), CZELTString(filePath));
}

// The old block is freed before reading starts, so data must not point into this texture, and a
// failed load does not bring the old content back.
bool CZELTexture::loadFromMemory(const void* data, size_t size, const CZELTString& fileNameForExtension)
{
    makeEmpty();
    CZELTByteReader reader(data, size);
    bool ok = false;
    switch (ReaderForName(fileNameForExtension))
    {
    case eReaderKTX: ok = privateLoadKTXImage(reader); break;
    case eReaderDDS: ok = privateLoadDDSImage(reader); break;
    case eReaderZEL: ok = privateLoadZELImage(reader); break;
    }
    // A reader can fail after setting header fields or allocating the block, as
    // privateLoadDDSImage does, so its partial state is dropped here.
    if (!ok || !m_pTextureData)
    {
        makeEmpty();
        return false;
    }
    m_stDataSize = getDataSize(-1, true, true);
    return true;
}

CZELTexture::CZELTexture(const CZELTexture& other)
    : CZELTextureHeader(other), m_stDataSize(other.m_stDataSize), m_pTextureData(nullptr)
{
    if (other.m_pTextureData)
    {
        // A size of 0 still gets a one-byte block, so the copy's pointer is non-null exactly when
        // the source's is.
        m_pTextureData = new uint8_t[m_stDataSize ? m_stDataSize : 1];
        memcpy(m_pTextureData, other.m_pTextureData, m_stDataSize);
    }
}

CZELTexture::~CZELTexture()
{
    delete[] m_pTextureData;
}

CZELTexture& CZELTexture::operator=(const CZELTexture& other)
{
    if (&other == this)
        return *this;
    // Copy and swap: a failed allocation leaves this texture as it was.
    CZELTexture copy(other);
    return *this = std::move(copy);
}

CZELTexture::CZELTexture(CZELTexture&& other) noexcept
    : CZELTextureHeader(std::move(other)), m_stDataSize(other.m_stDataSize), m_pTextureData(other.m_pTextureData)
{
    // The source must give up the block, or both destructors would delete it. Its getDataPtr
    // returns null from here on.
    other.m_pTextureData = nullptr;
    other.m_stDataSize = 0;
}

CZELTexture& CZELTexture::operator=(CZELTexture&& other) noexcept
{
    // Without this test a self-move would delete the block and then keep the dangling pointer.
    if (&other == this)
        return *this;
    CZELTextureHeader::operator=(std::move(other));
    delete[] m_pTextureData;
    m_pTextureData = other.m_pTextureData;
    m_stDataSize = other.m_stDataSize;
    other.m_pTextureData = nullptr;
    other.m_stDataSize = 0;
    return *this;
}

void CZELTexture::makeEmpty()
{
    m_sHeader = ZELTextureHeaderV3();
    m_MetaDataMap.Clear();
    delete[] m_pTextureData;
    m_pTextureData = nullptr;
    m_stDataSize = 0;
}

// The block is ordered by mip level, then array member, then face. For a 4x4 texture of 4 bytes
// per pixel with two members, one face and two levels, level 0 takes 128 bytes, so level 1 of
// member 1 starts at 128 + 16 = 144 of 160. Only the start of the surface is checked against the
// block, not its end.
uint8_t* CZELTexture::getDataPtr(uint32_t mipLevel, uint32_t arrayMember, uint32_t face) const
{
    // 0xFFFFFFFF would turn into -1 in the casts below, the value that asks getDataSize for all
    // levels together.
    if (mipLevel == 0xFFFFFFFFu || mipLevel >= getNumMIPLevels() || arrayMember >= getNumArrayMembers() ||
        face >= getNumFaces() || !m_pTextureData)
        return nullptr;
    // Bytes of all levels before this one; levels from 32 on are all 1x1x1.
    uint64_t offset = 0;
    for (uint32_t k = 0; k < mipLevel && k < 32; ++k)
        offset += getDataSize((int32_t)k, true, true);
    if (mipLevel > 32)
        offset += (uint64_t)(mipLevel - 32) * getDataSize(32, true, true);
    offset += (uint64_t)arrayMember * getDataSize((int32_t)mipLevel, false, true);
    offset += (uint64_t)face * getDataSize((int32_t)mipLevel, false, false);
    // Never a pointer past the data block, whatever the header says now.
    if (offset != 0 && offset >= m_stDataSize)
        return nullptr;
    return m_pTextureData + offset;
}

// ---- saving ----------------------------------------------------------------

static CZELTString lowerExtension(const CZELTString& path)
{
    size_t dot = path.find_last_of('.', 0);
    CZELTString extension = dot == CZELTString::npos ? path : path.substr(dot + 1);
    extension.toLower();
    return extension;
}

bool CZELTexture::saveThroughTempFile(const CZELTString& path,
                                      const std::function<bool(FILE*)>& writer) const
{
    return ZELTReplaceFile(path.c_str(), writer);
}

bool CZELTexture::saveFile(const CZELTString& filePath) const
{
    CZELTString extension = lowerExtension(filePath);
    if (extension == "ktx")
        return saveThroughTempFile(filePath, [this](FILE* f) { return privateSaveKTXFile(f); });
    if (extension == "dds")
        return saveThroughTempFile(filePath, [this](FILE* f) { return privateSaveDDSFile(f); });
    if (extension == "h")
    {
        // Array name: the file name without its directories, up to its first '.'.
        size_t slash = filePath.find_last_of("/\\", 0);
        // For "out/wood.v2.h" the file name is "wood.v2.h" and the array name is "wood".
        CZELTString fileName = slash == CZELTString::npos ? filePath : filePath.substr(slash + 1);
        CZELTString arrayName = fileName.substr(0, fileName.find_first_of('.', 0));
        return saveThroughTempFile(filePath,
                                   [this, &arrayName](FILE* f) { return privateSaveCHeaderFile(f, arrayName); });
    }
    return saveThroughTempFile(getSaveFilePath(filePath), [this](FILE* f) { return privateSaveZELFile(f); });
}

// Gives the name saveFile really writes to: "a.dds" stays as it is, while "a.png" becomes
// "a.png.zel".
CZELTString CZELTexture::getSaveFilePath(const CZELTString& filePath)
{
    CZELTString extension = lowerExtension(filePath);
    if (extension == "zel" || extension == "ktx" || extension == "dds" || extension == "h")
        return filePath;
    return filePath + ".zel";
}
} // namespace zeltexture
