#include "ZELBitmap.h"

#include "BMPConverter.h"
#include "JPGConverter.h"
#include "PNGConverter.h"
#include "ZELTFileReplace.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

uint64_t ZELPictureBufferSize(uint64_t width, uint64_t height)
{
    if (width == 0 || height == 0 || width > kZELPictureMaxSide || height > kZELPictureMaxSide)
        return 0;
    if (width * height > kZELPictureMaxPixels)
        return 0;
    return width * height * 4;
}

bool ZELReadFileStart(const char* path, uint8_t* bytes, size_t count)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return false;
    bool ok = fread(bytes, 1, count, file) == count;
    fclose(file);
    return ok;
}

bool ZELFinishPictureFile(FILE* file, const char* path, bool ok)
{
    if (fclose(file) != 0)
        ok = false;
    if (!ok)
    {
        const int error = errno; // the write's reason, not the removal's
        remove(path);
        errno = error;
    }
    return ok;
}

bool ZELSavePictureThroughTempFile(CZELBitmap& picture, const char* path, EZELImageTypes type)
{
    if (!path)
        return false;
    return ZELTReplaceFileByPath(path, [&picture, type](const char* writePath) {
        return picture.saveFile(writePath, type);
    });
}

CZELBitmap::CZELBitmap(const char* path)
    : m_pData(nullptr), m_uiWidth(0), m_uiHeight(0), m_bOwnsData(true), m_pszLoadFailure(nullptr)
{
    uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    bool loaded = false;
    if (CheckIsPNG(path))
        loaded = LoadPNG(path, data, width, height);
    else if (CheckIsJPG(path))
    {
        loaded = LoadJPG(path, data, width, height);
        if (!loaded)
            m_pszLoadFailure = GetLastLoadFailureJPG();
    }
    else if (CheckIsBMP(path))
        loaded = LoadBMP(path, data, width, height);

    if (loaded && data)
    {
        m_pData = data;
        m_uiWidth = width;
        m_uiHeight = height;
    }
    else
    {
        delete[] data;
    }
}

CZELBitmap::CZELBitmap(const void* fileImage, size_t size)
    : m_pData(nullptr), m_uiWidth(0), m_uiHeight(0), m_bOwnsData(true)
{
    static const uint8_t kPNGSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const uint8_t* bytes = static_cast<const uint8_t*>(fileImage);
    if (!bytes || size < 2)
        return;
    bool (*load)(FILE*, uint8_t*&, uint32_t&, uint32_t&) = nullptr;
    if (size >= 8 && memcmp(bytes, kPNGSignature, 8) == 0)
        load = [](FILE* f, uint8_t*& d, uint32_t& w, uint32_t& h) { return LoadPNG(f, d, w, h); };
    else if (size >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF &&
             (bytes[3] == 0xE0 || bytes[3] == 0xE1))
        load = LoadJPG;
    else if (bytes[0] == 'B' && bytes[1] == 'M')
        load = LoadBMP;
    if (!load)
        return;
    // The readers take a stream; this one reads the caller's bytes in place.
    FILE* stream = fmemopen(const_cast<void*>(fileImage), size, "rb");
    if (!stream)
        return;
    uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    const bool loaded = load(stream, data, width, height);
    fclose(stream);
    if (loaded && data)
    {
        m_pData = data;
        m_uiWidth = width;
        m_uiHeight = height;
    }
    else
    {
        delete[] data;
    }
}

CZELBitmap::CZELBitmap(uint32_t width, uint32_t height, uint8_t* data, bool copy)
    : m_pData(nullptr), m_uiWidth(width), m_uiHeight(height), m_bOwnsData(copy), m_pszLoadFailure(nullptr)
{
    if (!copy)
    {
        m_pData = data;
        return;
    }
    uint64_t bytes = (uint64_t)width * height * 4;
    if (bytes == 0 || bytes > SIZE_MAX)
    {
        m_uiWidth = m_uiHeight = 0;
        return;
    }
    m_pData = new (std::nothrow) uint8_t[(size_t)bytes];
    if (!m_pData)
    {
        m_uiWidth = m_uiHeight = 0;
        return;
    }
    if (data)
        memcpy(m_pData, data, (size_t)bytes);
}

CZELBitmap::~CZELBitmap()
{
    if (m_bOwnsData)
        delete[] m_pData;
    m_pData = nullptr;
    m_uiWidth = 0;
    m_uiHeight = 0;
    m_bOwnsData = false;
}

bool CZELBitmap::saveFile(const char* path, EZELImageTypes type)
{
    switch (type)
    {
    case eZELImageJPG:
        return SaveJPG(path, m_pData, m_uiWidth, m_uiHeight, 85);
    case eZELImagePNG:
        return SavePNG(path, m_pData, m_uiWidth, m_uiHeight);
    case eZELImageBMP:
        return SaveBMP(path, m_pData, m_uiWidth, m_uiHeight);
    }
    return false;
}

const char* CZELBitmap::getDependencyString(EZELImageTypes type)
{
    switch (type)
    {
    case eZELImageBMP:
        return "";
    case eZELImageJPG:
        return GetModuleNameJPG();
    case eZELImagePNG:
        return GetModuleNamePNG();
    }
    return "";
}
