#include "ZELTexture.h"

#include "ZELTFileReplace.h"

#include <cstring>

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
    m_pTextureData = new uint8_t[m_stDataSize ? m_stDataSize : 1]();
    if (data && m_stDataSize)
        memcpy(m_pTextureData, data, m_stDataSize);
}

CZELTexture CZELTexture::allocateUncleared(const CZELTextureHeader& header)
{
    CZELTexture texture;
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
        loadFromMemory(static_cast<const uint8_t*>(fileImage), SIZE_MAX);
}

CZELTexture::CZELTexture(const void* fileImage, size_t imageLength) : m_stDataSize(0), m_pTextureData(nullptr)
{
    if (fileImage)
        loadFromMemory(static_cast<const uint8_t*>(fileImage), imageLength);
}

CZELTexture::CZELTexture(const char* filePath) : m_stDataSize(0), m_pTextureData(nullptr)
{
    if (!filePath)
        return;
    CZELTString path(filePath);
    size_t dot = path.find_last_of('.', 0);
    CZELTString extension = dot == CZELTString::npos ? path : path.substr(dot);
    extension.toLower();

    FILE* file = fopen(filePath, "rb");
    if (!file)
        return;
    bool ok;
    if (extension == ".ktx")
        ok = privateLoadKTXFile(file);
    else if (extension == ".dds")
        ok = privateLoadDDSFile(file);
    else
        ok = privateLoadZELFile(file);
    fclose(file);
    if (!ok || !m_pTextureData)
        makeEmpty();
    else
        m_stDataSize = getDataSize(-1, true, true);
}

CZELTexture::CZELTexture(const CZELTexture& other)
    : CZELTextureHeader(other), m_stDataSize(other.m_stDataSize), m_pTextureData(nullptr)
{
    if (other.m_pTextureData)
    {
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
    CZELTextureHeader::operator=(other);
    delete[] m_pTextureData;
    m_pTextureData = nullptr;
    if (other.m_pTextureData)
    {
        m_pTextureData = new uint8_t[other.m_stDataSize ? other.m_stDataSize : 1];
        memcpy(m_pTextureData, other.m_pTextureData, other.m_stDataSize);
    }
    m_stDataSize = other.m_stDataSize;
    return *this;
}

CZELTexture::CZELTexture(CZELTexture&& other) noexcept
    : CZELTextureHeader(other), m_stDataSize(other.m_stDataSize), m_pTextureData(other.m_pTextureData)
{
    other.m_pTextureData = nullptr;
    other.makeEmpty();
}

CZELTexture& CZELTexture::operator=(CZELTexture&& other) noexcept
{
    if (&other == this)
        return *this;
    CZELTextureHeader::operator=(other);
    delete[] m_pTextureData;
    m_pTextureData = other.m_pTextureData;
    m_stDataSize = other.m_stDataSize;
    other.m_pTextureData = nullptr;
    other.makeEmpty();
    return *this;
}

void CZELTexture::makeEmpty()
{
    CZELTextureHeader::operator=(CZELTextureHeader());
    delete[] m_pTextureData;
    m_pTextureData = nullptr;
    m_stDataSize = 0;
}

uint8_t* CZELTexture::getDataPtr(uint32_t mipLevel, uint32_t arrayMember, uint32_t face) const
{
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
        CZELTString fileName = slash == CZELTString::npos ? filePath : filePath.substr(slash + 1);
        CZELTString arrayName = fileName.substr(0, fileName.find_first_of('.', 0));
        return saveThroughTempFile(filePath,
                                   [this, &arrayName](FILE* f) { return privateSaveCHeaderFile(f, arrayName); });
    }
    return saveThroughTempFile(getSaveFilePath(filePath), [this](FILE* f) { return privateSaveZELFile(f); });
}

CZELTString CZELTexture::getSaveFilePath(const CZELTString& filePath)
{
    CZELTString extension = lowerExtension(filePath);
    if (extension == "zel" || extension == "ktx" || extension == "dds" || extension == "h")
        return filePath;
    return filePath + ".zel";
}
} // namespace zeltexture
