// The converter's picture: one RGBA image of 8 bits per channel, rows from
// the top down, loaded from a BMP, JPEG or PNG file by its signature.
#ifndef ZELBITMAP_H
#define ZELBITMAP_H

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <vector>

enum EZELImageTypes
{
    eZELImageBMP = 0,
    eZELImageJPG = 1,
    eZELImagePNG = 2
};

// Limits every picture reader applies before it allocates pixels.
static const uint32_t kZELPictureMaxSide = 32768;
static const uint64_t kZELPictureMaxPixels = 1ull << 26; // 8192 x 8192

// Bytes of an RGBA 8.8.8.8 picture of the given size, or 0 when the size is
// empty or beyond the readers' limits.
uint64_t ZELPictureBufferSize(uint64_t width, uint64_t height);

// Reads the first `count` bytes of a file; false when it cannot be opened or
// is shorter.
bool ZELReadFileStart(const char* path, uint8_t* bytes, size_t count);

// Largest input read from a file that is not regular (a pipe or a device).
static const uint64_t kZELMaxStreamedInput = 1ull << 30;

// Reads a whole input through one open: a regular file up to the size it has
// when opened, a pipe, socket or character device to its end (at most
// streamLimit bytes). Other kinds of file, and read errors, give
// false; when the refusal has a reason worth telling, *failure is set to it
// (else to null).
bool ZELReadInputFile(const char* path, std::vector<uint8_t>& bytes, const char** failure,
                      uint64_t streamLimit = kZELMaxStreamedInput);

// The type of picture a complete file image holds, by its signature; false
// when it starts with none the readers know.
bool ZELPictureTypeOfImage(const void* image, size_t size, EZELImageTypes& type);

// A read-only stream over bytes in memory, for the stream readers; close it
// with fclose before the bytes go away. Null when size is 0.
FILE* ZELOpenMemoryStream(const void* bytes, size_t size);

// Closes a picture file being written; when the write failed (ok false) or
// the close fails, the partial file is removed. Returns the write's result.
bool ZELFinishPictureFile(FILE* file, const char* path, bool ok);

class CZELBitmap;

// Saves the picture under a temporary name next to path and renames it over
// path only when the whole write succeeded: a failed save leaves no file and
// keeps whatever path held before.
bool ZELSavePictureThroughTempFile(CZELBitmap& picture, const char* path, EZELImageTypes type);

class CZELBitmap
{
public:
    // The picture in the file, which is read once (see ZELReadInputFile).
    explicit CZELBitmap(const char* path);
    // A picture from a complete file image in memory, chosen by its signature.
    CZELBitmap(const void* fileImage, size_t size);
    CZELBitmap(uint32_t width, uint32_t height, uint8_t* data, bool copy);
    ~CZELBitmap();

    CZELBitmap(const CZELBitmap&) = delete;
    CZELBitmap& operator=(const CZELBitmap&) = delete;

    uint8_t* getDataPtr() { return m_pData; }
    uint32_t getWidth() const { return m_uiWidth; }
    uint32_t getHeight() const { return m_uiHeight; }
    // Why loading failed, when the reader gave a reason beyond an invalid file.
    const char* getLoadFailure() const { return m_pszLoadFailure; }

    bool saveFile(const char* path, EZELImageTypes type);

    static const char* getDependencyString(EZELImageTypes type);

private:
    void loadImage(const void* fileImage, size_t size);

    uint8_t* m_pData;
    uint32_t m_uiWidth;
    uint32_t m_uiHeight;
    bool m_bOwnsData;
    const char* m_pszLoadFailure;
};

#endif // ZELBITMAP_H
