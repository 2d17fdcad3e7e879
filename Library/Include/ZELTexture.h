// A texture: header, metadata and one owned block of pixel data laid out
// MIP level first (largest first), then array member, then face.
#ifndef ZELTEXTURE_H
#define ZELTEXTURE_H

#include "ZELTExport.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "ZELTextureHeader.h"

namespace zeltexture
{
class CZELTByteReader;
struct CZELTextureAccess;

class ZELT_EXPORT CZELTexture : public CZELTextureHeader
{
public:
    CZELTexture();
    CZELTexture(const CZELTextureHeader& header, const void* data = nullptr);
    // A complete version-3 or legacy file image; for images compiled into a
    // program. Prefer the bounded form for anything read at run time.
    explicit CZELTexture(const void* fileImage);
    CZELTexture(const void* fileImage, size_t imageLength);
    explicit CZELTexture(const char* filePath);
    CZELTexture(const CZELTexture& other);
    ~CZELTexture();
    CZELTexture& operator=(const CZELTexture& other);
    // Moves hand the pixel block over; the source is left as the empty texture.
    CZELTexture(CZELTexture&& other) noexcept;
    CZELTexture& operator=(CZELTexture&& other) noexcept;

    // A texture whose pixel block is allocated but not cleared, for callers
    // that write every byte of it themselves.
    static CZELTexture allocateUncleared(const CZELTextureHeader& header);

    const CZELTextureHeader& getHeader() const { return *this; }
    uint8_t* getDataPtr(uint32_t mipLevel = 0, uint32_t arrayMember = 0, uint32_t face = 0) const;
    size_t getPixelDataSize() const { return m_stDataSize; }

    // Loads a complete texture file held in memory, the reader chosen by the
    // extension of fileNameForExtension as the path constructor chooses it
    // (".ktx", ".dds", anything else ZEL). The bytes are read only during the
    // call. On failure the texture is left empty and false is returned.
    bool loadFromMemory(const void* data, size_t size, const CZELTString& fileNameForExtension);

    bool saveFile(const CZELTString& filePath) const;
    // The path saveFile writes for filePath: ".zel" is appended unless the
    // extension selects a writer (zel, ktx, dds, h; any case).
    static CZELTString getSaveFilePath(const CZELTString& filePath);
    bool saveFileLegacyZEL(const CZELTString& filePath, ELegacyApi api) const;
    void addPaddingMetaData(uint32_t alignment);

private:
    friend struct CZELTextureAccess;

    ZELT_HIDDEN void makeEmpty();
    // Writes through a temporary file in the target's directory and renames it
    // over the target only when the writer succeeded.
    ZELT_HIDDEN bool saveThroughTempFile(const CZELTString& path, const std::function<bool(FILE*)>& writer) const;

    // The complete version-3 file image (header, metadata blocks, pixel data),
    // shared by the ZEL and C-source writers.
    ZELT_HIDDEN bool buildZELFileImage(std::vector<uint8_t>& image) const;

    // The readers parse a file image through a bounded reader; ZEL also
    // reads the legacy versions. The caller empties the texture on failure.
    ZELT_HIDDEN bool privateLoadZELImage(CZELTByteReader& reader);
    ZELT_HIDDEN bool privateLoadKTXImage(CZELTByteReader& reader);
    ZELT_HIDDEN bool privateLoadDDSImage(CZELTByteReader& reader);
    ZELT_HIDDEN bool privateSaveZELFile(FILE* file) const;
    ZELT_HIDDEN bool privateSaveKTXFile(FILE* file) const;
    ZELT_HIDDEN bool privateSaveDDSFile(FILE* file) const;
    ZELT_HIDDEN bool privateSaveCHeaderFile(FILE* file, CZELTString arrayName) const;
    ZELT_HIDDEN bool privateSaveLegacyZELFile(FILE* file, ELegacyApi api) const;

    size_t m_stDataSize;
    uint8_t* m_pTextureData;
};
} // namespace zeltexture

#endif
