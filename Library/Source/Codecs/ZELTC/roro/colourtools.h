// Oriented bounding boxes of colours in RGBA space, and the float colour
// blend.
#ifndef RORO_COLOURTOOLS_H
#define RORO_COLOURTOOLS_H

#include <cstdint>

#include "ZELTExport.h"

// Row i of Axes is axis i (weights of R, G, B, A); Min and Max are the least
// and greatest projections seen on each axis.
struct ORIENTED_BBOX
{
    float Axes[4][4];
    float Min[4];
    float Max[4];
};

// Sets the axes (16 floats, row = axis) and empties the box.
ZELT_EXPORT void InitOrientedBBox(ORIENTED_BBOX* box, const float axes[16]);
// Identity axes, Min = Max = the colour.
ZELT_EXPORT void InitOrientedBBoxToSingleColour(ORIENTED_BBOX* box, const float colour[4]);
ZELT_EXPORT void AddFColourToOrientedBBox(ORIENTED_BBOX* box, const float colour[4]);
ZELT_EXPORT void AddIColourToOrientedBBox(ORIENTED_BBOX* box, const uint8_t colour[4]);
// Moves both ends of every axis by the offset's projection.
ZELT_EXPORT void OffsetOrientedBBox(ORIENTED_BBOX* box, const uint8_t offset[4]);
ZELT_EXPORT float SizeOfOrientedBBox(const ORIENTED_BBOX* box);
// Clamps the colour's projections into the box; rebuilds the colour from its
// projections only when one was clamped.
ZELT_EXPORT void ClampToOrientedBBox(const ORIENTED_BBOX* box, float colour[4]);
// out = a + (b - a) * t per channel; limited to 0..255 when t is outside [0, 1].
ZELT_EXPORT void MixPixelF(float out[4], const uint8_t a[4], const uint8_t b[4], float t);

#endif
