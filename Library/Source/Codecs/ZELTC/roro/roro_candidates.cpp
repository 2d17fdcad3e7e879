// Search compressor: colour rounding to stored precisions, candidate colour
// pairs from block statistics, colour mapping to representable pairs, A/B
// updates and the best-colour choice.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "roro.h"
#include "roro_assert.h"
#include "roro_internal.h"
#include "singtabmatch.h"

using roro::setCandidate;
using roro::sqDist4;

namespace
{
// Turns block statistics into pairs of end colours that the stored format can hold, and supplies
// the numeric steps that later improve such pairs. CreateCandidatesFromStats projects the window
// onto an axis, fits two end points there with ImprovePartition, averages the pixels near each
// end, and rounds the result in MapToRepresentableColours. The rounding functions share one
// widening of short levels to 8 bits, so distances are measured against the widened values.
// DetermineABUpdates fits corrections for both ends to per-slot errors, and ChooseBestColourMatch
// picks the nearest candidate for a pixel. Scratch records come from the caller; the one table
// kept here is constant after start-up.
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
    // Stepping down from the top level keeps lower + 1 within the precision and the two levels
    // distinct; at 5 bits, 31 gives the pair 30 and 31.
    if (lower == mask)
        lower = mask - 1;
    *lo = widenLevel(lower, precision);
    *hi = widenLevel(lower + 1, precision);
}

// Squared distance over all four channels with equal weight, alpha included;
// MapToRepresentableColours compares it with 64 and 3 to choose its method.
float sqDistF(const float a[4], const float b[4])
{
    float s = 0;
    for (int c = 0; c < 4; ++c)
        s += (a[c] - b[c]) * (a[c] - b[c]);
    return s;
}

// Round RGB channels of a colour to the given precisions and set its alpha;
// packed as PackPixel does, in a register.
uint32_t roundColour(const float in[4], const int prec[3], const int tieUp[3], uint8_t alpha)
{
    uint32_t packed = (uint32_t)alpha << 24;
    for (int c = 0; c < 3; ++c)
        packed |= (uint32_t)RoundFloatToNBitsRGB((uint8_t)prec[c], tieUp[c], in[c]) << (8 * c);
    return packed;
}

inline int channelOf(uint32_t packed, int c)
{
    return (int)((packed >> (8 * c)) & 0xFF);
}
} // namespace

// Truncates to a level, widens that level and the next to 8 bits, and returns the nearer. At 5
// bits, 100 gives level 12, so the choice is between 99 and 107, and 99 wins. Values from 255 up
// give 255; zero, negative values and NaN give 0.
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
    // The nearer level, the upper one on a tie when asked; picked by masks
    // rather than branches, as either way is as likely.
    const int up = (int)(dHi < dLo) | ((int)(dHi == dLo) & (int)(roundUpOnTie != 0));
    // With up = 1, -up is all ones and up - 1 is zero, so hi remains; with up = 0 the masks change
    // places and lo remains.
    return (uint8_t)((hi & -up) | (lo & (up - 1)));
}

// Integer counterpart of RoundFloatToNBitsRGB in which a tie always takes the upper level. The
// truncated product may land just below the top level for 255, which does no harm: both top levels
// yield the same bracket.
uint8_t RoundU8ToNBitsRGB(uint8_t value, uint8_t precision)
{
    RORO_ASSERT(precision == (uint8_t)3 || precision == (uint8_t)4 || precision == (uint8_t)5);
    const int mask = (1 << precision) - 1;
    int lo, hi;
    bracketLevels((int)((float)(mask * value) * (1.0f / 255.0f)), precision, &lo, &hi);
    return (uint8_t)(std::abs(value - hi) <= std::abs(value - lo) ? hi : lo);
}

// Rounds alpha to 17 times a four-bit number whose lowest bit is insertAOne, or to 0 or 255. For
// 100, a cleared bit offers 68 and 102 and gives 102; a set bit offers 85 and 119 and gives 85.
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
    // 255 competes as a third choice because upper can pass the byte range: 238 + 34 is 272. Below
    // 255 the input is always closer to 255 than to such a value, so it is never returned. A tie
    // between lower and 255 goes to 255.
    const float d255 = std::fabs(value - 255.0f);
    if (du > dl && d255 > dl)
        return (uint8_t)lower;
    if (du <= dl && d255 > du)
        return (uint8_t)upper;
    return 255;
}

// Ascending order by projection. Equal projections must compare as 0, since the insertion sort in
// pickRepsByProjection moves a record only on a positive result.
int OrderPixelInfo(const void* a, const void* b)
{
    const float va = static_cast<const PIXEL_INFO*>(a)->DotProdVal, vb = static_cast<const PIXEL_INFO*>(b)->DotProdVal;
    if (va < vb)
        return -1;
    return va == vb ? 0 : 1;
}

// Refines two end points on the projection axis by turns: assign records to four levels between
// them, then refit the ends by weighted least squares. Needs n + 1 records sorted by DotProdVal,
// with cumulative sums filled in and the totals in rec[n]; recipWeight is the reciprocal of the
// total weight. With fewer than two records it returns 0 and leaves both end points as they were.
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
        // The inner levels lie 3/8 and 5/8 of the way from h to g, and the bounds are midpoints of
        // neighbouring levels. For h = 0 and g = 80 the levels are 0, 30, 50, 80 and the bounds
        // 15, 40, 65.
        const float J = 0.625f * h + 0.375f * g, M = 0.375f * h + 0.625f * g;
        const float N = std::fmin((g + M) / 2, maxDP);
        // Each lower bound is capped by the one above it, so rounding cannot break the ascending
        // order on which the searches below rely.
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
            // Each search starts where the previous one ended. A record equal to a bound goes to
            // the upper level, and a level may receive no records.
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
            // Differences of prefix sums give a level's weight, weighted sum and weighted square
            // sum without visiting its records, so the cost of a round hardly grows with n.
            S0[q] = rec[idx[q + 1]].CumWeight - rec[idx[q]].CumWeight;
            S1[q] = rec[idx[q + 1]].CumWDP - rec[idx[q]].CumWDP;
            S2[q] = rec[idx[q + 1]].CumWDP2 - rec[idx[q]].CumWDP2;
            // Expanded form of the weighted sum of (projection - level) squared. Cancellation can
            // leave a tiny negative value, which counts as zero.
            double t = S2[q] - 2.0 * levels[q] * S1[q] + (double)levels[q] * levels[q] * S0[q];
            err += t > 0 ? t : 0;
        }
        e = (float)err;
        const double sw = rec[n].CumWeight, swdp = rec[n].CumWDP;
        // Sums for a regression of projection on the blend weights 0, 0.375, 0.625 and 1. The
        // first level adds nothing because its weight is 0; 0.140625 and 0.390625 are the squares
        // of the inner weights.
        const double smw = 0.375 * S0[1] + 0.625 * S0[2] + S0[3];
        const double smwdp = 0.375 * S1[1] + 0.625 * S1[2] + S1[3];
        const double sm2w = 0.140625 * S0[1] + 0.390625 * S0[2] + S0[3];
        (void)sw;
        const double mm = r * smw;
        const double cv = r * smwdp - mm * r * swdp;
        const double vr = r * sm2w - mm * mm;
        double slope;
        // Besides limiting the slope, this test catches zero variance, which occurs when all
        // records share one level: zero is then not below zero, and the division is skipped.
        if (std::fabs(cv) >= std::fabs((double)slopeMax * vr))
            slope = slopeMax;
        else
            slope = cv / vr;
        // The fitted line gives the new low end at weight 0 and the new high end at weight 1, that
        // is, intercept and intercept + slope.
        const double intercept = r * swdp - mm * slope;
        float nh = (float)std::fmin(intercept, intercept + slope), ng = (float)std::fmax(intercept, intercept + slope);
        nh = std::fmin(std::fmax(nh, minDP), maxDP);
        ng = std::fmin(std::fmax(ng, minDP), maxDP);
        // The refit returned the same ends, so another round would repeat the same partition.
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
            // Four rounds in a row without a lower error are tolerated; the fifth stops the search
            // and goes back to the best pair seen.
            if (streak > 3)
            {
                finalH = bestH;
                finalG = bestG;
                break;
            }
            ++streak;
        }
        // Bounds the work at twenty rounds, ending with the pair just fitted.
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
// Reduces the window to two end colours A and B along an axis. Pixels are projected, sorted and
// fitted in one dimension; the colours are then weighted means of the real pixels near each fitted
// end, not points on the axis. The rec array needs one entry more than the window has pixels, for
// the totals.
void pickRepsByProjection(const FORMAT_DESC* format, int punchThrough, const P_PIXEL* window, const float* weights,
                          const float axis[4], float A[4], float B[4], PIXEL_INFO* rec)
{
    const int n0 = format->WindowWidth * format->WindowHeight;
    int n = 0;
    double W = 0;
    for (int i = 0; i < n0; ++i)
    {
        // Only the size of a weight matters here. Dropping zero weights keeps every divisor below
        // positive, as each remaining record adds some weight.
        const float w = std::fabs(weights[i]);
        if (w == 0.0f)
            continue;
        const uint8_t* p = window[i].rgba;
        // Pixels with all four channels zero would pull an end colour towards black, so in this
        // mode they take no part in the fit.
        if (punchThrough && format->IsZELTCII && format->numBPP == 4 && !(p[0] | p[1] | p[2] | p[3]))
            continue;
        rec[n].DotProdVal = p[0] * axis[0] + p[1] * axis[1] + p[2] * axis[2] + p[3] * axis[3];
        rec[n].Weight = w;
        rec[n].PixelIndex = (uint32_t)i;
        W += w;
        ++n;
    }
    // No usable pixel gives zero for both ends; a single one gives its own colour twice. Neither
    // case leaves a range to fit.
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
        // Entry i holds the sums of the records before it, so a run from i up to but excluding j
        // is rec[j] minus rec[i], and rec[n] holds the totals.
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
    // Equal projections do not imply equal colours. The stable sort makes these the first and last
    // usable pixels in window order; returning here also meets ImprovePartition's demand for minDP
    // < maxDP.
    if (minDP == maxDP)
    {
        for (int c = 0; c < 4; ++c)
        {
            A[c] = window[rec[0].PixelIndex].rgba[c];
            B[c] = window[rec[n - 1].PixelIndex].rgba[c];
        }
        return;
    }
    // The first guess for each end is the mean projection of about an eighth of the total weight
    // at that end. With 16 records of weight 1 the share is 2, so the two lowest and the two
    // highest records are averaged.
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
    // The refinement can settle in a local minimum, so it is also started from each of the 28
    // ordered pairs of eight evenly spaced levels. On equal error the earlier result stays.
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
    // The thresholds sit 3/16 of the range in from each end, halfway between an end level and the
    // inner level next to it. For ends 0 and 80 they are 15 and 65.
    const float T0 = std::fmin(std::fmax(0.8125f * dp0 + 0.1875f * dp3, dp0), dp3);
    const float T3 = std::fmin(std::fmax(0.1875f * dp0 + 0.8125f * dp3, T0), dp3);
    double sa[4] = {0, 0, 0, 0}, wa = 0, sb[4] = {0, 0, 0, 0}, wb = 0;
    for (int i = 0; i < n; ++i)
    {
        // The lowest record is always taken, even if it lies at or above the threshold, so wa
        // cannot be zero. The loop for B does the same with the highest record.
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
    // Orders the pair by squared length with alpha counted four times, so that A is the smaller
    // end. The order matters because the two ends are stored with different precisions.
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

} // namespace

// Fills the running candidates of a colour choice. A single-coloured block takes two table matches
// and asks for one iteration; otherwise four pairs are made, which fills RunningCands completely.
// Statistics s decide on the single-colour case, while x supplies the projection axis.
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
    // The bytes are unpacked before the loop because ra and rb are overwritten in it; the later
    // pairs all derive from the first rounded pair.
    uint8_t a8[4], b8[4];
    UnpackPixel(ra, a8);
    UnpackPixel(rb, b8);
    // Positions along the line from A to B at which the ends of the three narrower pairs are set.
    // For a channel running from 40 to 120, the first row gives 60 and 100.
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

// Rounds two colours to a pair the format can store. Alpha is settled first because it decides the
// colour precision; the squared distance between the colours then selects plain rounding, a trial
// of three widened pairs, or a single-colour match.
void MapToRepresentableColours(int isZELTCII, int punchThrough, const float a[4], const float b[4], uint32_t* repA,
                               uint32_t* repB)
{
    bool opaqueA, opaqueB;
    uint8_t alphaA = 255, alphaB = 255;
    if (a[3] >= 253.0f && b[3] >= 253.0f)
        opaqueA = opaqueB = true;
    else if (isZELTCII)
    {
        // In this format the pair is opaque or translucent as a whole: one end short of 255 lowers
        // the precision of both. The other branch decides for each end on its own.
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
    // A translucent end has one bit less in each colour channel, and blue of A always has one bit
    // less than blue of B.
    const int precA[3] = {opaqueA ? 5 : 4, opaqueA ? 5 : 4, opaqueA ? 4 : 3};
    const int precB[3] = {opaqueB ? 5 : 4, opaqueB ? 5 : 4, opaqueB ? 5 : 4};
    const bool bothOpaque = opaqueA && opaqueB;
    const float d2 = sqDistF(a, b);
    uint32_t packedA = 0, packedB = 0;
    if (d2 >= 64.0f)
    {
        int tieA[3], tieB[3];
        for (int c = 0; c < 3; ++c)
        {
            // Ties are resolved outwards, so rounding does not shrink the range. A value of 4 lies
            // halfway between levels 0 and 8 at 5 bits; if the other end is higher, A takes 0.
            tieA[c] = b[c] < a[c];
            tieB[c] = b[c] >= a[c];
        }
        packedA = roundColour(a, precA, tieA, opaqueA ? 255 : alphaA);
        packedB = roundColour(b, precB, tieB, opaqueB ? 255 : alphaB);
    }
    else if (d2 >= 3.0f)
    {
        // Close colours could round to the same level, so the ends are spread and the inputs are
        // approximated by blends at positions D and F. With a = 100, b = 104 and the middle row,
        // the ends before rounding are 98.5 and 105.5.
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
            const uint8_t aa = bothOpaque ? 255 : RoundTo3BitsAlpha(0, a1[3]);
            const uint8_t ab = bothOpaque ? 255 : RoundTo3BitsAlpha(isZELTCII ? 1 : 0, b1[3]);
            const uint32_t ta = roundColour(a1, precA, tieA, aa);
            const uint32_t tb = roundColour(b1, precB, tieB, ab);
            float err = 0;
            for (int c = 0; c < 4; ++c)
            {
                const int ca = channelOf(ta, c), cb = channelOf(tb, c);
                // Judges the rounded pair by how closely its blends at D and F return to the two
                // inputs, so rounding losses count in the choice of trial.
                const float ea = ca + D * (cb - ca) - a[c];
                const float eb = ca + F * (cb - ca) - b[c];
                err += ea * ea + eb * eb;
            }
            if (t == 0 || err < bestErr)
            {
                bestErr = err;
                packedA = ta;
                packedB = tb;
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
        uint8_t oa[4], ob[4];
        int flags[4];
        // With a squared distance below 3 the inputs are nearly one colour, so a alone, rounded to
        // bytes, stands for both.
        GetSingleColourBestMatchReps(col, punchThrough, isZELTCII, 1, oa, ob, flags);
        float fa[4], fb[4];
        for (int c = 0; c < 4; ++c)
        {
            fa[c] = oa[c];
            fb[c] = ob[c];
        }
        // The matched pair may run opposite to a and b. It is turned round only if that is
        // strictly closer and each channel either has its flag set or holds the same value at both
        // ends.
        const float keep = sqDistF(a, fa) + sqDistF(b, fb);
        const float swap = sqDistF(a, fb) + sqDistF(b, fa);
        bool allowed = true;
        for (int c = 0; c < 4; ++c)
            if (!flags[c] && oa[c] != ob[c])
                allowed = false;
        const bool swapped = swap < keep && allowed;
        packedA = PackPixel(swapped ? ob : oa);
        packedB = PackPixel(swapped ? oa : ob);
    }
    *repA = packedA;
    *repB = packedB;
}

// The four channels side by side; every lane keeps the operations and their
// order of one channel.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double D4 __attribute__((vector_size(32)));
// Comparing vectors yields integer lanes of the same width, all ones for true and zero for false.
// D4 therefore pairs with 64-bit masks and F4 with 32-bit ones.
typedef int64_t L4 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

namespace
{
inline bool anyLane(const L4& m)
{
    return (m[0] | m[1] | m[2] | m[3]) != 0;
}

inline bool anyLane(const I4& m)
{
    return (m[0] | m[1] | m[2] | m[3]) != 0;
}

inline D4 absLanes(const D4& v)
{
    // Casts between vectors of equal size reinterpret the bits rather than convert the values, so
    // this clears just the sign bit of each lane.
    return (D4)((L4)v & 0x7FFFFFFFFFFFFFFFLL);
}

inline F4 absLanes(const F4& v)
{
    return (F4)((I4)v & 0x7FFFFFFF);
}

// x where the mask is set, else y.
inline D4 pickLanes(const L4& mask, const D4& x, const D4& y)
{
    return (D4)(((L4)x & mask) | ((L4)y & ~mask));
}

// Share of a slot's mean error in the update: the reciprocal of
// 4096 (1 - others / 2^18), where `others` counts the pixels of the other
// slots.
double updateShare(int others)
{
    // The bracket equals 4096 - others / 64: 100 pixels in other slots give 4094.4375. From 262144
    // on it is no longer positive, and the share becomes 0 instead of infinite or negative.
    const double bracket = 4096.0 * (1.0 - (double)others / 262144.0);
    return bracket > 0 ? 1.0 / bracket : 0.0;
}

const int kShareTableSize = 256;

// Filled by updateShare itself, so a table entry and the direct call for larger counts agree
// exactly at the border.
struct ShareTable
{
    double Share[kShareTableSize];
    ShareTable()
    {
        for (int i = 0; i < kShareTableSize; ++i)
            Share[i] = updateShare(i);
    }
};
const ShareTable kShares;
} // namespace

// Fits a line through the slots' scaled errors against their weight of B; its values at weights 0
// and 1 are the corrections for A and B. Returns 5 with zero updates when there is nothing to fit,
// 1 when some channel of either update reaches 1.5 in size, and 0 otherwise.
RORO_FLOAT_CLONES int DetermineABUpdates(const int populated[9], const int counts[9], const float errors[9][4],
                                          float updateA[4], float updateB[4])
{
    int N = 0;
    for (int i = 0; i < 9; ++i)
        N += counts[i];
    D4 SE = {0, 0, 0, 0}, SME = {0, 0, 0, 0};
    double M1 = 0, M2 = 0;
    int G = 0;
    float onlyM = 0;
    for (int i = 0; i < 9; ++i)
    {
        if (!populated[i])
            continue;
        const double m = AllModValChoices[i];
        const int others = N - counts[i];
        // The range check covers both sides, since a negative count or one of 256 and more would
        // read outside the table.
        const double s = others >= 0 && others < kShareTableSize ? kShares.Share[others] : updateShare(others);
        const D4 err = {errors[i][0], errors[i][1], errors[i][2], errors[i][3]};
        const D4 e = err * (double)counts[i] * s;
        RORO_ASSERT(!anyLane(e != e));
        SE += e;
        SME += m * e;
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
    const D4 meanE = SE / (double)N;
    F4 fa, fb;
    if (G == 1)
    {
        const F4 mean = __builtin_convertvector(meanE, F4);
        // One weight gives no slope, so the mean error goes to both ends, except that an end which
        // does not contribute at weight 0 or 1 gets no correction.
        fa = onlyM == 1.0f ? F4{} : mean;
        fb = onlyM == 0.0f ? F4{} : mean;
    }
    else
    {
        const double modVariance = M2 / N - meanM * meanM;
        const D4 cov = SME / (double)N - meanE * meanM;
        // Lanes whose slope is limited ignore their quotient; the lanes are
        // picked by masks.
        const D4 quotient = cov / modVariance;
        // Comparing products avoids trusting the quotient when the variance is tiny. A covariance
        // of 0.9 with variance 0.03 exceeds 0.6, so the slope becomes 20 instead of 30.
        const L4 limited = absLanes(cov) > 20.0 * std::fabs(modVariance);
        // A lane that keeps its quotient needs a divisor other than zero; with zero variance, each
        // lane must have been limited or the process aborts.
        RORO_ASSERT(!anyLane(~limited) || std::fabs(modVariance) > 0.0);
        const D4 bound = pickLanes(cov * modVariance >= 0, D4{} + 20.0, D4{} - 20.0);
        const D4 slope = pickLanes(limited, bound, quotient);
        const D4 a = meanE - meanM * slope, b = meanE + (1.0 - meanM) * slope;
        fa = __builtin_convertvector(a, F4);
        fb = __builtin_convertvector(b, F4);
    }
    memcpy(updateA, &fa, sizeof(fa));
    memcpy(updateB, &fb, sizeof(fb));
    return anyLane((absLanes(fa) >= 1.5f) | (absLanes(fb) >= 1.5f)) ? 1 : 0;
}

// Returns the index of the candidate with the smallest squared distance to the pixel and stores
// the signed difference, pixel minus candidate, per channel. The candidate array must hold eight
// colours when an additional set is given, otherwise four.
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
    int best = roro::chooseOfFour(d, twoColour != 0);
    if (!twoColour && numAdditionalSets)
    {
        // Only a strictly smaller distance replaces the current best, so the first four candidates
        // win ties, and among the extra ones this order decides: 6 before 5, 4 and 7. Changing it
        // alters the output.
        static const int order[4] = {6, 5, 4, 7};
        for (int k : order)
            if (d[k] < d[best])
                best = k;
    }
    uint8_t c[4];
    UnpackPixel(cand[best], c);
    for (int k = 0; k < 4; ++k)
        diff[k] = p[k] - c[k];
    *bestDist = d[best];
    return best;
}
