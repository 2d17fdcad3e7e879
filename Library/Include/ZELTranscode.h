// Whole-texture conversion between pixel formats, channel types and colour
// spaces, and the dispatch to the block codecs.
#ifndef ZELTRANSCODE_H
#define ZELTRANSCODE_H

#include "ZELTExport.h"

#include "ZELTPixelConversion.h"
#include "ZELTexture.h"

namespace zeltexture
{
// Converts the texture in place. Returns false and leaves the texture
// unchanged when nothing usable can be produced: an empty texture, target 27,
// a format without codec, an unusable layout, or a codec that refuses or
// returns an unexpected byte count.
ZELT_EXPORT bool Transcode(CZELTexture& texture, PixelType target, EZELTVariableType channelType,
               EZELTColourSpace colourSpace, ECompressorQuality quality, bool dither);

// Converts every surface of source into destination (already shaped and
// allocated) pixel by pixel. Returns the bytes written; 0 when either encoder
// reports an error. Surfaces that do not fit their texture's data are skipped.
ZELT_EXPORT uint32_t TranscodeTrivial(const CZELTexture& source, CZELTexture& destination, CPixelEncoder& sourceEncoder,
                          CPixelEncoder& destinationEncoder, EZELTColourSpace targetColourSpace,
                          EZELTColourSpace sourceColourSpace);

// The uncompressed layout that stands between a compressed format and its codec.
ZELT_EXPORT void IntermediateTranscodeFormat(const PixelType& format, const EZELTVariableType& channelType,
                                 PixelType& intermediateFormat, EZELTVariableType& intermediateChannelType);

// Decodes a compressed texture into its intermediate layout. Returns the bytes
// the decoders produced; 0 (texture unchanged) when the format has no decoder
// or a decoder refuses or returns an unexpected count.
ZELT_EXPORT uint32_t DecompressNonTrivial(CZELTexture& texture);

// Encodes a texture held in the target's intermediate layout. Returns the
// bytes the encoders produced; 0 (texture unchanged) when the target has no
// encoder, the texture is not in its intermediate layout, or an encoder
// refuses or returns a count other than the surface's size.
ZELT_EXPORT uint32_t CompressNonTrivial(CZELTexture& texture, PixelType target, ECompressorQuality quality);

// Error-diffusion dither of one surface of RGBA 8.8.8.8 pixels towards the
// channel widths of target.
ZELT_EXPORT void Dither(uint8_t* data, PixelType target, uint32_t width, uint32_t height, uint32_t depth);
} // namespace zeltexture

#endif
