// Search compressor: candidate evaluation of a block's window, the cache of
// recent pairs, and the refinement of one candidate pair.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "roro.h"
#include "roro_assert.h"
#include "roro_internal.h"
#include "singtabmatch.h"

using roro::EvalContext;
using roro::EvalResult;

namespace
{
const uint8_t Compatible43Pairings[6][2] = {{0, 0}, {3, 3}, {0, 2}, {3, 2}, {1, 1}, {2, 1}};

// Index into the 3 x 3 neighbourhood of the upper-left block of a window
// pixel's 2 x 2 group.
inline int groupBase(int i, int j, const FORMAT_DESC* f)
{
    return (i < f->BlockHeight ? 0 : 3) + (j < f->BlockWidth ? 0 : 1);
}

// Bilinear blend of four colours in eighths at the stored precisions, widened
// back to 8 bits.
inline uint32_t blendFour(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, int wx, int wy)
{
    int16_t v[4];
    for (int c = 0; c < 4; ++c)
    {
        const int sh = 8 * c;
        const int mask = c == 3 ? 0xF0 : 0xF8;
        const int a = (int)((p00 >> sh) & mask), b = (int)((p01 >> sh) & mask);
        const int d = (int)((p10 >> sh) & mask), e = (int)((p11 >> sh) & mask);
        const int top = 8 * a + wx * (b - a), bottom = 8 * d + wx * (e - d);
        int r = (8 * top + wy * (bottom - top)) >> 6;
        r = r < 0 ? 0 : (r > 255 ? 255 : r);
        r = c == 3 ? r + ((r & 0xF0) >> 4) : r + ((r & 0xE0) >> 5);
        v[c] = (int16_t)(r > 255 ? 255 : r);
    }
    return (uint32_t)(uint8_t)v[0] | ((uint32_t)(uint8_t)v[1] << 8) | ((uint32_t)(uint8_t)v[2] << 16) |
           ((uint32_t)(uint8_t)v[3] << 24);
}

inline uint32_t mix(uint32_t a, uint32_t b, int wa, int wb)
{
    uint32_t out = 0;
    for (int c = 0; c < 32; c += 8)
    {
        int v = (wa * (int)((a >> c) & 0xFF) + wb * (int)((b >> c) & 0xFF)) >> 3;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        out |= (uint32_t)v << c;
    }
    return out;
}

inline int reReorder(int index)
{
    return (index & 1) ? 4 + (index >> 1) : (index >> 1);
}


inline COLOUR4 toC4(uint32_t v)
{
    COLOUR4 c;
    for (int k = 0; k < 4; ++k)
        c.v[k] = (int32_t)((v >> (8 * k)) & 0xFF);
    return c;
}

inline COLOUR4 maskedC4(uint32_t v)
{
    static const int32_t mask[4] = {0xF8, 0xF8, 0xF8, 0xF0};
    COLOUR4 c = toC4(v);
    for (int k = 0; k < 4; ++k)
        c.v[k] &= mask[k];
    return c;
}

inline uint32_t sqDist(const COLOUR4& a, const COLOUR4& b)
{
    int32_t s = 0;
    for (int c = 0; c < 4; ++c)
        s += (a.v[c] - b.v[c]) * (a.v[c] - b.v[c]);
    return (uint32_t)s;
}

// The pair under test, raw and at stored precision.
struct TestPair
{
    COLOUR4 A, B, MaskedA, MaskedB;
};

// Candidates 0-3 of a palette pixel for the pair under test: neighbour
// colours as they are, the block's own where the palette picks it.
inline void paletteCandidates(const PIXEL_PREP* pp, const TestPair& tp, COLOUR4 cand[4])
{
    for (int k = 0; k < 4; ++k)
        cand[k] = pp->PaletteSelf[k] < 0 ? pp->PaletteColour[k] : (pp->PaletteSelf[k] ? tp.B : tp.A);
}

inline int chooseInline(const COLOUR4& pixel, const COLOUR4 cand[4], bool twoColour, uint32_t* err)
{
    uint32_t d[4];
    for (int k = 0; k < 4; ++k)
        d[k] = sqDist(pixel, cand[k]);
    const int best = roro::chooseOfFour(d, twoColour);
    *err = d[best];
    return best;
}

inline void book(UPDATE_STATS* st, int slot, int32_t weightedUpdate, const int32_t diff[4])
{
    if (slot > 8)
    {
        st->Counts[9]++;
        return;
    }
    st->Counts[slot]++;
    st->Weights[slot] += weightedUpdate;
    for (int c = 0; c < 4; ++c)
        st->DiffSums[slot][c] += (int64_t)weightedUpdate * diff[c];
}

inline void book(UPDATE_STATS* st, int slot, const CONSTRUCT_INFO* ci, const COLOUR4& pixel, const COLOUR4& chosen)
{
    const int32_t diff[4] = {pixel.v[0] - chosen.v[0], pixel.v[1] - chosen.v[1], pixel.v[2] - chosen.v[2],
                             pixel.v[3] - chosen.v[3]};
    book(st, slot, ci->WeightedUpdate, diff);
}

// Plane positions that pad the planes to whole vectors.
const uint8_t kNoPixel = 255;

// Sixteen 16-bit lanes and sixteen 32-bit lanes, which each build
// splits into its vectors. Masks are built by arithmetic (all values here
// are far from the 32-bit limits), which every build maps onto its vectors.
const int kLanes = 16;
static_assert(RORO_PLANE_SIZE % kLanes == 0, "planes hold whole vectors");
// The vectors never cross a call boundary (the helpers are inlined into the
// kernels), so the notes on how wide vectors are passed do not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef int32_t I32x8 __attribute__((vector_size(32)));
typedef int32_t I32x16 __attribute__((vector_size(64)));
typedef int16_t I16x32 __attribute__((vector_size(64)));
typedef uint16_t U16x32 __attribute__((vector_size(64)));
typedef uint32_t U32x16 __attribute__((vector_size(64)));

#define RORO_VECTOR_INLINE inline __attribute__((always_inline))

template <class V, class T> RORO_VECTOR_INLINE V loadV(const T* p)
{
    V v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <class V, class T> RORO_VECTOR_INLINE void storeV(T* p, const V& v)
{
    memcpy(p, &v, sizeof(v));
}

// -1 where a < b, else 0.
template <class V> RORO_VECTOR_INLINE V lessThan(const V& a, const V& b)
{
    return (a - b) >> 31;
}

template <class V> RORO_VECTOR_INLINE V select(const V& mask, const V& a, const V& b)
{
    return (a & mask) | (b & ~mask);
}

// The choice rule of ChooseBestColourMatch on sixteen pixels' errors: 2
// over 1 over 0 on equal errors, 3 only when strictly better; two-colour
// pixels (mask `two`) take 3 unless 0 is strictly better. Errors stay below
// 2^18.
RORO_VECTOR_INLINE void chooseLanes(const I32x16 e[4], const I32x16& two, I32x16* best, I32x16* bestErr)
{
    const I32x16 zero = {};
    const I32x16 m12 = ~lessThan(e[1], e[2]);
    I32x16 err = select(m12, e[2], e[1]);
    I32x16 idx = select(m12, zero + 2, zero + 1);
    const I32x16 m0 = lessThan(e[0], err);
    err = select(m0, e[0], err);
    idx &= ~m0;
    const I32x16 m3 = lessThan(e[3], err);
    err = select(m3, e[3], err);
    idx = select(m3, zero + 3, idx);
    const I32x16 m03 = lessThan(e[0], e[3]);
    *bestErr = select(two, select(m03, e[0], e[3]), err);
    *best = select(two, ~m03 & 3, idx);
}

// Channel c of plane position p in a two-channel plane.
inline int pairIndex(int c, int p)
{
    return 2 * p + (c & 1);
}

// Channels 2h and 2h + 1 of a colour in every pair of lanes.
RORO_VECTOR_INLINE I16x32 pairOf(const COLOUR4& colour, int h)
{
    const uint32_t v = (uint32_t)(uint16_t)colour.v[2 * h] | ((uint32_t)(uint16_t)colour.v[2 * h + 1] << 16);
    return (I16x32)(U32x16{} + v);
}

// Per pixel, the sum of the squared differences of a two-channel plane.
RORO_VECTOR_INLINE I32x16 pairSquares(const I16x32& px, const I16x32& cand)
{
    // |difference| <= 255: its square fits an unsigned 16-bit lane.
    const U16x32 d = (U16x32)(px - cand);
    const U32x16 sq = (U32x16)(d * d);
    return (I32x16)((sq & 0xFFFF) + (sq >> 16));
}

// Candidates 0-3 of sixteen plane positions from `o` in two-channel planes,
// the pixels, and the candidates' squared errors. The blends stay within
// 0..255: the fixed parts and the own colours are masked bytes whose weights
// sum to 64, and candidates 1 and 2 weigh A' and B' by at most eight eighths.
// Palette positions take their candidates from the palette planes.
template <bool Blend, bool Palette>
RORO_VECTOR_INLINE void candidateLanes(const EVAL_PLANES* pl, const TestPair& tp, int o, I16x32 cand[4][2],
                                       I16x32 px[2], I32x16 err[4])
{
    const int q = 2 * o;
    const I16x32 self = loadV<I16x32>(&pl->SelfWeight[q]);
    const I16x32 w1a = loadV<I16x32>(&pl->BlendWeights[0][q]), w1b = loadV<I16x32>(&pl->BlendWeights[1][q]);
    const I16x32 w2a = loadV<I16x32>(&pl->BlendWeights[2][q]), w2b = loadV<I16x32>(&pl->BlendWeights[3][q]);
    // Alpha, the upper lane of each pair in the second plane.
    const I16x32 alpha = (I16x32)(U32x16{} + 0xFFFF0000u);
    for (int k = 0; k < 4; ++k)
        err[k] = I32x16{};
    for (int h = 0; h < 2; ++h)
    {
        for (int k = 0; k < 4; ++k)
            cand[k][h] = I16x32{};
        if (Blend)
        {
            I16x32 a = (loadV<I16x32>(&pl->FixedA[h][q]) + self * pairOf(tp.MaskedA, h)) >> 6;
            I16x32 b = (loadV<I16x32>(&pl->FixedB[h][q]) + self * pairOf(tp.MaskedB, h)) >> 6;
            // Back to 8 bits: colour from 5 bits, alpha from 4.
            if (h == 0)
            {
                a += a >> 5;
                b += b >> 5;
            }
            else
            {
                a += select(alpha, a >> 4, a >> 5);
                b += select(alpha, b >> 4, b >> 5);
            }
            cand[0][h] = a;
            cand[1][h] = (w1a * a + w1b * b) >> 3;
            cand[2][h] = ((w2a * a + w2b * b) >> 3) & loadV<I16x32>(&pl->Keep2[h][q]);
            cand[3][h] = b;
        }
        if (Palette)
        {
            // The blends are zero at palette pixels, the palette planes
            // elsewhere.
            const I16x32 ownA = pairOf(tp.A, h), ownB = pairOf(tp.B, h);
            for (int k = 0; k < 4; ++k)
                cand[k][h] |= (loadV<I16x32>(&pl->PaletteSelfA[k][q]) & ownA) |
                              (loadV<I16x32>(&pl->PaletteSelfB[k][q]) & ownB) |
                              loadV<I16x32>(&pl->PaletteFixed[k][h][q]);
        }
        px[h] = loadV<I16x32>(&pl->Pixel[h][q]);
        for (int k = 0; k < 4; ++k)
            err[k] += pairSquares(px[h], cand[k][h]);
    }
}

// Candidates 0-3, their errors and the choice for the first `count` plane
// positions (rounded up to whole vectors), sixteen pixels at a time.
RORO_VECTOR_CLONES void computeCandidates(EVAL_PLANES* pl, const TestPair& tp, int count)
{
    for (int o = 0; o < count; o += kLanes)
    {
        I16x32 cand[4][2], px[2];
        I32x16 err[4];
        candidateLanes<true, false>(pl, tp, o, cand, px, err);
        for (int k = 0; k < 4; ++k)
        {
            for (int h = 0; h < 2; ++h)
                storeV(&pl->Cand[k][h][2 * o], cand[k][h]);
            storeV(&pl->Err[k][o], err[k]);
        }
        I32x16 best, bestErr;
        chooseLanes(err, loadV<I32x16>(&pl->TwoColour[o]), &best, &bestErr);
        storeV(&pl->Best[o], best);
        storeV(&pl->BestErr[o], bestErr);
    }
}

inline void diffPlanes(const EVAL_PLANES* pl, int k, int p, int32_t diff[4])
{
    for (int c = 0; c < 4; ++c)
        diff[c] = pl->Pixel[c >> 1][pairIndex(c, p)] - pl->Cand[k][c >> 1][pairIndex(c, p)];
}

// A palette pixel: its candidates come from the neighbours' colours as they are.
inline uint32_t evalPalettePixel(const PIXEL_PREP* pp, const TestPair& tp, int* k, COLOUR4* chosen)
{
    COLOUR4 cand[4];
    uint32_t err;
    paletteCandidates(pp, tp, cand);
    *k = chooseInline(pp->Pixel, cand, false, &err);
    *chosen = cand[*k];
    return err;
}

// Sums of the lanes of up to eight vectors, lane j of the result for
// vector j. Every sum taken here stays within 32 bits.
RORO_VECTOR_INLINE I32x8 sumLanes8(const I32x16 v[8])
{
    I32x8 h[8];
    for (int j = 0; j < 8; ++j)
        h[j] = __builtin_shufflevector(v[j], v[j], 0, 1, 2, 3, 4, 5, 6, 7) +
               __builtin_shufflevector(v[j], v[j], 8, 9, 10, 11, 12, 13, 14, 15);
    I32x8 t[4];
    for (int j = 0; j < 4; ++j)
        t[j] = __builtin_shufflevector(h[2 * j], h[2 * j + 1], 0, 8, 1, 9, 4, 12, 5, 13) +
               __builtin_shufflevector(h[2 * j], h[2 * j + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    I32x8 u[2];
    for (int j = 0; j < 2; ++j)
        u[j] = __builtin_shufflevector(t[2 * j], t[2 * j + 1], 0, 1, 8, 9, 4, 5, 12, 13) +
               __builtin_shufflevector(t[2 * j], t[2 * j + 1], 2, 3, 10, 11, 6, 7, 14, 15);
    return __builtin_shufflevector(u[0], u[1], 0, 1, 2, 3, 8, 9, 10, 11) +
           __builtin_shufflevector(u[0], u[1], 4, 5, 6, 7, 12, 13, 14, 15);
}

// The slots in use, ascending.
struct SlotList
{
    int Slot[10];
    int Num;
};

// What sixteen inner plane positions book: the slot of the chosen candidate
// (15 where nothing is booked), the count and update weight in one lane
// (weight + 2^24: the at most 49 booked pixels keep the weight sum within
// +-2^22 and the count within bits 24-30), and the weighted differences per
// channel.
struct LaneBooking
{
    I32x16 Slot, CountWeight, Diff[4];
};

const int kCountShift = 24;
// Lane sums of one evaluation: two errors, then five per slot, in whole
// groups of eight.
const int kMaxSums = (2 + 5 * 10 + 7) & ~7;

// The count and the weight sum of a summed count-and-weight lane.
inline void splitCountWeight(int32_t total, int32_t* count, int32_t* weight)
{
    *weight = (int32_t)((uint32_t)total << (32 - kCountShift)) >> (32 - kCountShift);
    *count = (total - *weight) >> kCountShift;
}

// Sixteen plane positions from `o`: candidates, choice and errors, added to
// the inner and outer error lanes; with `booking`, what the positions book.
template <bool Blend, bool Palette>
RORO_VECTOR_INLINE void evalLanes4bpp(const EVAL_PLANES* pl, const TestPair& tp, int o, I32x16* innerErr,
                                      I32x16* outerErr, LaneBooking* booking)
{
    const I32x16 zero = {};
    const I32x16 iota = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    I16x32 cand[4][2], px[2];
    I32x16 err[4];
    candidateLanes<Blend, Palette>(pl, tp, o, cand, px, err);
    I32x16 best, bestErr;
    chooseLanes(err, zero, &best, &bestErr);
    const I32x16 real = loadV<I32x16>(&pl->Real[o]);
    const I32x16 e = bestErr & real;
    const I32x16 inner = lessThan(iota + o, zero + pl->NumInner);
    *innerErr += e & inner;
    *outerErr += e & ~inner;
    if (!booking)
        return;
    booking->Slot = (loadV<I32x16>(&pl->SlotNibbles[o]) >> (best << 2)) & 15;
    const I32x16 wu = loadV<I32x16>(&pl->WeightedUpdate[o]);
    booking->CountWeight = wu + (1 << kCountShift);
    // A pixel's mask covers both lanes of its pairs.
    const I16x32 k0 = (I16x32)lessThan(best, zero + 1), k1 = (I16x32)lessThan(best, zero + 2),
                 k2 = (I16x32)lessThan(best, zero + 3);
    for (int h = 0; h < 2; ++h)
    {
        const I16x32 chosen = select(k0, cand[0][h], select(k1, cand[1][h], select(k2, cand[2][h], cand[3][h])));
        const I32x16 d = (I32x16)(px[h] - chosen);
        booking->Diff[2 * h] = wu * ((d << 16) >> 16);
        booking->Diff[2 * h + 1] = wu * (d >> 16);
    }
}

// Candidates, choice, errors and update statistics of sixteen plane
// positions at a time. Padding is not real. Every per-lane sum covers at most
// ten vectors: |update weight x difference| < 2^24 keeps it and every lane
// total within 32 bits.
RORO_VECTOR_CLONES EvalResult evalAll4bpp(const EVAL_PLANES* pl, const TestPair& tp, UPDATE_STATS* st,
                                          bool withOutside)
{
    const int n = withOutside ? pl->NumAll : pl->NumInner;
    SlotList used;
    used.Num = 0;
    for (uint32_t left = st ? pl->SlotsUsed : 0; left; left &= left - 1)
        used.Slot[used.Num++] = __builtin_ctz(left);
    I32x16 innerErr = {}, outerErr = {};
    LaneBooking booking[RORO_PLANE_SIZE / kLanes];
    int numBooked = 0;
    // Groups of plain pixels, of palette pixels or of both.
    for (int o = 0; o < n; o += kLanes)
    {
        const int kind = pl->GroupKind[o / kLanes];
        if (!kind)
            continue;
        LaneBooking* b = used.Num && o < pl->NumInner ? &booking[numBooked++] : nullptr;
        if (kind == 1)
            evalLanes4bpp<true, false>(pl, tp, o, &innerErr, &outerErr, b);
        else if (kind == 2)
            evalLanes4bpp<false, true>(pl, tp, o, &innerErr, &outerErr, b);
        else
            evalLanes4bpp<true, true>(pl, tp, o, &innerErr, &outerErr, b);
    }
    // Per slot in use: count, weight and four difference sums, eight
    // vectors' lanes summed at a time.
    I32x16 sums[kMaxSums];
    int numSums = 0;
    sums[numSums++] = innerErr;
    sums[numSums++] = outerErr;
    for (int j = 0; j < used.Num; ++j)
    {
        const int s = used.Slot[j];
        I32x16 countWeight = {}, diff[4] = {};
        for (int g = 0; g < numBooked; ++g)
        {
            const LaneBooking& b = booking[g];
            const I32x16 m = b.Slot == s;
            countWeight += b.CountWeight & m;
            for (int c = 0; c < 4; ++c)
                diff[c] += b.Diff[c] & m;
        }
        sums[numSums++] = countWeight;
        if (s > 8)
            continue;
        for (int c = 0; c < 4; ++c)
            sums[numSums++] = diff[c];
    }
    while (numSums & 7)
        sums[numSums++] = I32x16{};
    int32_t total[kMaxSums];
    for (int j = 0; j < numSums; j += 8)
    {
        const I32x8 r = sumLanes8(sums + j);
        memcpy(total + j, &r, sizeof(r));
    }
    RORO_ASSERT(total[0] >= 0 && (!withOutside || total[1] >= 0));
    EvalResult r{(uint64_t)total[0], withOutside ? (uint64_t)total[1] : 0};
    if (!st)
        return r;
    // Every statistic is written, those of the slots not in use as zero.
    const int32_t* t = total + 2;
    for (int s = 0, j = 0; s < 10; ++s)
    {
        int32_t count = 0, weight = 0, diff[4] = {0, 0, 0, 0};
        if (j < used.Num && used.Slot[j] == s)
        {
            ++j;
            splitCountWeight(*t++, &count, &weight);
            if (s <= 8)
                for (int c = 0; c < 4; ++c)
                    diff[c] = *t++;
            else
                weight = 0;
        }
        st->Counts[s] = count;
        st->Weights[s] = weight;
        for (int c = 0; c < 4; ++c)
            st->DiffSums[s][c] = diff[c];
    }
    return r;
}

// Graphics-like blocks: the plain block pixels of one region share one
// modulation value.
RORO_VECTOR_CLONES EvalResult evalGroups4bpp(const CONSTRUCT_INFO* table, const PIXEL_PREP* prep, EVAL_PLANES* pl, const TestPair& tp,
                          const FORMAT_DESC* f, const uint8_t* regionLabels, const uint8_t* pixelOrder,
                          UPDATE_STATS* st, bool withOutside)
{
    EvalResult r{0, 0};
    const int n = f->WindowWidth * f->WindowHeight;
    computeCandidates(pl, tp, withOutside ? pl->NumAll : pl->NumInner);
    uint8_t members[2][RORO_MAX_WINDOW_PIXELS];
    int p = 0;
    while (p < n)
    {
        const uint8_t label = regionLabels[pixelOrder[p]];
        uint64_t tot[2][2][4];
        memset(tot, 0, sizeof(tot));
        int numMembers[2] = {0, 0};
        bool hasOutside = false;
        for (; p < n && regionLabels[pixelOrder[p]] == label; ++p)
        {
            const int idx = pixelOrder[p];
            const int pos = pl->Position[idx];
            const bool inner = pos < pl->NumInner;
            if (!inner && !withOutside)
                continue;
            const CONSTRUCT_INFO* ci = &table[idx];
            // Four-channel formats have no additional candidates.
            if (ci->UsePalette)
            {
                int k;
                COLOUR4 chosen;
                const uint32_t err = evalPalettePixel(&prep[idx], tp, &k, &chosen);
                if (!inner)
                    r.OutsideError += err;
                else
                {
                    r.BlockError += err;
                    if (st)
                        book(st, ci->CandSlots[k], ci, prep[idx].Pixel, chosen);
                }
                continue;
            }
            const int kind = ci->IsPunchThrough ? 1 : 0;
            const int place = inner ? 0 : 1;
            for (int k = 0; k < 4; ++k)
                tot[kind][place][k] += (uint32_t)pl->Err[k][pos];
            if (place)
                hasOutside = true;
            else
                members[kind][numMembers[kind]++] = (uint8_t)pos;
        }
        auto bookGroup = [&](int kind, int k) {
            if (!st)
                return;
            for (int m = 0; m < numMembers[kind]; ++m)
            {
                const int pos = members[kind][m];
                int32_t diff[4];
                diffPlanes(pl, k, pos, diff);
                book(st, pl->Slots[k][pos], pl->WeightedUpdate[pos], diff);
            }
        };
        if (numMembers[0] && numMembers[1])
        {
            int best = 0;
            uint64_t bestErr = 0;
            for (int q = 0; q < 6; ++q)
            {
                const uint64_t e = tot[0][0][Compatible43Pairings[q][0]] + tot[1][0][Compatible43Pairings[q][1]];
                if (q == 0 || e < bestErr)
                {
                    bestErr = e;
                    best = q;
                }
            }
            const int k0 = Compatible43Pairings[best][0], k1 = Compatible43Pairings[best][1];
            r.BlockError += bestErr;
            bookGroup(0, k0);
            bookGroup(1, k1);
            if (withOutside)
                r.OutsideError += tot[0][1][k0] + tot[1][1][k1];
        }
        else if (numMembers[0] || numMembers[1])
        {
            const int kind = numMembers[0] ? 0 : 1;
            const uint64_t* t = tot[kind][0];
            int k = 0;
            if (t[3] <= t[k])
                k = 3;
            if (t[1] < t[k])
                k = 1;
            if (t[2] < t[k])
                k = 2;
            r.BlockError += t[k];
            bookGroup(kind, k);
            if (withOutside)
                r.OutsideError += tot[0][1][k] + tot[1][1][k];
        }
        else if (hasOutside && withOutside)
        {
            uint64_t least = UINT64_MAX;
            for (int k = 0; k < 4; ++k)
                least = std::min<uint64_t>(least, tot[0][1][k] + tot[1][1][k]);
            r.OutsideError += least;
        }
    }
    return r;
}

RORO_VECTOR_CLONES EvalResult evalAll2bpp(const CONSTRUCT_INFO* table, EVAL_PLANES* pl, const TestPair& tp, const FORMAT_DESC* f,
                       UPDATE_STATS* st, bool withOutside)
{
    EvalResult r{0, 0};
    const int ww = f->WindowWidth, wh = f->WindowHeight;
    computeCandidates(pl, tp, pl->NumAll);
    uint8_t weights[RORO_MAX_WINDOW_PIXELS];
    for (int p = 0; p < pl->NumAll; ++p)
    {
        const int idx = pl->WindowIndex[p];
        if (idx == kNoPixel)
            continue;
        const CONSTRUCT_INFO* ci = &table[idx];
        if (ci->PixelsMode > C2bpp_2col)
            continue;
        const int k = pl->Best[p];
        const uint32_t err = (uint32_t)pl->BestErr[p];
        RORO_ASSERT(err < (uint32_t)INT_MAX);
        weights[idx] = StdWeightMapU8[k];
        if (p >= pl->NumInner)
        {
            if (withOutside)
                r.OutsideError += err;
        }
        else
        {
            r.BlockError += err;
            if (st)
            {
                int32_t diff[4];
                diffPlanes(pl, k, p, diff);
                book(st, pl->Slots[k][p], pl->WeightedUpdate[p], diff);
            }
        }
    }
    for (int i = 0; i < wh; ++i)
        for (int j = 0; j < ww; ++j)
        {
            const int idx = i * ww + j;
            const CONSTRUCT_INFO* ci = &table[idx];
            if (ci->PixelsMode <= C2bpp_2col)
                continue;
            RORO_ASSERT(ci->PixelsMode <= C2bpp_interp_vert);
            const int p = pl->Position[idx];
            const bool inner = p < pl->NumInner;
            if (!inner && !withOutside)
                continue;
            int sum = 0, cnt = 0;
            if (ci->PixelsMode != C2bpp_interp_vert)
            {
                if (j > 0)
                {
                    sum += weights[idx - 1];
                    ++cnt;
                }
                if (j < ww - 1)
                {
                    sum += weights[idx + 1];
                    ++cnt;
                }
            }
            if (ci->PixelsMode != C2bpp_interp_horiz)
            {
                if (i > 0)
                {
                    sum += weights[idx - ww];
                    ++cnt;
                }
                if (i < wh - 1)
                {
                    sum += weights[idx + ww];
                    ++cnt;
                }
            }
            const int w = cnt ? (sum + cnt / 2) / cnt : 0;
            uint32_t err = 0;
            int32_t diff[4];
            for (int c = 0; c < 4; ++c)
            {
                const int i = pairIndex(c, p);
                const int32_t colour = ((8 - w) * pl->Cand[0][c >> 1][i] + w * pl->Cand[3][c >> 1][i]) >> 3;
                diff[c] = pl->Pixel[c >> 1][i] - colour;
                err += (uint32_t)(diff[c] * diff[c]);
            }
            if (!inner)
                r.OutsideError += err;
            else
            {
                r.BlockError += err;
                if (st)
                    book(st, w, ci->WeightedUpdate, diff);
            }
        }
    return r;
}

// Slots of the neighbourhood that hold the block under test.
int selfSlots(const ORC_PARAMS* orc, int slots[9])
{
    int n = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
        {
            const bool rowSelf = r == 1 || orc->NumBlocksY == 1;
            const bool colSelf = c == 1 || orc->NumBlocksX == 1;
            if (rowSelf && colSelf)
                slots[n++] = r * 3 + c;
        }
    return n;
}

// Zeroes the statistics in whole vectors, the last one overlapping.
inline void clearStats(UPDATE_STATS* st)
{
    static_assert(sizeof(UPDATE_STATS) >= sizeof(I32x16), "statistics fill at least a vector");
    const I32x16 zero = {};
    char* p = reinterpret_cast<char*>(st);
    for (size_t at = 0; at + sizeof(zero) < sizeof(*st); at += sizeof(zero))
        memcpy(p + at, &zero, sizeof(zero));
    memcpy(p + sizeof(*st) - sizeof(zero), &zero, sizeof(zero));
}

// Whether one of the first `count` keys may be `key`: all sixteen compared at
// once, as most pairs are not in the cache.
RORO_VECTOR_CLONES bool mayHoldKey(const uint64_t keys[RORO_EVAL_CACHE_SIZE], int count, uint64_t key)
{
    typedef uint64_t U64x8 __attribute__((vector_size(64)));
    static_assert(RORO_EVAL_CACHE_SIZE == 16, "two vectors of keys");
    const U64x8 k = U64x8{} + key, n = U64x8{} + (uint64_t)count;
    const U64x8 iota = {0, 1, 2, 3, 4, 5, 6, 7};
    U64x8 low, high;
    memcpy(&low, keys, sizeof(low));
    memcpy(&high, keys + 8, sizeof(high));
    // Top bit of (x - 1) & ~x: x is zero; of i - n: i is below n.
    const U64x8 x = low ^ k, y = high ^ k;
    const U64x8 hit = (((x - 1) & ~x & (iota - n)) | ((y - 1) & ~y & (iota + 8 - n))) >> 63;
    U64x8 fold = hit | __builtin_shufflevector(hit, hit, 4, 5, 6, 7, 0, 1, 2, 3);
    fold |= __builtin_shufflevector(fold, fold, 2, 3, 0, 1, 6, 7, 4, 5);
    fold |= __builtin_shufflevector(fold, fold, 1, 0, 3, 2, 5, 4, 7, 6);
    return fold[0] != 0;
}

// Without `st` the update statistics are not gathered.
EvalResult evaluateWindow(const EvalContext& ctx, uint32_t A, uint32_t B, UPDATE_STATS* st, bool withOutside)
{
    const TestPair tp{toC4(A), toC4(B), maskedC4(A), maskedC4(B)};
    // The plain 4 bpp evaluation writes every statistic; the others add to
    // cleared ones.
    if (ctx.Format->numBPP == 4 && !ctx.Graphics)
        return evalAll4bpp(ctx.Planes, tp, st, withOutside);
    if (st)
        clearStats(st);
    if (ctx.Format->numBPP == 2)
        return evalAll2bpp(ctx.Table, ctx.Planes, tp, ctx.Format, st, withOutside);
    return evalGroups4bpp(ctx.Table, ctx.Prep, ctx.Planes, tp, ctx.Format, ctx.RegionLabels, ctx.PixelOrder, st,
                          withOutside);
}
} // namespace

namespace roro
{
// evaluateWindow through the context's cache of recent pairs. The block
// error and the statistics do not depend on whether the outside pixels are
// evaluated too.
EvalResult evaluate(const EvalContext& ctx, uint32_t A, uint32_t B, const UPDATE_STATS** st, bool withOutside)
{
    EVAL_CACHE* cache = ctx.Cache;
    const uint64_t key = (uint64_t)A | ((uint64_t)B << 32);
    int e = cache->Count;
    if (mayHoldKey(cache->Keys, cache->Count, key))
    {
        e = 0;
        while (e < cache->Count && cache->Keys[e] != key)
            ++e;
    }
    EVAL_CACHE_ENTRY* entry = nullptr;
    if (e < cache->Count)
    {
        entry = &cache->Entries[e];
        if ((entry->HasOutside || !withOutside) && (entry->HasStats || !st))
        {
            if (st)
                *st = &entry->Stats;
            return EvalResult{entry->BlockError, withOutside ? entry->OutsideError : 0};
        }
    }
    else
    {
        entry = &cache->Entries[cache->Next];
        cache->Keys[cache->Next] = key;
        cache->Next = (cache->Next + 1) % RORO_EVAL_CACHE_SIZE;
        cache->Count = std::min(cache->Count + 1, RORO_EVAL_CACHE_SIZE);
        entry->HasOutside = entry->HasStats = 0;
    }
    const EvalResult r = evaluateWindow(ctx, A, B, st ? &entry->Stats : nullptr, withOutside);
    entry->BlockError = r.BlockError;
    if (withOutside)
    {
        entry->OutsideError = r.OutsideError;
        entry->HasOutside = 1;
    }
    if (st)
    {
        entry->HasStats = 1;
        *st = &entry->Stats;
    }
    return r;
}

// Folds the neighbours' colours into every window pixel's blend; the slots
// that wrap onto the block itself count as the block under test.
void preparePixels(const CONSTRUCT_INFO* table, const P_PIXEL* window, const FORMAT_DESC* f, const ORC_PARAMS* orc,
                   const uint32_t neighA[9], const uint32_t neighB[9], PIXEL_PREP* prep, EVAL_PLANES* pl)
{
    int self[9];
    const int nSelf = selfSlots(orc, self);
    bool isSelf[9] = {};
    for (int k = 0; k < nSelf; ++k)
        isSelf[self[k]] = true;
    const int ww = f->WindowWidth, wh = f->WindowHeight;
    // Plane order: the inner plain pixels row by row, the inner palette
    // pixels from the next whole vector on, padding to a whole vector of
    // eight, then the outer ring.
    const int inner = (ww - 2) * (wh - 2);
    int innerPlain = 0, innerPalette = 0;
    pl->NumPalette = 0;
    for (int idx = 0; idx < ww * wh; ++idx)
    {
        pl->NumPalette += table[idx].UsePalette;
        if (!table[idx].IsEdgePixel)
            ++(table[idx].UsePalette ? innerPalette : innerPlain);
    }
    const int paletteStart = innerPalette ? (innerPlain + kLanes - 1) & ~(kLanes - 1) : innerPlain;
    const int innerPadded = (paletteStart + innerPalette + 7) & ~7;
    pl->NumInner = innerPadded;
    pl->NumAll = (innerPadded + ww * wh - inner + 7) & ~7;
    RORO_ASSERT(pl->NumAll <= RORO_PLANE_SIZE);
    // The evaluators read whole vectors up to NumAll: those positions are
    // cleared, the rest of the planes is never read.
    const int clear = (pl->NumAll + kLanes - 1) & ~(kLanes - 1);
    auto clearPairs = [clear](int16_t* plane, int count) {
        for (int n = 0; n < count; ++n)
            memset(plane + n * RORO_PAIR_SIZE, 0, 2 * clear * sizeof(int16_t));
    };
    auto clearLanes = [clear](int32_t* plane, int count) {
        for (int n = 0; n < count; ++n)
            memset(plane + n * RORO_PLANE_SIZE, 0, clear * sizeof(int32_t));
    };
    clearPairs(pl->Pixel[0], 2);
    clearPairs(pl->FixedA[0], 2);
    clearPairs(pl->FixedB[0], 2);
    clearPairs(pl->SelfWeight, 1);
    clearPairs(pl->BlendWeights[0], 4);
    clearPairs(pl->Keep2[0], 2);
    clearLanes(pl->Real, 1);
    clearLanes(pl->Slots[0], 4);
    for (int p = 0; p < clear; ++p)
        pl->SlotNibbles[p] = 0xFFFF;
    clearLanes(pl->TwoColour, 1);
    memset(pl->WindowIndex, kNoPixel, sizeof(pl->WindowIndex));
    memset(pl->GroupKind, 0, sizeof(pl->GroupKind));
    pl->SlotsUsed = 0;
    if (pl->NumPalette)
    {
        clearPairs(pl->PaletteSelfA[0], 4);
        clearPairs(pl->PaletteSelfB[0], 4);
        clearPairs(pl->PaletteFixed[0][0], 8);
    }
    // The neighbours' colours at their stored precisions.
    int16_t storedA[9][4], storedB[9][4];
    for (int n = 0; n < 9; ++n)
        for (int c = 0; c < 4; ++c)
        {
            const uint32_t mask = c == 3 ? 0xF0u : 0xF8u;
            storedA[n][c] = (int16_t)((neighA[n] >> (8 * c)) & mask);
            storedB[n][c] = (int16_t)((neighB[n] >> (8 * c)) & mask);
        }
    int nextPlain = 0, nextPalette = paletteStart, nextOuter = innerPadded;
    for (int i = 0; i < wh; ++i)
        for (int j = 0; j < ww; ++j)
        {
            const int idx = i * ww + j;
            const CONSTRUCT_INFO* ci = &table[idx];
            const int p = ci->IsEdgePixel ? nextOuter++ : (ci->UsePalette ? nextPalette++ : nextPlain++);
            pl->Position[idx] = (uint8_t)p;
            pl->WindowIndex[p] = (uint8_t)idx;
            pl->GroupKind[p / kLanes] |= ci->UsePalette ? 2 : 1;
        }
    RORO_ASSERT(nextPlain == innerPlain && nextPalette == paletteStart + innerPalette &&
                nextOuter - innerPadded == ww * wh - inner);
    for (int i = 0; i < wh; ++i)
        for (int j = 0; j < ww; ++j)
        {
            const int idx = i * ww + j;
            const int p = pl->Position[idx];
            const CONSTRUCT_INFO* ci = &table[idx];
            PIXEL_PREP* pp = &prep[idx];
            pp->Pixel = toC4(PackPixel(window[idx].rgba));
            for (int c = 0; c < 4; ++c)
            {
                pl->Pixel[c >> 1][pairIndex(c, p)] = (int16_t)pp->Pixel.v[c];
                pl->Keep2[c >> 1][pairIndex(c, p)] = ((ci->Cand2Mask >> (8 * c)) & 0xFF) ? -1 : 0;
            }
            for (int k = 0; k < 4; ++k)
                pl->Slots[k][p] = ci->CandSlots[k];
            RORO_ASSERT(ci->WeightedUpdate > -(1 << 16) && ci->WeightedUpdate < (1 << 16));
            pl->WeightedUpdate[p] = ci->WeightedUpdate;
            pl->Real[p] = -1;
            if (p < innerPadded)
            {
                int32_t nibbles = 0;
                for (int k = 0; k < 4; ++k)
                {
                    const int slot = std::min<int>(ci->CandSlots[k], 9);
                    pl->SlotsUsed |= 1u << slot;
                    nibbles |= slot << (4 * k);
                }
                pl->SlotNibbles[p] = nibbles;
            }
            pl->TwoColour[p] = f->numBPP == 2 && ci->PixelsMode == C2bpp_2col ? -1 : 0;
            const int base = groupBase(i, j, f);
            const int slots[4] = {base, base + 1, base + 3, base + 4};
            if (ci->UsePalette)
            {
                for (int k = 0; k < 4; ++k)
                {
                    const int sel = ci->ColourSel[k];
                    const int slot = slots[(sel >> 1) & 3];
                    if (isSelf[slot])
                    {
                        pp->PaletteSelf[k] = (int8_t)(sel & 1);
                        int16_t* mask = (sel & 1 ? pl->PaletteSelfB : pl->PaletteSelfA)[k];
                        mask[2 * p] = mask[2 * p + 1] = -1;
                    }
                    else
                    {
                        pp->PaletteSelf[k] = -1;
                        pp->PaletteColour[k] = toC4((sel & 1) ? neighB[slot] : neighA[slot]);
                        for (int c = 0; c < 4; ++c)
                            pl->PaletteFixed[k][c >> 1][pairIndex(c, p)] = (int16_t)pp->PaletteColour[k].v[c];
                    }
                }
                continue;
            }
            const int16_t blend[4] = {ci->ColourSel[2], ci->ColourSel[3], ci->Cand2Weights[0], ci->Cand2Weights[1]};
            for (int w = 0; w < 4; ++w)
                pl->BlendWeights[w][2 * p] = pl->BlendWeights[w][2 * p + 1] = blend[w];
            const int wx = ci->ColourSel[0], wy = ci->ColourSel[1];
            const int coef[4] = {(8 - wx) * (8 - wy), wx * (8 - wy), (8 - wx) * wy, wx * wy};
            // The sums stay within 64 x 248.
            int32_t selfWeight = 0;
            int16_t fixedA[4] = {0, 0, 0, 0}, fixedB[4] = {0, 0, 0, 0};
            for (int k = 0; k < 4; ++k)
            {
                if (isSelf[slots[k]])
                {
                    selfWeight += coef[k];
                    continue;
                }
                for (int c = 0; c < 4; ++c)
                {
                    fixedA[c] = (int16_t)(fixedA[c] + coef[k] * storedA[slots[k]][c]);
                    fixedB[c] = (int16_t)(fixedB[c] + coef[k] * storedB[slots[k]][c]);
                }
            }
            pl->SelfWeight[2 * p] = pl->SelfWeight[2 * p + 1] = (int16_t)selfWeight;
            for (int c = 0; c < 4; ++c)
            {
                pl->FixedA[c >> 1][pairIndex(c, p)] = fixedA[c];
                pl->FixedB[c >> 1][pairIndex(c, p)] = fixedB[c];
            }
        }
}
} // namespace roro

namespace
{
void toFloats(uint32_t v, float out[4])
{
    for (int c = 0; c < 4; ++c)
        out[c] = (float)((v >> (8 * c)) & 0xFF);
}

// Mean weighted residual per slot (in 4096ths) for the update step.
RORO_FLOAT_CLONES int statsToUpdates(const UPDATE_STATS* st, float updateA[4], float updateB[4])
{
    typedef double D4 __attribute__((vector_size(32)));
    typedef int64_t I64x4 __attribute__((vector_size(32)));
    typedef float F4 __attribute__((vector_size(16)));
    // Exact conversion of integers below 2^51 in size: the integer added to
    // the bits of 2^52 + 2^51 gives that number plus the integer.
    const double magic = 6755399441055744.0;
    int64_t magicBits;
    memcpy(&magicBits, &magic, sizeof(magic));
    int populated[9], counts[9];
    float errors[9][4];
    for (int s = 0; s < 9; ++s)
    {
        counts[s] = st->Counts[s];
        populated[s] = st->Counts[s] > 0 && st->Weights[s] > 0;
        F4 e = {0, 0, 0, 0};
        if (populated[s])
        {
            // The sums stay within 2^32 in size.
            I64x4 sums;
            memcpy(&sums, st->DiffSums[s], sizeof(sums));
            const D4 d = (D4)(sums + magicBits) - magic;
            e = __builtin_convertvector(4096.0 * d / (double)st->Weights[s], F4);
        }
        memcpy(errors[s], &e, sizeof(e));
    }
    return DetermineABUpdates(populated, counts, errors, updateA, updateB);
}
} // namespace

namespace
{
// The refinement of one candidate pair, an iteration at a time.
class Refinement
{
public:
    Refinement(CANDIDATE* cand, const ORIENTED_BBOX* box, const EvalContext& ctx, const ORC_PARAMS* orc,
               int punchThrough, int maxIts, int clampToBox)
        : m_Cand(cand), m_Box(box), m_Ctx(ctx), m_IsII((int)orc->Format.IsZELTCII), m_PunchThrough(punchThrough),
          m_MaxIts(maxIts), m_ClampToBox(clampToBox), m_A0(cand->RepA), m_B0(cand->RepB), m_A(m_A0), m_B(m_B0),
          m_BestA(m_A0), m_BestB(m_B0)
    {
        RORO_ASSERT(maxIts >= 1);
    }

    bool Done() const { return m_Done; }

    // One iteration; the last one writes the candidate.
    void Step()
    {
        if (!iterate())
        {
            finish();
            m_Done = true;
        }
    }

private:
    // False once the refinement stops.
    bool iterate()
    {
        const int i = m_I++;
        const int maxIts = m_MaxIts;
        const UPDATE_STATS* st = nullptr;
        // The last iteration's statistics are never used.
        const EvalResult er = evaluate(m_Ctx, m_A, m_B, i == maxIts - 1 ? nullptr : &st, i == 0);
        if (i == 0)
            m_Outside = er.OutsideError;
        m_Total = er.BlockError + m_Outside;
        if (i == 0)
        {
            m_Initial = m_Best = m_Total;
            m_BestA = m_A;
            m_BestB = m_B;
        }
        else if (m_Total < m_Best)
        {
            m_Best = m_Total;
            m_BestA = m_A;
            m_BestB = m_B;
        }
        if (i == maxIts - 1)
        {
            if (m_Initial < m_Total)
            {
                m_A = m_A0;
                m_B = m_B0;
                m_Total = m_Initial;
            }
            return false;
        }
        if (i == maxIts - 2 && m_Best < m_Total)
        {
            float fa[4], fb[4];
            toFloats(m_BestA, fa);
            toFloats(m_BestB, fb);
            uint32_t ra, rb;
            MapToRepresentableColours(m_IsII, m_PunchThrough, fa, fb, &ra, &rb);
            if (ra != m_A0 || rb != m_B0)
            {
                m_Remembered = true;
                m_RemA = ra;
                m_RemB = rb;
            }
        }
        float dA[4], dB[4];
        const int action = statsToUpdates(st, dA, dB);
        RORO_ASSERT(action >= 0 && action <= 5);
        float fa[4], fb[4];
        toFloats(m_A, fa);
        toFloats(m_B, fb);
        for (int c = 0; c < 4; ++c)
        {
            fa[c] += dA[c];
            fb[c] += dB[c];
        }
        if (m_ClampToBox)
        {
            ClampToOrientedBBox(m_Box, fa);
            ClampToOrientedBBox(m_Box, fb);
        }
        uint32_t na, nb;
        if (action == 0 || i == maxIts - 2)
            MapToRepresentableColours(m_IsII, m_PunchThrough, fa, fb, &na, &nb);
        else
            roundPair(fa, fb, &na, &nb);
        if (na == m_A0 && nb == m_B0)
        {
            m_A = m_A0;
            m_B = m_B0;
            m_Total = m_Initial;
            return false;
        }
        m_A = na;
        m_B = nb;
        return m_I < maxIts;
    }

    // The updated pair rounded to bytes; a pair that meets in one colour is
    // split into its best single-colour match.
    void roundPair(const float fa[4], const float fb[4], uint32_t* na, uint32_t* nb) const
    {
        // In range the sum is positive, so truncation is the floor. The
        // pair is packed in registers before it is compared.
        uint32_t pa = 0, pb = 0;
        for (int c = 0; c < 4; ++c)
        {
            pa |= (uint32_t)(!(fa[c] >= 0) ? 0 : (fa[c] > 255 ? 255 : (int)(fa[c] + 0.5f))) << (8 * c);
            pb |= (uint32_t)(!(fb[c] >= 0) ? 0 : (fb[c] > 255 ? 255 : (int)(fb[c] + 0.5f))) << (8 * c);
        }
        if (pa != pb)
        {
            *na = pa;
            *nb = pb;
            return;
        }
        uint8_t ca[4];
        UnpackPixel(pa, ca);
        uint8_t r1[4], r2[4];
        int flags[4];
        GetSingleColourBestMatchReps(ca, m_PunchThrough, m_IsII, 0, r1, r2, flags);
        float keep = 0, swap = 0;
        bool allowed = true;
        for (int c = 0; c < 4; ++c)
        {
            keep += (fa[c] - r1[c]) * (fa[c] - r1[c]) + (fb[c] - r2[c]) * (fb[c] - r2[c]);
            swap += (fa[c] - r2[c]) * (fa[c] - r2[c]) + (fb[c] - r1[c]) * (fb[c] - r1[c]);
            if (r1[c] != r2[c] && !flags[c])
                allowed = false;
        }
        const bool swapped = swap < keep && allowed;
        *na = PackPixel(swapped ? r2 : r1);
        *nb = PackPixel(swapped ? r1 : r2);
    }

    void finish()
    {
        if (m_Remembered && (m_RemA != m_A || m_RemB != m_B))
        {
            const EvalResult er = evaluate(m_Ctx, m_RemA, m_RemB, nullptr, false);
            if (er.BlockError + m_Outside < m_Total)
            {
                m_A = m_RemA;
                m_B = m_RemB;
                m_Total = er.BlockError + m_Outside;
            }
        }
        m_Cand->RepA = m_A;
        m_Cand->RepB = m_B;
        m_Cand->Error = m_Total > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)m_Total;
    }

    CANDIDATE* m_Cand;
    const ORIENTED_BBOX* m_Box;
    const EvalContext& m_Ctx;
    int m_IsII, m_PunchThrough, m_MaxIts, m_ClampToBox;
    uint32_t m_A0, m_B0, m_A, m_B, m_BestA, m_BestB;
    uint64_t m_Initial = 0, m_Best = 0, m_Outside = 0, m_Total = 0;
    bool m_Remembered = false;
    uint32_t m_RemA = 0, m_RemB = 0;
    int m_I = 0;
    bool m_Done = false;
};
} // namespace

namespace roro
{
// Two refinements at a time, their iterations alternating: one's colour
// update overlaps the other's evaluation. The evaluation cache only saves
// work, so the order changes no result.
void tryToImproveReps(CANDIDATE* cands, int count, const ORIENTED_BBOX* box, const EvalContext& ctx,
                      const ORC_PARAMS* orc, int punchThrough, int maxIts, int clampToBox)
{
    for (int s = 0; s < count; s += 2)
    {
        Refinement first(&cands[s], box, ctx, orc, punchThrough, maxIts, clampToBox);
        if (s + 1 == count)
        {
            while (!first.Done())
                first.Step();
            break;
        }
        Refinement second(&cands[s + 1], box, ctx, orc, punchThrough, maxIts, clampToBox);
        while (!first.Done() || !second.Done())
        {
            if (!first.Done())
                first.Step();
            if (!second.Done())
                second.Step();
        }
    }
}
} // namespace roro

int SynthesisePixelColourChoices(const CONSTRUCT_INFO* ci, const uint32_t nc[8], uint32_t out[8])
{
    if (ci->UsePalette)
    {
        for (int k = 0; k < 4; ++k)
            out[k] = nc[reReorder(ci->ColourSel[k])];
    }
    else
    {
        const int wx = ci->ColourSel[0], wy = ci->ColourSel[1];
        const uint32_t a = blendFour(nc[0], nc[1], nc[2], nc[3], wx, wy);
        const uint32_t b = blendFour(nc[4], nc[5], nc[6], nc[7], wx, wy);
        out[0] = a;
        out[3] = b;
        out[1] = mix(a, b, ci->ColourSel[2], ci->ColourSel[3]);
        out[2] = mix(a, b, ci->Cand2Weights[0], ci->Cand2Weights[1]) & ci->Cand2Mask;
    }
    if (ci->AdditionalCandidateOptions == ACOTNone)
        return 0;
    if (ci->AdditionalCandidateOptions == ACOTWeights)
    {
        uint32_t two[2];
        DualWSumPackedRGBA(&ci->ExtraSel[0], out[0], out[3], two);
        out[4] = two[0];
        out[5] = two[1];
        DualWSumPackedRGBA(&ci->ExtraSel[4], out[0], out[3], two);
        const uint32_t add = ci->ExtraAdd[0] * 0x01010101u, add2 = ci->ExtraAdd[1] * 0x01010101u;
        out[6] = two[0] + add;
        out[7] = two[1] + add2;
        return 1;
    }
    RORO_ASSERT(ci->AdditionalCandidateOptions == ACOTNext4Palette);
    for (int k = 0; k < 4; ++k)
        out[4 + k] = nc[reReorder(ci->ExtraSel[k])];
    return 1;
}
