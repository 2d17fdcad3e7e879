// Comparison of two textures in the standard RGBA layouts (8, 16 or 32 bits
// per channel): per-surface error statistics and whole-texture difference
// images. Nothing here modifies its inputs.
#ifndef ZELTEXTUREDIFFTOOLS_H
#define ZELTEXTUREDIFFTOOLS_H

#include "ZELTExport.h"

#include "ZELTexture.h"

namespace zeltexture
{
// One value per channel (channel 0 to 3 in storage order) and the channels
// combined. Every field is -1 when the textures cannot be compared.
struct SChannelErrors
{
    float red;
    float green;
    float blue;
    float alpha;
    float overall;
};

// Statistics over one surface (MIP level, array member, face) of both
// textures, on raw channel values (0..255, 0..65535, 0..2^32-1 or the float).
ZELT_EXPORT SChannelErrors GetMeanErrorValue(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                                 const unsigned int& member, const unsigned int& face);
ZELT_EXPORT SChannelErrors GetMaxDifference(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                                const unsigned int& member, const unsigned int& face);
ZELT_EXPORT SChannelErrors GetStandardDeviation(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                                    const unsigned int& member, const unsigned int& face);
ZELT_EXPORT SChannelErrors GetRMSErrorValue(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                                const unsigned int& member, const unsigned int& face);
// Decibels; +infinity where the channels are identical.
ZELT_EXPORT SChannelErrors GetPSNRValue(const CZELTexture& first, const CZELTexture& second, const unsigned int& mip,
                            const unsigned int& member, const unsigned int& face);

// Difference images: RGBA 8.8.8.8 textures with the second texture's header
// and the smaller member, MIP-level and face counts of the two. Channel values
// are normalised to 0..1 before comparing. The empty texture when the inputs
// cannot be compared.
ZELT_EXPORT CZELTexture ColourDiff(const CZELTexture& first, const CZELTexture& second, float multiplier);
ZELT_EXPORT CZELTexture BlendDiff(const CZELTexture& first, const CZELTexture& second, float weight);
ZELT_EXPORT CZELTexture ToleranceDiff(const CZELTexture& first, const CZELTexture& second, float tolerance);
} // namespace zeltexture

#endif
