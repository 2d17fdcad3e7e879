// Float image tools: conversions, arithmetic, clamping, line helpers.
#include "tools.h"

#include <cstdlib>
#include <cstring>

#include "checks.h"

#define TOOLS_CHECK(expr) RORO_CHECK("Codecs/ZELTC/roro/tools.cpp", expr)

const FPIXEL fZeroPixel = {{0.0f, 0.0f, 0.0f, 0.0f}};

namespace
{
// Scratch of ReorderDataBoth; not for concurrent use.
FPIXEL WholeTempBlock[IMAGE_MAX_DIM];

} // namespace

// 0.003921569 is 1/255, and adding 0.5 before the truncating cast rounds non-negative values to
// nearest. For 128 and 5 bits: 0.50196 * 31 = 15.56, which gives 16.
int C8ToLow(int value, int bits)
{
    const float scaled = (static_cast<float>(value) * 0.003921569f) * static_cast<float>((1 << bits) - 1);
    return static_cast<int>(scaled + 0.5f);
}

// The top bits refill the low ones, so the full range is reached: 9 in 4 bits gives 153, 17 in 5
// bits gives 136 + 4 = 140, and 31 gives 255. Other widths fail the check.
int CLowTo8(int value, int bits)
{
    if (bits == 4)
        return value * 16 + value;
    if (bits == 5)
        return value * 8 + (value >> 2);
    TOOLS_CHECK(0);
    return 0;
}

// pDst takes over the source's size but is not reallocated, so its rows must already have room for
// the region. With keepAlpha zero every pixel becomes opaque.
void ToFloatForm(const IMAGE* pSrc, int keepAlpha, FIMAGE* pDst)
{
    pDst->xDim = pSrc->xDim;
    pDst->yDim = pSrc->yDim;
    for (int y = 0; y < static_cast<int>(pSrc->yDim); ++y)
        for (int x = 0; x < static_cast<int>(pSrc->xDim); ++x)
        {
            const unsigned char* s = pSrc->Pixels[y][x].rgba;
            FPIXEL& d = pDst->Rows[y][x];
            d.v[0] = s[0];
            d.v[1] = s[1];
            d.v[2] = s[2];
            d.v[3] = keepAlpha ? static_cast<float>(s[3]) : 255.0f;
        }
}

void TransToIntForm(const FIMAGE* pSrc, float scale, float offset, IMAGE* pDst)
{
    pDst->xDim = pSrc->xDim;
    pDst->yDim = pSrc->yDim;
    for (int y = 0; y < pSrc->yDim; ++y)
        for (int x = 0; x < pSrc->xDim; ++x)
        {
            const float f = pSrc->Rows[y][x].v[3] * scale + offset;
            int v;
            // The range is settled before the cast, because converting a float that does not fit
            // an int is undefined. The cast drops the fraction: alpha 100 with scale 2 and offset
            // 10.7 gives 210.
            if (!(f > -1.0f)) // negative and NaN
                v = 0;
            else if (f >= 255.0f)
                v = 255;
            else
                v = static_cast<int>(f);
            if (v < 0)
                v = 0;
            else if (v > 254)
                v = 255;
            unsigned char* d = pDst->Pixels[y][x].rgba;
            d[0] = d[1] = d[2] = static_cast<unsigned char>(v);
        }
}

void CopyTransToRGB(const IMAGE* pSrc, IMAGE* pDst)
{
    pDst->xDim = pSrc->xDim;
    pDst->yDim = pSrc->yDim;
    for (int y = 0; y < static_cast<int>(pSrc->yDim); ++y)
        for (int x = 0; x < static_cast<int>(pSrc->xDim); ++x)
        {
            unsigned char* d = pDst->Pixels[y][x].rgba;
            d[0] = d[1] = d[2] = pSrc->Pixels[y][x].rgba[3];
        }
}

// Each result depends on the same position alone, so pResult may be pA or pB. Alpha is summed like
// the colours.
void ComputeImageSum2(FIMAGE* pResult, const FIMAGE* pA, const FIMAGE* pB)
{
    TOOLS_CHECK((pA->yDim==pB->yDim) && (pA->xDim==pB->xDim));
    const int w = pA->xDim, h = pA->yDim;
    pResult->xDim = w;
    pResult->yDim = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                pResult->Rows[y][x].v[c] = pA->Rows[y][x].v[c] + pB->Rows[y][x].v[c];
}

void ComputeImageDiff2(FIMAGE* pResult, const FIMAGE* pA, const FIMAGE* pB)
{
    TOOLS_CHECK((pA->yDim==pB->yDim) && (pA->xDim==pB->xDim));
    const int w = pA->xDim, h = pA->yDim;
    pResult->xDim = w;
    pResult->yDim = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                pResult->Rows[y][x].v[c] = pA->Rows[y][x].v[c] - pB->Rows[y][x].v[c];
}

void ComputeImageDiff(FIMAGE* pResult, const FIMAGE* pA, const IMAGE* pB)
{
    // The byte image's sides are unsigned: compare wide, report the plain text.
    if (!((int64_t)pA->yDim == (int64_t)pB->yDim && (int64_t)pA->xDim == (int64_t)pB->xDim))
        RoroCheckFailed("(pA->yDim==pB->yDim) && (pA->xDim==pB->xDim)", "Codecs/ZELTC/roro/tools.cpp", __LINE__,
                        __func__);
    const int w = pA->xDim, h = pA->yDim;
    pResult->xDim = w;
    pResult->yDim = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                pResult->Rows[y][x].v[c] = pA->Rows[y][x].v[c] - static_cast<float>(pB->Pixels[y][x].rgba[c]);
}

double MeasureError(const IMAGE* pOrig, const IMAGE* pOther)
{
    TOOLS_CHECK(pOrig->xDim==pOther->xDim);
    TOOLS_CHECK(pOrig->yDim==pOther->yDim);
    double total = 0.0;
    for (int y = 0; y < static_cast<int>(pOrig->yDim); ++y)
        for (int x = 0; x < static_cast<int>(pOrig->xDim); ++x)
        {
            // One pixel adds at most 260100, which fits an int, but 8257 such pixels would
            // overflow one, hence the double total.
            int sum = 0;
            for (int c = 0; c < 4; ++c)
            {
                const int d = static_cast<int>(pOrig->Pixels[y][x].rgba[c]) - static_cast<int>(pOther->Pixels[y][x].rgba[c]);
                sum += d * d;
            }
            total += sum;
        }
    return total;
}

void ClampImage(FIMAGE* pImage, float low, float high, int diffuse)
{
    const int w = pImage->xDim, h = pImage->yDim;
    // The spreading pass runs in raster order. Shares sent right and down are still checked when
    // the loop gets there, but those sent left and up land on pixels already passed and can push
    // them out of range, so the plain clamp below must follow.
    if (diffuse)
    {
        bool clipped = false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                {
                    float& v = pImage->Rows[y][x].v[c];
                    float e;
                    if (v > high)
                    {
                        e = v - high;
                        v = high;
                    }
                    else if (v < low)
                    {
                        e = v - low;
                        v = low;
                    }
                    else
                        continue;
                    clipped = true;
                    // The excess is signed: with high 255, a value of 263 leaves 8 and each
                    // neighbour gets 2. At the border the missing neighbour's index falls back to
                    // the pixel itself, which then takes that share.
                    const float share = e * 0.25f;
                    const int left = x > 0 ? x - 1 : 0;
                    const int right = x + 1 < w ? x + 1 : w - 1;
                    const int up = y > 0 ? y - 1 : 0;
                    const int down = y + 1 < h ? y + 1 : h - 1;
                    pImage->Rows[y][left].v[c] += share;
                    pImage->Rows[y][right].v[c] += share;
                    pImage->Rows[up][x].v[c] += share;
                    pImage->Rows[down][x].v[c] += share;
                }
        if (!clipped)
            return;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
            {
                float& v = pImage->Rows[y][x].v[c];
                if (v > high)
                    v = high;
                else if (v < low)
                    v = low;
            }
}

// Forward gathers the even samples in the first half and the odd ones in the second, so 0 1 2 3 4
// 5 6 7 becomes 0 2 4 6 1 3 5 7; the inverse interleaves them again. With an odd Length the last
// sample stays where it is.
void ReorderDataBoth(FPIXEL* line, int Length, int forward)
{
    if (Length < 1)
        return;
    TOOLS_CHECK(Length <= IMAGE_MAX_DIM);
    const int half = Length / 2;
    if (forward)
    {
        for (int k = 0; k < half; ++k)
        {
            WholeTempBlock[k] = line[2 * k];
            WholeTempBlock[half + k] = line[2 * k + 1];
        }
        std::memcpy(line, WholeTempBlock, sizeof(FPIXEL) * 2 * half);
    }
    else
    {
        std::memcpy(WholeTempBlock, line, sizeof(FPIXEL) * 2 * half);
        for (int k = 0; k < half; ++k)
        {
            line[2 * k] = WholeTempBlock[k];
            line[2 * k + 1] = WholeTempBlock[half + k];
        }
    }
}

// Moves the low band alone, in place; the rest of the line keeps stale values, so forward turns 0
// 1 2 3 4 5 6 7 into 0 2 4 6 4 5 6 7. The inverse runs downwards so that no sample is overwritten
// before it has been moved.
void ReorderDataLFOnly(FPIXEL* line, int Length, int forward)
{
    const int half = Length / 2;
    if (forward)
        for (int k = 1; k < half; ++k)
            line[k] = line[2 * k];
    else
        for (int k = half - 1; k >= 1; --k)
            line[2 * k] = line[k];
}

namespace
{
// Even index outside 0 .. L-2: wrapped modulo L, or clamped.
inline int evenIndex(int i, int L, int wrap)
{
    if (i >= 0 && i <= L - 2)
        return i;
    // Adding L brings negative remainders back into range. L is even, so the result stays even:
    // with L = 8, -2 gives 6 and 10 gives 2, whereas clamping gives 0 and 6.
    if (wrap)
        return ((i % L) + L) % L;
    return i < 0 ? 0 : L - 2;
}

// Predicts each odd sample from four even ones with weights -1/16, 9/16, 9/16, -1/16, which sum to
// 1, so a flat line is predicted exactly. A sign of -1 subtracts the prediction and +1 adds it
// back; with keepOld zero it replaces the sample.
inline void cubicPredict(FPIXEL* x, int L, int wrap, float sign, int keepOld)
{
    for (int o = 1; o < L; o += 2)
    {
        const FPIXEL& left = x[evenIndex(o - 1, L, wrap)];
        const FPIXEL& right = x[evenIndex(o + 1, L, wrap)];
        const FPIXEL& farLeft = x[evenIndex(o - 3, L, wrap)];
        const FPIXEL& farRight = x[evenIndex(o + 3, L, wrap)];
        for (int c = 0; c < 4; ++c)
        {
            const float p = ((left.v[c] + right.v[c]) * 9.0f - (farLeft.v[c] + farRight.v[c])) * (sign * 0.0625f);
            x[o].v[c] = keepOld ? p + x[o].v[c] : p;
        }
    }
}

// L must be even so that x[e + 1] exists. Without wrap, sample 0 has zero on its left.
inline void cubicUpdate(FPIXEL* x, int L, int wrap, float weight)
{
    for (int e = 0; e < L; e += 2)
    {
        const FPIXEL& left = e > 0 ? x[e - 1] : (wrap ? x[L - 1] : fZeroPixel);
        const FPIXEL& right = x[e + 1];
        for (int c = 0; c < 4; ++c)
            x[e].v[c] = (left.v[c] + right.v[c]) * weight + x[e].v[c];
    }
}
} // namespace

// The inverse undoes the forward steps in reverse order, since the update used the already
// predicted odd samples. With predictOnly it takes the even samples as final and interpolates the
// odd ones, ignoring what they held; forward does not look at the flag.
void CubicWav(FPIXEL* line, int Length, int forward, int wrap, int /*unused*/, int predictOnly)
{
    TOOLS_CHECK((Length & 0x1) == 0);
    TOOLS_CHECK(Length >= 4);
    if (forward)
    {
        cubicPredict(line, Length, wrap, -1.0f, 1);
        cubicUpdate(line, Length, wrap, 0.25f);
    }
    else
    {
        if (!predictOnly)
            cubicUpdate(line, Length, wrap, -0.25f);
        cubicPredict(line, Length, wrap, 1.0f, !predictOnly);
    }
}

// xDim and yDim are left unset, so the caller must fill them in before using the image. Negative
// maxima give null, zero ones a record without pixels.
FIMAGE* NewFImage(int MaxXDimNeeded, int MaxYDimNeeded)
{
    TOOLS_CHECK(MaxXDimNeeded <= (4 * 1024));
    TOOLS_CHECK(MaxYDimNeeded <= (4 * 1024));
    if (MaxXDimNeeded < 0 || MaxYDimNeeded < 0)
        return nullptr;
    const size_t pixels = static_cast<size_t>(MaxXDimNeeded) * static_cast<size_t>(MaxYDimNeeded);
    FIMAGE* image = static_cast<FIMAGE*>(std::malloc(sizeof(FIMAGE) + pixels * sizeof(FPIXEL)));
    if (!image)
        return nullptr;
    image->MaxXDim = MaxXDimNeeded;
    image->MaxYDim = MaxYDimNeeded;
    FPIXEL* block = reinterpret_cast<FPIXEL*>(reinterpret_cast<unsigned char*>(image) + sizeof(FIMAGE));
    for (int y = 0; y < IMAGE_MAX_DIM; ++y)
        image->Rows[y] = y < MaxYDimNeeded ? block + static_cast<size_t>(y) * MaxXDimNeeded : nullptr;
    return image;
}

void CopyImageStruct(IMAGE* pDst, const IMAGE* pSrc)
{
    pDst->xDim = pSrc->xDim;
    pDst->yDim = pSrc->yDim;
    for (int y = 0; y < static_cast<int>(pSrc->yDim); ++y)
        std::memcpy(pDst->Pixels[y], pSrc->Pixels[y], static_cast<size_t>(pSrc->xDim) * 4);
}

void CopyFImageStruct(FIMAGE* pDst, const FIMAGE* pSrc)
{
    TOOLS_CHECK(pSrc->yDim <= pDst->MaxYDim);
    TOOLS_CHECK(pSrc->xDim <= pDst->MaxXDim);
    pDst->xDim = pSrc->xDim;
    pDst->yDim = pSrc->yDim;
    // Equal row lengths and a fully used image let one copy cover all rows, which relies on the
    // single pixel block NewFImage lays out.
    if (pSrc->MaxXDim == pDst->MaxXDim && pSrc->MaxYDim == pDst->MaxYDim && pSrc->xDim == pSrc->MaxXDim &&
        pSrc->yDim == pSrc->MaxYDim)
    {
        if (pSrc->MaxYDim > 0)
            std::memcpy(pDst->Rows[0], pSrc->Rows[0],
                        static_cast<size_t>(pSrc->MaxXDim) * static_cast<size_t>(pSrc->MaxYDim) * sizeof(FPIXEL));
        return;
    }
    for (int y = 0; y < pSrc->yDim; ++y)
        std::memcpy(pDst->Rows[y], pSrc->Rows[y], static_cast<size_t>(pSrc->xDim) * sizeof(FPIXEL));
}

void strcat_s(char* dst, int limit, const char* src)
{
    const size_t length = std::strlen(dst);
    // A dst already longer than limit is left as it is. Otherwise "abcd" with limit 6 has room for
    // 2, so appending "xyz" gives "abcdxy" and the terminator lands at index 6.
    if (limit < 0 || length > static_cast<size_t>(limit))
        return;
    const size_t room = static_cast<size_t>(limit) - length;
    size_t n = 0;
    while (n < room && src[n] != '\0')
        ++n;
    std::memcpy(dst + length, src, n);
    dst[length + n] = '\0';
}
