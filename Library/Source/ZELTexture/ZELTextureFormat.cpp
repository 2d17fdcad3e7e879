// Mapping between library formats and OpenGL, Direct3D 9 and DXGI numbers.
// The two directions are separate tables: they are not inverses of each other.
#include "ZELTextureFormat.h"

#include "ZELTextureHeader.h"

namespace zeltexture
{
namespace
{
// Uncompressed pixel format from channel letters (storage order) and widths.
constexpr uint64_t pf(const char* letters, unsigned b0, unsigned b1 = 0, unsigned b2 = 0, unsigned b3 = 0)
{
    // Letters fill the low 32 bits from byte 0 upward, and the loop ends at the terminating NUL or
    // after four letters. Bytes of absent channels therefore stay 0, and they count as part of the
    // key, because the lookups compare the whole 64-bit value.
    uint64_t v = 0;
    for (unsigned i = 0; i < 4 && letters[i]; ++i)
        v |= (uint64_t)(uint8_t)letters[i] << (8 * i);
    // Widths sit in bytes 4 to 7, in the same order as their letters. Each must fit in one byte,
    // and the casts to 64 bits are needed because a 32-bit operand cannot be shifted by 32 or
    // more. For example, pf("rgb", 5, 6, 5) has high word 0x00050605 and low word 0x00626772.
    return v | ((uint64_t)b0 << 32) | ((uint64_t)b1 << 40) | ((uint64_t)b2 << 48) | ((uint64_t)b3 << 56);
}

// Turns a channel type number into a bit position, so a set of types is an OR of these bits: type
// 12 gives 0x1000. The argument must be below 32, since a larger shift is undefined.
constexpr uint32_t ctBit(unsigned ct)
{
    return 1u << ct;
}
// Used in rows of block formats whose number does not depend on the channel type. ctIn still
// limits the match to types 0 to 31.
const uint32_t kAnyCt = 0xFFFFFFFFu;

// Channel types that select the signed EAC variant.
const uint32_t kSignedCts = ctBit(1) | ctBit(3) | ctBit(5) | ctBit(7) | ctBit(9) | ctBit(11) | ctBit(12);

// Tests membership in a mask built with ctBit; both kSignedCts and the WriteRow tables are queried
// through it.
bool ctIn(uint32_t mask, EZELTVariableType ct)
{
    // The cast makes a negative enum value huge, so one comparison rejects both ends of the range.
    // It has to come first, because && then skips the shift for values that ctBit cannot take.
    return (uint32_t)ct < 32 && (mask & ctBit((unsigned)ct)) != 0;
}

// ---- OpenGL, reading -------------------------------------------------------

struct OGLReadRow
{
    // Search key, compared with the caller's internal format for equality.
    uint32_t internalFormat;
    // Holds either a pf() value or an eZELTPF_ enumerator. The two kinds cannot collide as long as
    // the enumerators fit in 32 bits, because a pf() value has its first channel width above bit
    // 31.
    uint64_t pixelFormat;
    // Plain number that is cast to EZELTVariableType when the row is used, so it has to match that
    // enum's values.
    uint32_t channelType;
    // Cast to EZELTColourSpace on a match; 1 marks the SRGB internal formats.
    uint32_t colourSpace;
};

// Sized and compressed internal formats fix layout, channel type and colour space on their own, so
// this table is searched first and glType is ignored on a hit. The 8-bit rows show the type
// numbering: R8 is 0, R8_SNORM is 1, R8UI is 2 and R8I is 3. When adding a row, keep
// internalFormat unique, since only the first match is returned.
const OGLReadRow kOGLRead[] = {
    {gl::RGB8, pf("rgb", 8, 8, 8), 0, 0},
    {gl::SRGB8, pf("rgb", 8, 8, 8), 0, 1},
    {gl::RGBA8, pf("rgba", 8, 8, 8, 8), 0, 0},
    {gl::SRGB8_ALPHA8, pf("rgba", 8, 8, 8, 8), 0, 1},
    {gl::RGBA4, pf("rgba", 4, 4, 4, 4), 4, 0},
    {gl::RGB5_A1, pf("rgba", 5, 5, 5, 1), 4, 0},
    {gl::RGB565, pf("rgb", 5, 6, 5), 4, 0},
    {gl::RGB10_A2, pf("rgba", 10, 10, 10, 2), 8, 0},
    {gl::RGB10_A2UI, pf("rgba", 10, 10, 10, 2), 10, 0},
    {gl::R11F_G11F_B10F, pf("rgb", 11, 11, 10), 13, 0},
    {gl::RGB9_E5, eZELTPF_RGBE9995, 13, 0},
    {gl::R8, pf("r", 8), 0, 0},
    {gl::R8_SNORM, pf("r", 8), 1, 0},
    {gl::R8UI, pf("r", 8), 2, 0},
    {gl::R8I, pf("r", 8), 3, 0},
    {gl::RG8, pf("rg", 8, 8), 0, 0},
    {gl::RG8_SNORM, pf("rg", 8, 8), 1, 0},
    {gl::RG8UI, pf("rg", 8, 8), 2, 0},
    {gl::RG8I, pf("rg", 8, 8), 3, 0},
    {gl::RGB8_SNORM, pf("rgb", 8, 8, 8), 1, 0},
    {gl::RGB8UI, pf("rgb", 8, 8, 8), 2, 0},
    {gl::RGB8I, pf("rgb", 8, 8, 8), 3, 0},
    {gl::RGBA8_SNORM, pf("rgba", 8, 8, 8, 8), 1, 0},
    {gl::RGBA8UI, pf("rgba", 8, 8, 8, 8), 2, 0},
    {gl::RGBA8I, pf("rgba", 8, 8, 8, 8), 3, 0},
    {gl::R16F, pf("r", 16), 12, 0},
    {gl::R16UI, pf("r", 16), 6, 0},
    {gl::R16I, pf("r", 16), 7, 0},
    {gl::RG16F, pf("rg", 16, 16), 12, 0},
    {gl::RG16UI, pf("rg", 16, 16), 6, 0},
    {gl::RG16I, pf("rg", 16, 16), 7, 0},
    {gl::RGB16F, pf("rgb", 16, 16, 16), 12, 0},
    {gl::RGB16UI, pf("rgb", 16, 16, 16), 6, 0},
    {gl::RGB16I, pf("rgb", 16, 16, 16), 7, 0},
    {gl::RGBA16F, pf("rgba", 16, 16, 16, 16), 12, 0},
    {gl::RGBA16UI, pf("rgba", 16, 16, 16, 16), 6, 0},
    {gl::RGBA16I, pf("rgba", 16, 16, 16, 16), 7, 0},
    {gl::R32F, pf("r", 32), 12, 0},
    {gl::R32UI, pf("r", 32), 10, 0},
    {gl::R32I, pf("r", 32), 11, 0},
    {gl::RG32F, pf("rg", 32, 32), 12, 0},
    {gl::RG32UI, pf("rg", 32, 32), 10, 0},
    {gl::RG32I, pf("rg", 32, 32), 11, 0},
    {gl::RGB32F, pf("rgb", 32, 32, 32), 12, 0},
    {gl::RGB32UI, pf("rgb", 32, 32, 32), 10, 0},
    {gl::RGB32I, pf("rgb", 32, 32, 32), 11, 0},
    {gl::RGBA32F, pf("rgba", 32, 32, 32, 32), 12, 0},
    {gl::RGBA32UI, pf("rgba", 32, 32, 32, 32), 10, 0},
    {gl::RGBA32I, pf("rgba", 32, 32, 32, 32), 11, 0},
    // Internal formats the writer produces, so that our own files read back.
    {gl::LUMINANCE8, pf("l", 8), 0, 0},
    {gl::LUMINANCE8_ALPHA8, pf("la", 8, 8), 0, 0},
    {gl::ALPHA16F_ARB, pf("a", 16), 12, 0},
    {gl::LUMINANCE16F_ARB, pf("l", 16), 12, 0},
    {gl::LUMINANCE_ALPHA16F_ARB, pf("la", 16, 16), 12, 0},
    {gl::ALPHA32F_ARB, pf("a", 32), 12, 0},
    {gl::LUMINANCE32F_ARB, pf("l", 32), 12, 0},
    {gl::LUMINANCE_ALPHA32F_ARB, pf("la", 32, 32), 12, 0},
    {gl::RGB10, pf("xbgr", 2, 10, 10, 10), 8, 0},
    {gl::BGRA, pf("bgra", 8, 8, 8, 8), 0, 0},
    // Compressed.
    {gl::COMPRESSED_RGB_ZELTC_2BPPV1, eZELTPF_ZELTC1_2_RGB, 0, 0},
    {gl::COMPRESSED_RGBA_ZELTC_2BPPV1, eZELTPF_ZELTC1_2, 0, 0},
    {gl::COMPRESSED_RGB_ZELTC_4BPPV1, eZELTPF_ZELTC1_4_RGB, 0, 0},
    {gl::COMPRESSED_RGBA_ZELTC_4BPPV1, eZELTPF_ZELTC1_4, 0, 0},
    {gl::COMPRESSED_RGBA_ZELTC_2BPPV2, eZELTPF_ZELTC2_2, 0, 0},
    {gl::COMPRESSED_RGBA_ZELTC_4BPPV2, eZELTPF_ZELTC2_4, 0, 0},
    {gl::ETC1_RGB8_OES, eZELTPF_ETC1, 0, 0},
    {gl::COMPRESSED_RGB_S3TC_DXT1, eZELTPF_BC1, 0, 0},
    {gl::COMPRESSED_RGBA_S3TC_DXT3, eZELTPF_BC2, 0, 0},
    {gl::COMPRESSED_RGBA_S3TC_DXT5, eZELTPF_BC3, 0, 0},
    {gl::COMPRESSED_RGB8_ETC2, eZELTPF_ETC2_RGB, 0, 0},
    {gl::COMPRESSED_SRGB8_ETC2, eZELTPF_ETC2_RGB, 0, 1},
    {gl::COMPRESSED_RGBA8_ETC2_EAC, eZELTPF_ETC2_RGBA, 0, 0},
    {gl::COMPRESSED_SRGB8_ALPHA8_ETC2_EAC, eZELTPF_ETC2_RGBA, 0, 1},
    {gl::COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2, eZELTPF_ETC2_RGB_A1, 0, 0},
    {gl::COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2, eZELTPF_ETC2_RGB_A1, 0, 1},
    {gl::COMPRESSED_R11_EAC, eZELTPF_EAC_R11, 0, 0},
    {gl::COMPRESSED_SIGNED_R11_EAC, eZELTPF_EAC_R11, 1, 0},
    {gl::COMPRESSED_RG11_EAC, eZELTPF_EAC_RG11, 0, 0},
    {gl::COMPRESSED_SIGNED_RG11_EAC, eZELTPF_EAC_RG11, 1, 0},
};

// Unsized base formats: channel letters; the type picks width and channel type.
struct OGLBaseRow
{
    uint32_t baseFormat;
    // Handed to lettersWithWidth, which gives every letter the same width.
    const char* letters;
};

// Reached only when kOGLRead has no row for the internal format. A base format added here works
// with the plain integer types at once, but a packed type also needs a row in kOGLPacked.
const OGLBaseRow kOGLBase[] = {
    {gl::RED, "r"},      {gl::ALPHA, "a"}, {gl::LUMINANCE, "l"}, {gl::LUMINANCE_ALPHA, "la"},
    {gl::RG, "rg"},      {gl::RGB, "rgb"}, {gl::RGBA, "rgba"},
};

// One pairing of base format and packed type. Packed types have unequal channel widths, so the
// layout is stored whole instead of being built from letters and a single width.
struct OGLPackedRow
{
    uint32_t baseFormat;
    uint32_t type;
    uint64_t pixelFormat;
    uint32_t channelType;
};

// Both key columns must match, because the base format decides which letters apply. RGBA with
// UNSIGNED_SHORT_5_6_5, for instance, finds nothing and the read fails.
const OGLPackedRow kOGLPacked[] = {
    {gl::RGB, gl::UNSIGNED_SHORT_5_6_5, pf("rgb", 5, 6, 5), 4},
    {gl::RGBA, gl::UNSIGNED_SHORT_4_4_4_4, pf("rgba", 4, 4, 4, 4), 4},
    {gl::RGBA, gl::UNSIGNED_SHORT_5_5_5_1, pf("rgba", 5, 5, 5, 1), 4},
    // Written for rgb 3.3.2; read back the same way.
    {gl::RGB, gl::UNSIGNED_BYTE_3_3_2, pf("rgb", 3, 3, 2), 0},
};

// Builds the layout for an unsized base format at run time: "la" with 8 bits gives the same value
// as pf("la", 8, 8).
uint64_t lettersWithWidth(const char* letters, unsigned bits)
{
    // Widths are set only for letters that exist. A width left behind for an absent channel would
    // make the result differ from the table entries, and the equality tests would then fail.
    unsigned w[4] = {0, 0, 0, 0};
    for (unsigned i = 0; i < 4 && letters[i]; ++i)
        w[i] = bits;
    // Passing all four widths is harmless here, because a zero width adds no bits to the value.
    return pf(letters, w[0], w[1], w[2], w[3]);
}

// ---- OpenGL, writing -------------------------------------------------------

struct OGLWriteRow
{
    // Together with channelType this forms the key; a row matches only if both are equal.
    uint64_t pixelFormat;
    // A single type number, unlike the type masks in WriteRow, so each accepted type needs its own
    // row.
    uint32_t channelType;
    uint32_t internalFormat;
    uint32_t internalFormatSRGB; // 0: no sRGB variant
    // Also returned as the base internal format, so this one column feeds two outputs of
    // getOpenGLFormat.
    uint32_t format;
    uint32_t type;
    // Size in bytes of the unit that type describes, not of a pixel. For separate channels that is
    // one channel, so rgba half float has 2 rather than 8; for packed types it is the whole packed
    // value, so 5_6_5 has 2 and 2_10_10_10 has 4.
    uint32_t typeSize;
};

// Expands to four rows, for channel types 0 to 3, of which only type 0 can carry an sRGB format.
// The macro does not know how many letters it gets, so it always passes four widths and lets
// lettersMask remove the surplus. That function may be defined further down because the macro is
// expanded only inside kOGLWrite.
#define ZELT_GL8(letters, base, intBase, i0, srgb, i1, i2, i3)                                                      \
    {pf(letters, 8, 8, 8, 8) & lettersMask(letters), 0, i0, srgb, base, gl::UNSIGNED_BYTE, 1},                        \
        {pf(letters, 8, 8, 8, 8) & lettersMask(letters), 1, i1, 0, base, gl::BYTE, 1},                               \
        {pf(letters, 8, 8, 8, 8) & lettersMask(letters), 2, i2, 0, intBase, gl::UNSIGNED_BYTE, 1},                   \
        {pf(letters, 8, 8, 8, 8) & lettersMask(letters), 3, i3, 0, intBase, gl::BYTE, 1}
// Expands to rows for types 6, 7 and 12. Mind the argument order: the float format comes first in
// the parameter list although its row is emitted last, so swapping arguments would compile and
// yield wrong formats.
#define ZELT_GL16(letters, base, intBase, f, ui, si)                                                                \
    {pf(letters, 16, 16, 16, 16) & lettersMask(letters), 6, ui, 0, intBase, gl::UNSIGNED_SHORT, 2},                  \
        {pf(letters, 16, 16, 16, 16) & lettersMask(letters), 7, si, 0, intBase, gl::SHORT, 2},                       \
        {pf(letters, 16, 16, 16, 16) & lettersMask(letters), 12, f, 0, base, gl::HALF_FLOAT, 2}
// Same scheme as ZELT_GL16 with 4-byte channels, but the integer rows use types 10 and 11. Float
// stays type 12 at both widths, so only the width bytes tell R16F from R32F.
#define ZELT_GL32(letters, base, intBase, f, ui, si)                                                                \
    {pf(letters, 32, 32, 32, 32) & lettersMask(letters), 10, ui, 0, intBase, gl::UNSIGNED_INT, 4},                   \
        {pf(letters, 32, 32, 32, 32) & lettersMask(letters), 11, si, 0, intBase, gl::INT, 4},                        \
        {pf(letters, 32, 32, 32, 32) & lettersMask(letters), 12, f, 0, base, gl::FLOAT, 4}

// Keeps the width bytes of the channels that exist.
constexpr uint64_t lettersMask(const char* letters)
{
    // The letter half is kept whole, since pf already leaves absent letters at 0; only widths need
    // trimming.
    uint64_t m = 0xFFFFFFFFull;
    for (unsigned i = 0; i < 4 && letters[i]; ++i)
        m |= 0xFFull << (32 + 8 * i);
    // For "rg" the mask is 0x0000FFFFFFFFFFFF, which reduces pf("rg", 8, 8, 8, 8) to exactly
    // pf("rg", 8, 8).
    return m;
}

// Searched by layout and channel type, so each pair should appear once. The abgr 2,10,10,10 rows
// name channels from the top bits down, because the _REV type puts alpha in the two highest bits.
// RGB10_A2 is read back as rgba 10,10,10,2, a different key. The 3,3,2 row writes unsized GL_RGB,
// which getZelnarFormatOGL resolves through kOGLBase and then kOGLPacked.
const OGLWriteRow kOGLWrite[] = {
    ZELT_GL8("r", gl::RED, gl::RED_INTEGER, gl::R8, 0, gl::R8_SNORM, gl::R8UI, gl::R8I),
    ZELT_GL8("rg", gl::RG, gl::RG_INTEGER, gl::RG8, 0, gl::RG8_SNORM, gl::RG8UI, gl::RG8I),
    ZELT_GL8("rgb", gl::RGB, gl::RGB_INTEGER, gl::RGB8, gl::SRGB8, gl::RGB8_SNORM, gl::RGB8UI, gl::RGB8I),
    ZELT_GL8("rgba", gl::RGBA, gl::RGBA_INTEGER, gl::RGBA8, gl::SRGB8_ALPHA8, gl::RGBA8_SNORM, gl::RGBA8UI,
             gl::RGBA8I),
    ZELT_GL16("r", gl::RED, gl::RED_INTEGER, gl::R16F, gl::R16UI, gl::R16I),
    ZELT_GL16("rg", gl::RG, gl::RG_INTEGER, gl::RG16F, gl::RG16UI, gl::RG16I),
    ZELT_GL16("rgb", gl::RGB, gl::RGB_INTEGER, gl::RGB16F, gl::RGB16UI, gl::RGB16I),
    ZELT_GL16("rgba", gl::RGBA, gl::RGBA_INTEGER, gl::RGBA16F, gl::RGBA16UI, gl::RGBA16I),
    ZELT_GL32("r", gl::RED, gl::RED_INTEGER, gl::R32F, gl::R32UI, gl::R32I),
    ZELT_GL32("rg", gl::RG, gl::RG_INTEGER, gl::RG32F, gl::RG32UI, gl::RG32I),
    ZELT_GL32("rgb", gl::RGB, gl::RGB_INTEGER, gl::RGB32F, gl::RGB32UI, gl::RGB32I),
    ZELT_GL32("rgba", gl::RGBA, gl::RGBA_INTEGER, gl::RGBA32F, gl::RGBA32UI, gl::RGBA32I),
    {pf("a", 16), 12, gl::ALPHA16F_ARB, 0, gl::ALPHA, gl::HALF_FLOAT, 2},
    {pf("l", 16), 12, gl::LUMINANCE16F_ARB, 0, gl::LUMINANCE, gl::HALF_FLOAT, 2},
    {pf("la", 16, 16), 12, gl::LUMINANCE_ALPHA16F_ARB, 0, gl::LUMINANCE_ALPHA, gl::HALF_FLOAT, 2},
    {pf("a", 32), 12, gl::ALPHA32F_ARB, 0, gl::ALPHA, gl::FLOAT, 4},
    {pf("l", 32), 12, gl::LUMINANCE32F_ARB, 0, gl::LUMINANCE, gl::FLOAT, 4},
    {pf("la", 32, 32), 12, gl::LUMINANCE_ALPHA32F_ARB, 0, gl::LUMINANCE_ALPHA, gl::FLOAT, 4},
    {pf("l", 8), 0, gl::LUMINANCE8, 0, gl::LUMINANCE, gl::UNSIGNED_BYTE, 1},
    {pf("la", 8, 8), 0, gl::LUMINANCE8_ALPHA8, 0, gl::LUMINANCE_ALPHA, gl::UNSIGNED_BYTE, 1},
    {pf("rgb", 3, 3, 2), 0, gl::RGB, 0, gl::RGB, gl::UNSIGNED_BYTE_3_3_2, 1},
    {pf("rgb", 5, 6, 5), 4, gl::RGB565, 0, gl::RGB, gl::UNSIGNED_SHORT_5_6_5, 2},
    {pf("rgba", 4, 4, 4, 4), 4, gl::RGBA4, 0, gl::RGBA, gl::UNSIGNED_SHORT_4_4_4_4, 2},
    {pf("rgba", 5, 5, 5, 1), 4, gl::RGB5_A1, 0, gl::RGBA, gl::UNSIGNED_SHORT_5_5_5_1, 2},
    {pf("rgb", 11, 11, 10), 13, gl::R11F_G11F_B10F, 0, gl::RGB, gl::UNSIGNED_INT_10F_11F_11F_REV, 4},
    {pf("abgr", 2, 10, 10, 10), 8, gl::RGB10_A2, 0, gl::RGBA, gl::UNSIGNED_INT_2_10_10_10_REV, 4},
    {pf("abgr", 2, 10, 10, 10), 10, gl::RGB10_A2UI, 0, gl::RGBA_INTEGER, gl::UNSIGNED_INT_2_10_10_10_REV, 4},
    {pf("xbgr", 2, 10, 10, 10), 8, gl::RGB10, 0, gl::RGB, gl::UNSIGNED_INT_2_10_10_10_REV, 4},
    {pf("bgra", 8, 8, 8, 8), 0, gl::BGRA, 0, gl::BGRA, gl::UNSIGNED_BYTE, 1},
};

#undef ZELT_GL8
#undef ZELT_GL16
#undef ZELT_GL32

// Compressed formats need no format, type or type size columns, since getOpenGLFormat sets those
// for the whole group.
struct OGLCompressedRow
{
    // 32 bits are enough for the enumerators used here; the comparison widens this to the 64-bit
    // pixel format, so any value with width bytes set fails to match.
    uint32_t pixelFormat;
    uint32_t internalFormat;
    uint32_t internalFormatAlt; // sRGB variant (by colour space) or signed EAC (by channel type)
    // Unsized format with the same channels, returned beside the compressed one.
    uint32_t baseFormat;
};

// DXT2 shares an internal format with BC2, and DXT4 with BC3, because OpenGL has no separate
// number for premultiplied alpha. Reading such a file back gives BC2 or BC3, so the distinction
// does not survive a round trip. A 0 in the third column makes an sRGB request fall back to the
// plain format.
const OGLCompressedRow kOGLCompressed[] = {
    {eZELTPF_ZELTC1_2_RGB, gl::COMPRESSED_RGB_ZELTC_2BPPV1, 0, gl::RGB},
    {eZELTPF_ZELTC1_2, gl::COMPRESSED_RGBA_ZELTC_2BPPV1, 0, gl::RGBA},
    {eZELTPF_ZELTC1_4_RGB, gl::COMPRESSED_RGB_ZELTC_4BPPV1, 0, gl::RGB},
    {eZELTPF_ZELTC1_4, gl::COMPRESSED_RGBA_ZELTC_4BPPV1, 0, gl::RGBA},
    {eZELTPF_ZELTC2_2, gl::COMPRESSED_RGBA_ZELTC_2BPPV2, 0, gl::RGBA},
    {eZELTPF_ZELTC2_4, gl::COMPRESSED_RGBA_ZELTC_4BPPV2, 0, gl::RGBA},
    {eZELTPF_ETC1, gl::ETC1_RGB8_OES, 0, gl::RGB},
    {eZELTPF_BC1, gl::COMPRESSED_RGB_S3TC_DXT1, 0, gl::RGB},
    {eZELTPF_DXT2, gl::COMPRESSED_RGBA_S3TC_DXT3, 0, gl::RGBA},
    {eZELTPF_BC2, gl::COMPRESSED_RGBA_S3TC_DXT3, 0, gl::RGBA},
    {eZELTPF_DXT4, gl::COMPRESSED_RGBA_S3TC_DXT5, 0, gl::RGBA},
    {eZELTPF_BC3, gl::COMPRESSED_RGBA_S3TC_DXT5, 0, gl::RGBA},
    {eZELTPF_ETC2_RGB, gl::COMPRESSED_RGB8_ETC2, gl::COMPRESSED_SRGB8_ETC2, gl::RGB},
    {eZELTPF_ETC2_RGBA, gl::COMPRESSED_RGBA8_ETC2_EAC, gl::COMPRESSED_SRGB8_ALPHA8_ETC2_EAC, gl::RGBA},
    {eZELTPF_ETC2_RGB_A1, gl::COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2,
     gl::COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2, gl::RGBA},
    {eZELTPF_EAC_R11, gl::COMPRESSED_R11_EAC, gl::COMPRESSED_SIGNED_R11_EAC, gl::RED},
    {eZELTPF_EAC_RG11, gl::COMPRESSED_RG11_EAC, gl::COMPRESSED_SIGNED_RG11_EAC, gl::RG},
};

// ---- Direct3D 9 ------------------------------------------------------------

struct D3DReadRow
{
    uint32_t d3dFormat;
    uint64_t pixelFormat;
    // Uncompressed rows use 8 for unsigned, 9 for signed and 12 for float data, whatever the
    // channel width; the block and packed YUV rows use 0.
    uint32_t channelType;
    // True only for DXT2 and DXT4, which differ from DXT3 and DXT5 just in having premultiplied
    // alpha.
    bool preMultiplied;
};

// Letters follow the Direct3D names, which list channels from the most significant bits down:
// A8R8G8B8 becomes argb. The signed bump formats are expressed with ordinary letters, so V8U8
// becomes gr 8,8 and is told apart by type 9.
const D3DReadRow kD3DRead[] = {
    {d3d::R8G8B8, pf("rgb", 8, 8, 8), 8, false},
    {d3d::A8R8G8B8, pf("argb", 8, 8, 8, 8), 8, false},
    {d3d::X8R8G8B8, pf("xrgb", 8, 8, 8, 8), 8, false},
    {d3d::R5G6B5, pf("rgb", 5, 6, 5), 8, false},
    {d3d::X1R5G5B5, pf("xrgb", 1, 5, 5, 5), 8, false},
    {d3d::A1R5G5B5, pf("argb", 1, 5, 5, 5), 8, false},
    {d3d::A4R4G4B4, pf("argb", 4, 4, 4, 4), 8, false},
    {d3d::R3G3B2, pf("rgb", 3, 3, 2), 8, false},
    {d3d::A8, pf("a", 8), 8, false},
    {d3d::A8R3G3B2, pf("argb", 8, 3, 3, 2), 8, false},
    {d3d::X4R4G4B4, pf("argb", 4, 4, 4, 4), 8, false},
    {d3d::A2B10G10R10, pf("abgr", 2, 10, 10, 10), 8, false},
    {d3d::A8B8G8R8, pf("abgr", 8, 8, 8, 8), 8, false},
    {d3d::X8B8G8R8, pf("xbgr", 8, 8, 8, 8), 8, false},
    {d3d::G16R16, pf("gr", 16, 16), 8, false},
    {d3d::A2R10G10B10, pf("argb", 2, 10, 10, 10), 8, false},
    {d3d::A16B16G16R16, pf("abgr", 16, 16, 16, 16), 8, false},
    {d3d::L8, pf("l", 8), 8, false},
    {d3d::A8L8, pf("al", 8, 8), 8, false},
    {d3d::A4L4, pf("al", 4, 4), 8, false},
    {d3d::V8U8, pf("gr", 8, 8), 9, false},
    {d3d::L6V5U5, pf("lgr", 6, 5, 5), 9, false},
    {d3d::X8L8V8U8, pf("xlgr", 8, 8, 8, 8), 9, false},
    {d3d::Q8W8V8U8, pf("abgr", 8, 8, 8, 8), 9, false},
    {d3d::V16U16, pf("gr", 16, 16), 9, false},
    {d3d::A2W10V10U10, pf("abgr", 2, 10, 10, 10), 9, false},
    {d3d::L16, pf("l", 16), 8, false},
    {d3d::Q16W16V16U16, pf("abgr", 16, 16, 16, 16), 9, false},
    {d3d::R16F, pf("r", 16), 12, false},
    {d3d::G16R16F, pf("gr", 16, 16), 12, false},
    {d3d::A16B16G16R16F, pf("abgr", 16, 16, 16, 16), 12, false},
    {d3d::R32F, pf("r", 32), 12, false},
    {d3d::G32R32F, pf("gr", 32, 32), 12, false},
    {d3d::A32B32G32R32F, pf("abgr", 32, 32, 32, 32), 12, false},
    {d3d::DXT1, eZELTPF_BC1, 0, false},
    {d3d::DXT2, eZELTPF_DXT2, 0, true},
    {d3d::DXT3, eZELTPF_BC2, 0, false},
    {d3d::DXT4, eZELTPF_DXT4, 0, true},
    {d3d::DXT5, eZELTPF_BC3, 0, false},
    {d3d::UYVY, eZELTPF_UYVY, 0, false},
    {d3d::YUY2, eZELTPF_YUY2, 0, false},
    {d3d::R8G8_B8G8, eZELTPF_RGBG8888, 0, false},
    {d3d::G8R8_G8B8, eZELTPF_GRGB8888, 0, false},
    {d3d::ZLC2, eZELTPF_ZELTC1_2, 0, false},
    {d3d::ZLC4, eZELTPF_ZELTC1_4, 0, false},
};

// Shared by the Direct3D 9 and DXGI write tables, which lets lookupWrite serve both.
struct WriteRow
{
    // Compared for full equality, so channel order matters: argb and abgr of equal widths are
    // different keys.
    uint64_t pixelFormat;
    uint32_t channelTypes; // mask of accepted channel types
    uint32_t value;
    uint32_t valueSRGB; // chosen for colour space 1 when not 0
};

// Used mainly for layouts with 8-bit or smaller channels. Reading a D3D number yields type 8,
// while the OpenGL and DXGI tables give 0 for plain 8-bit data, so accepting both (mask 0x101)
// lets either kind be written.
const uint32_t kCt0or8 = ctBit(0) | ctBit(8);
// Counterpart for layouts stored in 16-bit units, where the other tables use 4 and D3D reading
// gives 8; the mask is 0x110.
const uint32_t kCt4or8 = ctBit(4) | ctBit(8);

// Rows that share a layout have masks that do not overlap: gr 16,16 gives G16R16 for types 4 and
// 8, V16U16 for 9 and G16R16F for 12. Keep it so when adding rows, because the first match wins.
// The RGB and RGBA variants of each ZELTC1 rate share one code, and reading that code gives the
// RGBA variant.
const WriteRow kD3DWrite[] = {
    {pf("rgb", 8, 8, 8), kCt0or8, d3d::R8G8B8, 0},
    {pf("argb", 8, 8, 8, 8), kCt0or8, d3d::A8R8G8B8, 0},
    {pf("xrgb", 8, 8, 8, 8), kCt0or8, d3d::X8R8G8B8, 0},
    {pf("rgb", 5, 6, 5), kCt4or8, d3d::R5G6B5, 0},
    {pf("xrgb", 1, 5, 5, 5), kCt4or8, d3d::X1R5G5B5, 0},
    {pf("argb", 1, 5, 5, 5), kCt4or8, d3d::A1R5G5B5, 0},
    {pf("argb", 4, 4, 4, 4), kCt4or8, d3d::A4R4G4B4, 0},
    {pf("rgb", 3, 3, 2), kCt0or8, d3d::R3G3B2, 0},
    {pf("a", 8), kCt0or8, d3d::A8, 0},
    {pf("argb", 8, 3, 3, 2), kCt4or8, d3d::A8R3G3B2, 0},
    {pf("abgr", 2, 10, 10, 10), ctBit(8), d3d::A2B10G10R10, 0},
    {pf("gr", 16, 16), kCt4or8, d3d::G16R16, 0},
    {pf("argb", 2, 10, 10, 10), ctBit(8), d3d::A2R10G10B10, 0},
    {pf("abgr", 16, 16, 16, 16), kCt4or8, d3d::A16B16G16R16, 0},
    {pf("l", 8), kCt0or8, d3d::L8, 0},
    {pf("al", 8, 8), kCt0or8, d3d::A8L8, 0},
    {pf("al", 4, 4), kCt0or8, d3d::A4L4, 0},
    {pf("gr", 8, 8), ctBit(9), d3d::V8U8, 0},
    {pf("lgr", 6, 5, 5), ctBit(9), d3d::L6V5U5, 0},
    {pf("xlgr", 8, 8, 8, 8), ctBit(9), d3d::X8L8V8U8, 0},
    {pf("abgr", 8, 8, 8, 8), ctBit(9), d3d::Q8W8V8U8, 0},
    {pf("gr", 16, 16), ctBit(9), d3d::V16U16, 0},
    {pf("abgr", 2, 10, 10, 10), ctBit(9), d3d::A2W10V10U10, 0},
    {pf("l", 16), kCt4or8, d3d::L16, 0},
    {pf("r", 16), ctBit(12), d3d::R16F, 0},
    {pf("gr", 16, 16), ctBit(12), d3d::G16R16F, 0},
    {pf("abgr", 16, 16, 16, 16), ctBit(12), d3d::A16B16G16R16F, 0},
    {pf("r", 32), ctBit(12), d3d::R32F, 0},
    {pf("rg", 32, 32), ctBit(12), d3d::G32R32F, 0},
    {pf("abgr", 32, 32, 32, 32), ctBit(12), d3d::A32B32G32R32F, 0},
    {eZELTPF_BC1, kAnyCt, d3d::DXT1, 0},
    {eZELTPF_DXT2, kAnyCt, d3d::DXT2, 0},
    {eZELTPF_BC2, kAnyCt, d3d::DXT3, 0},
    {eZELTPF_DXT4, kAnyCt, d3d::DXT4, 0},
    {eZELTPF_BC3, kAnyCt, d3d::DXT5, 0},
    {eZELTPF_UYVY, kAnyCt, d3d::UYVY, 0},
    {eZELTPF_YUY2, kAnyCt, d3d::YUY2, 0},
    {eZELTPF_RGBG8888, kAnyCt, d3d::R8G8_B8G8, 0},
    {eZELTPF_GRGB8888, kAnyCt, d3d::G8R8_G8B8, 0},
    {eZELTPF_ZELTC1_2_RGB, kAnyCt, d3d::ZLC2, 0},
    {eZELTPF_ZELTC1_2, kAnyCt, d3d::ZLC2, 0},
    {eZELTPF_ZELTC1_4_RGB, kAnyCt, d3d::ZLC4, 0},
    {eZELTPF_ZELTC1_4, kAnyCt, d3d::ZLC4, 0},
};

// ---- DXGI ------------------------------------------------------------------

struct DXGIReadRow
{
    uint32_t dxgiFormat;
    uint64_t pixelFormat;
    // DXGI numbers separate normalised, integer and float data, so this is more exact than in the
    // D3D table: for rgba 16-bit, 11 gives type 4, 12 gives 6 and 10 gives 12.
    uint32_t channelType;
    uint32_t colourSpace;
};

// Searched by equality, so the order of rows carries no meaning. A number without a row, such as
// 27 or 70, is reported as unknown. Pairs like 71 and 72 differ only in the colour space column.
const DXGIReadRow kDXGIRead[] = {
    {2, pf("rgba", 32, 32, 32, 32), 12, 0},
    {3, pf("rgba", 32, 32, 32, 32), 10, 0},
    {4, pf("rgba", 32, 32, 32, 32), 11, 0},
    {6, pf("rgb", 32, 32, 32), 12, 0},
    {7, pf("rgb", 32, 32, 32), 10, 0},
    {8, pf("rgb", 32, 32, 32), 11, 0},
    {10, pf("rgba", 16, 16, 16, 16), 12, 0},
    {11, pf("rgba", 16, 16, 16, 16), 4, 0},
    {12, pf("rgba", 16, 16, 16, 16), 6, 0},
    {13, pf("rgba", 16, 16, 16, 16), 5, 0},
    {14, pf("rgba", 16, 16, 16, 16), 7, 0},
    {16, pf("rg", 32, 32), 12, 0},
    {17, pf("rg", 32, 32), 10, 0},
    {18, pf("rg", 32, 32), 11, 0},
    {24, pf("rgba", 10, 10, 10, 2), 8, 0},
    {25, pf("rgba", 10, 10, 10, 2), 10, 0},
    {26, pf("rgb", 11, 11, 10), 12, 0},
    {28, pf("rgba", 8, 8, 8, 8), 0, 0},
    {29, pf("rgba", 8, 8, 8, 8), 0, 1},
    {30, pf("rgba", 8, 8, 8, 8), 2, 0},
    {31, pf("rgba", 8, 8, 8, 8), 1, 0},
    {32, pf("rgba", 8, 8, 8, 8), 3, 0},
    {34, pf("rg", 16, 16), 12, 0},
    {35, pf("rg", 16, 16), 4, 0},
    {36, pf("rg", 16, 16), 6, 0},
    {37, pf("rg", 16, 16), 5, 0},
    {38, pf("rg", 16, 16), 7, 0},
    {41, pf("r", 32), 12, 0},
    {42, pf("r", 32), 10, 0},
    {43, pf("r", 32), 11, 0},
    {49, pf("rg", 8, 8), 0, 0},
    {50, pf("rg", 8, 8), 2, 0},
    {51, pf("rg", 8, 8), 1, 0},
    {52, pf("rg", 8, 8), 3, 0},
    {54, pf("r", 16), 12, 0},
    {56, pf("r", 16), 4, 0},
    {57, pf("r", 16), 6, 0},
    {58, pf("r", 16), 5, 0},
    {59, pf("r", 16), 7, 0},
    {61, pf("r", 8), 0, 0},
    {62, pf("r", 8), 2, 0},
    {63, pf("r", 8), 1, 0},
    {64, pf("r", 8), 3, 0},
    {65, pf("r", 8), 0, 0},
    {66, eZELTPF_1BPP, 0, 0},
    {67, eZELTPF_RGBE9995, 12, 0},
    {68, eZELTPF_RGBG8888, 0, 0},
    {69, eZELTPF_GRGB8888, 0, 0},
    {71, eZELTPF_BC1, 8, 0},
    {72, eZELTPF_BC1, 8, 1},
    {74, eZELTPF_BC2, 8, 0},
    {75, eZELTPF_BC2, 8, 1},
    {77, eZELTPF_BC3, 8, 0},
    {78, eZELTPF_BC3, 8, 1},
    {80, eZELTPF_BC4, 8, 0},
    {81, eZELTPF_BC4, 9, 0},
    {83, eZELTPF_BC5, 8, 0},
    {84, eZELTPF_BC5, 9, 0},
    {85, pf("bgr", 5, 6, 5), 4, 0},
    {86, pf("bgra", 5, 5, 5, 1), 4, 0},
    {87, pf("bgra", 8, 8, 8, 8), 0, 0},
    {91, pf("bgra", 8, 8, 8, 8), 0, 1},
    {88, pf("bgrx", 8, 8, 8, 8), 0, 0},
    {93, pf("bgrx", 8, 8, 8, 8), 0, 1},
    {96, eZELTPF_BC6, 12, 0},
    {98, eZELTPF_BC7, 8, 0},
    {99, eZELTPF_BC7, 8, 1},
    {107, eZELTPF_YUY2, 8, 0},
    {111, pf("ai", 4, 4), 0, 0},
    {112, pf("ia", 4, 4), 0, 0},
    {115, pf("bgra", 4, 4, 4, 4), 4, 0},
};

// Most rows accept a single type, because DXGI has a separate number for each interpretation of
// the same bits. The BC rows insist on it too: BC4 gives 80 for type 8 and 81 for type 9, and type
// 0 matches neither. A row in kDXGIRead does not imply one here; BC7, for example, can only be
// read.
const WriteRow kDXGIWrite[] = {
    {pf("rgba", 32, 32, 32, 32), ctBit(12), 2, 0},
    {pf("rgba", 32, 32, 32, 32), ctBit(10), 3, 0},
    {pf("rgba", 32, 32, 32, 32), ctBit(11), 4, 0},
    {pf("rgb", 32, 32, 32), ctBit(12), 6, 0},
    {pf("rgb", 32, 32, 32), ctBit(10), 7, 0},
    {pf("rgb", 32, 32, 32), ctBit(11), 8, 0},
    {pf("rgba", 16, 16, 16, 16), ctBit(12), 10, 0},
    {pf("rgba", 16, 16, 16, 16), ctBit(4), 11, 0},
    {pf("rgba", 16, 16, 16, 16), ctBit(6), 12, 0},
    {pf("rgba", 16, 16, 16, 16), ctBit(5), 13, 0},
    {pf("rgba", 16, 16, 16, 16), ctBit(7), 14, 0},
    {pf("rg", 32, 32), ctBit(12), 16, 0},
    {pf("rg", 32, 32), ctBit(10), 17, 0},
    {pf("rg", 32, 32), ctBit(11), 18, 0},
    {pf("rgba", 10, 10, 10, 2), ctBit(8), 24, 0},
    {pf("rgba", 10, 10, 10, 2), ctBit(10), 25, 0},
    {pf("rgb", 11, 11, 10), ctBit(12), 26, 0},
    {pf("rgba", 8, 8, 8, 8), ctBit(0), 28, 29},
    {pf("rgba", 8, 8, 8, 8), ctBit(2), 30, 0},
    {pf("rgba", 8, 8, 8, 8), ctBit(1), 31, 0},
    {pf("rgba", 8, 8, 8, 8), ctBit(3), 32, 0},
    {pf("rg", 16, 16), ctBit(12), 34, 0},
    {pf("rg", 16, 16), ctBit(4), 35, 0},
    {pf("rg", 16, 16), ctBit(6), 36, 0},
    {pf("rg", 16, 16), ctBit(5), 37, 0},
    {pf("rg", 16, 16), ctBit(7), 38, 0},
    {pf("r", 32), ctBit(12), 41, 0},
    {pf("r", 32), ctBit(10), 42, 0},
    {pf("r", 32), ctBit(11), 43, 0},
    {pf("rg", 8, 8), ctBit(0), 49, 0},
    {pf("rg", 8, 8), ctBit(2), 50, 0},
    {pf("rg", 8, 8), ctBit(1), 51, 0},
    {pf("rg", 8, 8), ctBit(3), 52, 0},
    {pf("r", 16), ctBit(12), 54, 0},
    {pf("r", 16), ctBit(4), 56, 0},
    {pf("r", 16), ctBit(6), 57, 0},
    {pf("r", 16), ctBit(5), 58, 0},
    {pf("r", 16), ctBit(7), 59, 0},
    {pf("r", 8), ctBit(0), 61, 0},
    {pf("r", 8), ctBit(2), 62, 0},
    {pf("r", 8), ctBit(1), 63, 0},
    {pf("r", 8), ctBit(3), 64, 0},
    {pf("a", 8), ctBit(0), 65, 0},
    {eZELTPF_1BPP, kAnyCt, 66, 0},
    {eZELTPF_RGBG8888, kAnyCt, 68, 0},
    {eZELTPF_GRGB8888, kAnyCt, 69, 0},
    {eZELTPF_BC1, ctBit(8), 71, 72},
    {eZELTPF_BC2, ctBit(8), 74, 75},
    {eZELTPF_BC3, ctBit(8), 77, 78},
    {eZELTPF_BC4, ctBit(8), 80, 0},
    {eZELTPF_BC4, ctBit(9), 81, 0},
    {eZELTPF_BC5, ctBit(8), 83, 0},
    {eZELTPF_BC5, ctBit(9), 84, 0},
    {pf("bgr", 5, 6, 5), ctBit(4), 85, 0},
    {pf("bgra", 5, 5, 5, 1), ctBit(4), 86, 0},
    {pf("bgra", 8, 8, 8, 8), ctBit(0), 87, 91},
    {pf("bgrx", 8, 8, 8, 8), ctBit(0), 88, 93},
};

// Taking the table by reference lets N be deduced and keeps the array from decaying to a pointer,
// which the range-based loop could not walk. Returns the number through value and reports whether
// a row matched.
template <size_t N>
bool lookupWrite(const WriteRow (&table)[N], uint64_t pixelFormat, EZELTVariableType channelType,
                 EZELTColourSpace colourSpace, unsigned int& value)
{
    // A linear scan in table order; it stops at the first row whose layout and type mask both fit.
    for (const WriteRow& row : table)
    {
        if (row.pixelFormat == pixelFormat && ctIn(row.channelTypes, channelType))
        {
            // An sRGB request without an sRGB number falls back to the plain one and still
            // succeeds. With kDXGIWrite, rgba 8,8,8,8 of type 0 in sRGB gives 29, while rg 8,8 of
            // type 0 gives 49 in either colour space.
            value = (colourSpace == eZELTCSpacesRGB && row.valueSRGB) ? row.valueSRGB : row.value;
            return true;
        }
    }
    // The zero is relied on by getD3DFormat and getDXGIFormat, which ignore the return value. In
    // both APIs 0 is the number of the unknown format.
    value = 0;
    return false;
}
} // namespace

// Resolves the internal format in two stages: sized and compressed numbers through kOGLRead, then
// unsized ones through kOGLBase combined with glType. The unnamed parameter plays no part. When
// false is returned, pixelFormat and channelType still hold what the caller passed in.
bool getZelnarFormatOGL(unsigned long long& pixelFormat, EZELTVariableType& channelType,
                        EZELTColourSpace& colourSpace, const unsigned int& glInternalFormat, const unsigned int&,
                        const unsigned int& glType)
{
    for (const OGLReadRow& row : kOGLRead)
    {
        if (row.internalFormat == glInternalFormat)
        {
            pixelFormat = row.pixelFormat;
            channelType = (EZELTVariableType)row.channelType;
            colourSpace = (EZELTColourSpace)row.colourSpace;
            return true;
        }
    }
    // At most one base row can match, and once it does the function returns from inside the loop,
    // with success or failure.
    for (const OGLBaseRow& row : kOGLBase)
    {
        if (row.baseFormat != glInternalFormat)
            continue;
        // Unsized formats carry no sRGB marking, so they are taken as linear.
        colourSpace = eZELTCSpacelRGB;
        // Zero doubles as the mark for "not a plain integer type" and sends control on to the
        // packed table.
        unsigned bits = 0;
        unsigned ct = 0;
        switch (glType)
        {
        case gl::UNSIGNED_BYTE: bits = 8, ct = 0; break;
        case gl::BYTE: bits = 8, ct = 1; break;
        case gl::UNSIGNED_SHORT: bits = 16, ct = 4; break;
        case gl::SHORT: bits = 16, ct = 5; break;
        case gl::UNSIGNED_INT: bits = 32, ct = 8; break;
        case gl::INT: bits = 32, ct = 9; break;
        default: break;
        }
        if (bits)
        {
            // For example, GL_LUMINANCE_ALPHA with GL_UNSIGNED_BYTE becomes la 8,8 with type 0.
            pixelFormat = lettersWithWidth(row.letters, bits);
            channelType = (EZELTVariableType)ct;
            return true;
        }
        // Packed types encode their own widths. GL_RGB with UNSIGNED_SHORT_5_6_5 arrives here with
        // bits still 0 and becomes rgb 5,6,5 of type 4.
        for (const OGLPackedRow& packed : kOGLPacked)
        {
            if (packed.baseFormat == glInternalFormat && packed.type == glType)
            {
                pixelFormat = packed.pixelFormat;
                channelType = (EZELTVariableType)packed.channelType;
                return true;
            }
        }
        // The base format is known but the type fits neither the switch nor a packed row, as with
        // GL_RGBA and GL_FLOAT.
        return false;
    }
    return false;
}

// Maps a library format to the values needed to describe it to OpenGL. Compressed formats are
// matched by format alone, with the channel type or colour space choosing a variant; uncompressed
// ones need layout and channel type to match together.
bool getOpenGLFormat(const unsigned long long& pixelFormat, const EZELTVariableType& channelType,
                     const EZELTColourSpace& colourSpace, unsigned int& glInternalFormat,
                     unsigned int& glBaseInternalFormat, unsigned int& glFormat, unsigned int& glType,
                     unsigned int& glTypeSize)
{
    if (PixelType(pixelFormat).isCompressed())
    {
        // Block-compressed data has no per-pixel format or type, so these defaults hold for every
        // row of kOGLCompressed.
        glFormat = 0;
        glType = 0;
        glTypeSize = 1;
        // Shared-exponent pixels are handled in this branch although they have a real format and
        // type, so the three defaults are replaced. The format has no row in kOGLCompressed, and
        // without this test the lookup would fail. Channel type and colour space are not
        // consulted.
        if (pixelFormat == eZELTPF_RGBE9995)
        {
            glInternalFormat = gl::RGB9_E5;
            glBaseInternalFormat = gl::RGB;
            glFormat = gl::RGB;
            glType = gl::UNSIGNED_INT_5_9_9_9_REV;
            glTypeSize = 4;
            return true;
        }
        for (const OGLCompressedRow& row : kOGLCompressed)
        {
            if (row.pixelFormat != pixelFormat)
                continue;
            // Selects the third column of the row, whose meaning depends on the format.
            bool alt;
            // The EAC formats exist as signed and unsigned but not as sRGB, so the channel type
            // decides: EAC_R11 with type 1 gives the signed format and with type 0 the unsigned
            // one, whatever the colour space. The other formats are chosen by colour space alone.
            if (pixelFormat == eZELTPF_EAC_R11 || pixelFormat == eZELTPF_EAC_RG11)
                alt = ctIn(kSignedCts, channelType);
            else
                alt = colourSpace == eZELTCSpacesRGB;
            // The second test keeps a 0 from being returned as a format; BC1 in sRGB, for
            // instance, yields the plain DXT1 number.
            glInternalFormat = (alt && row.internalFormatAlt) ? row.internalFormatAlt : row.internalFormat;
            glBaseInternalFormat = row.baseFormat;
            return true;
        }
        // Only the three defaults have been written by now. The internal format outputs keep their
        // earlier contents, so the caller has to check the result before using them.
        return false;
    }
    // Layout alone is not enough here: r 32 gives R32UI, R32I or R32F for types 10, 11 and 12, and
    // any other type finds no row.
    for (const OGLWriteRow& row : kOGLWrite)
    {
        if (row.pixelFormat == pixelFormat && row.channelType == (uint32_t)channelType)
        {
            // Only rgb and rgba with 8-bit channels of type 0 have an sRGB format; for other rows
            // an sRGB request gets the linear one and the call still returns true.
            glInternalFormat = (colourSpace == eZELTCSpacesRGB && row.internalFormatSRGB) ? row.internalFormatSRGB
                                                                                           : row.internalFormat;
            glBaseInternalFormat = row.format;
            glFormat = row.format;
            glType = row.type;
            glTypeSize = row.typeSize;
            return true;
        }
    }
    // Clears all five outputs, so an unmatched uncompressed format cannot leave values from an
    // earlier call behind.
    glInternalFormat = glBaseInternalFormat = glFormat = glType = glTypeSize = 0;
    return false;
}

// Outputs are written only after a match, so an unknown number leaves all four as the caller set
// them. setD3DFormat depends on this.
bool getZelnarFormatD3D(unsigned long long& pixelFormat, EZELTVariableType& channelType,
                        EZELTColourSpace& colourSpace, bool& isPreMultiplied, const unsigned int& d3dFormat)
{
    for (const D3DReadRow& row : kD3DRead)
    {
        if (row.d3dFormat == d3dFormat)
        {
            pixelFormat = row.pixelFormat;
            channelType = (EZELTVariableType)row.channelType;
            // Direct3D 9 format numbers do not express sRGB, so the result is linear for every
            // row.
            colourSpace = eZELTCSpacelRGB;
            isPreMultiplied = row.preMultiplied;
            return true;
        }
    }
    return false;
}

// The colour space is accepted for symmetry with the other lookups but has no effect on the
// result.
bool getDirect3DFormat(const unsigned long long& pixelFormat, const EZELTVariableType& channelType,
                       const EZELTColourSpace&, unsigned int& d3dFormat)
{
    // Linear is passed as a constant; the sRGB column of kD3DWrite is 0 throughout, so no other
    // number could be chosen anyway.
    return lookupWrite(kD3DWrite, pixelFormat, channelType, eZELTCSpacelRGB, d3dFormat);
}

// Like the D3D reader, it touches its outputs only on a match, but it takes the colour space from
// the row: 28 and 29 give the same layout and type and differ in that alone.
bool getZelnarFormatDXGI(unsigned long long& pixelFormat, EZELTVariableType& channelType,
                         EZELTColourSpace& colourSpace, const unsigned int& dxgiFormat)
{
    for (const DXGIReadRow& row : kDXGIRead)
    {
        if (row.dxgiFormat == dxgiFormat)
        {
            pixelFormat = row.pixelFormat;
            channelType = (EZELTVariableType)row.channelType;
            colourSpace = (EZELTColourSpace)row.colourSpace;
            return true;
        }
    }
    return false;
}

// Returns false with dxgiFormat set to 0 when layout and type have no common row.
bool getDirectXGIFormat(const unsigned long long& pixelFormat, const EZELTVariableType& channelType,
                        const EZELTColourSpace& colourSpace, unsigned int& dxgiFormat)
{
    return lookupWrite(kDXGIWrite, pixelFormat, channelType, colourSpace, dxgiFormat);
}

// ---- header members --------------------------------------------------------

bool CZELTextureHeader::setOGLFormat(const uint32_t& glInternalFormat, const uint32_t& glFormat,
                                     const uint32_t& glType)
{
    // The locals start from the current header values because the lookup may return without
    // assigning them, and they are written back in either case. An unknown format thus keeps the
    // header's pixel format and channel type instead of storing uninitialised data.
    unsigned long long format = m_sHeader.pixelFormat;
    EZELTVariableType channelType = getChannelType();
    EZELTColourSpace colourSpace = getColourSpace();
    bool found = getZelnarFormatOGL(format, channelType, colourSpace, glInternalFormat, glFormat, glType);
    m_sHeader.pixelFormat = format;
    m_sHeader.channelType = channelType;
    m_sHeader.colourSpace = colourSpace;
    return found;
}

bool CZELTextureHeader::setOGLESFormat(const uint32_t& glInternalFormat, const uint32_t& glFormat,
                                       const uint32_t& glType)
{
    // The read tables cover sized and unsized formats alike, so ES needs no separate path.
    return setOGLFormat(glInternalFormat, glFormat, glType);
}

bool CZELTextureHeader::setD3DFormat(const uint32_t& d3dFormat)
{
    unsigned long long format = m_sHeader.pixelFormat;
    EZELTVariableType channelType = getChannelType();
    EZELTColourSpace colourSpace = getColourSpace();
    // Seeded like the other values, so that an unknown number does not clear the flag.
    bool preMultiplied = isPreMultiplied();
    bool found = getZelnarFormatD3D(format, channelType, colourSpace, preMultiplied, d3dFormat);
    m_sHeader.pixelFormat = format;
    m_sHeader.channelType = channelType;
    m_sHeader.colourSpace = colourSpace;
    // Stored for every known format, not just when true: switching from DXT2 to DXT5 has to clear
    // the flag again.
    setIsPreMultiplied(preMultiplied);
    return found;
}

bool CZELTextureHeader::setDXGIFormat(const uint32_t& dxgiFormat)
{
    // No premultiplied flag here, unlike setD3DFormat: the DXGI table carries no such information,
    // so the header's flag is left alone.
    unsigned long long format = m_sHeader.pixelFormat;
    EZELTVariableType channelType = getChannelType();
    EZELTColourSpace colourSpace = getColourSpace();
    bool found = getZelnarFormatDXGI(format, channelType, colourSpace, dxgiFormat);
    m_sHeader.pixelFormat = format;
    m_sHeader.channelType = channelType;
    m_sHeader.colourSpace = colourSpace;
    return found;
}

bool CZELTextureHeader::getOGLFormat(uint32_t& glInternalFormat, uint32_t& glFormat, uint32_t& glType) const
{
    // Outputs the caller has no use for; the lookup takes references and needs somewhere to put
    // them.
    unsigned int base = 0, typeSize = 0;
    return getOpenGLFormat(m_sHeader.pixelFormat, getChannelType(), getColourSpace(), glInternalFormat, base,
                           glFormat, glType, typeSize);
}

bool CZELTextureHeader::getOGLESFormat(uint32_t& glInternalFormat, uint32_t& glFormat, uint32_t& glType) const
{
    // The first two outputs are swapped compared with getOGLFormat: the sized format is dropped
    // and the base format goes to the caller as glInternalFormat. For rgba 8,8,8,8 of type 0 that
    // means GL_RGBA instead of GL_RGBA8.
    unsigned int sized = 0, typeSize = 0;
    return getOpenGLFormat(m_sHeader.pixelFormat, getChannelType(), getColourSpace(), sized, glInternalFormat,
                           glFormat, glType, typeSize);
}

uint32_t CZELTextureHeader::getD3DFormat() const
{
    unsigned int value = 0;
    // The success flag can be dropped because a failed lookup sets value to 0, which no row of the
    // table uses as a result.
    getDirect3DFormat(m_sHeader.pixelFormat, getChannelType(), getColourSpace(), value);
    return value;
}

uint32_t CZELTextureHeader::getDXGIFormat() const
{
    // A return of 0 means that the layout, taken together with the channel type, has no DXGI
    // number. The same layout may succeed with another type: rg 8,8 gives 49 for type 0 but 0 for
    // type 8.
    unsigned int value = 0;
    getDirectXGIFormat(m_sHeader.pixelFormat, getChannelType(), getColourSpace(), value);
    return value;
}
} // namespace zeltexture
