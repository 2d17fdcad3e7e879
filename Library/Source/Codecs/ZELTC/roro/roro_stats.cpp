// Search compressor: block tools, candidate colour pairs and the statistics
// phase.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "eigenvec.h"
#include "roro.h"
#include "roro_assert.h"
#include "singtabmatch.h"
#include "threadsupport.h"
#include "tools.h"

const float AllModValChoices[10] = {0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f, FLT_MAX};
const uint8_t StdWeightMapU8[8] = {0, 3, 5, 8, 1, 2, 6, 7};
const int NumPassesTable[5] = {2, 4, 8, 16, 32};
const int NumIterationsTable[5] = {3, 3, 4, 6, 8};
const int NumCandidatesTable[5] = {4, 4, 4, 4, 4};

namespace
{
const signed char DownFilter_Lin2Lin4xFIR[9] = {-32, 8, 28, 64, 127, 64, 28, 8, -32};
const signed char DownFilter_Lin2Lin8xFIR[17] = {-24, -6, 7, 9, 12, 23, 29, 48, 80, 48, 29, 23, 12, 9, 7, -6, -24};
const signed char DownFilter_Pos2Pos4xFIR[9] = {8, 16, 32, 64, 127, 64, 32, 16, 8};
const signed char DownFilter_Pos2Pos8xFIR[17] = {1, 1, 2, 4, 8, 16, 32, 64, 127, 64, 32, 16, 8, 4, 2, 1, 1};

// 37 palette pixels of the 9 x 9 window.
bool isPalettePixel4bpp(int i, int j)
{
    if (i == 0 || i == 8)
        return false;
    if (i == 1 || i == 7)
        return j >= 3 && j <= 5;
    if (i == 2 || i == 6)
        return j >= 2 && j <= 6;
    return j >= 1 && j <= 7;
}

int widenLevel(int v, int precision)
{
    if (precision == 4)
        v = (v << 1) | (v >> 3);
    else if (precision == 3)
        v = (v << 2) | (v >> 1);
    return (v << 3) | (v >> 2);
}

// The two widened levels around a truncated level: lower and lower + 1, or
// the top two when lower is already the top.
void bracketLevels(int lower, int precision, int* lo, int* hi)
{
    const int mask = (1 << precision) - 1;
    RORO_ASSERT(lower <= mask);
    if (lower == mask)
        lower = mask - 1;
    *lo = widenLevel(lower, precision);
    *hi = widenLevel(lower + 1, precision);
}

int sqDist4(const uint8_t a[4], const uint8_t b[4])
{
    int s = 0;
    for (int c = 0; c < 4; ++c)
        s += (a[c] - b[c]) * (a[c] - b[c]);
    return s;
}

float sqDistF(const float a[4], const float b[4])
{
    float s = 0;
    for (int c = 0; c < 4; ++c)
        s += (a[c] - b[c]) * (a[c] - b[c]);
    return s;
}

// Round RGB channels of a colour to the given precisions and set its alpha.
void roundColour(const float in[4], const int prec[3], const int tieUp[3], uint8_t alpha, uint8_t out[4])
{
    for (int c = 0; c < 3; ++c)
        out[c] = RoundFloatToNBitsRGB((uint8_t)prec[c], tieUp[c], in[c]);
    out[3] = alpha;
}
} // namespace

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
    format->IsZELTCII = isZELTCII ? 1 : 0;
    return true;
}

void GrabLocalWindow(const IMAGE* image, int cx, int cy, const FORMAT_DESC* format, P_PIXEL* window)
{
    RORO_ASSERT(window != nullptr);
    const int bw = format->BlockWidth, bh = format->BlockHeight, ww = format->WindowWidth;
    const int xDim = (int)image->xDim, yDim = (int)image->yDim;
    for (int i = 0; i <= 2 * bh; ++i)
    {
        const int r = ((cy - bh + i) % yDim + yDim) % yDim;
        const int first = cx - bw, last = cx + bw;
        if (first >= 0 && last < xDim)
            memcpy(window + i * ww, &image->Pixels[r][first], (size_t)ww * sizeof(P_PIXEL));
        else
            for (int j = 0; j < ww; ++j)
                window[i * ww + j] = image->Pixels[r][((first + j) % xDim + xDim) % xDim];
    }
}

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
            blockPixelMask[k] = (i >= bh / 2 && i < bh / 2 + bh && j >= bw / 2 && j < bw / 2 + bw) ? 1 : 0;
            lin2LinWeights[k] = (float)DownFilter_Lin2Lin4xFIR[i] * (float)linH[j] / (linVSum * linHSum);
            pos2PosWeights[k] = (float)DownFilter_Pos2Pos4xFIR[i] * (float)posH[j] / (posVSum * posHSum);
        }
}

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
    if (wantMean)
        for (int c = 0; c < 4; ++c)
            out->MeanCol.rgba[c] =
                !(mean[c] >= 0.0f) ? 0 : (mean[c] > 255.0f ? 255 : (uint8_t)std::floor(mean[c] + 0.5f));
}

uint32_t AnalyseGraphicsProperties(const P_PIXEL* window, const FORMAT_DESC* format, uint8_t* regionLabels,
                                   uint8_t* pixelOrder, WORKER_SCRATCH* scratch)
{
    const int W = format->WindowWidth, H = format->WindowHeight, n = W * H;
    RORO_ASSERT(W >= 3 && H >= 3);
    RORO_ASSERT(n < UnusedCode);
    uint32_t* hFlag = scratch->SmoothFlags;
    uint32_t* vFlag = scratch->SmoothFlags + n;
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

uint8_t RoundFloatToNBitsRGB(uint8_t precision, int roundUpOnTie, float value)
{
    RORO_ASSERT(precision == (uint8_t)3 || precision == (uint8_t)4 || precision == (uint8_t)5);
    if (!(value > 0.0f)) // also NaN
        return 0;
    if (value >= 255.0f)
        return 255;
    const int mask = (1 << precision) - 1;
    // The value is positive here: truncation is the floor.
    int lo, hi;
    bracketLevels((int)(value * (1.0f / 255.0f) * (float)mask), precision, &lo, &hi);
    const float dLo = std::fabs(value - (float)lo), dHi = std::fabs(value - (float)hi);
    if (dHi < dLo)
        return (uint8_t)hi;
    if (dLo < dHi)
        return (uint8_t)lo;
    return (uint8_t)(roundUpOnTie ? hi : lo);
}

uint8_t RoundU8ToNBitsRGB(uint8_t value, uint8_t precision)
{
    RORO_ASSERT(precision == (uint8_t)3 || precision == (uint8_t)4 || precision == (uint8_t)5);
    const int mask = (1 << precision) - 1;
    int lo, hi;
    bracketLevels((int)((float)(mask * value) * (1.0f / 255.0f)), precision, &lo, &hi);
    return (uint8_t)(std::abs(value - hi) <= std::abs(value - lo) ? hi : lo);
}

uint8_t RoundTo3BitsAlpha(int insertAOne, float value)
{
    RORO_ASSERT(insertAOne == 0 || insertAOne == 1);
    if (!(value > 0.0f)) // also NaN
        return 0;
    if (value >= 255.0f)
        return 255;
    const int q = (int)std::floor(value * (1.0f / 255.0f) * 15.0f);
    const int lower = ((q & ~1) | insertAOne) * 17, upper = lower + 34;
    const float dl = std::fabs(value - (float)lower), du = std::fabs(value - (float)upper);
    const float d255 = std::fabs(value - 255.0f);
    if (du > dl && d255 > dl)
        return (uint8_t)lower;
    if (du <= dl && d255 > du)
        return (uint8_t)upper;
    return 255;
}

void DualWSumPackedRGBA(const uint8_t weights[4], uint32_t a, uint32_t b, uint32_t out[2])
{
    uint8_t ca[4], cb[4], r[4];
    UnpackPixel(a, ca);
    UnpackPixel(b, cb);
    for (int k = 0; k < 2; ++k)
    {
        for (int c = 0; c < 4; ++c)
        {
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
            cost += 2 * (d0 < d1 ? d0 : d1);
        }
    }
    printf_flush("<<< closestFitModVals = { ");
    PrintQuadTrace(out);
    printf_flush("}, returning %d\n", cost);
    return cost;
}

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
    if (a != b && b == out[0])
    {
        const int t = a;
        a = b;
        b = t;
    }
    *first = a;
    *second = b;
}

int OrderPixelInfo(const void* a, const void* b)
{
    const float va = static_cast<const PIXEL_INFO*>(a)->DotProdVal, vb = static_cast<const PIXEL_INFO*>(b)->DotProdVal;
    if (va < vb)
        return -1;
    return va == vb ? 0 : 1;
}

int OrderPaletteEntries(const void* a, const void* b)
{
    return (int)(*static_cast<const uint32_t*>(b) - *static_cast<const uint32_t*>(a));
}

int CompareCandidates(const void* a, const void* b)
{
    return (int32_t)(static_cast<const CANDIDATE*>(a)->Error - static_cast<const CANDIDATE*>(b)->Error);
}

// ---- candidates -------------------------------------------------------------

float ImprovePartition(const PIXEL_INFO* rec, int n, float* dpRep0, float* dpRep3, double recipWeight, float minDP,
                       float maxDP, float slopeMax)
{
    if (n <= 1)
        return 0.0f;
    RORO_ASSERT(minDP < maxDP);
    float h = std::fmin(*dpRep0, *dpRep3), g = std::fmax(*dpRep0, *dpRep3);
    float bestE = FLT_MAX, bestH = h, bestG = g;
    float finalH = h, finalG = g, e = 0.0f;
    int streak = 0;
    const double r = recipWeight;
    for (int it = 1;; ++it)
    {
        const float J = 0.625f * h + 0.375f * g, M = 0.375f * h + 0.625f * g;
        const float N = std::fmin((g + M) / 2, maxDP);
        const float Lb = std::fmin((h + g) / 2, N);
        const float K = std::fmin((h + J) / 2, Lb);
        const float bounds[3] = {K, Lb, N};
        int idx[5];
        idx[0] = 0;
        idx[4] = n;
        int p = 0;
        // The records are sorted by DotProdVal and the bounds ascend.
        for (int b = 0; b < 3; ++b)
        {
            const float bound = bounds[b];
            p = (int)(std::lower_bound(rec + p, rec + n, bound,
                                       [](const PIXEL_INFO& r, float v) { return r.DotProdVal < v; }) -
                      rec);
            idx[b + 1] = p;
        }
        const float levels[4] = {h, J, M, g};
        double S0[4], S1[4], S2[4];
        double err = 0;
        for (int q = 0; q < 4; ++q)
        {
            S0[q] = rec[idx[q + 1]].CumWeight - rec[idx[q]].CumWeight;
            S1[q] = rec[idx[q + 1]].CumWDP - rec[idx[q]].CumWDP;
            S2[q] = rec[idx[q + 1]].CumWDP2 - rec[idx[q]].CumWDP2;
            double t = S2[q] - 2.0 * levels[q] * S1[q] + (double)levels[q] * levels[q] * S0[q];
            err += t > 0 ? t : 0;
        }
        e = (float)err;
        const double sw = rec[n].CumWeight, swdp = rec[n].CumWDP;
        const double smw = 0.375 * S0[1] + 0.625 * S0[2] + S0[3];
        const double smwdp = 0.375 * S1[1] + 0.625 * S1[2] + S1[3];
        const double sm2w = 0.140625 * S0[1] + 0.390625 * S0[2] + S0[3];
        (void)sw;
        const double mm = r * smw;
        const double cv = r * smwdp - mm * r * swdp;
        const double vr = r * sm2w - mm * mm;
        double slope;
        if (std::fabs(cv) >= std::fabs((double)slopeMax * vr))
            slope = slopeMax;
        else
            slope = cv / vr;
        const double intercept = r * swdp - mm * slope;
        float nh = (float)std::fmin(intercept, intercept + slope), ng = (float)std::fmax(intercept, intercept + slope);
        nh = std::fmin(std::fmax(nh, minDP), maxDP);
        ng = std::fmin(std::fmax(ng, minDP), maxDP);
        if (nh == h && ng == g)
        {
            finalH = h;
            finalG = g;
            break;
        }
        if (e < bestE)
        {
            bestE = e;
            bestH = h;
            bestG = g;
            streak = 0;
        }
        else
        {
            if (streak > 3)
            {
                finalH = bestH;
                finalG = bestG;
                break;
            }
            ++streak;
        }
        if (it == 20)
        {
            finalH = nh;
            finalG = ng;
            break;
        }
        h = nh;
        g = ng;
    }
    *dpRep0 = std::fmin(std::fmax(finalH, minDP), maxDP);
    *dpRep3 = std::fmin(std::fmax(finalG, minDP), maxDP);
    return e;
}

namespace
{
void pickRepsByProjection(const FORMAT_DESC* format, int punchThrough, const P_PIXEL* window, const float* weights,
                          const float axis[4], float A[4], float B[4], PIXEL_INFO* rec)
{
    const int n0 = format->WindowWidth * format->WindowHeight;
    int n = 0;
    double W = 0;
    for (int i = 0; i < n0; ++i)
    {
        const float w = std::fabs(weights[i]);
        if (w == 0.0f)
            continue;
        const uint8_t* p = window[i].rgba;
        if (punchThrough && format->IsZELTCII && format->numBPP == 4 && !(p[0] | p[1] | p[2] | p[3]))
            continue;
        rec[n].DotProdVal = p[0] * axis[0] + p[1] * axis[1] + p[2] * axis[2] + p[3] * axis[3];
        rec[n].Weight = w;
        rec[n].PixelIndex = (uint32_t)i;
        W += w;
        ++n;
    }
    if (n <= 1)
    {
        for (int c = 0; c < 4; ++c)
            A[c] = B[c] = n == 0 ? 0.0f : window[rec[0].PixelIndex].rgba[c];
        return;
    }
    // Insertion sort keeps equal projections in window order.
    for (int i = 1; i < n; ++i)
    {
        const PIXEL_INFO t = rec[i];
        int k = i;
        while (k > 0 && OrderPixelInfo(&rec[k - 1], &t) > 0)
        {
            rec[k] = rec[k - 1];
            --k;
        }
        rec[k] = t;
    }
    double cw = 0, cwdp = 0, cwdp2 = 0;
    for (int i = 0; i <= n; ++i)
    {
        rec[i].CumWeight = cw;
        rec[i].CumWDP = cwdp;
        rec[i].CumWDP2 = cwdp2;
        if (i < n)
        {
            cw += rec[i].Weight;
            cwdp += (double)rec[i].Weight * rec[i].DotProdVal;
            cwdp2 += (double)rec[i].Weight * rec[i].DotProdVal * rec[i].DotProdVal;
        }
    }
    RORO_ASSERT(std::fabs(rec[n].CumWeight - W) < 0.00001);
    const double r = W != 0 ? 1.0 / W : 1.0;
    const float minDP = rec[0].DotProdVal, maxDP = rec[n - 1].DotProdVal;
    if (minDP == maxDP)
    {
        for (int c = 0; c < 4; ++c)
        {
            A[c] = window[rec[0].PixelIndex].rgba[c];
            B[c] = window[rec[n - 1].PixelIndex].rgba[c];
        }
        return;
    }
    const double F = W * 0.125;
    int t = 1;
    const int tMax = n <= 3 ? 1 : n - 2;
    while (t < tMax && rec[t].CumWeight < F)
        ++t;
    float dp0 = rec[t].CumWeight > 0 ? (float)(rec[t].CumWDP / rec[t].CumWeight) : minDP;
    int u = n - 1;
    while (u > 1 && W - rec[u].CumWeight < F)
        --u;
    float dp3 = (float)((rec[n].CumWDP - rec[u].CumWDP) / (W - rec[u].CumWeight));
    dp0 = std::fmin(std::fmax(dp0, minDP), maxDP);
    dp3 = std::fmin(std::fmax(dp3, minDP), maxDP);
    float best = ImprovePartition(rec, n, &dp0, &dp3, r, minDP, maxDP, maxDP - minDP);
    float L[8];
    for (int k = 0; k < 8; ++k)
        L[k] = (minDP * (7 - k) + maxDP * k) / 7;
    for (int k0 = 0; k0 < 7; ++k0)
        for (int k1 = k0 + 1; k1 < 8; ++k1)
        {
            float a = L[k0], b = L[k1];
            const float e = ImprovePartition(rec, n, &a, &b, r, minDP, maxDP, maxDP - minDP);
            if (e < best)
            {
                best = e;
                dp0 = a;
                dp3 = b;
            }
        }
    if (dp0 > dp3)
    {
        const float tt = dp0;
        dp0 = dp3;
        dp3 = tt;
    }
    RORO_ASSERT(minDP <= dp0 && dp0 <= maxDP);
    RORO_ASSERT(minDP <= dp3 && dp3 <= maxDP);
    const float T0 = std::fmin(std::fmax(0.8125f * dp0 + 0.1875f * dp3, dp0), dp3);
    const float T3 = std::fmin(std::fmax(0.1875f * dp0 + 0.8125f * dp3, T0), dp3);
    double sa[4] = {0, 0, 0, 0}, wa = 0, sb[4] = {0, 0, 0, 0}, wb = 0;
    for (int i = 0; i < n; ++i)
    {
        if (i > 0 && rec[i].DotProdVal >= T0)
            break;
        for (int c = 0; c < 4; ++c)
            sa[c] += (double)rec[i].Weight * window[rec[i].PixelIndex].rgba[c];
        wa += rec[i].Weight;
    }
    for (int i = n - 1; i >= 0; --i)
    {
        for (int c = 0; c < 4; ++c)
            sb[c] += (double)rec[i].Weight * window[rec[i].PixelIndex].rgba[c];
        wb += rec[i].Weight;
        if (i == 0 || rec[i - 1].DotProdVal <= T3)
            break;
    }
    for (int c = 0; c < 4; ++c)
    {
        A[c] = (float)(sa[c] / wa);
        B[c] = (float)(sb[c] / wb);
    }
    const float d = (B[0] * B[0] - A[0] * A[0]) + (B[1] * B[1] - A[1] * A[1]) + (B[2] * B[2] - A[2] * A[2]) +
                    4 * (B[3] * B[3] - A[3] * A[3]);
    if (d < 0)
        for (int c = 0; c < 4; ++c)
        {
            const float tt = A[c];
            A[c] = B[c];
            B[c] = tt;
        }
}

void setCandidate(CANDIDATE* c, uint32_t a, uint32_t b)
{
    c->RepA = a;
    c->RepB = b;
    c->Error = RORO_UNEVALUATED_ERROR;
    c->Variation = 0;
}
} // namespace

void CreateCandidatesFromStats(const FORMAT_DESC* format, int punchThrough, const P_PIXEL* window,
                               const float* weights, const COLOUR_STATS* s, const COLOUR_STATS* x,
                               COLOUR_CHOICE* choice, WORKER_SCRATCH* scratch)
{
    if (s->IsSingleColour)
    {
        uint8_t a[4], b[4];
        int flags[4];
        for (int v = 0; v < 2; ++v)
        {
            GetSingleColourBestMatchReps(s->MeanCol.rgba, punchThrough, (int)format->IsZELTCII, v, a, b, flags);
            setCandidate(&choice->RunningCands[v], PackPixel(a), PackPixel(b));
        }
        choice->NumCands = 2;
        choice->SingleIteration = 1;
        return;
    }
    float A[4], B[4];
    pickRepsByProjection(format, punchThrough, window, weights, x->OBB.Axes[0], A, B, scratch->PixelInfo);
    uint32_t ra, rb;
    MapToRepresentableColours((int)format->IsZELTCII, 0, A, B, &ra, &rb);
    setCandidate(&choice->RunningCands[0], ra, rb);
    uint8_t a8[4], b8[4];
    UnpackPixel(ra, a8);
    UnpackPixel(rb, b8);
    static const float f[3][2] = {{0.25f, 0.75f}, {0.25f, 1.0f}, {0.0f, 0.75f}};
    for (int k = 0; k < 3; ++k)
    {
        float p[4], q[4];
        for (int c = 0; c < 4; ++c)
        {
            const float d = (float)(b8[c] - a8[c]);
            p[c] = a8[c] + f[k][0] * d;
            q[c] = a8[c] + f[k][1] * d;
        }
        MapToRepresentableColours((int)format->IsZELTCII, punchThrough, p, q, &ra, &rb);
        setCandidate(&choice->RunningCands[k + 1], ra, rb);
    }
    choice->NumCands = 4;
    choice->SingleIteration = 0;
}

void MapToRepresentableColours(int isZELTCII, int punchThrough, const float a[4], const float b[4], uint32_t* repA,
                               uint32_t* repB)
{
    bool opaqueA, opaqueB;
    uint8_t alphaA = 255, alphaB = 255;
    if (a[3] >= 253.0f && b[3] >= 253.0f)
        opaqueA = opaqueB = true;
    else if (isZELTCII)
    {
        alphaA = RoundTo3BitsAlpha(0, a[3]);
        alphaB = RoundTo3BitsAlpha(1, b[3]);
        opaqueA = opaqueB = (alphaA == 255 && alphaB == 255);
    }
    else
    {
        alphaA = RoundTo3BitsAlpha(0, a[3]);
        alphaB = RoundTo3BitsAlpha(0, b[3]);
        opaqueA = alphaA == 255;
        opaqueB = alphaB == 255;
    }
    const int precA[3] = {opaqueA ? 5 : 4, opaqueA ? 5 : 4, opaqueA ? 4 : 3};
    const int precB[3] = {opaqueB ? 5 : 4, opaqueB ? 5 : 4, opaqueB ? 5 : 4};
    const bool bothOpaque = opaqueA && opaqueB;
    const float d2 = sqDistF(a, b);
    uint8_t oa[4], ob[4];
    if (d2 >= 64.0f)
    {
        int tieA[3], tieB[3];
        for (int c = 0; c < 3; ++c)
        {
            tieA[c] = b[c] < a[c];
            tieB[c] = b[c] >= a[c];
        }
        roundColour(a, precA, tieA, opaqueA ? 255 : alphaA, oa);
        roundColour(b, precB, tieB, opaqueB ? 255 : alphaB, ob);
    }
    else if (d2 >= 3.0f)
    {
        static const float trials[3][2] = {{0.0f, 0.375f}, {0.375f, 0.625f}, {0.625f, 1.0f}};
        float bestErr = 0;
        for (int t = 0; t < 3; ++t)
        {
            const float D = trials[t][0], F = trials[t][1];
            float a1[4], b1[4];
            for (int c = 0; c < 4; ++c)
            {
                const float dd = b[c] - a[c];
                a1[c] = a[c] - D * dd;
                b1[c] = b[c] + (1.0f - F) * dd;
            }
            int tieA[3], tieB[3];
            for (int c = 0; c < 3; ++c)
            {
                tieA[c] = b1[c] < a1[c];
                tieB[c] = b1[c] >= a1[c];
            }
            uint8_t ta[4], tb[4];
            const uint8_t aa = bothOpaque ? 255 : RoundTo3BitsAlpha(0, a1[3]);
            const uint8_t ab = bothOpaque ? 255 : RoundTo3BitsAlpha(isZELTCII ? 1 : 0, b1[3]);
            roundColour(a1, precA, tieA, aa, ta);
            roundColour(b1, precB, tieB, ab, tb);
            float err = 0;
            for (int c = 0; c < 4; ++c)
            {
                const float ea = ta[c] + D * (tb[c] - ta[c]) - a[c];
                const float eb = ta[c] + F * (tb[c] - ta[c]) - b[c];
                err += ea * ea + eb * eb;
            }
            if (t == 0 || err < bestErr)
            {
                bestErr = err;
                memcpy(oa, ta, 4);
                memcpy(ob, tb, 4);
            }
        }
    }
    else
    {
        uint8_t col[4];
        for (int c = 0; c < 4; ++c)
        {
            // Truncated, then limited to 0..255 (254 and up give 255); the
            // range is checked before the conversion.
            const float v = a[c] + 0.5f;
            col[c] = v >= 255.0f ? 255 : (v >= 0.0f ? (uint8_t)(int)v : 0);
        }
        int flags[4];
        GetSingleColourBestMatchReps(col, punchThrough, isZELTCII, 1, oa, ob, flags);
        float fa[4], fb[4];
        for (int c = 0; c < 4; ++c)
        {
            fa[c] = oa[c];
            fb[c] = ob[c];
        }
        const float keep = sqDistF(a, fa) + sqDistF(b, fb);
        const float swap = sqDistF(a, fb) + sqDistF(b, fa);
        bool allowed = true;
        for (int c = 0; c < 4; ++c)
            if (!flags[c] && oa[c] != ob[c])
                allowed = false;
        if (swap < keep && allowed)
        {
            uint8_t t[4];
            memcpy(t, oa, 4);
            memcpy(oa, ob, 4);
            memcpy(ob, t, 4);
        }
    }
    *repA = PackPixel(oa);
    *repB = PackPixel(ob);
}

int DetermineABUpdates(const int populated[9], const int counts[9], const float errors[9][4], float updateA[4],
                       float updateB[4])
{
    int N = 0;
    for (int i = 0; i < 9; ++i)
        N += counts[i];
    double SE[4] = {0, 0, 0, 0}, SME[4] = {0, 0, 0, 0}, M1 = 0, M2 = 0;
    int G = 0;
    float onlyM = 0;
    for (int i = 0; i < 9; ++i)
    {
        if (!populated[i])
            continue;
        const double m = AllModValChoices[i];
        const double bracket = 4096.0 * (1.0 - (double)(N - counts[i]) / 262144.0);
        const double s = bracket > 0 ? 1.0 / bracket : 0.0;
        for (int c = 0; c < 4; ++c)
        {
            const double e = (double)errors[i][c] * counts[i] * s;
            RORO_ASSERT(std::isnan(e) == 0);
            SE[c] += e;
            SME[c] += m * e;
        }
        M1 += m * counts[i];
        M2 += m * m * counts[i];
        onlyM = (float)m;
        ++G;
    }
    if (G == 0 || N == 0)
    {
        for (int c = 0; c < 4; ++c)
            updateA[c] = updateB[c] = 0.0f;
        return 5;
    }
    const double meanM = M1 / N;
    for (int c = 0; c < 4; ++c)
    {
        const double meanE = SE[c] / N;
        if (G == 1)
        {
            updateA[c] = onlyM == 1.0f ? 0.0f : (float)meanE;
            updateB[c] = onlyM == 0.0f ? 0.0f : (float)meanE;
        }
        else
        {
            const double modVariance = M2 / N - meanM * meanM;
            const double cov = SME[c] / N - meanE * meanM;
            double slope;
            if (std::fabs(cov) > 20.0 * std::fabs(modVariance))
                slope = cov * modVariance >= 0 ? 20.0 : -20.0;
            else
            {
                RORO_ASSERT(std::fabs(modVariance) > 0.0);
                slope = cov / modVariance;
            }
            updateA[c] = (float)(meanE - meanM * slope);
            updateB[c] = (float)(meanE + (1.0 - meanM) * slope);
        }
    }
    for (int c = 0; c < 4; ++c)
        if (std::fabs(updateA[c]) >= 1.5f || std::fabs(updateB[c]) >= 1.5f)
            return 1;
    return 0;
}

int ChooseBestColourMatch(uint32_t pixel, const uint32_t* cand, int diff[4], uint32_t* bestDist, int twoColour,
                          int numAdditionalSets)
{
    RORO_ASSERT(numAdditionalSets <= 1);
    uint8_t p[4];
    UnpackPixel(pixel, p);
    const int count = numAdditionalSets ? 8 : 4;
    uint32_t d[8];
    for (int k = 0; k < count; ++k)
    {
        uint8_t c[4];
        UnpackPixel(cand[k], c);
        d[k] = (uint32_t)sqDist4(p, c);
    }
    int best;
    if (twoColour)
        best = d[0] < d[3] ? 0 : 3;
    else
    {
        best = d[1] >= d[2] ? 2 : 1;
        if (d[0] < d[best])
            best = 0;
        if (d[3] < d[best])
            best = 3;
        if (numAdditionalSets)
        {
            static const int order[4] = {6, 5, 4, 7};
            for (int k : order)
                if (d[k] < d[best])
                    best = k;
        }
    }
    uint8_t c[4];
    UnpackPixel(cand[best], c);
    for (int k = 0; k < 4; ++k)
        diff[k] = p[k] - c[k];
    *bestDist = d[best];
    return best;
}

// ---- statistics phase -------------------------------------------------------

namespace
{
struct StatsAccum
{
    float Min[4], Max[4];
    double Mean[4];
    double Covar[10];
    double WeightSum;
};

void initAccum(StatsAccum* s)
{
    for (int c = 0; c < 4; ++c)
    {
        s->Min[c] = FLT_MAX;
        s->Max[c] = -FLT_MAX;
        s->Mean[c] = 0;
    }
    memset(s->Covar, 0, sizeof(s->Covar));
    s->WeightSum = 0;
}

void addToAccum(StatsAccum* s, const float col[4], float w)
{
    for (int c = 0; c < 4; ++c)
    {
        s->Min[c] = std::fmin(s->Min[c], col[c]);
        s->Max[c] = std::fmax(s->Max[c], col[c]);
        s->Mean[c] += (double)w * col[c];
    }
    COVAR_SUM cs;
    memcpy(cs.Sums, s->Covar, sizeof(cs.Sums));
    UpdateCovarSumF(&cs, col, w);
    memcpy(s->Covar, cs.Sums, sizeof(cs.Sums));
    s->WeightSum += w;
}

void scaleAccum(StatsAccum* s, double k)
{
    for (int c = 0; c < 4; ++c)
        s->Mean[c] /= k;
    for (double& v : s->Covar)
        v /= k;
}

void fillStats(const StatsAccum* s, int wantMean, COLOUR_STATS* out)
{
    const float mean[4] = {(float)s->Mean[0], (float)s->Mean[1], (float)s->Mean[2], (float)s->Mean[3]};
    GenerateOrientedAxesEtc(s->Covar, mean, s->Min, s->Max, wantMean, out);
}

void toFloat(const P_PIXEL& p, float out[4])
{
    for (int c = 0; c < 4; ++c)
        out[c] = p.rgba[c];
}

void getWindowStats(REGION_DATA* rd, const FORMAT_DESC* f, const P_PIXEL* window, const uint8_t* blockPixelMask,
                    const float* pos2Pos)
{
    const int n = f->WindowWidth * f->WindowHeight;
    const bool fourBpp = f->numBPP == 4;
    int nonPTAlpha = 0;
    if (!f->IsZELTCII && fourBpp)
    {
        double sa = 0, sw = 0;
        for (int i = 0; i < n; ++i)
            if (window[i].rgba[3] > 0)
            {
                sa += (double)pos2Pos[i] * window[i].rgba[3];
                sw += pos2Pos[i];
            }
        nonPTAlpha = sw > 0 ? (int)std::lround(sa / sw) : 0;
        RORO_ASSERT(0 <= nonPTAlpha && nonPTAlpha <= 255);
    }
    StatsAccum ws, nps, bs;
    initAccum(&ws);
    initAccum(&nps);
    initAccum(&bs);
    int windowPT = 0, blockPT = 0, blockCount = 0;
    for (int i = 0; i < n; ++i)
    {
        float col[4];
        toFloat(window[i], col);
        addToAccum(&ws, col, pos2Pos[i]);
        bool pt = false;
        if (fourBpp)
        {
            const uint8_t* p = window[i].rgba;
            pt = f->IsZELTCII ? !(p[0] | p[1] | p[2] | p[3]) : p[3] == 0;
        }
        if (pt)
        {
            ++windowPT;
            if (!f->IsZELTCII)
            {
                float c2[4] = {col[0], col[1], col[2], (float)nonPTAlpha};
                addToAccum(&nps, c2, pos2Pos[i]);
            }
        }
        else
            addToAccum(&nps, col, pos2Pos[i]);
        if (blockPixelMask[i])
        {
            addToAccum(&bs, col, 1.0f);
            ++blockCount;
            if (pt)
                ++blockPT;
        }
    }
    scaleAccum(&bs, blockCount);
    const double K = nps.WeightSum;
    if (windowPT > 0 && windowPT < n && K > 0)
    {
        bool single = true;
        for (int c = 0; c < 4; ++c)
            if (!(nps.Min[c] == nps.Max[c]))
                single = false;
        if (single)
        {
            if (blockPT == 0)
            {
                memcpy(ws.Min, nps.Min, sizeof(ws.Min));
                memcpy(ws.Max, nps.Max, sizeof(ws.Max));
            }
            for (int c = 0; c < 4; ++c)
                nps.Mean[c] /= K;
        }
        else
            scaleAccum(&nps, K);
        fillStats(&ws, 1, &rd->WindowStats);
        fillStats(&nps, 1, &rd->NonPTStats);
    }
    else
    {
        fillStats(&ws, 1, &rd->WindowStats);
        rd->NonPTStats = rd->WindowStats;
    }
    fillStats(&bs, 1, &rd->BlockStats);
    for (int i = 0; i < n; ++i)
    {
        AddIColourToOrientedBBox(&rd->WindowStats.OBB, window[i].rgba);
        if (window[i].rgba[3] > 0)
            AddIColourToOrientedBBox(&rd->NonPTStats.OBB, window[i].rgba);
        if (blockPixelMask[i])
            AddIColourToOrientedBBox(&rd->BlockStats.OBB, window[i].rgba);
    }
    rd->LastChangedPhase = rd->LastOptimisedPhase = 0;
    rd->HasPTPixels = blockPT > 0 ? 1 : 0;
}

void getDeltaStats(REGION_DATA* rd, const FORMAT_DESC* f, const P_PIXEL* window, const float* pos2Pos,
                   const P_PIXEL M[3][3], WORKER_SCRATCH* scratch)
{
    const int ww = f->WindowWidth, wh = f->WindowHeight, bw = f->BlockWidth;
    float U[3][4], L[3][4];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 4; ++k)
        {
            U[c][k] = M[0][c].rgba[k];
            L[c][k] = M[1][c].rgba[k];
        }
    int nextRow = 2;
    float r = 0;
    StatsAccum ds, nds;
    initAccum(&ds);
    initAccum(&nds);
    int inner = 0, innerTransparent = 0;
    for (int i = 0; i < wh; ++i)
    {
        float col[3][4];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 4; ++k)
                col[c][k] = U[c][k] * (1 - r) + L[c][k] * r;
        float left[4], mid[4];
        memcpy(left, col[0], sizeof(left));
        memcpy(mid, col[1], sizeof(mid));
        float s = 0;
        for (int j = 0; j < ww; ++j)
        {
            const int idx = i * ww + j;
            float res[4];
            for (int k = 0; k < 4; ++k)
                res[k] = (float)window[idx].rgba[k] - (left[k] * (1 - s) + mid[k] * s);
            const bool transparent = window[idx].rgba[3] == 0;
            if (i > 0 && i < wh - 1 && j > 0 && j < ww - 1)
            {
                memcpy(scratch->Residuals[inner], res, sizeof(res));
                scratch->Transparent[inner] = transparent ? 1 : 0;
                innerTransparent += transparent ? 1 : 0;
                ++inner;
            }
            addToAccum(&ds, res, pos2Pos[idx]);
            if (!transparent)
                addToAccum(&nds, res, pos2Pos[idx]);
            if (s >= 0.999f)
            {
                memcpy(left, mid, sizeof(left));
                memcpy(mid, col[2], sizeof(mid));
                s = 1.0f / bw;
            }
            else
                s += 1.0f / bw;
        }
        if (r >= 0.999f)
        {
            memcpy(U, L, sizeof(U));
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 4; ++k)
                    L[c][k] = M[nextRow][c].rgba[k];
            if (nextRow < 2)
                ++nextRow;
            r = 0.25f;
        }
        else
            r += 0.25f;
    }
    double meanD[4], meanND[4];
    if (innerTransparent == inner)
    {
        for (int c = 0; c < 4; ++c)
            ds.Min[c] = ds.Max[c] = 0;
        for (int c = 0; c < 4; ++c)
            ds.Mean[c] = 0;
        memset(ds.Covar, 0, sizeof(ds.Covar));
        fillStats(&ds, 0, &rd->DeltaStats);
        rd->NonPTDeltaStats = rd->DeltaStats;
        memcpy(meanD, ds.Mean, sizeof(meanD));
        memcpy(meanND, ds.Mean, sizeof(meanND));
    }
    else if (innerTransparent > 0 && nds.WeightSum > 0)
    {
        fillStats(&ds, 0, &rd->DeltaStats);
        scaleAccum(&nds, nds.WeightSum);
        fillStats(&nds, 0, &rd->NonPTDeltaStats);
        memcpy(meanD, ds.Mean, sizeof(meanD));
        memcpy(meanND, nds.Mean, sizeof(meanND));
    }
    else
    {
        fillStats(&ds, 0, &rd->DeltaStats);
        rd->NonPTDeltaStats = rd->DeltaStats;
        memcpy(meanD, ds.Mean, sizeof(meanD));
        memcpy(meanND, ds.Mean, sizeof(meanND));
    }
    for (int k = 0; k < inner; ++k)
    {
        AddFColourToOrientedBBox(&rd->DeltaStats.OBB, scratch->Residuals[k]);
        if (!scratch->Transparent[k])
            AddFColourToOrientedBBox(&rd->NonPTDeltaStats.OBB, scratch->Residuals[k]);
    }
    for (int c = 0; c < 4; ++c)
    {
        const double a = M[1][1].rgba[c] + meanD[c], b = M[1][1].rgba[c] + meanND[c];
        rd->DeltaStats.MeanCol.rgba[c] = (uint8_t)std::floor((a < 0 ? 0 : (a > 255 ? 255 : a)) + 0.5);
        rd->NonPTDeltaStats.MeanCol.rgba[c] = (uint8_t)std::floor((b < 0 ? 0 : (b > 255 ? 255 : b)) + 0.5);
    }
    OffsetOrientedBBox(&rd->DeltaStats.OBB, M[1][1].rgba);
    OffsetOrientedBBox(&rd->NonPTDeltaStats.OBB, M[1][1].rgba);
}

struct PaletteEntry
{
    uint32_t Count;
    float Sum[4];
    uint8_t Slot[2][4];
};

void roundPaletteColour(uint8_t c[4], bool asB)
{
    bool translucent = false;
    if (c[3] < 250)
    {
        const uint8_t a = RoundTo3BitsAlpha(0, c[3]);
        if (a != 255)
        {
            translucent = true;
            c[3] = a;
        }
        else
            c[3] = 255;
    }
    const int prec[3] = {translucent ? 4 : 5, translucent ? 4 : 5, asB ? (translucent ? 4 : 5) : (translucent ? 3 : 4)};
    for (int k = 0; k < 3; ++k)
        c[k] = RoundU8ToNBitsRGB(c[k], (uint8_t)prec[k]);
}

void generatePaletteEntries(const REGION_DATA* rd, const P_PIXEL* window, COLOUR_CHOICE* choice)
{
    const float* axis = rd->WindowStats.OBB.Axes[0];
    int pix[37];
    int np = 0;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            if (isPalettePixel4bpp(i, j))
                pix[np++] = i * 9 + j;
    PaletteEntry e[5];
    memset(e, 0, sizeof(e));
    int lo = 0, hi = 0;
    float dlo = FLT_MAX, dhi = -FLT_MAX;
    for (int k = 0; k < np; ++k)
    {
        const uint8_t* p = window[pix[k]].rgba;
        const float d = p[0] * axis[0] + p[1] * axis[1] + p[2] * axis[2] + p[3] * axis[3];
        if (d < dlo)
        {
            dlo = d;
            lo = pix[k];
        }
        if (d > dhi)
        {
            dhi = d;
            hi = pix[k];
        }
    }
    memcpy(e[0].Slot[0], window[lo].rgba, 4);
    memcpy(e[1].Slot[0], window[hi].rgba, 4);
    int n = 2, counter = 11;
    for (;;)
    {
        for (int i = 0; i < n; ++i)
        {
            e[i].Count = 0;
            for (float& v : e[i].Sum)
                v = 0;
        }
        int farDist = -1, farPixel = pix[0];
        for (int k = 0; k < np; ++k)
        {
            const uint8_t* p = window[pix[k]].rgba;
            int best = 262144, bi = 0;
            for (int i = 0; i < n; ++i)
            {
                const int d = sqDist4(p, e[i].Slot[0]);
                if (d < best)
                {
                    best = d;
                    bi = i;
                }
            }
            e[bi].Count++;
            for (int c = 0; c < 4; ++c)
                e[bi].Sum[c] += p[c];
            if (best >= farDist)
            {
                farDist = best;
                farPixel = pix[k];
            }
        }
        --counter;
        const bool more = farDist > 36 && counter != 0;
        if (!more)
        {
            // Stable descending order by pixel count.
            for (int i = 1; i < n; ++i)
            {
                PaletteEntry t = e[i];
                int k = i;
                while (k > 0 && OrderPaletteEntries(&e[k - 1], &t) > 0)
                {
                    e[k] = e[k - 1];
                    --k;
                }
                e[k] = t;
            }
        }
        for (int i = 0; i < n; ++i)
        {
            if (e[i].Count)
                for (int c = 0; c < 4; ++c)
                    e[i].Slot[0][c] = (uint8_t)(int)(e[i].Sum[c] / (float)e[i].Count + 0.5f);
            memcpy(e[i].Slot[1], e[i].Slot[0], 4);
            roundPaletteColour(e[i].Slot[0], false);
            roundPaletteColour(e[i].Slot[1], true);
        }
        if (!more)
            break;
        if (counter % 2 == 0 && n <= 4)
        {
            memcpy(e[n].Slot[0], window[farPixel].rgba, 4);
            ++n;
        }
    }
    RORO_ASSERT(n <= 5);
    int nc = 0;
    for (int sum = 1; sum <= 2 * n - 3 && nc < 4; ++sum)
        for (int j = 0; j < n && nc < 4; ++j)
        {
            const int k = sum - j;
            if (k <= j || k >= n)
                continue;
            setCandidate(&choice->RunningCands[nc++], PackPixel(e[j].Slot[0]), PackPixel(e[k].Slot[1]));
        }
    const int made = nc;
    for (int i = 0; i < made && nc < 4; ++i)
    {
        const CANDIDATE c = choice->RunningCands[i];
        setCandidate(&choice->RunningCands[nc++], c.RepB, c.RepA);
    }
    choice->NumCands = (uint8_t)nc;
    choice->SingleIteration = 0;
}

void setUpStandardRepStarts(REGION_DATA* rd, const FORMAT_DESC* f, const P_PIXEL* window, const float* lin2Lin,
                            WORKER_SCRATCH* scratch)
{
    int modes[MAX_BLOCK_MODES];
    const int n = ConstructListOfNeededModes(f, 1, modes);
    for (int k = 0; k < n; ++k)
    {
        COLOUR_CHOICE* e = &rd->BestColourChoices[k];
        switch (modes[k])
        {
        case 0:
        case 4:
        case 8:
            if (SizeOfOrientedBBox(&rd->WindowStats.OBB) < SizeOfOrientedBBox(&rd->DeltaStats.OBB))
            {
                e->pLocalOBB = &rd->WindowStats.OBB;
                CreateCandidatesFromStats(f, 0, window, lin2Lin, &rd->WindowStats, &rd->WindowStats, e, scratch);
            }
            else
            {
                e->pLocalOBB = &rd->DeltaStats.OBB;
                CreateCandidatesFromStats(f, 0, window, lin2Lin, &rd->WindowStats, &rd->DeltaStats, e, scratch);
            }
            break;
        case 1:
        case 5:
            e->pLocalOBB = &rd->NonPTStats.OBB;
            CreateCandidatesFromStats(f, 1, window, lin2Lin, &rd->NonPTStats, &rd->NonPTDeltaStats, e, scratch);
            break;
        case 2:
        case 6:
        case 12:
            e->pLocalOBB = &rd->BlockStats.OBB;
            CreateCandidatesFromStats(f, 0, window, lin2Lin, &rd->BlockStats, &rd->BlockStats, e, scratch);
            break;
        case 9:
        case 10:
        case 11:
            RORO_ASSERT(rd->BestColourChoices[0].ModeUsed == BlkMod_2bpp_Ref);
            *e = rd->BestColourChoices[0];
            break;
        case 13:
        case 14:
        case 15:
            RORO_ASSERT(rd->BestColourChoices[4].ModeUsed == BlkMod_2bpp_HE_Ref);
            *e = rd->BestColourChoices[4];
            break;
        case 3:
        case 7:
            e->pLocalOBB = &rd->WindowStats.OBB;
            generatePaletteEntries(rd, window, e);
            break;
        default:
            fprintf_flush(stderr, "Error: Unexpected mode in SetUpStandardRepStarts()!\n");
            RORO_ASSERT(0 && "mode");
        }
        e->ModeUsed = (uint8_t)modes[k];
    }
    if (f->numBPP == 4)
        rd->CurrentBestChoice = (uint32_t)((f->IsZELTCII && rd->HasPTPixels) ? modes[1] : modes[0]);
    else
    {
        RORO_ASSERT(modes[1] == BlkMod_2bpp_InterpCross);
        rd->CurrentBestChoice = BlkMod_2bpp_InterpCross;
    }
}
} // namespace

void SetupInitialGuesses(int passNum, const IMAGE* image, const ORC_PARAMS* orc, int y, int x,
                         const uint8_t* blockPixelMask, const float* lin2LinWeights, const float* pos2PosWeights,
                         REGION_DATA** regionRows, WORKER_SCRATCH* scratch)
{
    const FORMAT_DESC* f = &orc->Format;
    P_PIXEL* window = scratch->Window;
    GrabLocalWindow(image, x * f->BlockWidth + f->BlockWidth / 2, y * f->BlockHeight + f->BlockHeight / 2, f,
                    window);
    REGION_DATA* rd = &regionRows[y][x];
    if (passNum == 0)
    {
        getWindowStats(rd, f, window, blockPixelMask, pos2PosWeights);
        return;
    }
    RORO_ASSERT(passNum == 1);
    P_PIXEL M[3][3];
    const int ny = (int)orc->NumBlocksY, nx = (int)orc->NumBlocksX;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            M[r][c] = regionRows[(y + r - 1 + ny) % ny][(x + c - 1 + nx) % nx].WindowStats.MeanCol;
    getDeltaStats(rd, f, window, pos2PosWeights, M, scratch);
    const uint32_t regions =
        AnalyseGraphicsProperties(window, f, scratch->RegionLabels, scratch->PixelOrder, scratch);
    rd->IsGraphicsLike = regions < (uint32_t)(f->WindowWidth * f->WindowHeight) / 4 ? 1 : 0;
    setUpStandardRepStarts(rd, f, window, lin2LinWeights, scratch);
}
