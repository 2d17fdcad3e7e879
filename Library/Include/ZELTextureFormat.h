// Mapping between library pixel formats and OpenGL, Direct3D 9 and DXGI numbers.
#ifndef ZELTEXTUREFORMAT_H
#define ZELTEXTUREFORMAT_H

#include "ZELTExport.h"

#include "ZELTextureDefines.h"

namespace zeltexture
{
// Reading direction: API values to a library format. Outputs are written
// only when a row matches (the unsized OpenGL base formats reset the colour
// space to linear before looking at the type).
ZELT_EXPORT bool getZelnarFormatOGL(unsigned long long& pixelFormat, EZELTVariableType& channelType,
                        EZELTColourSpace& colourSpace, const unsigned int& glInternalFormat,
                        const unsigned int& glFormat, const unsigned int& glType);
// Direct3D 9 has separate numbers for pre-multiplied alpha (DXT2 and DXT4), so this reader alone
// has an output for it.
ZELT_EXPORT bool getZelnarFormatD3D(unsigned long long& pixelFormat, EZELTVariableType& channelType,
                        EZELTColourSpace& colourSpace, bool& isPreMultiplied, const unsigned int& d3dFormat);
ZELT_EXPORT bool getZelnarFormatDXGI(unsigned long long& pixelFormat, EZELTVariableType& channelType,
                         EZELTColourSpace& colourSpace, const unsigned int& dxgiFormat);

// Writing direction: a library format to API values.
ZELT_EXPORT bool getOpenGLFormat(const unsigned long long& pixelFormat, const EZELTVariableType& channelType,
                     const EZELTColourSpace& colourSpace, unsigned int& glInternalFormat,
                     unsigned int& glBaseInternalFormat, unsigned int& glFormat, unsigned int& glType,
                     unsigned int& glTypeSize);
// There is no pre-multiplied argument here: the library numbers DXT2 (8) and BC2 (9), or DXT4 (10)
// and BC3 (11), apart, so pixelFormat already tells them apart.
ZELT_EXPORT bool getDirect3DFormat(const unsigned long long& pixelFormat, const EZELTVariableType& channelType,
                       const EZELTColourSpace& colourSpace, unsigned int& d3dFormat);
ZELT_EXPORT bool getDirectXGIFormat(const unsigned long long& pixelFormat, const EZELTVariableType& channelType,
                        const EZELTColourSpace& colourSpace, unsigned int& dxgiFormat);

// Published enumerant values used by the file readers, writers and tests.
namespace gl
{
// The fixed unsigned type matches the unsigned int parameters above, so comparisons need no sign
// conversion. The enclosing namespace is needed because unscoped names would clash: R16F is 0x822D
// here and 111 in d3d.
enum : unsigned int
{
    BYTE = 0x1400,
    UNSIGNED_BYTE = 0x1401,
    SHORT = 0x1402,
    UNSIGNED_SHORT = 0x1403,
    INT = 0x1404,
    UNSIGNED_INT = 0x1405,
    FLOAT = 0x1406,
    HALF_FLOAT = 0x140B,
    // From here one element holds a whole pixel. The digits give the field widths from the top bit
    // down, so in 5_6_5 the first component takes bits 11-15. With _REV the first component sits
    // lowest: in 2_10_10_10_REV it takes bits 0-9 and the 2-bit one bits 30-31.
    UNSIGNED_BYTE_3_3_2 = 0x8032,
    UNSIGNED_SHORT_4_4_4_4 = 0x8033,
    UNSIGNED_SHORT_5_5_5_1 = 0x8034,
    UNSIGNED_SHORT_5_6_5 = 0x8363,
    UNSIGNED_INT_2_10_10_10_REV = 0x8368,
    UNSIGNED_INT_10F_11F_11F_REV = 0x8C3B,
    UNSIGNED_INT_5_9_9_9_REV = 0x8C3E,

    RED = 0x1903,
    ALPHA = 0x1906,
    RGB = 0x1907,
    RGBA = 0x1908,
    LUMINANCE = 0x1909,
    LUMINANCE_ALPHA = 0x190A,
    RG = 0x8227,
    // The _INTEGER formats deliver unnormalised integers to the shader; the plain ones pair with
    // normalised or float data.
    RG_INTEGER = 0x8228,
    RED_INTEGER = 0x8D94,
    RGB_INTEGER = 0x8D98,
    RGBA_INTEGER = 0x8D99,
    BGRA = 0x80E1,

    LUMINANCE8 = 0x8040,
    LUMINANCE8_ALPHA8 = 0x8045,
    RGB8 = 0x8051,
    RGB10 = 0x8052,
    RGBA4 = 0x8056,
    RGB5_A1 = 0x8057,
    RGBA8 = 0x8058,
    RGB10_A2 = 0x8059,
    RGB10_A2UI = 0x906F,
    SRGB8 = 0x8C41,
    SRGB8_ALPHA8 = 0x8C43,
    RGB565 = 0x8D62,
    R11F_G11F_B10F = 0x8C3A,
    // Three 9-bit mantissas share one 5-bit exponent: 3 x 9 + 5 = 32 bits per pixel.
    RGB9_E5 = 0x8C3D,
    R8 = 0x8229,
    R8_SNORM = 0x8F94,
    R8UI = 0x8232,
    R8I = 0x8231,
    RG8 = 0x822B,
    RG8_SNORM = 0x8F95,
    RG8UI = 0x8238,
    RG8I = 0x8237,
    RGB8_SNORM = 0x8F96,
    RGB8UI = 0x8D7D,
    RGB8I = 0x8D8F,
    RGBA8_SNORM = 0x8F97,
    RGBA8UI = 0x8D7C,
    RGBA8I = 0x8D8E,
    R16F = 0x822D,
    R16UI = 0x8234,
    R16I = 0x8233,
    RG16F = 0x822F,
    RG16UI = 0x823A,
    RG16I = 0x8239,
    RGB16F = 0x881B,
    RGB16UI = 0x8D77,
    RGB16I = 0x8D89,
    RGBA16F = 0x881A,
    RGBA16UI = 0x8D76,
    RGBA16I = 0x8D88,
    R32F = 0x822E,
    R32UI = 0x8236,
    R32I = 0x8235,
    RG32F = 0x8230,
    RG32UI = 0x823C,
    RG32I = 0x823B,
    RGB32F = 0x8815,
    RGB32UI = 0x8D71,
    RGB32I = 0x8D83,
    RGBA32F = 0x8814,
    RGBA32UI = 0x8D70,
    RGBA32I = 0x8D82,
    ALPHA16F_ARB = 0x881C,
    LUMINANCE16F_ARB = 0x881E,
    LUMINANCE_ALPHA16F_ARB = 0x881F,
    ALPHA32F_ARB = 0x8816,
    LUMINANCE32F_ARB = 0x8818,
    LUMINANCE_ALPHA32F_ARB = 0x8819,

    // The order differs from EZELTPixelFormat, which puts 2 bits per pixel first: 0x8C00
    // corresponds to library number 2 and 0x8C01 to 0. A fixed offset therefore cannot convert
    // between them.
    COMPRESSED_RGB_ZELTC_4BPPV1 = 0x8C00,
    COMPRESSED_RGB_ZELTC_2BPPV1 = 0x8C01,
    COMPRESSED_RGBA_ZELTC_4BPPV1 = 0x8C02,
    COMPRESSED_RGBA_ZELTC_2BPPV1 = 0x8C03,
    COMPRESSED_RGBA_ZELTC_2BPPV2 = 0x9137,
    COMPRESSED_RGBA_ZELTC_4BPPV2 = 0x9138,
    ETC1_RGB8_OES = 0x8D64,
    COMPRESSED_RGB_S3TC_DXT1 = 0x83F0,
    COMPRESSED_RGBA_S3TC_DXT3 = 0x83F2,
    COMPRESSED_RGBA_S3TC_DXT5 = 0x83F3,
    // Signed and unsigned EAC have separate values here but share one library number, so the
    // channel type has to carry the difference.
    COMPRESSED_R11_EAC = 0x9270,
    COMPRESSED_SIGNED_R11_EAC = 0x9271,
    COMPRESSED_RG11_EAC = 0x9272,
    COMPRESSED_SIGNED_RG11_EAC = 0x9273,
    // In the ETC2 values the sRGB form is the linear one plus 1 (0x9274 and 0x9275). The library
    // has one number for both, and the colour space tells them apart.
    COMPRESSED_RGB8_ETC2 = 0x9274,
    COMPRESSED_SRGB8_ETC2 = 0x9275,
    COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2 = 0x9276,
    COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2 = 0x9277,
    COMPRESSED_RGBA8_ETC2_EAC = 0x9278,
    COMPRESSED_SRGB8_ALPHA8_ETC2_EAC = 0x9279,
};
} // namespace gl

// Must stay constexpr, because the enumerators below use its result as constant expressions.
constexpr unsigned int ZELTMakeFourCC(char a, char b, char c, char d)
{
    // The first character lands in the lowest byte, so a little-endian file shows the letters in
    // reading order: DXT1 gives 0x31545844. Going through unsigned char keeps a negative char from
    // sign-extending over the other bytes, and widening to unsigned int before the shift by 24
    // keeps bits out of a sign bit.
    return (unsigned int)(unsigned char)a | ((unsigned int)(unsigned char)b << 8) |
           ((unsigned int)(unsigned char)c << 16) | ((unsigned int)(unsigned char)d << 24);
}

namespace d3d
{
enum : unsigned int
{
    R8G8B8 = 20,
    // Names list channels from the top bit down, so A8R8G8B8 lies in little-endian memory as the
    // bytes B, G, R, A, while A8B8G8R8 lies as R, G, B, A.
    A8R8G8B8 = 21,
    X8R8G8B8 = 22,
    R5G6B5 = 23,
    X1R5G5B5 = 24,
    A1R5G5B5 = 25,
    A4R4G4B4 = 26,
    R3G3B2 = 27,
    A8 = 28,
    A8R3G3B2 = 29,
    X4R4G4B4 = 30,
    A2B10G10R10 = 31,
    A8B8G8R8 = 32,
    X8B8G8R8 = 33,
    G16R16 = 34,
    A2R10G10B10 = 35,
    A16B16G16R16 = 36,
    L8 = 50,
    A8L8 = 51,
    A4L4 = 52,
    V8U8 = 60,
    // Mixed signs: V and U are signed and L is unsigned, in 5 + 5 + 6 = 16 bits.
    L6V5U5 = 61,
    X8L8V8U8 = 62,
    Q8W8V8U8 = 63,
    V16U16 = 64,
    A2W10V10U10 = 67,
    L16 = 81,
    Q16W16V16U16 = 110,
    R16F = 111,
    G16R16F = 112,
    A16B16G16R16F = 113,
    R32F = 114,
    G32R32F = 115,
    A32B32G32R32F = 116,
    // Codes from here on have a character in the top byte, so they are far above the small numbers
    // before them and both kinds can share one d3dFormat value.
    DXT1 = ZELTMakeFourCC('D', 'X', 'T', '1'),
    // DXT2 has the same block layout as DXT3, and DXT4 the same as DXT5; only the pre-multiplied
    // meaning of the colour differs.
    DXT2 = ZELTMakeFourCC('D', 'X', 'T', '2'),
    DXT3 = ZELTMakeFourCC('D', 'X', 'T', '3'),
    DXT4 = ZELTMakeFourCC('D', 'X', 'T', '4'),
    DXT5 = ZELTMakeFourCC('D', 'X', 'T', '5'),
    UYVY = ZELTMakeFourCC('U', 'Y', 'V', 'Y'),
    YUY2 = ZELTMakeFourCC('Y', 'U', 'Y', '2'),
    // Two neighbouring pixels share one red and one blue value and keep their own green, which
    // makes 32 bits per pair.
    R8G8_B8G8 = ZELTMakeFourCC('R', 'G', 'B', 'G'),
    G8R8_G8B8 = ZELTMakeFourCC('G', 'R', 'G', 'B'),
    ZLC2 = ZELTMakeFourCC('Z', 'L', 'C', '2'),
    ZLC4 = ZELTMakeFourCC('Z', 'L', 'C', '4'),
};
} // namespace d3d
} // namespace zeltexture

#endif
