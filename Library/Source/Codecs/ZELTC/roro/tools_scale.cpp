// Image scale transforms: one-level wavelet steps and multi-level low-band
// filters run along the rows and columns of a float image.
#include "tools.h"

#include <algorithm>
#include <cstring>

#include "checks.h"
#include "threadsupport.h"

#define TOOLS_CHECK(expr) RORO_CHECK("Codecs/ZELTC/roro/tools.cpp", expr)

namespace
{
// Line neighbours with the boundary rule: without wrap the left of sample 0
// is zero and the right of the last sample is the one before it.
inline const FPIXEL& leftOf(const FPIXEL* x, int i, int L, int wrap)
{
    return i > 0 ? x[i - 1] : (wrap ? x[L - 1] : fZeroPixel);
}

inline const FPIXEL& rightOf(const FPIXEL* x, int i, int L, int wrap)
{
    return i < L - 1 ? x[i + 1] : (wrap ? x[0] : x[L - 2]);
}

// Turns each pair into its difference and its mean: 10 and 14 become 4 in the odd place and 12 in
// the even one. The inverse must restore the even sample first, 12 - 2 = 10, because the odd one
// is rebuilt from it.
void HaarWav(FPIXEL* x, int Length, int forward)
{
    TOOLS_CHECK(Length >= 4);
    if (forward)
    {
        for (int o = 1; o < Length; o += 2)
            for (int c = 0; c < 4; ++c)
                x[o].v[c] -= x[o - 1].v[c];
        for (int e = 0; e < Length; e += 2)
            for (int c = 0; c < 4; ++c)
                x[e].v[c] += 0.5f * x[e + 1].v[c];
    }
    else
    {
        for (int e = 0; e < Length; e += 2)
            for (int c = 0; c < 4; ++c)
                x[e].v[c] -= 0.5f * x[e + 1].v[c];
        for (int o = 1; o < Length; o += 2)
            for (int c = 0; c < 4; ++c)
                x[o].v[c] += x[o - 1].v[c];
    }
}

// x[o] += sign * 0.5 * (left + right)
void predictOdd(FPIXEL* x, int L, int wrap, float weight)
{
    // Both neighbours of an odd sample are even ones, which stay untouched here, so a second call
    // with the opposite weight takes the step back, up to float rounding.
    for (int o = 1; o < L; o += 2)
    {
        const FPIXEL& l = leftOf(x, o, L, wrap);
        const FPIXEL& r = rightOf(x, o, L, wrap);
        for (int c = 0; c < 4; ++c)
            x[o].v[c] += weight * (l.v[c] + r.v[c]);
    }
}

// x[e] = keep * x[e] + weight * (left + right)
void updateEven(FPIXEL* x, int L, int wrap, float keep, float weight)
{
    for (int e = 0; e < L; e += 2)
    {
        const FPIXEL& l = leftOf(x, e, L, wrap);
        const FPIXEL& r = rightOf(x, e, L, wrap);
        for (int c = 0; c < 4; ++c)
            x[e].v[c] = keep * x[e].v[c] + weight * (l.v[c] + r.v[c]);
    }
}

// Odd samples become their distance from the mean of their neighbours, so 13 between 10 and 12
// becomes 2; then the even ones take a quarter of the new distances on each side. The inverse has
// to remove that update first, while the odd samples still hold the distances.
void LinearWav(FPIXEL* x, int Length, int forward, int wrap)
{
    TOOLS_CHECK(Length >= 4);
    if (forward)
    {
        predictOdd(x, Length, wrap, -0.5f);
        updateEven(x, Length, wrap, 1.0f, 0.25f);
    }
    else
    {
        updateEven(x, Length, wrap, 1.0f, -0.25f);
        predictOdd(x, Length, wrap, 0.5f);
    }
}

// Only even samples change, so the odd neighbours are still there to invert with: 10 between 4 and
// 8 gives 5 + 3 = 8, and back 16 - 6 = 10.
void PosLinearWav(FPIXEL* x, int Length, int forward, int wrap)
{
    TOOLS_CHECK(Length >= 4);
    if (forward)
        updateEven(x, Length, wrap, 0.5f, 0.25f);
    else
        updateEven(x, Length, wrap, 2.0f, -0.5f);
}

// Between a forward and an inverse call the line holds its low band in the first half and the
// details in the second, so the inverse interleaves before filtering and forward splits
// afterwards. IT_NONE still does this reordering. Kinds above IT_CUBIC_2X fail the check.
void Apply2xFunction(FPIXEL* line, int Length, unsigned InterpFlags, int /*unused*/, int forward, int wrap)
{
    if (!forward)
        ReorderDataBoth(line, Length, 0);
    TOOLS_CHECK((Length & 1)==0);
    switch (InterpFlags & 0xffu)
    {
    case IT_NONE:
        break;
    case IT_HAAR:
        HaarWav(line, Length, forward);
        break;
    case IT_LINEAR:
        LinearWav(line, Length, forward, wrap);
        break;
    case IT_POS_LINEAR:
        PosLinearWav(line, Length, forward, wrap);
        break;
    case IT_CUBIC_2X:
        CubicWav(line, Length, forward, wrap, static_cast<int>(InterpFlags & ~0xffu), 0);
        break;
    case IT_LINEAR_LF:
        TOOLS_CHECK(0);
        break;
    default:
        fprintf_flush(stderr, "Invalid Interpolation type for 2x scale\n");
        TOOLS_CHECK(0);
    }
    if (forward)
        ReorderDataBoth(line, Length, 1);
}

// Multi-level linear filters 5 and 8; mask bytes, when given, are those of
// the full line, of which working position p on this level takes p << shift.
void LinearWavAndHaar(FPIXEL* x, int Length, unsigned FiltFunction, int forward, int wrap,
                      const unsigned char* mask, int shift, int lastLevel)
{
    TOOLS_CHECK((Length & 0x1) == 0);
    TOOLS_CHECK(Length >= 4);
    // Going up, the even samples already hold the low band and stay as they are; the odd ones
    // become the mean of their neighbours, whatever they held. Filter kind and mask play no part.
    if (!forward)
    {
        for (int o = 1; o < Length; o += 2)
        {
            const FPIXEL& l = leftOf(x, o, Length, wrap);
            const FPIXEL& r = rightOf(x, o, Length, wrap);
            for (int c = 0; c < 4; ++c)
                x[o].v[c] = 0.5f * (l.v[c] + r.v[c]);
        }
        return;
    }
    if (FiltFunction == IT_LINEAR_LF)
        predictOdd(x, Length, wrap, -0.5f);
    const float keep = FiltFunction == IT_LINEAR_LF ? 1.0f : 0.5f;
    for (int e = 0; e < Length; e += 2)
    {
        const FPIXEL& l = leftOf(x, e, Length, wrap);
        const FPIXEL& r = x[e + 1];
        // Each earlier level halved the line, so position e stems from full position e << shift: e
        // = 6 at shift 2 reads mask[24]. A zero byte blends with one neighbour only, the left one
        // on the last level and the right one before that.
        if (mask && mask[static_cast<size_t>(e) << shift] == 0)
        {
            const FPIXEL& n = lastLevel ? l : r;
            for (int c = 0; c < 4; ++c)
                x[e].v[c] = 0.5f * x[e].v[c] + 0.5f * n.v[c];
        }
        else
            for (int c = 0; c < 4; ++c)
                x[e].v[c] = keep * x[e].v[c] + 0.25f * (l.v[c] + r.v[c]);
    }
}

// Only even samples are written and only odd ones serve as neighbours, so results do not leak into
// each other. An inverse call prints the message and leaves the line unchanged.
void LinearMinOrMax(FPIXEL* x, int Length, unsigned FiltFunction, int forward, int wrap)
{
    TOOLS_CHECK((Length & 0x1) == 0);
    TOOLS_CHECK(Length >= 4);
    TOOLS_CHECK(FiltFunction == IT_MIN || FiltFunction == IT_MAX || FiltFunction == IT_MIN_AND_MAX);
    if (!forward)
    {
        fprintf_flush(stderr, "!! You can't use LinearMinOrMax to scale up!!!\n");
        return;
    }
    for (int e = 0; e < Length; e += 2)
    {
        const FPIXEL& l = leftOf(x, e, Length, wrap);
        const FPIXEL& r = rightOf(x, e, Length, wrap);
        for (int c = 0; c < 4; ++c)
        {
            // IT_MIN_AND_MAX takes the minimum for R and B and the maximum for G and A.
            const bool useMin = FiltFunction == IT_MIN || (FiltFunction == IT_MIN_AND_MAX && (c == 0 || c == 2));
            const float a = x[e].v[c];
            x[e].v[c] = useMin ? std::min(std::min(l.v[c], a), r.v[c]) : std::max(std::max(l.v[c], a), r.v[c]);
        }
    }
}

// Multi-level transform of one line of full length Length; mask is a private
// copy of the line's mask bytes (or null).
void ApplySimpleNxFunction(FPIXEL* line, unsigned char* mask, int Length, int ScaleFactor, unsigned InterpFlags,
                           int LowFreqZeroPos, int forward, int wrap)
{
    TOOLS_CHECK(LowFreqZeroPos == PT_CENTRE || LowFreqZeroPos == PT_CORNER);
    // Works as a remainder test because the factors are powers of two: length 20 with factor 8
    // leaves 4 and fails.
    TOOLS_CHECK((Length & (ScaleFactor-1))==0);
    int levels = 0;
    if (ScaleFactor == 2)
        levels = 1;
    else if (ScaleFactor == 4)
        levels = 2;
    else if (ScaleFactor == 8)
        levels = 3;
    else
        TOOLS_CHECK(ScaleFactor==2);
    unsigned FiltFunction = InterpFlags & 0xffu;
    if (FiltFunction == 13)
        TOOLS_CHECK(0);

    const int half = ScaleFactor / 2;
    // Rotating left by half a factor brings sample half to position 0, so with factor 4 low sample
    // k comes from around full position 4k + 2. The mask turns along so that its bytes stay with
    // their samples.
    if (forward && LowFreqZeroPos == PT_CORNER)
    {
        std::rotate(line, line + half, line + Length);
        if (mask)
            std::rotate(mask, mask + half, mask + Length);
    }
    if (!forward && (FiltFunction == IT_LINEAR_LF || FiltFunction == IT_POS_LINEAR_LF))
        FiltFunction = IT_POS_LINEAR_LF;

    for (int step = 0; step < levels; ++step)
    {
        // Forward goes from the full line to the shortest, the inverse the other way: 16 samples
        // with factor 4 are filtered at lengths 16 and 8, leaving 4, and rebuilt at 8 and 16. The
        // filters want at least 4 samples, so factor 8 needs a length of 16 or more.
        const int level = forward ? step : levels - 1 - step; // 0 for the full length
        const int L = Length >> level;
        // The low samples go out to the even positions first; the interpolating filters then fill
        // the odd ones between them.
        if (!forward)
            ReorderDataLFOnly(line, L, 0);
        switch (FiltFunction)
        {
        case IT_LINEAR_LF:
        case IT_POS_LINEAR_LF:
            LinearWavAndHaar(line, L, FiltFunction, forward, wrap, mask, level, level == levels - 1);
            break;
        case IT_MIN:
        case IT_MAX:
        case IT_MIN_AND_MAX:
            LinearMinOrMax(line, L, FiltFunction, forward, wrap);
            break;
        default:
            TOOLS_CHECK(FiltFunction == IT_CUBIC);
            // predictOnly matters going up, where no details were kept to add back.
            CubicWav(line, L, forward, wrap, 0, 1);
            break;
        }
        if (forward)
            ReorderDataLFOnly(line, L, 1);
    }

    if (!forward && LowFreqZeroPos == PT_CORNER)
        std::rotate(line, line + Length - half, line + Length);
}

// Line buffers of the column passes; not for concurrent use.
FPIXEL ColumnLines[4][IMAGE_MAX_DIM];
// A copy of one line's mask bytes, because the corner placement rotates them and the caller's mask
// must stay as it is.
unsigned char LineMask[IMAGE_MAX_DIM];

// The lines one at a time: the one-level transforms only.
void OLDSingleDimImageScaleTransform(FIMAGE* pImage, int ScaleFactor, int width, int height, int alongRows,
                                     unsigned InterpFlags, int LowFreqZeroPos, int forward, int wrap)
{
    // Multi-level kinds end here with the image unchanged.
    if ((InterpFlags & 0xffu) > IT_CUBIC_2X)
        return;
    const int ScaleFact = ScaleFactor;
    TOOLS_CHECK(ScaleFact == 2);
    if (alongRows)
    {
        for (int y = 0; y < height; ++y)
            Apply2xFunction(pImage->Rows[y], width, InterpFlags, LowFreqZeroPos, forward, wrap);
        return;
    }
    // The transforms want consecutive pixels, so a column is gathered, transformed and scattered
    // back.
    FPIXEL* buffer = ColumnLines[0];
    for (int x = 0; x < width; ++x)
    {
        for (int y = 0; y < height; ++y)
            buffer[y] = pImage->Rows[y][x];
        Apply2xFunction(buffer, height, InterpFlags, LowFreqZeroPos, forward, wrap);
        for (int y = 0; y < height; ++y)
            pImage->Rows[y][x] = buffer[y];
    }
}

void SingleDimImageScaleTransform(FIMAGE* pImage, int ScaleFactor, int width, int height, int alongRows,
                                  unsigned InterpFlags, int LowFreqZeroPos, int forward, int wrap,
                                  unsigned char** mask)
{
    const int lines = alongRows ? height : width;
    // The column pass below takes groups of four, which would run past a width that is not a
    // multiple of 4. Such counts, of rows as well, go one line at a time.
    if (lines % 4 != 0)
    {
        OLDSingleDimImageScaleTransform(pImage, ScaleFactor, width, height, alongRows, InterpFlags, LowFreqZeroPos,
                                        forward, wrap);
        return;
    }
    const bool oneLevel = (InterpFlags & 0xffu) <= IT_CUBIC_2X;
    if (oneLevel)
    {
        const int ScaleFact = ScaleFactor;
        TOOLS_CHECK(ScaleFact == 2);
    }
    else if (ScaleFactor != 2 && ScaleFactor != 4 && ScaleFactor != 8)
        TOOLS_CHECK(ScaleFactor==2);
    const int length = alongRows ? width : height;
    TOOLS_CHECK(length <= IMAGE_MAX_DIM);
    // One line: the one-level transform, or the multi-level family with the
    // line's mask bytes (forward only; inverse passes do not read them).
    auto transform = [&](FPIXEL* line, unsigned char* lineMask) {
        if (oneLevel)
            Apply2xFunction(line, length, InterpFlags, LowFreqZeroPos, forward, wrap);
        else
            ApplySimpleNxFunction(line, forward ? lineMask : nullptr, length, ScaleFactor, InterpFlags,
                                  LowFreqZeroPos, forward, wrap);
    };

    if (alongRows)
    {
        for (int y = 0; y < height; ++y)
        {
            unsigned char* lineMask = nullptr;
            if (mask && forward && !oneLevel)
            {
                std::memcpy(LineMask, mask[y], static_cast<size_t>(width));
                lineMask = LineMask;
            }
            transform(pImage->Rows[y], lineMask);
        }
        return;
    }

    // Columns, four at a time so that each image row is visited once per
    // group. The multi-level family reads all of a column going forward and
    // writes back the low band; going inverse it reads the low band.
    const int readCount = (oneLevel || forward) ? height : height / ScaleFactor;
    // With height 64 and factor 4, forward reads 64 rows and writes 16, and the inverse reads 16
    // and writes 64. Rows below the low band keep their old content after a forward pass.
    const int writeCount = (oneLevel || !forward) ? height : height / ScaleFactor;
    for (int x0 = 0; x0 < width; x0 += 4)
    {
        for (int y = 0; y < readCount; ++y)
            for (int i = 0; i < 4; ++i)
                ColumnLines[i][y] = pImage->Rows[y][x0 + i];
        for (int i = 0; i < 4; ++i)
        {
            unsigned char* lineMask = nullptr;
            if (mask && forward && !oneLevel)
            {
                for (int y = 0; y < height; ++y)
                    LineMask[y] = mask[y][x0 + i];
                lineMask = LineMask;
            }
            transform(ColumnLines[i], lineMask);
        }
        for (int y = 0; y < writeCount; ++y)
            for (int i = 0; i < 4; ++i)
                pImage->Rows[y][x0 + i] = ColumnLines[i][y];
    }
}
} // namespace

void ApplyImageScaleTransform(FIMAGE* pImage, int colScale, int rowScale, unsigned InterpFlags, int LowFreqZeroPos,
                              int forward, int wrap, unsigned char** mask)
{
    const bool DoY = (InterpFlags & IT_SKIP_COLUMNS) == 0;
    const bool DoX = (InterpFlags & IT_SKIP_ROWS) == 0;
    TOOLS_CHECK(DoY || DoX);
    const int xDim = pImage->xDim, yDim = pImage->yDim;
    // A multi-level row pass leaves its low band in the first xDim / rowScale columns, 16 of 64
    // with factor 4, so the column pass covers just these. One-level kinds keep the details too
    // and need the full width. The division also happens with IT_SKIP_ROWS, where a rowScale of 1
    // keeps all columns.
    const int n = ((InterpFlags & 0xffu) > IT_CUBIC_2X && rowScale > 0) ? xDim / rowScale : xDim;
    if (forward)
    {
        if (DoX)
            SingleDimImageScaleTransform(pImage, rowScale, xDim, yDim, 1, InterpFlags, LowFreqZeroPos, forward, wrap,
                                         mask);
        if (DoY)
            SingleDimImageScaleTransform(pImage, colScale, n, yDim, 0, InterpFlags, LowFreqZeroPos, forward, wrap,
                                         mask);
        return;
    }
    // The inverse mirrors forward: columns first regain their full height, then the rows are
    // widened. Swapped, a multi-level row pass would read rows not yet rebuilt.
    if (DoY)
        SingleDimImageScaleTransform(pImage, colScale, n, yDim, 0, InterpFlags, LowFreqZeroPos, forward, wrap, mask);
    if (DoX)
        SingleDimImageScaleTransform(pImage, rowScale, xDim, yDim, 1, InterpFlags, LowFreqZeroPos, forward, wrap,
                                     mask);
    if (!mask)
        return;
    // Masked pixels take the value of their 4 x 4 block's representative.
    for (int y = 0; y < yDim; ++y)
        for (int x = 0; x < xDim; ++x)
            if (mask[y][x] == 0)
            {
                // The representative sits at offset 2 in both directions, cut to the image: y = 5
                // takes row 6, and y = 13 of 14 rows takes row 13. It is its own representative,
                // so copying never changes it and the order of pixels does not matter.
                const int ry = std::min((y & ~3) + 2, yDim - 1);
                const int rx = std::min((x & ~3) + 2, xDim - 1);
                pImage->Rows[y][x] = pImage->Rows[ry][rx];
            }
}
