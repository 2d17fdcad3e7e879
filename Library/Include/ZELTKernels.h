// Per-surface image-operation kernels over Pixel<T>, T = uint8_t, uint16_t,
// uint32_t or float. A surface is width x height x depth pixels, x fastest,
// then y, then z. The library holds one instance of each kernel for each of
// the four channel types.
#ifndef ZELTKERNELS_H
#define ZELTKERNELS_H

#include "ZELTExport.h"

#include <cstdint>

#include "ZELTPixel.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// ---- flip and rotation ---------------------------------------------------------

// Mirrors the surface in place along one axis; other axis values change nothing.
template <typename T>
ZELT_EXPORT bool Flip(Pixel<T>* surface, const uint32_t& width, const uint32_t& height, const uint32_t& depth, EZELTAxis axis);

// Turns the surface a quarter turn about one axis into destination, whose
// dimensions are the source's with the two in the turning plane exchanged.
// Each turn works in the plane of the other two axes taken in cyclic order
// (z: x,y; x: y,z; y: z,x), writing (a, b) for the plane coordinates and
// A, B for their sizes:
//   clockwise:     (a, b) -> (B - 1 - b, a)
//   anticlockwise: (a, b) -> (b, A - 1 - a)
// For z with row 0 at the top this is the on-screen clockwise turn. Every
// source pixel lands on exactly one destination pixel.
template <typename T>
ZELT_EXPORT bool Rotate90(const Pixel<T>* source, Pixel<T>* destination, const uint32_t& width, const uint32_t& height,
                          const uint32_t& depth, EZELTAxis axis, bool clockwise);

// ---- border, bleed -------------------------------------------------------------

// Copies the source into the centre of the larger destination and fills the
// border on each side by mirroring, the edge pixel repeated: a row p q r s
// with a border of 3 becomes r q p p q r s s r q. A border wider than the
// image keeps reflecting at each edge, so every destination pixel is set.
template <typename T>
ZELT_EXPORT bool Border(const Pixel<T>* source, Pixel<T>* destination, uint32_t width, uint32_t height, uint32_t depth,
                        uint32_t newWidth, uint32_t newHeight, uint32_t newDepth);

// Gives every transparent pixel the mean colour of the opaque pixels within 8
// pixels of it along each axis (black when there are none); alpha is kept.
// Reads only from a working copy, so the visiting order does not matter.
template <typename T>
ZELT_EXPORT bool Bleed(Pixel<T>* surface, const uint32_t& width, const uint32_t& height, const uint32_t& depth);

// ---- resampling ----------------------------------------------------------------

// Linear interpolation of the source at (px, py, pz); with depth 1 only one
// slice is read. There is no left or upper neighbour: the right and lower
// neighbours repeat the edge pixel at the last column, row and slice. Each
// weighted term of an integer channel is truncated before the terms are
// added.
template <typename T>
ZELT_EXPORT void ScaleLinear(const Pixel<T>* source, Pixel<T>* destination, const uint32_t& width, const uint32_t& height,
                             const uint32_t& depth, const float& px, const float& py, const float& pz);

// Cubic interpolation of the source at (px, py, pz) over 4 x 4 taps (4 x 4 x 4
// when depth > 1), taps past an edge repeating the edge pixel; the result is
// clamped into the channel's range ([0, 1] for float).
template <typename T>
ZELT_EXPORT void ScaleCubic(const Pixel<T>* source, Pixel<T>* destination, const uint32_t& width, const uint32_t& height,
                            const uint32_t& depth, const float& px, const float& py, const float& pz);

// Fills every destination pixel (newWidth x newHeight x newDepth) from the
// source with the chosen filter. A shrinking axis samples at
// index x scale + 1 / scale, a growing one at index x scale. A mode other than
// nearest, linear or cubic writes nothing and returns false. The filters
// compute exactly what ScaleLinear and ScaleCubic give at each position; the
// row and slice taps are found once per destination row.
template <typename T>
ZELT_EXPORT bool StretchImage(const Pixel<T>* source, Pixel<T>* destination, uint32_t width, uint32_t height, uint32_t depth,
                              uint32_t newWidth, uint32_t newHeight, uint32_t newDepth, EResizeMode mode);

// ---- normal maps ---------------------------------------------------------------

// Turns the height map in channel 0 of each slice into unit normals, mapped
// from [-1, 1] to [0, 1]. channelOrder names, for output channels 0 to 3, the
// component written there: 'x', 'y', 'z' or 'h' (the height); unnamed output
// channels stay 1.0. A null order means "xyz". Neighbours wrap around the
// edges of the slice. A scale of 0 writes nothing and returns false.
template <typename T>
ZELT_EXPORT bool CreateNormalMap(const Pixel<T>* source, Pixel<float>* destination, uint32_t width, uint32_t height,
                                 uint32_t depth, float scale, const char* channelOrder);

// ---- colour-coded MIP levels ---------------------------------------------------

// Greys every pixel of a level below the first and keeps the grey only in the
// colour channels of the level's colour: by level mod 6, 1 green, 2 blue,
// 3 cyan, 4 magenta, 5 yellow, 0 red. Alpha is left alone; level 0 untouched.
template <typename T>
ZELT_EXPORT bool ColourMIPMap(Pixel<T>* surface, const uint32_t& width, const uint32_t& height, const uint32_t& depth,
                              const uint32_t& mipLevel);

// The instances the library holds, as declarations (KIND extern template) or
// definitions (KIND template).
#define ZELT_KERNEL_INSTANCES(KIND, T)                                                                                 \
    KIND bool Flip<T>(Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&, EZELTAxis);                        \
    KIND bool Rotate90<T>(const Pixel<T>*, Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&, EZELTAxis,    \
                          bool);                                                                                       \
    KIND bool Border<T>(const Pixel<T>*, Pixel<T>*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);       \
    KIND bool Bleed<T>(Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&);                                  \
    KIND void ScaleLinear<T>(const Pixel<T>*, Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&,            \
                             const float&, const float&, const float&);                                                \
    KIND void ScaleCubic<T>(const Pixel<T>*, Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&,             \
                            const float&, const float&, const float&);                                                 \
    KIND bool StretchImage<T>(const Pixel<T>*, Pixel<T>*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,  \
                              EResizeMode);                                                                            \
    KIND bool CreateNormalMap<T>(const Pixel<T>*, Pixel<float>*, uint32_t, uint32_t, uint32_t, float, const char*);    \
    KIND bool ColourMIPMap<T>(Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&, const uint32_t&);

ZELT_KERNEL_INSTANCES(extern template, uint8_t)
ZELT_KERNEL_INSTANCES(extern template, uint16_t)
ZELT_KERNEL_INSTANCES(extern template, uint32_t)
ZELT_KERNEL_INSTANCES(extern template, float)
} // namespace zeltexture

#endif
