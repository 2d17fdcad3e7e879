/*
 * Reads an input whole into memory, picks a picture reader by its first bytes and holds the
 * decoded RGBA pixels, which can also be borrowed or copied from a caller and saved again. Both
 * loading constructors meet in loadImage, which runs the chosen reader over a memory stream. A
 * failed load leaves a null pixel pointer and a size of 0 x 0, so users test the data pointer
 * after construction. Saving goes through saveFile, either straight to a path or by way of a
 * temporary name.
 */
#include "ZELBitmap.h"

#include "BMPConverter.h"
#include "JPGConverter.h"
#include "PNGConverter.h"
#include "ZELTFileReplace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

uint64_t ZELPictureBufferSize(uint64_t width, uint64_t height)
{
    // The side check comes first and bounds the product at 2^30, so the 64-bit multiplications
    // cannot overflow. 8192 x 8192 is just allowed and gives 268435456 bytes; 32768 x 2049 passes
    // the side check but has too many pixels and gives 0.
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

namespace
{
// Names kZELMaxStreamedInput.
const char* const kStreamTooLargeText = "The input is a pipe or device holding more than 1024 MB; it is not read.";

// Reads up to count bytes, fewer only at the end of the input; -1 on error.
int64_t ReadFully(int fd, uint8_t* to, size_t count)
{
    size_t done = 0;
    while (done < count)
    {
        const ssize_t got = read(fd, to + done, count - done);
        // A signal can interrupt read before any byte arrives; the same read is then repeated.
        // Short reads, usual on pipes, simply go round the loop again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += (size_t)got;
    }
    return (int64_t)done;
}

bool ReadRegular(int fd, uint64_t size, std::vector<uint8_t>& bytes)
{
    // Matters where size_t has 32 bits: a larger file cannot be held, and the cast below would cut
    // its size.
    if (size > (uint64_t)SIZE_MAX)
        return false;
    try
    {
        bytes.resize((size_t)size);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // A file that shrank while being read gives what is there.
    const int64_t got = bytes.empty() ? 0 : ReadFully(fd, bytes.data(), bytes.size());
    if (got < 0)
        return false;
    bytes.resize((size_t)got);
    return true;
}

// A pipe or device: read to its end in growing steps, within the limit.
bool ReadStream(int fd, uint64_t limit, std::vector<uint8_t>& bytes, const char** failure)
{
    const size_t kStep = 1u << 16;
    size_t used = 0;
    try
    {
        for (;;)
        {
            if (bytes.size() - used < kStep)
            {
                // The buffer grows to 65536, 131072, 262144 bytes and so on, doubling each time,
                // which keeps the number of reallocations low for long inputs.
                const size_t grown = used + (used > kStep ? used : kStep);
                // One byte beyond the limit tells an input that exceeds it.
                bytes.resize((uint64_t)grown > limit + 1 ? (size_t)limit + 1 : grown);
            }
            const int64_t got = ReadFully(fd, bytes.data() + used, bytes.size() - used);
            if (got < 0)
                return false;
            used += (size_t)got;
            if (used > limit)
            {
                *failure = kStreamTooLargeText;
                return false;
            }
            // ReadFully stops short only at the end of the input, so a part-filled buffer means
            // there is nothing more to read.
            if (used < bytes.size())
                break; // the end of the input
        }
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    bytes.resize(used);
    bytes.shrink_to_fit();
    return true;
}
} // namespace

bool ZELReadInputFile(const char* path, std::vector<uint8_t>& bytes, const char** failure, uint64_t streamLimit)
{
    const char* ignored = nullptr;
    if (!failure)
        failure = &ignored;
    *failure = nullptr;
    bytes.clear();
    if (!path)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Kind and size come from the open descriptor, not from the path, so they describe the very
    // file that is read even if the path is replaced meanwhile.
    struct stat info;
    bool ok = false;
    if (fstat(fd, &info) == 0)
    {
        if (S_ISREG(info.st_mode))
            ok = info.st_size >= 0 && ReadRegular(fd, (uint64_t)info.st_size, bytes);
        else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode))
            ok = streamLimit < SIZE_MAX && ReadStream(fd, streamLimit, bytes, failure);
    }
    close(fd);
    // Swapping with an empty vector gives the memory back, which clear would not, and drops a
    // partly read input.
    if (!ok)
        std::vector<uint8_t>().swap(bytes);
    return ok;
}

bool ZELPictureTypeOfImage(const void* image, size_t size, EZELImageTypes& type)
{
    static const uint8_t kPNGSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const uint8_t* bytes = static_cast<const uint8_t*>(image);
    // Two bytes are enough for the BMP test, the only one without a length check of its own.
    if (!bytes || size < 2)
        return false;
    if (size >= 8 && memcmp(bytes, kPNGSignature, 8) == 0)
        type = eZELImagePNG;
    else if (size >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF &&
             (bytes[3] == 0xE0 || bytes[3] == 0xE1))
        type = eZELImageJPG;
    else if (bytes[0] == 'B' && bytes[1] == 'M')
        type = eZELImageBMP;
    else
        return false;
    return true;
}

FILE* ZELOpenMemoryStream(const void* bytes, size_t size)
{
    if (!bytes || size == 0)
        return nullptr;
    // Opened for reading only: the bytes are never written.
    return fmemopen(const_cast<void*>(bytes), size, "rb");
}

bool ZELFinishPictureFile(FILE* file, const char* path, bool ok)
{
    // fclose writes out what is still buffered, so a full disk may show only here; its result
    // counts as part of the write.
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
    // The readers decode into a buffer of their own, so the file image is needed only until
    // loadImage returns.
    std::vector<uint8_t> bytes;
    if (ZELReadInputFile(path, bytes, &m_pszLoadFailure))
        loadImage(bytes.data(), bytes.size());
}

CZELBitmap::CZELBitmap(const void* fileImage, size_t size)
    : m_pData(nullptr), m_uiWidth(0), m_uiHeight(0), m_bOwnsData(true), m_pszLoadFailure(nullptr)
{
    loadImage(fileImage, size);
}

void CZELBitmap::loadImage(const void* fileImage, size_t size)
{
    EZELImageTypes type = eZELImageBMP;
    if (!ZELPictureTypeOfImage(fileImage, size, type))
        return;
    FILE* stream = ZELOpenMemoryStream(fileImage, size);
    if (!stream)
        return;
    uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    bool loaded = false;
    switch (type)
    {
    case eZELImagePNG:
        loaded = LoadPNG(stream, data, width, height);
        break;
    case eZELImageJPG:
        loaded = LoadJPG(stream, data, width, height);
        if (!loaded)
            m_pszLoadFailure = GetLastLoadFailureJPG();
        break;
    case eZELImageBMP:
        loaded = LoadBMP(stream, data, width, height);
        break;
    }
    fclose(stream);
    if (loaded && data)
    {
        m_pData = data;
        m_uiWidth = width;
        m_uiHeight = height;
    }
    else
    {
        // Pixels are freed with delete[] here and in the destructor, so the readers must allocate
        // them with new[].
        delete[] data;
    }
}

CZELBitmap::CZELBitmap(uint32_t width, uint32_t height, uint8_t* data, bool copy)
    : m_pData(nullptr), m_uiWidth(width), m_uiHeight(height), m_bOwnsData(copy), m_pszLoadFailure(nullptr)
{
    // Without a copy the bitmap only borrows the pixels: the caller must keep them alive as long
    // as the bitmap uses them and free them itself, as m_bOwnsData is false.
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
    // With copy set and no source data the new pixels stay uninitialised until they are filled
    // through getDataPtr.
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
