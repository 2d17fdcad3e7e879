#include "TextureLoader.h"

#include "BMPConverter.h"
#include "JPGConverter.h"
#include "PNGConverter.h"
#include "ZELBitmap.h"
#include "ZELTextureUtilities.h"
#include "ZELTranscode.h"

#include <cstdio>
#include <cstring>
#include <vector>

using namespace zeltexture;

namespace
{
const PixelType kRGBA8 = ZELStandard8PixelType;

const char* const kNotAnImageText =
    "File is not a valid image or texture file. If the file is a simple bitmap or texture file, you could try "
    "wrapping it as raw data.";

// The comparison is exact and case-sensitive, and whatever is not recognised becomes BMP. A path
// without a dot is compared as a whole.
EZELImageTypes PictureTypeOf(const char* path)
{
    const char* dot = strrchr(path, '.');
    const char* extension = dot ? dot + 1 : path;
    if (strcmp(extension, "jpg") == 0 || strcmp(extension, "jpeg") == 0)
        return eZELImageJPG;
    if (strcmp(extension, "png") == 0)
        return eZELImagePNG;
    return eZELImageBMP;
}
} // namespace

CTextureLoader::CTextureLoader() : m_bIsPicture(false), m_bError(false), m_pszErrorText(nullptr), m_pszLoadFailure(nullptr)
{
}

CZELTexture CTextureLoader::loadFileToTexture(const char* path)
{
    // The input is read once; the probes and the decoding work on the bytes,
    // so a pipe serves as well as a file.
    std::vector<uint8_t> bytes;
    const char* failure = nullptr;
    // With a null path nothing is read and failure stays null, so only the general error text is
    // set.
    if (!path || !ZELReadInputFile(path, bytes, &failure))
    {
        m_bError = true;
        m_pszErrorText = kNotAnImageText;
        m_pszLoadFailure = failure;
        return CZELTexture();
    }

    // A picture is recognised by its first bytes; only other files are tried
    // as textures, the reader chosen by the path's extension.
    CZELTexture texture;
    EZELImageTypes type = eZELImageBMP;
    if (!ZELPictureTypeOfImage(bytes.data(), bytes.size(), type))
    {
        // A texture file returns here with m_bIsPicture still false, which lets the caller tell it
        // from a picture.
        if (texture.loadFromMemory(bytes.data(), bytes.size(), CZELTString(path)))
            return texture;
        m_bError = true;
        m_pszErrorText = kNotAnImageText;
        return CZELTexture();
    }

    // A PNG picture is decoded straight into the texture's block.
    if (type == eZELImagePNG)
    {
        // Called by LoadPNG once the size is known. It captures texture by reference, so the block
        // it returns belongs to the texture that is handed back. The block may stay uncleared
        // because a complete decode writes every pixel.
        const ZELPictureBlockProvider provider = [&texture](uint32_t width, uint32_t height) -> uint8_t* {
            CZELTextureHeader header(kRGBA8.value, height, width, 1, 1, 1, 1, eZELTCSpacelRGB,
                                     eZELTVarTypeUnsignedByteNorm, false);
            texture = CZELTexture::allocateUncleared(header);
            return texture.getDataPtr(0, 0, 0);
        };
        uint8_t* data = nullptr;
        uint32_t width = 0, height = 0;
        // The stream reads from bytes, which must therefore stay unchanged until it is closed.
        FILE* stream = ZELOpenMemoryStream(bytes.data(), bytes.size());
        const bool loaded = stream && LoadPNG(stream, data, width, height, &provider);
        if (stream)
            fclose(stream);
        // Also checks that the pixels really landed in the texture's own block.
        if (loaded && data == texture.getDataPtr(0, 0, 0))
        {
            m_bIsPicture = true;
            return texture;
        }
        // Drops a block that may be only partly decoded and would otherwise show uninitialised
        // memory.
        texture = CZELTexture();
        m_bError = true;
        m_pszErrorText = kNotAnImageText;
        return texture;
    }

    CZELBitmap bitmap(bytes.data(), bytes.size());
    // Swapping with an empty vector gives the memory back, which clear() would not do, before the
    // texture's block is allocated.
    std::vector<uint8_t>().swap(bytes); // the file image is no longer needed
    if (bitmap.getDataPtr())
    {
        CZELTextureHeader header(kRGBA8.value, bitmap.getHeight(), bitmap.getWidth(), 1, 1, 1, 1, eZELTCSpacelRGB,
                                 eZELTVarTypeUnsignedByteNorm, false);
        texture = CZELTexture(header, bitmap.getDataPtr());
        m_bIsPicture = true;
    }
    else
    {
        m_bError = true;
        m_pszErrorText = kNotAnImageText;
        m_pszLoadFailure = bitmap.getLoadFailure();
    }
    return texture;
}

// Changes the texture in place. On failure the caller is left with an empty texture and false.
bool CTextureLoader::TidyTexture(CZELTexture& texture)
{
    // The result is inspected as well as the return value, because later code relies on exactly
    // this pixel and channel type.
    if (!Transcode(texture, kRGBA8, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, eZELTCNormal, false) ||
        !texture.getDataPtr(0, 0, 0) || texture.getPixelType() != kRGBA8 ||
        texture.getChannelType() != eZELTVarTypeUnsignedByteNorm)
    {
        // Whatever Transcode left is not RGBA 8.8.8.8 and must not be processed.
        texture = CZELTexture();
        return false;
    }

    // All three axes are read before the first flip, so no flip can influence the test of another
    // axis.
    const bool flipX = texture.getOrientation(eZELTAxisX) == eZELTOrientLeft;
    const bool flipY = texture.getOrientation(eZELTAxisY) == eZELTOrientUp;
    const bool flipZ = texture.getOrientation(eZELTAxisZ) == eZELTOrientOut;
    if (flipX)
        Flip(texture, eZELTAxisX);
    if (flipY)
        Flip(texture, eZELTAxisY);
    if (flipZ)
        Flip(texture, eZELTAxisZ);
    // Once the pixels have been turned, the old orientation no longer describes them and is reset;
    // without a flip it is left alone.
    if (flipX || flipY || flipZ)
        texture.setOrientation((EZELTOrientation)0);
    return true;
}

bool CTextureLoader::saveImageToFile(const CZELTexture& texture, const char* path, uint32_t mipLevel,
                                     uint32_t arrayMember, uint32_t face)
{
    if (!path || texture.getPixelType() != kRGBA8)
        return false;
    // The start of the pixel data, from which the offset of the requested surface is measured
    // below.
    uint8_t* base = texture.getDataPtr(0, 0, 0);
    uint8_t* surface = texture.getDataPtr(mipLevel, arrayMember, face);
    const uint32_t width = texture.getWidth(mipLevel);
    const uint32_t height = texture.getHeight(mipLevel);
    if (!base || !surface)
        return false;
    // The picture reads width x height pixels of four bytes from the surface.
    const uint64_t bytes = (uint64_t)width * height * 4;
    // The surface must end within the pixel data: 64 bytes at offset 64 need at least 128. The
    // product is formed in 64 bits because 65536 x 65536 x 4 would not fit in 32.
    if (bytes == 0 || (uint64_t)(surface - base) + bytes > texture.getPixelDataSize())
        return false;

    CZELBitmap picture(width, height, surface, false);
    return ZELSavePictureThroughTempFile(picture, path, PictureTypeOf(path));
}
