// Search compressor: block statistics, windows and their weight tables,
// graphics analysis, needed block modes and their helpers.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "eigenvec.h"
#include "roro.h"
#include "roro_assert.h"
#include "roro_internal.h"
#include "threadsupport.h"
#include "tools.h"

// Eighths from 0 to 1 in rising order, closed by FLT_MAX, which lies above every real weight and
// is not one itself.
const float AllModValChoices[10] = {0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f, FLT_MAX};
// Maps a three-bit modulation code to a weight in eighths. The order is not monotonic: code 3
// gives 8 while code 4 gives 1.
const uint8_t StdWeightMapU8[8] = {0, 3, 5, 8, 1, 2, 6, 7};
const int NumPassesTable[5] = {2, 4, 8, 16, 32};
const int NumIterationsTable[5] = {3, 3, 4, 6, 8};
const int NumCandidatesTable[5] = {4, 4, 4, 4, 4};

namespace
{
// The 9-tap filters span a window of 2 * 4 + 1 pixels and the 17-tap ones 2 * 8 + 1. The taps need
// not add up to a round number, since BuildWindowTables divides by their sums. The type must stay
// signed for the negative taps.
const signed char DownFilter_Lin2Lin4xFIR[9] = {-32, 8, 28, 64, 127, 64, 28, 8, -32};
const signed char DownFilter_Lin2Lin8xFIR[17] = {-24, -6, 7, 9, 12, 23, 29, 48, 80, 48, 29, 23, 12, 9, 7, -6, -24};
const signed char DownFilter_Pos2Pos4xFIR[9] = {8, 16, 32, 64, 127, 64, 32, 16, 8};
const signed char DownFilter_Pos2Pos8xFIR[17] = {1, 1, 2, 4, 8, 16, 32, 64, 127, 64, 32, 16, 8, 4, 2, 1, 1};
} // namespace

// Rejected settings return false and leave the descriptor untouched. 4bpp gives 4x4 blocks with
// 9x9 windows, 2bpp gives 8x4 blocks with 17x9 windows.
bool SetUpFormat(FORMAT_DESC* format, int numChannels, int numBPP, int isZELTCII)
{
    if (numChannels != 4 || (numBPP != 2 && numBPP != 4))
        return false;
    format->numChannels = (uint8_t)numChannels;
    format->numBPP = (uint8_t)numBPP;
    format->BlockWidth = numBPP == 2 ? 8 : 4;
    format->BlockHeight = 4;
    format->WindowWidth = (uint8_t)(2 * format->BlockWidth + 1);
    format->WindowHeight = (uint8_t)(2 * format->BlockHeight + 1);
    // Reduced to 0 or 1 because OptimiseRegion compares this flag with others by size.
    format->IsZELTCII = isZELTCII ? 1 : 0;
    return true;
}

// Copies the pixels around (cx, cy) row by row, wrapping at the image edges. The caller's buffer
// must hold WindowWidth * WindowHeight pixels.
void GrabLocalWindow(const IMAGE* image, int cx, int cy, const FORMAT_DESC* format, P_PIXEL* window)
{
    RORO_ASSERT(window != nullptr);
    const int bw = format->BlockWidth, bh = format->BlockHeight, ww = format->WindowWidth;
    const int xDim = (int)image->xDim, yDim = (int)image->yDim;
    for (int i = 0; i <= 2 * bh; ++i)
    {
        // In C++ the remainder of a negative number is not positive, so yDim is added and the
        // remainder taken again: row -2 of 16 becomes 14.
        const int r = ((cy - bh + i) % yDim + yDim) % yDim;
        const int first = cx - bw, last = cx + bw;
        // A row wholly inside the image is copied in one go; otherwise each column wraps by
        // itself, which also works when the window is wider than the image.
        if (first >= 0 && last < xDim)
            memcpy(window + i * ww, &image->Pixels[r][first], (size_t)ww * sizeof(P_PIXEL));
        else
            for (int j = 0; j < ww; ++j)
                window[i * ww + j] = image->Pixels[r][((first + j) % xDim + xDim) % xDim];
    }
}

// Each weight is a vertical tap times a horizontal tap over the product of both sums, so either
// table adds up to 1 apart from rounding. The vertical filter is the 9-tap one for both formats,
// as blocks are 4 high in each.
void BuildWindowTables(const FORMAT_DESC* format, uint8_t* blockPixelMask, float* lin2LinWeights,
                       float* pos2PosWeights)
{
    const int ww = format->WindowWidth, wh = format->WindowHeight;
    const int bw = format->BlockWidth, bh = format->BlockHeight;
    const bool square = bw == bh;
    const signed char* linH = square ? DownFilter_Lin2Lin4xFIR : DownFilter_Lin2Lin8xFIR;
    const signed char* posH = square ? DownFilter_Pos2Pos4xFIR : DownFilter_Pos2Pos8xFIR;
    float linVSum = 0, linHSum = 0, posVSum = 0, posHSum = 0;
    for (int i = 0; i < wh; ++i)
    {
        linVSum += DownFilter_Lin2Lin4xFIR[i];
        posVSum += DownFilter_Pos2Pos4xFIR[i];
    }
    for (int j = 0; j < ww; ++j)
    {
        linHSum += linH[j];
        posHSum += posH[j];
    }
    for (int i = 0; i < wh; ++i)
        for (int j = 0; j < ww; ++j)
        {
            const int k = i * ww + j;
            // Marks the block inside its window: rows 2 to 5, with columns 2 to 5 for 4-wide
            // blocks and 4 to 11 for 8-wide ones.
            blockPixelMask[k] = (i >= bh / 2 && i < bh / 2 + bh && j >= bw / 2 && j < bw / 2 + bw) ? 1 : 0;
            lin2LinWeights[k] = (float)DownFilter_Lin2Lin4xFIR[i] * (float)linH[j] / (linVSum * linHSum);
            pos2PosWeights[k] = (float)DownFilter_Pos2Pos4xFIR[i] * (float)posH[j] / (posVSum * posHSum);
        }
}

// A set whose minimum and maximum agree in all four channels has no spread to take axes from, so
// it gets a single-colour box; otherwise the box axes are the sorted eigenvectors of the
// covariance sums.
void GenerateOrientedAxesEtc(const double sums[10], const float mean[4], const float minCol[4],
                             const float maxCol[4], int wantMean, COLOUR_STATS* out)
{
    bool differ = false;
    for (int c = 0; c < 4; ++c)
        if (!(minCol[c] == maxCol[c]))
            differ = true;
    if (differ)
    {
        COVAR_SUM cs;
        memcpy(cs.Sums, sums, sizeof(cs.Sums));
        float values[4], vectors[16];
        CovarSumToSortedEigenVecs(&cs, mean, values, vectors);
        InitOrientedBBox(&out->OBB, vectors);
        out->IsSingleColour = 0;
    }
    else
    {
        out->IsSingleColour = 1;
        InitOrientedBBoxToSingleColour(&out->OBB, minCol);
    }
    memcpy(out->MinCol, minCol, sizeof(out->MinCol));
    memcpy(out->MaxCol, maxCol, sizeof(out->MaxCol));
    // MeanCol keeps its old content unless the mean is wanted. Halves round up, so 127.5 becomes
    // 128; the negated test sends NaN to 0 along with negative values.
    if (wantMean)
        for (int c = 0; c < 4; ++c)
            out->MeanCol.rgba[c] =
                !(mean[c] >= 0.0f) ? 0 : (mean[c] > 255.0f ? 255 : (uint8_t)std::floor(mean[c] + 0.5f));
}

// Splits the window into regions by flood fill and returns their number. Labels count up from 0 in
// the raster order of the seeds, and pixelOrder lists the pixels region by region, so each region
// is one contiguous run.
uint32_t AnalyseGraphicsProperties(const P_PIXEL* window, const FORMAT_DESC* format, uint8_t* regionLabels,
                                   uint8_t* pixelOrder, WORKER_SCRATCH* scratch)
{
    const int W = format->WindowWidth, H = format->WindowHeight, n = W * H;
    RORO_ASSERT(W >= 3 && H >= 3);
    // Pixel indices and labels are stored in bytes, and no label may equal the UnusedCode marker.
    RORO_ASSERT(n < UnusedCode);
    uint32_t* hFlag = scratch->SmoothFlags;
    uint32_t* vFlag = scratch->SmoothFlags + n;
    // Tests how far the middle pixel is from lying on a straight ramp between its neighbours.
    // Values 10, 20, 30 give 0 and count as smooth; a second difference of 4 in one channel gives
    // 16 and passes, 5 gives 25 and fails.
    auto second = [](const P_PIXEL& a, const P_PIXEL& b, const P_PIXEL& m) {
        int s = 0;
        for (int c = 0; c < 4; ++c)
        {
            const int d = a.rgba[c] + b.rgba[c] - 2 * m.rgba[c];
            s += d * d;
        }
        return s < 17 ? 1u : 0u;
    };
    for (int i = 0; i < H; ++i)
        for (int j = 1; j < W - 1; ++j)
            hFlag[i * W + j] = second(window[i * W + j - 1], window[i * W + j + 1], window[i * W + j]);
    // The outer columns lack a neighbour on one side and borrow the flag next to them, so the
    // inner flags must be done first.
    for (int i = 0; i < H; ++i)
    {
        hFlag[i * W] = hFlag[i * W + 1];
        hFlag[i * W + W - 1] = hFlag[i * W + W - 2];
    }
    for (int i = 1; i < H - 1; ++i)
        for (int j = 0; j < W; ++j)
            vFlag[i * W + j] = second(window[(i - 1) * W + j], window[(i + 1) * W + j], window[i * W + j]);
    for (int j = 0; j < W; ++j)
    {
        vFlag[j] = vFlag[W + j];
        vFlag[(H - 1) * W + j] = vFlag[(H - 2) * W + j];
    }
    memset(regionLabels, UnusedCode, (size_t)n);
    uint8_t* stack = scratch->Stack;
    uint32_t k = 0;
    int ordered = 0;
    for (int seed = 0; seed < n; ++seed)
    {
        if (regionLabels[seed] != UnusedCode)
            continue;
        // Pixels are labelled when pushed, not when popped, so each enters the stack at most once
        // and 2 * n bytes are enough.
        regionLabels[seed] = (uint8_t)k;
        pixelOrder[ordered++] = (uint8_t)seed;
        int top = 0;
        stack[top * 2] = (uint8_t)(seed % W);
        stack[top * 2 + 1] = (uint8_t)(seed / W);
        ++top;
        while (top > 0)
        {
            --top;
            const int pc = stack[top * 2], pr = stack[top * 2 + 1];
            for (int r = pr - 1; r <= pr + 1; ++r)
                for (int c = pc - 1; c <= pc + 1; ++c)
                {
                    if (r < 0 || r >= H || c < 0 || c >= W)
                        continue;
                    const int idx = r * W + c;
                    if (regionLabels[idx] != UnusedCode)
                        continue;
                    // Colour is compared with the seed, not with the pixel just popped, so a
                    // region cannot drift away by small steps. Smooth ramps are the exception: the
                    // flags let them continue along a row or column, while diagonal steps can join
                    // by colour alone.
                    bool join = SQColDist(window[seed].rgba, window[idx].rgba) < 17;
                    if (!join && r == pr && hFlag[idx])
                        join = true;
                    if (!join && c == pc && vFlag[idx])
                        join = true;
                    if (!join)
                        continue;
                    regionLabels[idx] = (uint8_t)k;
                    pixelOrder[ordered++] = (uint8_t)idx;
                    stack[top * 2] = (uint8_t)c;
                    stack[top * 2 + 1] = (uint8_t)r;
                    ++top;
                }
        }
        ++k;
    }
    return k;
}

// The order of the list matters as well as its content, because OptimiseRegion pairs modes[j] with
// BestColourChoices[j]. The longest lists have eight entries, such as 8 to 15 for 2bpp ZELTCII
// with hard edges.
int ConstructListOfNeededModes(const FORMAT_DESC* format, int hardEdge, int modes[MAX_BLOCK_MODES])
{
    static const int list4[] = {0, 1, 2, 3, 4, 5, 6, 7};
    int n = 0;
    auto add = [&](int m) { modes[n++] = m; };
    if (format->numBPP == 4)
    {
        if (!format->IsZELTCII)
        {
            add(0);
            add(1);
        }
        else
        {
            RORO_ASSERT(format->numChannels <= 4);
            const int ch = format->numChannels;
            if (!hardEdge)
            {
                // The two tests overlap at three channels, which gives modes 0, 1, 4 and 5.
                if (ch >= 3)
                {
                    add(0);
                    add(1);
                }
                if (ch <= 3)
                {
                    add(4);
                    add(5);
                }
            }
            else
            {
                if (ch == 4)
                    for (int i = 0; i < 4; ++i)
                        add(list4[i]);
                else if (ch == 3)
                    for (int i = 0; i < 8; ++i)
                        add(list4[i]);
                else
                    for (int i = 4; i < 8; ++i)
                        add(list4[i]);
            }
        }
    }
    else
    {
        RORO_ASSERT(format->numBPP == 2);
        for (int m = 8; m < 12; ++m)
            add(m);
        if (format->IsZELTCII && hardEdge)
            for (int m = 12; m < 16; ++m)
                add(m);
    }
    return n;
}

// Makes two blends of a and b, one from each pair of weights in eighths. Weights 3 and 5 on
// channel values 80 and 160 give 1040 >> 3 = 130.
void DualWSumPackedRGBA(const uint8_t weights[4], uint32_t a, uint32_t b, uint32_t out[2])
{
    uint8_t ca[4], cb[4], r[4];
    UnpackPixel(a, ca);
    UnpackPixel(b, cb);
    for (int k = 0; k < 2; ++k)
    {
        for (int c = 0; c < 4; ++c)
        {
            // The sum passes through 16 bits before the shift, so it keeps its value while the two
            // weights add up to at most 128. The shift drops the fraction, and the clamp catches
            // weights adding up to more than 8.
            const int v = (int16_t)(weights[2 * k] * ca[c] + weights[2 * k + 1] * cb[c]) >> 3;
            r[c] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
        out[k] = PackPixel(r);
    }
}

// Two rows of two values, each piece flushed as it is printed.
static void PrintQuadTrace(const int v[4])
{
    for (int row = 0; row < 2; ++row)
    {
        printf_flush("{");
        printf_flush("%d, ", v[2 * row]);
        printf_flush("%d, ", v[2 * row + 1]);
        printf_flush("},");
    }
}

// Fits the 2x2 quad at (x, y) with one or two values and returns the squared error. It reads
// column x + 1 and row y + 1, so both must exist.
int partitionModVals(const int32_t modVals[][8], int x, int y, int c0, int c1, int out[4])
{
    const int w[4] = {StdWeightMapU8[modVals[y][x] & 7], StdWeightMapU8[modVals[y][x + 1] & 7],
                      StdWeightMapU8[modVals[y + 1][x] & 7], StdWeightMapU8[modVals[y + 1][x + 1] & 7]};
    printf_flush(">>> partitionModVals( {");
    PrintQuadTrace(w);
    printf_flush("}, %d, %d, ...)\n", c0, c1);
    int cost = 0;
    for (int i = 0; i < 4; ++i)
    {
        if (c0 == c1)
        {
            out[i] = c0;
            cost += (w[i] - c0) * (w[i] - c0);
        }
        else
        {
            const int d0 = (w[i] - c0) * (w[i] - c0), d1 = (w[i] - c1) * (w[i] - c1);
            out[i] = d0 < d1 ? c0 : c1;
            // Two-value fits cost double, which favours a single value when the gain is small:
            // weights 0, 1, 0, 0 cost 1 with 0 alone but 2 with 0 and 5.
            cost += 2 * (d0 < d1 ? d0 : d1);
        }
    }
    printf_flush("<<< closestFitModVals = { ");
    PrintQuadTrace(out);
    printf_flush("}, returning %d\n", cost);
    return cost;
}

// Tries eight single values and four pairs. The strict comparison keeps the earliest of equal
// costs, so single values win ties against pairs.
void computeModVals(const int32_t modVals[][8], int x, int y, int out[4], int* first, int* second)
{
    static const int pairs[12][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5},
                                     {6, 6}, {7, 7}, {0, 5}, {0, 8}, {3, 5}, {3, 8}};
    int best = 0, bestCost = 0, tmp[4];
    for (int p = 0; p < 12; ++p)
    {
        const int cost = partitionModVals(modVals, x, y, pairs[p][0], pairs[p][1], tmp);
        if (p == 0 || cost < bestCost)
        {
            best = p;
            bestCost = cost;
            memcpy(out, tmp, sizeof(tmp));
        }
    }
    int a = pairs[best][0], b = pairs[best][1];
    // Swaps the pair where needed so that *first is the value given to the top-left entry: a fit
    // of 8, 3, 3, 8 from {3, 8} returns 8 and then 3.
    if (a != b && b == out[0])
    {
        const int t = a;
        a = b;
        b = t;
    }
    *first = a;
    *second = b;
}

// Has the signature qsort expects. Errors 7 and 9 give -2, so the lower error comes first; this
// holds for errors less than 2^31 apart.
int CompareCandidates(const void* a, const void* b)
{
    return roro::errorOrder(*static_cast<const CANDIDATE*>(a), *static_cast<const CANDIDATE*>(b));
}
