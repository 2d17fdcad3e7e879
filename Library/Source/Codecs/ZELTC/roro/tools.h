// Colour and image helpers of the search compressor.
#ifndef RORO_TOOLS_H
#define RORO_TOOLS_H

#include "ZELTExport.h"

// Sum of the squared differences of all four channels (0 .. 4 * 255^2).
ZELT_EXPORT int SQColDist(const unsigned char a[4], const unsigned char b[4]);

// ---- float images ----------------------------------------------------------
#include "image.h"

// Four floats R, G, B, A.
struct FPIXEL
{
    float v[4];
};

// A float picture in one allocation (record, row table, pixels); release it
// with std::free. Rows[y] for y < MaxYDim points to MaxXDim pixels; the rest
// are null. Only the top-left xDim x yDim region is meaningful.
struct FIMAGE
{
    int xDim;
    int yDim;
    int MaxXDim;
    int MaxYDim;
    FPIXEL* Rows[IMAGE_MAX_DIM];
};

ZELT_EXPORT extern const FPIXEL fZeroPixel;

// Scales 0..255 to 0..2^bits - 1, rounding to nearest.
ZELT_EXPORT int C8ToLow(int value, int bits);
// Expands a 4- or 5-bit value to 8 bits by bit replication.
ZELT_EXPORT int CLowTo8(int value, int bits);

ZELT_EXPORT void ToFloatForm(const IMAGE* pSrc, int keepAlpha, FIMAGE* pDst);
// Every colour byte of pDst becomes the source alpha * scale + offset,
// clamped to 0..255; pDst's alpha bytes are left alone.
ZELT_EXPORT void TransToIntForm(const FIMAGE* pSrc, float scale, float offset, IMAGE* pDst);
ZELT_EXPORT void CopyTransToRGB(const IMAGE* pSrc, IMAGE* pDst);

ZELT_EXPORT void ComputeImageSum2(FIMAGE* pResult, const FIMAGE* pA, const FIMAGE* pB);
ZELT_EXPORT void ComputeImageDiff2(FIMAGE* pResult, const FIMAGE* pA, const FIMAGE* pB);
ZELT_EXPORT void ComputeImageDiff(FIMAGE* pResult, const FIMAGE* pA, const IMAGE* pB);
// Sum of the squared channel differences over the region.
ZELT_EXPORT double MeasureError(const IMAGE* pOrig, const IMAGE* pOther);

// Clamps every channel into low..high; with diffuse, clipped amounts are
// first spread to the four neighbours.
ZELT_EXPORT void ClampImage(FIMAGE* pImage, float low, float high, int diffuse);

// Line helpers; forward is non-zero for analysis.
ZELT_EXPORT void ReorderDataBoth(FPIXEL* line, int Length, int forward);
ZELT_EXPORT void ReorderDataLFOnly(FPIXEL* line, int Length, int forward);
// One level of the cubic interpolating lifting wavelet in place.
ZELT_EXPORT void CubicWav(FPIXEL* line, int Length, int forward, int wrap, int unused, int predictOnly);

// Null when the allocation fails.
ZELT_EXPORT FIMAGE* NewFImage(int MaxXDimNeeded, int MaxYDimNeeded);
ZELT_EXPORT void CopyImageStruct(IMAGE* pDst, const IMAGE* pSrc);
ZELT_EXPORT void CopyFImageStruct(FIMAGE* pDst, const FIMAGE* pSrc);
// Appends at most limit - strlen(dst) characters; dst needs limit + 1 bytes.
ZELT_EXPORT void strcat_s(char* dst, int limit, const char* src);

// ---- image scale transforms -------------------------------------------------
// Low byte of InterpFlags: the transform.
enum
{
    IT_NONE = 0,
    IT_HAAR = 1,
    IT_LINEAR = 2,
    IT_POS_LINEAR = 3,
    IT_CUBIC_2X = 4,
    IT_LINEAR_LF = 5,
    IT_POS_LINEAR_LF = 8,
    IT_MIN = 9,
    IT_MAX = 10,
    IT_MIN_AND_MAX = 11,
    IT_CUBIC = 12,
    IT_SKIP_COLUMNS = 0x100,
    IT_SKIP_ROWS = 0x200
};

// Where the low band sits: PT_CORNER rotates each line by half the scale
// factor around a multi-level transform.
enum
{
    PT_CENTRE = 16,
    PT_CORNER = 17
};

// Scales the image along its columns and rows by the given powers of two.
// mask, when given, has yDim rows of xDim bytes; a zero byte marks a pixel
// the multi-level forward filters and the final inverse patch treat apart.
ZELT_EXPORT void ApplyImageScaleTransform(FIMAGE* pImage, int colScale, int rowScale, unsigned InterpFlags,
                                          int LowFreqZeroPos, int forward, int wrap, unsigned char** mask);

#endif
