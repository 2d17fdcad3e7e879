// The compressed-format table.
#include "ZELTCompressedFormats.h"

namespace zeltexture
{
namespace
{
// Rows with this entry can still carry real sizes, as eZELTPF_BC1 does with 4 bits per pixel and a
// 4x4 minimum. Finding a row therefore does not mean that a codec exists for it; the family has to
// be checked.
constexpr SCodecEntry kNoCodec = {ECodecFamily::eNone, false, 0, false, ECodecFlag::eNone};

// These builders fill the fields their family does not use with false, 0 or eNone, so that each
// table row states only what matters to its codec.
constexpr SCodecEntry Zeltc(bool twoBpp, uint8_t version, bool alpha)
{
    return {ECodecFamily::eZELTC, twoBpp, version, alpha, ECodecFlag::eNone};
}

constexpr SCodecEntry Etc(ECodecFlag flag)
{
    return {ECodecFamily::eETC, false, 0, false, flag};
}

constexpr SCodecEntry Plain(ECodecFamily family)
{
    return {family, false, 0, false, ECodecFlag::eNone};
}

// Names for the bare bool arguments of Zeltc, to keep the rows readable.
constexpr bool kTwoBpp = true, kFourBpp = false;
constexpr bool kAlpha = true, kNoAlpha = false;

// Indexed by format number; every row names its format.
constexpr SCompressedFormat kCompressedFormats[] = {
    // format               bpp minW minH  dither r g b a    codec
    {eZELTPF_ZELTC1_2_RGB, 2, 16, 8, {5, 5, 5, 0}, Zeltc(kTwoBpp, 0, kNoAlpha)},
    {eZELTPF_ZELTC1_2, 2, 16, 8, {4, 4, 4, 3}, Zeltc(kTwoBpp, 0, kAlpha)},
    {eZELTPF_ZELTC1_4_RGB, 4, 8, 8, {5, 5, 5, 0}, Zeltc(kFourBpp, 0, kNoAlpha)},
    {eZELTPF_ZELTC1_4, 4, 8, 8, {4, 4, 4, 3}, Zeltc(kFourBpp, 0, kAlpha)},
    {eZELTPF_ZELTC2_2, 2, 8, 4, {4, 4, 4, 3}, Zeltc(kTwoBpp, 1, kNoAlpha)},
    {eZELTPF_ZELTC2_4, 4, 4, 4, {4, 4, 4, 3}, Zeltc(kFourBpp, 1, kNoAlpha)},
    {eZELTPF_ETC1, 4, 4, 4, {4, 4, 4, 4}, Etc(ECodecFlag::eNone)},
    {eZELTPF_BC1, 4, 4, 4, {5, 6, 5, 1}, kNoCodec},
    {eZELTPF_DXT2, 8, 4, 4, {5, 6, 5, 8}, kNoCodec},
    {eZELTPF_BC2, 8, 4, 4, {5, 6, 5, 8}, kNoCodec},
    {eZELTPF_DXT4, 8, 4, 4, {5, 6, 5, 8}, kNoCodec},
    {eZELTPF_BC3, 8, 4, 4, {5, 6, 5, 8}, kNoCodec},
    {eZELTPF_BC4, 4, 4, 4, {8, 0, 0, 0}, kNoCodec},
    {eZELTPF_BC5, 8, 4, 4, {8, 8, 0, 0}, kNoCodec},
    {eZELTPF_BC6, 0, 1, 1, {16, 16, 16, 0}, kNoCodec},
    {eZELTPF_BC7, 0, 1, 1, {8, 8, 8, 0}, kNoCodec},
    {eZELTPF_UYVY, 16, 2, 1, {8, 8, 8, 0}, Plain(ECodecFamily::eYUV)},
    {eZELTPF_YUY2, 16, 2, 1, {8, 8, 8, 0}, Plain(ECodecFamily::eYUV)},
    {eZELTPF_1BPP, 1, 8, 1, {1, 1, 1, 0}, Plain(ECodecFamily::eOneBPP)},
    {eZELTPF_RGBE9995, 32, 1, 1, {14, 14, 14, 0}, Plain(ECodecFamily::eRGB9E5)},
    {eZELTPF_RGBG8888, 16, 2, 1, {8, 8, 8, 0}, Plain(ECodecFamily::eRGBG)},
    {eZELTPF_GRGB8888, 16, 2, 1, {8, 8, 8, 0}, Plain(ECodecFamily::eRGBG)},
    {eZELTPF_ETC2_RGB, 4, 4, 4, {4, 4, 4, 0}, Etc(ECodecFlag::eSRGB)},
    {eZELTPF_ETC2_RGBA, 8, 4, 4, {4, 4, 4, 4}, Etc(ECodecFlag::eSRGB)},
    {eZELTPF_ETC2_RGB_A1, 4, 4, 4, {5, 5, 5, 1}, Etc(ECodecFlag::eSRGB)},
    {eZELTPF_EAC_R11, 4, 4, 4, {11, 0, 0, 0}, Etc(ECodecFlag::eSigned)},
    {eZELTPF_EAC_RG11, 8, 4, 4, {11, 11, 0, 0}, Etc(ECodecFlag::eSigned)},
    {eZELTPF_NumCompressedPFs, 0, 1, 1, {0, 0, 0, 0}, kNoCodec},
};

constexpr uint64_t kRows = sizeof(kCompressedFormats) / sizeof(kCompressedFormats[0]);
// Catches a format added to the enumeration without a row here, or the reverse. The extra row
// belongs to eZELTPF_NumCompressedPFs itself.
static_assert(kRows == eZELTPF_NumCompressedPFs + 1, "one row per format number and one for no format");

// The count alone would still match if two rows were swapped, so each row's format is compared
// with its index. Being constexpr, the check runs at compile time and costs nothing later.
constexpr bool RowsInFormatOrder()
{
    for (uint64_t i = 0; i < kRows; ++i)
        if ((uint64_t)kCompressedFormats[i].format != i)
            return false;
    return true;
}
static_assert(RowsInFormatOrder(), "row i describes format number i");
} // namespace

// The argument is compared at its full 64 bits before it is used as an index. With 28 rows, 27
// returns the closing row, which has zero bits per pixel and no codec, and 28 or more returns
// null. The pointer refers to the static table, so it stays valid and must not be freed.
const SCompressedFormat* FindCompressedFormat(uint64_t value)
{
    return value < kRows ? &kCompressedFormats[value] : nullptr;
}
} // namespace zeltexture
