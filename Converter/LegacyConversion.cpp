// The legacy interface's conversion: pictures in, one texture (or decoded
// pictures) out.
#include "LegacyCommandLine.h"

#include "ConversionRun.h"

#include "ZELBitmap.h"
#include "ZELTChannelOps.h"
#include "ZELTexture.h"
#include "ZELTextureLegacy.h"
#include "ZELTextureUtilities.h"
#include "ZELTranscode.h"

#include <cstdio>
#include <cstring>

using namespace zeltexture;

namespace
{
// Skybox face i comes from picture number faceOrder[i] + 1.
const uint32_t faceOrder[6] = {2, 3, 5, 4, 0, 1};

// Passed to SkyboxNames as the exception text for a colour set whose first name does not end in
// '1'.
const char* const kstrSkyboxNumbering = "\nSkybox images must be numbered 1 through 6. Eg:\n\nsky1.bmp\nsky2.bmp\n"
                                        "sky3.bmp\nsky4.bmp\nsky5.bmp\nsky6.bmp\n";
const char* const kstrSkyboxAlphaNumbering = "\nSkybox alpha images must be numbered 1 through 6. Eg:\n\nsky1.bmp\n"
                                             "sky2.bmp\nsky3.bmp\nsky4.bmp\nsky5.bmp\nsky6.bmp\n";

// The zero test is needed because 0 & anything is 0. Otherwise a value passes when clearing its
// lowest set bit leaves nothing: 8 & 7 is 0, while 12 & 11 is 8.
bool IsPowerOfTwo(uint32_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// The text after the last '.' (empty when there is none).
CZELTString ExtensionOf(const CZELTString& name)
{
    size_t dot = ExtensionDot(name);
    return dot == CZELTString::npos ? CZELTString() : name.substr(dot + 1);
}

// The name with its last character dropped (the skybox number).
CZELTString DropLast(const CZELTString& name)
{
    // An empty name is returned as it is, since its length minus one would not be a usable count.
    return name.empty() ? name : name.substr(0, name.length() - 1);
}

// The six names of a skybox set: the character before the last '.' must be
// '1' and is replaced by '1' to '6'.
void SkyboxNames(const CZELTString& first, const char* numberingError, CZELTString names[6])
{
    // The stem length doubles as the index just past the number. For "sky1.bmp" it is 4, so
    // first[3] must be '1'. A length of 0 is rejected first because there is no character before
    // it to look at.
    size_t stem = PathWithoutExtension(first).length();
    if (stem == 0 || first[stem - 1] != '1')
        throw ZELException(numberingError);
    for (int i = 0; i < 6; ++i)
    {
        // Only the digit changes and the extension stays: "sky1.bmp" gives "sky3.bmp" for i = 2.
        // The digit is a single character, which is enough for 1 to 6.
        names[i] = first;
        names[i][stem - 1] = (char)('1' + i);
    }
}

// An RGBA 8.8.8.8 texture (unsigned normalised bytes, linear) of any picture
// CZELBitmap reads; false when the file holds none.
bool LoadPicture(const CZELTString& path, CZELTexture& texture)
{
    CZELBitmap picture(path.c_str());
    if (!picture.getDataPtr() || picture.getWidth() == 0 || picture.getHeight() == 0)
        return false;
    // The header takes the height before the width, the reverse of most calls here; swapping them
    // would scramble any picture that is not square.
    CZELTextureHeader header(ZELStandard8PixelType.value, picture.getHeight(), picture.getWidth(), 1, 1, 1, 1,
                             eZELTCSpacelRGB, eZELTVarTypeUnsignedByteNorm, false);
    texture = CZELTexture(header, picture.getDataPtr());
    return texture.getDataPtr() != nullptr;
}

// Replaces an exception's text by prefix filled with it.
[[noreturn]] void Rethrow(const char* format, const ZELException& e)
{
    // The new text is composed before strError is assigned, because e.what() may itself point into
    // strError. The global string keeps the text alive while the exception leaves this frame.
    strError = ZELTStringFromFormattedStr(format, e.what());
    throw ZELException(strError.c_str());
}

// The format must hold exactly one %s, which receives the name.
[[noreturn]] void ThrowFormatted(const char* format, const CZELTString& name)
{
    strError = ZELTStringFromFormattedStr(format, name.c_str());
    throw ZELException(strError.c_str());
}

// Consulted only for eLegacyYFlipAuto. Any number not listed, including -1 for no format, means no
// flip.
bool FlipsByDefault(int legacyFormat)
{
    // The OpenGL family (except ogl555, 20) and ETC store rows bottom-up.
    static const int kFlipped[] = {eLegacyOGL4444,   eLegacyOGL5551,     eLegacyOGL8888, eLegacyOGL565,
                                   eLegacyOGL888,    eLegacyOGL8,        eLegacyOGL88,   eLegacyOGLZELTC2,
                                   eLegacyOGLZELTC4, eLegacyOGLBGRA8888, eLegacyOGLA8,   eLegacyETC};
    for (int format : kFlipped)
        if (format == legacyFormat)
            return true;
    return false;
}

bool IsOneOf(int value, std::initializer_list<int> set)
{
    for (int v : set)
        if (v == value)
            return true;
    return false;
}

// Loads every face (and its alpha picture) into texture. Returns false after
// printing the load error.
bool LoadFaces(const SLegacySettings& s, CZELTexture& texture)
{
    // Without a skybox only slot 0 is used. With one, all six slots are filled and s.faces must
    // not exceed 6, the size of faceOrder and of these arrays.
    CZELTString inputs[6];
    CZELTString alphas[6];
    if (s.skybox)
    {
        // Both name sets are checked before any picture is read, so a numbering mistake ends the
        // run without loading anything.
        SkyboxNames(s.inputName, kstrSkyboxNumbering, inputs);
        if (s.alphaGiven)
            SkyboxNames(s.alphaName, kstrSkyboxAlphaNumbering, alphas);
    }
    else
    {
        inputs[0] = s.inputName;
        alphas[0] = s.alphaName;
    }

    for (uint32_t i = 0; i < s.faces; ++i)
    {
        // Indexes both name arrays, so colour and alpha stay paired. Face 0 takes inputs[2], the
        // picture numbered 3, and face 4 takes inputs[0], the picture numbered 1.
        uint32_t n = s.skybox ? faceOrder[i] : 0;
        CZELTexture picture;
        if (!LoadPicture(inputs[n], picture))
        {
            fprintf(stderr, "Error: Unable to load file '%s'. Only PNG, JPEG and BMP files are supported.\n",
                    inputs[n].c_str());
            // A file that cannot be loaded is reported here and becomes result 1 in
            // RunLegacyConversion, whereas the other errors in this function leave as exceptions.
            return false;
        }
        // The first picture fixes the size and format of the whole texture. Its header is reused
        // with the face count raised, so the block for all faces exists before the first copy.
        if (i == 0)
        {
            CZELTextureHeader header(picture.getHeader());
            header.setNumFaces(s.faces);
            texture = CZELTexture(header);
        }
        if (s.alphaGiven)
        {
            CZELTexture alpha;
            if (!LoadPicture(alphas[n], alpha))
            {
                fprintf(stderr, "Error: Unable to load alpha file '%s'.\n", alphas[n].c_str());
                return false;
            }
            // The alpha channel is taken from the intensity of the alpha picture, not from that
            // picture's own alpha. The dimensions are compared first, so CopyChannels runs only on
            // pictures of equal size.
            const EChannelName target[1] = {eAlpha};
            const EChannelName source[1] = {eIntensity};
            if (alpha.getWidth() != picture.getWidth() || alpha.getHeight() != picture.getHeight() ||
                !CopyChannels(picture, alpha, 1, target, source))
                ThrowFormatted("Alpha image '%s' must have the dimensions of its colour image.\n", alphas[n]);
        }
        // Checked before the copy: each face must fit the texture's faces.
        if (s.skybox)
        {
            // Once every face is known to be square, comparing widths settles the heights as well.
            if (picture.getWidth() != picture.getHeight())
                throw ZELException("Skybox images must be square.\n");
            if (picture.getWidth() != texture.getWidth())
                throw ZELException("Dimensions of skybox images must match.\n");
        }
        for (uint32_t mip = 0; mip < picture.getNumMIPLevels(); ++mip)
        {
            // The level is copied only when both pointers exist and both sizes agree, so memcpy
            // cannot write more than the texture reports for that level.
            uint8_t* destination = texture.getDataPtr(mip, 0, i);
            const uint8_t* source = picture.getDataPtr(mip, 0, 0);
            uint32_t bytes = picture.getDataSize((int32_t)mip, false, false);
            if (destination && source && bytes == texture.getDataSize((int32_t)mip, false, false))
                memcpy(destination, source, bytes);
        }
    }
    return true;
}

// Resize, border, flip, bleed, MIP maps, normal map, false colour and the
// encoding into the legacy format; throws when any step failed.
void ProcessTexture(const SLegacySettings& s, CZELTexture& texture)
{
    // Zero means that no size was given for that side.
    uint32_t width = s.width;
    uint32_t height = s.height;
    if (s.square)
    {
        if (s.width || s.height)
            fprintf(stderr, "Warning: When -square is used, -x and -y are ignored. - see documentation.\n");
        // Finds the smallest power of two that covers the longer side: a 300 x 200 picture becomes
        // 512 x 512, and a 256 x 256 one keeps its size.
        uint32_t side = 1;
        while (side < texture.getWidth() || side < texture.getHeight())
            side <<= 1;
        width = height = side;
    }
    else
    {
        // Each side falls back on its own, without keeping the proportions: a width of 128 given
        // alone turns 256 x 256 into 128 x 256.
        if (width == 0)
            width = texture.getWidth();
        if (height == 0)
            height = texture.getHeight();
    }

    // An explicit choice wins; the format decides only in automatic mode.
    bool flip = s.yFlip == eLegacyYFlipAlways || (s.yFlip == eLegacyYFlipAuto && FlipsByDefault(s.legacyFormat));

    // Every ZELException thrown in this block, including the ones raised here, gets the same
    // prefix from Rethrow.
    try
    {
        // ok gathers the result of all steps. Each later call stands to the left of "&& ok", so it
        // still runs after an earlier failure, and the single check at the end throws.
        bool ok = Resize(texture, width, height, 1, (EResizeMode)s.resizeMode);
        if (s.border)
        {
            // The border is 8 wide for the three formats listed and 4 for all others; its height
            // is 4 in both cases.
            bool zeltc2 = IsOneOf(s.legacyFormat, {eLegacyZELTC2, eLegacyOGLZELTC2, eLegacyOGLZELTCII2});
            ok = Border(texture, zeltc2 ? 8 : 4, 4, 0) && ok;
        }
        // Tested after the resize and the border, since these steps settle the size that is
        // encoded. ETC numbers only warn, and not in silent mode, while the four ZELTC 1 numbers
        // stop the run. eLegacyOGLZELTCII2 is in neither list and goes on.
        if (!IsPowerOfTwo(texture.getWidth(0)) || !IsPowerOfTwo(texture.getHeight(0)))
        {
            if (IsOneOf(s.legacyFormat, {eLegacyETC, eLegacyETCFamily55, eLegacyETCFamily56}) && !s.silent)
                fprintf(stderr, "Warning: Non-Power Of Two ETC textures may not be supported in Zelnar hardware.\n");
            if (IsOneOf(s.legacyFormat, {eLegacyZELTC2, eLegacyZELTC4, eLegacyOGLZELTC2, eLegacyOGLZELTC4}))
                throw ZELException("Error: Non-Power Of Two ZELTC 1 textures are not supported.");
        }
        if (flip)
        {
            // The orientation is marked only when the rows were really flipped and no earlier step
            // failed, so the header does not claim a flip that did not happen.
            bool flipped = Flip(texture, eZELTAxisY);
            if (flipped && ok)
                texture.setOrientation(eZELTOrientUp);
            ok = flipped && ok;
        }
        // Bleeding comes before the MIP maps so that the smaller levels are built from the
        // finished top level. False colour follows them because it works on levels that must
        // already exist.
        if (s.bleed)
            ok = Bleed(texture) && ok;
        if (s.mipMaps)
            ok = GenerateMIPMaps(texture, (EResizeMode)s.resizeMode, 0xFFFFFFFFu) && ok;
        if (s.bumpFactor != 0.0f)
            ok = GenerateNormalMap(texture, s.bumpFactor, s.bumpOrder) && ok;
        if (s.falseColour)
            ok = ColourMIPMaps(texture) && ok;

        // Start values for MapLegacyEnumToNewFormat, which turns the legacy number into the pixel
        // type, colour space and channel type that Transcode needs.
        PixelType pixelType;
        EZELTColourSpace colourSpace = eZELTCSpacelRGB;
        EZELTVariableType channelType = eZELTVarTypeUnsignedByteNorm;
        bool preMultiplied = false;
        MapLegacyEnumToNewFormat((ZELTPixelType)s.legacyFormat, pixelType, colourSpace, channelType, preMultiplied);
        ok = Transcode(texture, pixelType, channelType, colourSpace, (ECompressorQuality)s.zeltcMethod, s.dither) &&
             ok;
        // Thrown inside the try block, so the user sees this text behind the "Could not process:"
        // prefix.
        if (!ok)
            throw ZELException("Could not process texture.\n");
    }
    catch (const ZELException& e)
    {
        Rethrow("Could not process:\n\n%s", e);
    }
}

// Decodes the texture and writes face by face as pictures.
void WriteDecompressedPictures(const SLegacySettings& s, const CZELTexture& texture)
{
    // Works on a copy, since Transcode changes its argument and the caller's texture is const.
    CZELTexture decoded(texture);
    try
    {
        if (!Transcode(decoded, ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB, eZELTCNormal,
                       false))
            throw ZELException("Could not decode image.\n");
    }
    catch (const ZELException& e)
    {
        Rethrow("Could not decode image:\n%s\n", e);
    }

    // Without an output name, "_out" keeps the result apart from the input: "a.jpg" gives
    // "a_out.jpg". For a skybox the number is dropped first, so "sky1.bmp" gives "sky_out1.bmp" to
    // "sky_out6.bmp".
    CZELTString base;
    CZELTString extension;
    if (!s.outputName.empty())
    {
        base = PathWithoutExtension(s.outputName);
        extension = ExtensionOf(s.outputName);
    }
    else
    {
        base = PathWithoutExtension(s.inputName);
        if (s.skybox)
            base = DropLast(base);
        base += "_out";
        extension = ExtensionOf(s.inputName);
    }

    CZELTString name;
    for (uint32_t f = 0; f < s.faces; ++f)
    {
        CZELTString faceBase = s.skybox ? ZELTStringFromFormattedStr("%s%u", base.c_str(), f + 1) : base;
        EZELImageTypes type = eZELImagePNG;
        bool known = true;
        if (extension.empty())
            name = faceBase + ".png";
        else
        {
            // The file name keeps the extension as it was typed; only the lower-cased copy is
            // compared. A name without an extension is written as PNG.
            name = faceBase + "." + extension;
            CZELTString lower = extension;
            lower.toLower();
            if (lower == "bmp")
                type = eZELImageBMP;
            else if (lower == "jpeg" || lower == "jpg")
                type = eZELImageJPG;
            else if (!(lower == "png"))
                known = false;
        }
        CZELBitmap picture(decoded.getWidth(0), decoded.getHeight(0), decoded.getDataPtr(0, 0, f), false);
        // An unknown extension is tested first, so it throws before a file is written. The
        // extension is the same for every face, so this happens at face 0.
        if (!known || !picture.getDataPtr() || !ZELSavePictureThroughTempFile(picture, name.c_str(), type))
            ThrowFormatted("Could not write file %s.\n", name);
    }
    // After the loop name holds the last picture written, so a skybox run prints one line and not
    // six.
    if (!s.silent)
        fprintf(stderr, "File %s written.\n", name.c_str());
}

// Any extension in the output name is replaced according to the output mode: "out.png" becomes
// "out.zel", "out.h" or plain "out". Without an output name the input's name is used, less its
// number for a skybox.
void WriteTextureFile(const SLegacySettings& s, CZELTexture& texture)
{
    CZELTString name;
    if (!s.outputName.empty())
        name = PathWithoutExtension(s.outputName);
    else
    {
        name = PathWithoutExtension(s.inputName);
        if (s.skybox)
            name = DropLast(name);
    }
    if (s.outputMode == eLegacyOutputZEL)
        name += ".zel";
    else if (s.outputMode == eLegacyOutputHeader)
        name += ".h";

    // The padding entry must be added before saveFile to be part of the written file.
    texture.addPaddingMetaData(s.padding);
    if (!texture.saveFile(name))
        ThrowFormatted("Could not write to file %s\n", name);
    if (!s.silent)
        fprintf(stderr, "File %s written.\n", CZELTexture::getSaveFilePath(name).c_str());
}
} // namespace

// The texture is encoded even when pictures are wanted, so decompressed output shows what the
// chosen format made of the input. Only a load failure gives 1; processing and writing errors pass
// through as ZELException.
int RunLegacyConversion(const SLegacySettings& settings)
{
    CZELTexture texture;
    if (!LoadFaces(settings, texture))
        return 1;
    ProcessTexture(settings, texture);
    if (settings.decompress)
        WriteDecompressedPictures(settings, texture);
    else
        WriteTextureFile(settings, texture);
    return 0;
}
