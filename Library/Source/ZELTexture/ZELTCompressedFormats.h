// One row per compressed or packed format (EZELTPixelFormat 0 to 27): its
// size facts, the bits dithering keeps for it, and the codec entry that
// encodes and decodes it. Internal to the library.
#ifndef ZELTCOMPRESSEDFORMATS_H
#define ZELTCOMPRESSEDFORMATS_H

#include "ZELTextureDefines.h"

namespace zeltexture
{
// The pair of entry points of SCodecEntryPoints a format goes through.
enum class ECodecFamily : uint8_t
{
    eNone, // no encoder and no decoder
    eZELTC,
    eETC,
    eYUV,
    eOneBPP,
    eRGB9E5,
    eRGBG,
};

// The texture flag an ETC-family call passes on: ETC1 passes neither, the
// ETC2 colour formats the sRGB flag, the EAC formats the signed flag.
enum class ECodecFlag : uint8_t
{
    eNone,
    eSRGB,
    eSigned,
};

// How a format reaches its codec.
struct SCodecEntry
{
    ECodecFamily family;
    // ZELTC only: two bits per pixel (else four), format version (0 for
    // ZELTC-I, 1 for ZELTC-II), and whether the encoder keeps alpha.
    bool twoBpp;
    uint8_t version;
    bool alpha;
    // ETC only.
    ECodecFlag flag;
};

struct SCompressedFormat
{
    EZELTPixelFormat format;
    uint8_t bitsPerPixel;
    uint8_t minWidth;
    uint8_t minHeight;
    // Bits of the red, green, blue and alpha slots the format keeps.
    uint8_t ditherBits[4];
    SCodecEntry codec;

    bool hasCodec() const { return codec.family != ECodecFamily::eNone; }
};

// The row of a compressed format number, or null for a value above 27 (a
// larger number or an uncompressed layout). Row 27 is "no format".
const SCompressedFormat* FindCompressedFormat(uint64_t value);
} // namespace zeltexture

#endif
