// Loads any input the converter accepts (a texture file, else a BMP, JPEG or
// PNG picture) into a texture, brings textures into the one form the
// converter processes, and writes single surfaces as pictures.
#ifndef TEXTURELOADER_H
#define TEXTURELOADER_H

#include "ZELTexture.h"

#include <cstdint>

class CTextureLoader
{
public:
    CTextureLoader();

    // The texture the file holds: a texture file read by the library, else a
    // picture as an RGBA 8.8.8.8 texture. An empty texture (data size 0) when
    // the file is neither.
    zeltexture::CZELTexture loadFileToTexture(const char* path);

    // Converts the texture in place to RGBA 8.8.8.8, unsigned normalised
    // bytes, linear colour space, and undoes the flips its orientation
    // records. When the conversion fails the texture is emptied (data size 0)
    // and false is returned.
    bool TidyTexture(zeltexture::CZELTexture& texture);

    // Writes one surface of an RGBA 8.8.8.8 texture as a picture; the type
    // follows the path's extension ("jpg"/"jpeg" JPEG, "png" PNG, else BMP).
    // The picture is written to a temporary file and renamed over the path
    // only when complete, so a failed save leaves no file and loses nothing.
    bool saveImageToFile(const zeltexture::CZELTexture& texture, const char* path, uint32_t mipLevel,
                         uint32_t arrayMember, uint32_t face);

    bool isPicture() const { return m_bIsPicture; }
    bool hasError() const { return m_bError; }
    const char* getErrorText() const { return m_pszErrorText; }
    // The picture reader's reason for refusing the last file, beyond its
    // being invalid (for example a JPEG with too many scans); null if none.
    const char* getLoadFailure() const { return m_pszLoadFailure; }

private:
    bool m_bIsPicture;
    bool m_bError;
    const char* m_pszErrorText;
    const char* m_pszLoadFailure;
};

#endif // TEXTURELOADER_H
