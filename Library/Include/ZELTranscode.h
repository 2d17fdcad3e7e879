// Whole-texture conversion between pixel formats, channel types and colour
// spaces, and the dispatch to the block codecs.
#ifndef ZELTRANSCODE_H
#define ZELTRANSCODE_H

#include "ZELTPixelConversion.h"
#include "ZELTexture.h"

namespace zeltexture
{
// Converts the texture in place. Returns false and leaves the texture
// unchanged when nothing usable can be produced: an empty texture, target 27,
// a format without codec, an unusable layout, or a codec that refuses or
// returns an unexpected byte count.
bool Transcode(CZELTexture& texture, PixelType target, EZELTVariableType channelType,
               EZELTColourSpace colourSpace, ECompressorQuality quality, bool dither);

// Converts every surface of source into destination (already shaped and
// allocated) pixel by pixel. Returns the bytes written; 0 when either encoder
// reports an error. Surfaces that do not fit their texture's data are skipped.
uint32_t TranscodeTrivial(const CZELTexture& source, CZELTexture& destination, CPixelEncoder& sourceEncoder,
                          CPixelEncoder& destinationEncoder, EZELTColourSpace targetColourSpace,
                          EZELTColourSpace sourceColourSpace);

// The uncompressed layout that stands between a compressed format and its codec.
void IntermediateTranscodeFormat(const PixelType& format, const EZELTVariableType& channelType,
                                 PixelType& intermediateFormat, EZELTVariableType& intermediateChannelType);

// Decodes a compressed texture into its intermediate layout. Returns the bytes
// the decoders produced; 0 (texture unchanged) when the format has no decoder
// or a decoder refuses or returns an unexpected count.
uint32_t DecompressNonTrivial(CZELTexture& texture);

// Encodes a texture held in the target's intermediate layout. Returns the
// bytes the encoders produced; 0 (texture unchanged) when the target has no
// encoder, the texture is not in its intermediate layout, or an encoder
// refuses or returns a count other than the surface's size.
uint32_t CompressNonTrivial(CZELTexture& texture, PixelType target, ECompressorQuality quality);

// Error-diffusion dither of one surface of RGBA 8.8.8.8 pixels towards the
// channel widths of target.
void Dither(uint8_t* data, PixelType target, uint32_t width, uint32_t height, uint32_t depth);

// The codec entry points the dispatch calls. The table in use can be replaced
// for the lifetime of a CScopedCodecEntryPoints.
struct SCodecEntryPoints
{
    uint32_t (*zeltcCompress)(const void*, void*, const uint32_t&, const uint32_t&, bool, bool, uint32_t, uint32_t);
    uint32_t (*zeltcDecompress)(const void*, void*, const uint32_t&, const uint32_t&, bool, const uint32_t&);
    uint32_t (*etcCompress)(const void*, void*, const uint32_t&, const uint32_t&, int, uint32_t, bool, bool);
    uint32_t (*etcDecompress)(const void*, void*, const uint32_t&, const uint32_t&, uint32_t, bool, bool);
    uint32_t (*oneBPPCompress)(const void*, void*, const uint32_t&, const uint32_t&);
    uint32_t (*oneBPPDecompress)(const void*, void*, const uint32_t&, const uint32_t&);
    uint32_t (*rgb9e5Compress)(const void*, void*, const uint32_t&, const uint32_t&);
    uint32_t (*rgb9e5Decompress)(const void*, void*, const uint32_t&, const uint32_t&);
    uint32_t (*rgbgCompress)(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&);
    uint32_t (*rgbgDecompress)(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&);
    uint32_t (*yuvCompress)(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&);
    uint32_t (*yuvDecompress)(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&);
};

// The library's own entry points.
const SCodecEntryPoints& GetBuiltInCodecEntryPoints();
// The table the dispatch uses now.
const SCodecEntryPoints& GetCodecEntryPoints();

// Installs a copy of a table for its lifetime and restores the previous one
// on destruction. Not for use while another thread transcodes.
class CScopedCodecEntryPoints
{
public:
    explicit CScopedCodecEntryPoints(const SCodecEntryPoints& entryPoints);
    ~CScopedCodecEntryPoints();
    CScopedCodecEntryPoints(const CScopedCodecEntryPoints&) = delete;
    CScopedCodecEntryPoints& operator=(const CScopedCodecEntryPoints&) = delete;

private:
    SCodecEntryPoints m_sEntryPoints;
    const SCodecEntryPoints* m_pPrevious;
};
} // namespace zeltexture

#endif
