/*
 * Converts textures from one pixel layout, channel type and colour space to another. Transcode
 * runs up to four stages in a fixed order: decode a compressed source to an uncompressed
 * intermediate layout, dither, convert pixel by pixel, then encode a compressed target. Each stage
 * builds a new texture and reports the bytes it produced, which are checked against the expected
 * size, and the caller's texture is replaced only after the last stage.
 * IntermediateTranscodeFormat is the shared agreement on the layout that codecs read and write.
 * The codecs are called through a process-wide table that a CScopedCodecEntryPoints object can
 * swap for its lifetime.
 */
#include "ZELTranscode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "1bppCodec.h"
#include "ETCCodec.h"
#include "RGB9E5Codec.h"
#include "RGBGCodec.h"
#include "YUVCodec.h"
#include "ZELTChannelOps.h"
#include "ZELTCCodec.h"
#include "ZELTCodecEntryPoints.h"
#include "ZELTCompressedFormats.h"

namespace zeltexture
{
namespace
{
// Entries are matched by position, so this order must follow the member order of
// SCodecEntryPoints, with each compressor ahead of its decompressor.
const SCodecEntryPoints kBuiltInCodecs = {
    ZELTCCompress,  ZELTCDecompress,  ETCCompress,  ETCDecompress,  OneBPPCompress, OneBPPDecompress,
    RGB9E5Compress, RGB9E5Decompress, RGBGCompress, RGBGDecompress, YUVCompress,    YUVDecompress,
};

// Holds the address of the table in force, not a copy, so an installed table has to outlive every
// conversion that uses it.
std::atomic<const SCodecEntryPoints*> g_pCodecs{&kBuiltInCodecs};

// Signed float counts as signed too; every type not listed falls to the default and counts as
// unsigned. The answer picks the 16-bit intermediate type and the signed flag given to codecs.
bool isSignedType(EZELTVariableType type)
{
    switch (type)
    {
    case eZELTVarTypeSignedByteNorm:
    case eZELTVarTypeSignedByte:
    case eZELTVarTypeSignedShortNorm:
    case eZELTVarTypeSignedShort:
    case eZELTVarTypeSignedIntegerNorm:
    case eZELTVarTypeSignedInteger:
    case eZELTVarTypeSignedFloat: return true;
    default: return false;
    }
}

// The row of a compressed format that has a codec entry, else null.
const SCompressedFormat* codecFormat(PixelType format)
{
    if (!format.isCompressed())
        return nullptr;
    // A format can have a row and still no codec. Both cases give null, so callers need a single
    // test before they use row->codec.
    const SCompressedFormat* row = FindCompressedFormat(format.value);
    return row && row->hasCodec() ? row : nullptr;
}

// Formats whose codec takes the signed flag (EAC) read and write signed
// values as two's-complement 16-bit numbers.
bool takesSignedFlag(const SCompressedFormat& format)
{
    return format.codec.flag == ECodecFlag::eSigned;
}

// An encoder that can take part in a conversion.
bool usableLayout(const CPixelEncoder& encoder)
{
    // Under 8 bits per pixel the byte stride, bits / 8, would be 0 and TranscodeTrivial could not
    // step from pixel to pixel.
    return encoder.GetError() == 0 && encoder.GetBitsPerPixel() >= 8;
}

// The codec sees signed EAC values as two's-complement 16-bit numbers, the
// pixel encoder as sign and magnitude.
void twosComplementToSignMagnitude(uint8_t* data, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i, data += 2)
    {
        // The bytes are read low byte first. FF FF is -1, which becomes code 0x8001 and is stored
        // as 01 80. The value -32768 has no counterpart in sign and magnitude, so its magnitude is
        // limited to 0x7FFF and it becomes 0xFFFF.
        int32_t v = (int16_t)(uint16_t)(data[0] | (data[1] << 8));
        uint32_t code = v < 0 ? (0x8000u | (uint32_t)std::min(-v, 0x7FFF)) : (uint32_t)v;
        data[0] = (uint8_t)code;
        data[1] = (uint8_t)(code >> 8);
    }
}

// The inverse step, run before encoding: 0x8001 has magnitude 1 and the sign bit set, so it
// becomes -1, stored as FF FF. Negative zero, 0x8000, becomes plain 0, and -32768 is never
// produced.
void signMagnitudeToTwosComplement(uint8_t* data, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i, data += 2)
    {
        uint32_t code = data[0] | (data[1] << 8);
        int32_t magnitude = (int32_t)(code & 0x7FFF);
        uint16_t v = (uint16_t)(int16_t)((code & 0x8000) ? -magnitude : magnitude);
        data[0] = (uint8_t)v;
        data[1] = (uint8_t)(v >> 8);
    }
}

// The member order matters, because forEachSurface fills this with a positional initialiser.
struct SurfaceIndex
{
    uint32_t level, member, face;
};

// One surface of a source texture and the same surface of its output.
struct SurfacePair
{
    // Both pointers refer to memory owned by the two textures, so a pair must not be kept once
    // either texture is replaced or destroyed.
    const uint8_t* src;
    uint8_t* dst;
    uint64_t srcBytes, dstBytes;
    uint32_t w, h, d;
};

// False when either surface lies outside its texture's data.
bool pairSurfaces(const CZELTexture& in, const CZELTexture& out, const SurfaceIndex& s, SurfacePair& p)
{
    // The sides are read from the input alone, so the output must have the same dimensions; the
    // callers here get that by building its header from a copy of the input's. The bytes behind
    // dst are writable even though out is a const reference.
    p.src = detail::SurfaceBytes(in, s.level, s.member, s.face, p.srcBytes);
    p.dst = detail::SurfaceBytes(out, s.level, s.member, s.face, p.dstBytes);
    p.w = in.getWidth(s.level);
    p.h = in.getHeight(s.level);
    p.d = in.getDepth(s.level);
    return p.src && p.dst;
}

// Visits every surface: array member (outer), face, MIP level (inner). Stops
// at the first visit that returns false.
template <typename F>
bool forEachSurface(const CZELTexture& texture, F&& visit)
{
    // The return value tells a finished walk from a stopped one. Visitors that always return true,
    // as in TranscodeTrivial and the dither pass, must report trouble by other means.
    for (uint32_t member = 0; member < texture.getNumArrayMembers(); ++member)
        for (uint32_t face = 0; face < texture.getNumFaces(); ++face)
            for (uint32_t level = 0; level < texture.getNumMIPLevels(); ++level)
                if (!visit(SurfaceIndex{level, member, face}))
                    return false;
    return true;
}

// Runs the encoder (encode) or the decoder of a format's codec entry; only
// encoders read the quality.
uint32_t callCodec(const SCodecEntryPoints& c, const SCompressedFormat& format, bool encode, const uint8_t* src,
                   uint8_t* dst, const uint32_t& w, const uint32_t& h, ECompressorQuality quality, bool isSigned,
                   bool isSRGB)
{
    // Returns the byte count the codec reports. No buffer size and no depth is passed on, so
    // callers must check the room beforehand and compare the count afterwards. A row of family
    // eNone gives 0, which those comparisons treat as failure.
    const SCodecEntry& e = format.codec;
    const EZELTPixelFormat f = format.format;
    switch (e.family)
    {
    case ECodecFamily::eZELTC:
        return encode ? c.zeltcCompress(src, dst, w, h, e.alpha, e.twoBpp, e.version, quality)
                      : c.zeltcDecompress(src, dst, w, h, e.twoBpp, e.version);
    case ECodecFamily::eETC:
    {
        // A flag gets through only if the format's own row asks for it. A signed or sRGB texture
        // in a format without that flag is handled as if the property were not set.
        const bool passSigned = e.flag == ECodecFlag::eSigned && isSigned;
        const bool passSRGB = e.flag == ECodecFlag::eSRGB && isSRGB;
        return encode ? c.etcCompress(src, dst, w, h, (int)quality, f, passSigned, passSRGB)
                      : c.etcDecompress(src, dst, w, h, f, passSigned, passSRGB);
    }
    case ECodecFamily::eYUV: return encode ? c.yuvCompress(src, dst, w, h, f) : c.yuvDecompress(src, dst, w, h, f);
    case ECodecFamily::eOneBPP: return encode ? c.oneBPPCompress(src, dst, w, h) : c.oneBPPDecompress(src, dst, w, h);
    case ECodecFamily::eRGB9E5: return encode ? c.rgb9e5Compress(src, dst, w, h) : c.rgb9e5Decompress(src, dst, w, h);
    case ECodecFamily::eRGBG: return encode ? c.rgbgCompress(src, dst, w, h, f) : c.rgbgDecompress(src, dst, w, h, f);
    case ECodecFamily::eNone: break;
    }
    return 0;
}

// Decodes a compressed texture into a new texture of its intermediate layout.
// Null when the format has no decoder or any decoder call does not produce
// exactly its surface's pixels.
std::unique_ptr<CZELTexture> decodeTexture(const CZELTexture& texture, uint32_t& total)
{
    total = 0;
    const PixelType format = texture.getPixelType();
    const SCompressedFormat* row = codecFormat(format);
    if (!row)
        return nullptr;
    const uint32_t F = (uint32_t)format.value;

    // Starting from a copy of the source header keeps the dimensions, MIP levels, faces, array
    // members and colour space; only the pixel layout and channel type change.
    CZELTextureHeader header(texture.getHeader());
    PixelType intermediate;
    EZELTVariableType intermediateType;
    IntermediateTranscodeFormat(format, texture.getChannelType(), intermediate, intermediateType);
    header.setPixelFormat(intermediate);
    header.setChannelType(intermediateType);
    const bool isSigned = isSignedType(texture.getChannelType());
    const bool isSRGB = texture.getColourSpace() == eZELTCSpacesRGB;
    auto output = std::make_unique<CZELTexture>(header);
    const uint32_t expectedTotal = output->getDataSize(-1, true, true);
    if (expectedTotal == 0)
        return nullptr;

    const uint64_t bytesPerPixel = ZELTGetBitsPerPixel(intermediate.value) / 8;
    uint32_t minW, minH, minD;
    ZELTGetFormatMinDims(F, minW, minH, minD);
    // The comparison leans on the numeric order of the format enum: every value up to
    // eZELTPF_ZELTC2_4 decodes straight into the output. 1BPP is excluded as well because it has
    // its own branch for narrow surfaces.
    const bool neverSmall = F <= eZELTPF_ZELTC2_4 || F == eZELTPF_1BPP;
    const SCodecEntryPoints& codecs = GetCodecEntryPoints();
    std::vector<uint8_t> scratch;

    bool ok = forEachSurface(texture, [&](const SurfaceIndex& s) {
        SurfacePair p;
        if (!pairSurfaces(texture, *output, s, p))
            return false;
        const uint8_t* src = p.src;
        uint8_t* dst = p.dst;
        const uint32_t w = p.w, h = p.h, d = p.d;
        const uint64_t pixels = (uint64_t)w * h * d;
        // This must come before any codec call, since a decoder is not told how large its target
        // is.
        if (pixels * bytesPerPixel > p.dstBytes)
            return false;
        const bool small = !neverSmall && (w < minW || h < minH || d < minD);
        uint8_t* target = dst;
        if (small)
        {
            // Gives the decoder room for a whole smallest block. With a 4x4 minimum and 4 bytes
            // per pixel, a 2x1 surface needs only 8 bytes but gets a 64-byte buffer, so
            // block-sized writes do not run past the surface.
            scratch.assign((uint64_t)std::max(w, minW) * std::max(h, minH) * std::max(d, minD) * bytesPerPixel, 0);
            target = scratch.data();
        }
        if (F == eZELTPF_1BPP && w < minW)
        {
            // Narrow 1BPP surfaces were tiled to the minimum width when
            // encoded: decode them at that width and keep each row's start.
            const uint32_t wide = minW;
            scratch.assign((uint64_t)wide * h * bytesPerPixel, 0);
            const uint32_t decoded =
                callCodec(codecs, *row, false, src, scratch.data(), wide, h, eZELTCFast, isSigned, isSRGB);
            if ((uint64_t)decoded != scratch.size())
                return false;
            // Source rows are wide pixels apart and output rows w pixels apart. With a minimum
            // width of 8, w = 3 and 4 bytes per pixel, each 32-byte decoded row gives up its first
            // 12 bytes.
            for (uint64_t y = 0; y < h; ++y)
                memcpy(dst + y * w * bytesPerPixel, scratch.data() + y * wide * bytesPerPixel, w * bytesPerPixel);
            // Counts the bytes kept, not the bytes decoded, because the sum is compared with the
            // output's data size.
            total += (uint32_t)((uint64_t)w * h * bytesPerPixel);
            return true;
        }
        const uint32_t written = callCodec(codecs, *row, false, src, target, w, h, eZELTCFast, isSigned, isSRGB);
        // The depth is left out on purpose of the comparison, as the decoder knows only w and h.
        // An 8x8x2 surface at 4 bytes per pixel adds 256 to the total while 512 are expected, and
        // so is rejected after the walk.
        if ((uint64_t)written != (uint64_t)w * h * bytesPerPixel)
            return false;
        if (small)
            memcpy(dst, scratch.data(), pixels * bytesPerPixel);
        // Runs on the final bytes, after the copy out of scratch, so each value is converted
        // exactly once. The count is in 16-bit values: 16 pixels of two channels are 64 bytes,
        // hence 32 values.
        if (isSigned && takesSignedFlag(*row))
            twosComplementToSignMagnitude(dst, pixels * bytesPerPixel / 2);
        total += written;
        return true;
    });
    // Codecs see no depth: a texture whose slices were not all decoded fails here.
    if (!ok || total != expectedTotal)
        return nullptr;
    return output;
}

// Encodes a texture held in the target's intermediate layout. Null when the
// target has no encoder, the layout does not match, or any encoder call does
// not produce exactly its surface's bytes.
std::unique_ptr<CZELTexture> encodeTexture(const CZELTexture& texture, PixelType target,
                                           ECompressorQuality quality, uint32_t& total)
{
    total = 0;
    const SCompressedFormat* row = codecFormat(target);
    if (!row)
        return nullptr;
    PixelType intermediate;
    EZELTVariableType intermediateType;
    // The channel type is the texture's own, so for EAC targets it decides between the signed and
    // unsigned 16-bit layouts. The texture must already match that layout exactly; nothing is
    // converted here.
    IntermediateTranscodeFormat(target, texture.getChannelType(), intermediate, intermediateType);
    if (texture.getPixelType() != intermediate || texture.getChannelType() != intermediateType)
        return nullptr;

    // Only the pixel format is replaced. The channel type stays that of the intermediate layout,
    // and decodeTexture later relies on it to tell signed EAC data from unsigned.
    CZELTextureHeader header(texture.getHeader());
    header.setPixelFormat(target);
    const bool isSigned = isSignedType(header.getChannelType());
    const bool isSRGB = header.getColourSpace() == eZELTCSpacesRGB;
    auto output = std::make_unique<CZELTexture>(header);
    if (output->getDataSize(-1, true, true) == 0)
        return nullptr;

    const uint64_t bytesPerPixel = ZELTGetBitsPerPixel(intermediate.value) / 8;
    uint32_t minW, minH, minD;
    ZELTGetFormatMinDims(target.value, minW, minH, minD);
    const SCodecEntryPoints& codecs = GetCodecEntryPoints();
    std::vector<uint8_t> block;

    bool ok = forEachSurface(texture, [&](const SurfaceIndex& s) {
        SurfacePair p;
        // pairSurfaces has to run first because it fills the sides and sizes that the second test
        // reads.
        if (!pairSurfaces(texture, *output, s, p) || (uint64_t)p.w * p.h * p.d * bytesPerPixel > p.srcBytes)
            return false;
        const uint8_t* src = p.src;
        uint8_t* dst = p.dst;
        const uint64_t dstBytes = p.dstBytes;
        uint32_t w = p.w, h = p.h, d = p.d;
        // Unlike in decoding, no format is exempt here: whatever is smaller than the minimum gets
        // enlarged.
        const bool small = w < minW || h < minH || d < minD;
        const bool signedEAC = isSigned && takesSignedFlag(*row);
        if (small)
        {
            // Repeat the surface until it covers the format's smallest block.
            const uint32_t W = std::max(w, minW), H = std::max(h, minH), D = std::max(d, minD);
            block.resize((uint64_t)W * H * D * bytesPerPixel);
            uint8_t* out = block.data();
            // The modulo wraps each coordinate back into the surface. With w = 3 and a minimum of
            // 8, the columns copied are 0 1 2 0 1 2 0 1.
            for (uint32_t z = 0; z < D; ++z)
                for (uint32_t y = 0; y < H; ++y)
                    for (uint32_t x = 0; x < W; ++x, out += bytesPerPixel)
                        memcpy(out, src + (((uint64_t)(z % d) * h + (y % h)) * w + (x % w)) * bytesPerPixel,
                               bytesPerPixel);
            // The enlarged sides are stored only after the loop, which still needs the original
            // ones to index the source. The codec is then told the size of the block it really
            // receives.
            w = W;
            h = H;
            d = D;
        }
        else if (signedEAC)
            block.assign(src, src + (uint64_t)w * h * d * bytesPerPixel);
        // By now block holds a private copy, either repeated or plain, sized exactly to the
        // pixels. Converting in place therefore leaves the input texture unchanged.
        if (signedEAC)
            signMagnitudeToTwosComplement(block.data(), block.size() / 2);
        if (small || signedEAC)
            src = block.data();
        const uint32_t written = callCodec(codecs, *row, true, src, dst, w, h, quality, isSigned, isSRGB);
        // Both a short and an excessive count end the walk, and the partly filled output is
        // discarded by the caller's null check.
        if (written != dstBytes)
            return false;
        total += written;
        return true;
    });
    if (!ok)
        return nullptr;
    return output;
}

// Grey channel spread into red, green and blue before dithering, or none.
EChannelName ditherGreyChannel(PixelType target)
{
    // The result is the channel that Transcode copies over all three colours, so that dithering
    // treats them alike.
    if (target.isCompressed())
        return target.value == eZELTPF_1BPP ? eIntensity : eNoChannel;
    // In this layout 'l' sits beside separate 'g' and 'r' channels, so the general rule below
    // would overwrite colours that differ from one another.
    if (target.value == 0x000505060072676CULL) // 'l','g','r' 6.5.5
        return eNoChannel;
    bool hasL = false, hasI = false;
    for (int k = 0; k < 4; ++k)
    {
        hasL |= target.channelName[k] == 'l';
        hasI |= target.channelName[k] == 'i';
    }
    // Intensity wins when a layout names both.
    return hasI ? eIntensity : (hasL ? eLuminance : eNoChannel);
}

// Takes an int because added errors can leave the byte range; a plain cast would turn 260 into 4.
uint8_t clampByte(int v)
{
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}
} // namespace

const SCodecEntryPoints& GetBuiltInCodecEntryPoints()
{
    return kBuiltInCodecs;
}

// The acquire load pairs with the release half of the exchange and store in
// CScopedCodecEntryPoints, so a thread that sees a new address also sees the table's contents. The
// stages fetch the table once per texture, so a swap midway does not mix codecs.
const SCodecEntryPoints& GetCodecEntryPoints()
{
    return *g_pCodecs.load(std::memory_order_acquire);
}

// Members are initialised in the order the class declares them, so m_sEntryPoints has to be
// declared ahead of m_pPrevious: the exchange publishes its address to all threads at once.
CScopedCodecEntryPoints::CScopedCodecEntryPoints(const SCodecEntryPoints& entryPoints)
    : m_sEntryPoints(entryPoints), m_pPrevious(g_pCodecs.exchange(&m_sEntryPoints, std::memory_order_acq_rel))
{
}

// Puts back whatever was in force at construction, so overlapping objects must be destroyed in
// reverse order. Otherwise a later destructor would reinstall the address of a table that is
// already gone.
CScopedCodecEntryPoints::~CScopedCodecEntryPoints()
{
    g_pCodecs.store(m_pPrevious, std::memory_order_release);
}

void IntermediateTranscodeFormat(const PixelType& format, const EZELTVariableType& channelType,
                                 PixelType& intermediateFormat, EZELTVariableType& intermediateChannelType)
{
    // Only the two EAC cases use this; the other layouts ignore the requested channel type.
    const EZELTVariableType sixteenBit = isSignedType(channelType) ? eZELTVarTypeSignedShortNorm
                                                                   : eZELTVarTypeUnsignedShortNorm;
    switch (format.value)
    {
    case eZELTPF_ETC1:
        intermediateFormat = PixelType('r', 'g', 'b', 0, 8, 8, 8, 0);
        intermediateChannelType = eZELTVarTypeUnsignedByteNorm;
        break;
    case eZELTPF_RGBE9995:
        intermediateFormat = PixelType('r', 'g', 'b', 0, 32, 32, 32, 0);
        intermediateChannelType = eZELTVarTypeSignedFloat;
        break;
    case eZELTPF_EAC_R11:
        intermediateFormat = PixelType('r', 0, 0, 0, 16, 0, 0, 0);
        intermediateChannelType = sixteenBit;
        break;
    case eZELTPF_EAC_RG11:
        intermediateFormat = PixelType('r', 'g', 0, 0, 16, 16, 0, 0);
        intermediateChannelType = sixteenBit;
        break;
    // Applies to every format not named above, so a new format with a different codec layout needs
    // its own case, or its pixel size will not match what the codec reads and writes.
    default:
        intermediateFormat = ZELStandard8PixelType;
        intermediateChannelType = eZELTVarTypeUnsignedByteNorm;
        break;
    }
}

uint32_t TranscodeTrivial(const CZELTexture& source, CZELTexture& destination, CPixelEncoder& sourceEncoder,
                          CPixelEncoder& destinationEncoder, EZELTColourSpace targetColourSpace,
                          EZELTColourSpace sourceColourSpace)
{
    if (sourceEncoder.GetError() || destinationEncoder.GetError())
        return 0;
    const uint32_t srcStride = sourceEncoder.GetBitsPerPixel() / 8;
    const uint32_t dstStride = destinationEncoder.GetBitsPerPixel() / 8;
    // Kept apart from the stride: outBytes is how much is copied per pixel, dstStride how far the
    // output moves.
    const uint32_t outBytes = destinationEncoder.GetColourDataSize();
    if (srcStride == 0 || dstStride == 0)
        return 0;

    // Summed in 64 bits, so that many large surfaces cannot wrap round to a plausible small count.
    uint64_t written = 0;
    forEachSurface(source, [&](const SurfaceIndex& s) {
        SurfacePair p;
        const uint64_t n = source.getTextureSize((int32_t)s.level, false, false);
        if (!pairSurfaces(source, destination, s, p) || n * srcStride > p.srcBytes || n * dstStride > p.dstBytes)
            return true; // skipped: the byte count tells the caller
        const uint8_t* in = p.src;
        uint8_t* out = p.dst;
        for (uint64_t i = 0; i < n; ++i, in += srcStride, out += dstStride)
        {
            // The two encoders act as one-pixel registers: load the source pixel, re-express it in
            // the destination layout, then change the colour space there. The order matters, and
            // both encoders are left holding the last pixel.
            sourceEncoder.OverwriteColourData(in);
            destinationEncoder.EncodeFrom(sourceEncoder);
            destinationEncoder.ConvertToColourSpace(targetColourSpace, sourceColourSpace);
            memcpy(out, destinationEncoder.GetColourData(), outBytes);
        }
        written += n * dstStride;
        return true;
    });
    // A total beyond 32 bits is reported as UINT32_MAX instead of its low bits.
    return (uint32_t)std::min<uint64_t>(written, UINT32_MAX);
}

// Returns the decoded byte count, or 0 with the texture unchanged, because the replacement is
// built apart and moved in only on success.
uint32_t DecompressNonTrivial(CZELTexture& texture)
{
    uint32_t total;
    std::unique_ptr<CZELTexture> decoded = decodeTexture(texture, total);
    if (!decoded)
        return 0;
    texture = std::move(*decoded);
    return total;
}

// The texture must already be in the intermediate layout for the target, since encodeTexture
// refuses others. On refusal or codec failure the result is 0 and the texture is unchanged.
uint32_t CompressNonTrivial(CZELTexture& texture, PixelType target, ECompressorQuality quality)
{
    uint32_t total;
    std::unique_ptr<CZELTexture> encoded = encodeTexture(texture, target, quality, total);
    if (!encoded)
        return 0;
    texture = std::move(*encoded);
    return total;
}

// Works in place on tightly packed pixels of four 8-bit channels, reducing each towards the depth
// the target can hold and passing the rounding error to neighbours.
void Dither(uint8_t* data, PixelType target, uint32_t width, uint32_t height, uint32_t depth)
{
    if (!data || width == 0 || height == 0 || depth == 0)
        return;
    // A slot left at 0 is skipped below, so channels the target lacks, and compressed formats
    // without a row, are not altered.
    uint32_t bits[4] = {0, 0, 0, 0};
    if (target.isCompressed())
    {
        if (const SCompressedFormat* row = FindCompressedFormat(target.value))
            for (int s = 0; s < 4; ++s)
                bits[s] = row->ditherBits[s];
    }
    else
    {
        for (int k = 0; k < 4; ++k)
        {
            const uint32_t n = target.channelBits[k];
            switch (MapCharToEnum(target.channelName[k]))
            {
            case eRed: bits[0] = n; break;
            case eGreen: bits[1] = n; break;
            case eBlue: bits[2] = n; break;
            // An unspecified channel shares the fourth slot with alpha, while one grey channel
            // sets the depth of all three colours.
            case eAlpha:
            case eUnspecified: bits[3] = n; break;
            case eLuminance:
            case eIntensity: bits[0] = bits[1] = bits[2] = n; break;
            default: break;
            }
        }
    }

    const uint64_t row = (uint64_t)width * 4, slice = row * height;
    for (int s = 0; s < 4; ++s)
    {
        const uint32_t b = bits[s];
        // Zero bits means nothing to dither for, and 8 or more means a byte loses nothing.
        if (b < 1 || b > 7)
            continue;
        // The error goes to pixels at x + 1 or y + 1, which this loop order visits later. Each
        // therefore has its incoming error before it is quantised, and no error crosses into
        // another slice.
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t z = 0; z < depth; ++z)
                {
                    uint8_t* p = data + z * slice + y * row + (uint64_t)x * 4 + s;
                    const int o = *p;
                    // Keeps the top b bits and fills the rest from the value itself, so 0 stays 0
                    // and 255 stays 255. For b = 1 and o = 200 this is 128 + 100 = 228, an error
                    // of -28: the right neighbour gets -14, the ones below and diagonally below -7
                    // each.
                    const int q = clampByte(((o >> (8 - b)) << (8 - b)) + (o >> b));
                    *p = (uint8_t)q;
                    const int e = o - q;
                    if (x < width - 1)
                        p[4] = clampByte(p[4] + e / 2);
                    if (y < height - 1)
                    {
                        if (x < width - 1)
                            p[row + 4] = clampByte(p[row + 4] + e / 4);
                        p[row] = clampByte(p[row] + e / 4);
                    }
                }
    }
}

bool Transcode(CZELTexture& texture, PixelType target, EZELTVariableType channelType,
               EZELTColourSpace colourSpace, ECompressorQuality quality, bool dither)
{
    // Rejects an empty texture, one holding less data than its header calls for, and the enum's
    // end marker used as a target.
    const uint32_t sourceSize = texture.getDataSize(-1, true, true);
    if (sourceSize == 0 || target.value == eZELTPF_NumCompressedPFs || !texture.getDataPtr(0, 0, 0) ||
        texture.getPixelDataSize() < sourceSize)
        return false;
    const bool targetCompressed = target.isCompressed();
    if (targetCompressed && !codecFormat(target))
        return false;
    CPixelEncoder destinationEncoder(target, channelType);
    if (!targetCompressed && !usableLayout(destinationEncoder))
        return false;

    // Work on new textures and replace the caller's only when all went well.
    const CZELTexture* current = &texture;
    CZELTexture* result = nullptr; // the newest texture built here
    std::unique_ptr<CZELTexture> decoded, dithered, converted, encoded;
    PixelType sourceType = texture.getPixelType();
    EZELTVariableType sourceChannelType = texture.getChannelType();
    // Read once from the original, and still right later because neither decoding nor dithering
    // changes the colour space.
    const EZELTColourSpace sourceColourSpace = texture.getColourSpace();

    if (sourceType.isCompressed())
    {
        uint32_t total;
        decoded = decodeTexture(texture, total);
        if (!decoded)
            return false;
        current = result = decoded.get();
        sourceType = current->getPixelType();
        sourceChannelType = current->getChannelType();
    }
    CPixelEncoder sourceEncoder(sourceType, sourceChannelType);
    if (!usableLayout(sourceEncoder))
        return false;

    // Targets of 32 bits per pixel or more skip dithering even when it is requested.
    if (dither && ZELTGetBitsPerPixel(target.value) <= 31)
    {
        CZELTextureHeader header(current->getHeader());
        header.setPixelFormat(ZELStandard8PixelType);
        header.setChannelType(eZELTVarTypeUnsignedByteNorm);
        dithered = std::make_unique<CZELTexture>(header);
        CPixelEncoder rgbaEncoder(ZELStandard8PixelType, eZELTVarTypeUnsignedByteNorm);
        const uint32_t expected = dithered->getDataSize(-1, true, true);
        // The same colour space is passed twice, so dithering works on source-space values and the
        // real change is left to the conversion stage.
        if (expected == 0 || TranscodeTrivial(*current, *dithered, sourceEncoder, rgbaEncoder, sourceColourSpace,
                                              sourceColourSpace) != expected)
            return false;
        const EChannelName grey = ditherGreyChannel(target);
        if (grey != eNoChannel)
        {
            const EChannelName rgb[3] = {eRed, eGreen, eBlue};
            const EChannelName greys[3] = {grey, grey, grey};
            CopyChannels(*dithered, *dithered, 3, rgb, greys);
        }
        // Each surface is dithered alone, so no error spreads between MIP levels, faces or array
        // members.
        forEachSurface(*dithered, [&](const SurfaceIndex& s) {
            uint64_t bytes;
            uint8_t* data = detail::SurfaceBytes(*dithered, s.level, s.member, s.face, bytes);
            const uint32_t w = dithered->getWidth(s.level), h = dithered->getHeight(s.level),
                           d = dithered->getDepth(s.level);
            if (data && (uint64_t)w * h * d * 4 <= bytes)
                Dither(data, target, w, h, d);
            return true;
        });
        current = result = dithered.get();
        // The conversion stage now reads the dithered texture, so the encoder and both type
        // variables must describe that one.
        sourceEncoder = rgbaEncoder;
        sourceType = ZELStandard8PixelType;
        sourceChannelType = eZELTVarTypeUnsignedByteNorm;
    }

    CZELTextureHeader targetHeader(current->getHeader());
    targetHeader.setPixelFormat(target);
    targetHeader.setChannelType(channelType);
    targetHeader.setColourSpace(colourSpace);
    if (targetCompressed)
    {
        PixelType intermediate;
        EZELTVariableType intermediateType;
        // The conversion then aims at the layout encodeTexture will demand. The finished texture
        // also keeps this channel type: an ETC1 target ends up as unsigned normalised bytes
        // whatever channelType was passed.
        IntermediateTranscodeFormat(target, channelType, intermediate, intermediateType);
        targetHeader.setPixelFormat(intermediate);
        targetHeader.setChannelType(intermediateType);
        destinationEncoder = CPixelEncoder(intermediate, intermediateType);
    }

    // With a compressed target this is always true, since sourceType is uncompressed by this
    // point, so the encoder always receives a freshly converted texture.
    if (sourceColourSpace != colourSpace || target != sourceType || sourceChannelType != channelType)
    {
        converted = std::make_unique<CZELTexture>(targetHeader);
        const uint32_t expected = converted->getDataSize(-1, true, true);
        // TranscodeTrivial skips surfaces that do not fit instead of failing, so only this
        // comparison reveals an incomplete result.
        if (expected == 0 || TranscodeTrivial(*current, *converted, sourceEncoder, destinationEncoder, colourSpace,
                                              sourceColourSpace) != expected)
            return false;
        current = result = converted.get();
    }

    if (targetCompressed)
    {
        uint32_t total;
        encoded = encodeTexture(*current, target, quality, total);
        if (!encoded || total != encoded->getDataSize(-1, true, true))
            return false;
        current = result = encoded.get();
    }

    // Null when the texture already had the requested form and no stage ran; it is then left as it
    // was and the call still succeeds.
    if (result)
        texture = std::move(*result);
    return true;
}
} // namespace zeltexture
