// Exhaustive ETC1 block encoders: every base colour of the individual and the
// differential mode against every modifier table, pruned by an error bound.
#include <new>

#include "ETCCodec.h"
#include "ETCCodecInternal.h"

namespace zeltexture
{
namespace
{
// Quadrant corners in copy order: TL, TR, BL, BR.
const int kQuadrantX[4] = {0, 2, 0, 2};
// Adding two quadrant errors gives a half-block: 0+1 is the top, 2+3 the bottom, 0+2 the left and
// 1+3 the right. The sums in passes and allSubblocks depend on this order.
const int kQuadrantY[4] = {0, 0, 2, 2};
// Pixel offsets inside a quadrant, column by column.
const int kPixelX[4] = {0, 0, 1, 1};
const int kPixelY[4] = {0, 1, 0, 1};

// Errors of one quadrant: [table][pixel][modifier].
using QuadrantErrors = unsigned int[8 * 4 * 4];

// Channel weights of the error metric. The perceptual weights are scaled by 1000 so the sums stay
// integers; blue's share, 114, is written out in allSubblocks and completes 299 + 587 + 114 =
// 1000.
template <bool Perceptual> struct Weights
{
    static constexpr unsigned int red = Perceptual ? 299 : 1;
    static constexpr unsigned int green = Perceptual ? 587 : 1;
    // The largest error a whole 4x4 block can reach: 16 * 255 * 255 * 3 = 3121200 unweighted, or
    // 16 * 255 * 255 * 1000 = 1040400000 weighted. Adding two of these still fits in 32 bits, so
    // pair sums in the differential search cannot wrap.
    static constexpr unsigned int noCandidate = Perceptual ? 1040400000u : 3121200u;
};

// Gathers the 4x4 block at (x, y) into 16 four-byte pixels grouped by quadrant, so pixel p of
// quadrant q starts at byte 4 * (4 * q + p). The whole block must lie inside the image.
inline __attribute__((always_inline)) void copyBlock(const uint8_t* image, int width, int x, int y, uint8_t* block)
{
    for (int q = 0; q < 4; ++q)
        for (int p = 0; p < 4; ++p)
        {
            const uint8_t* px = etc::pixelAt(image, width, x + kQuadrantX[q] + kPixelX[p], y + kQuadrantY[q] + kPixelY[p]);
            uint8_t* out = block + 4 * (4 * q + p);
            out[0] = px[0];
            out[1] = px[1];
            out[2] = px[2];
            // The searches here read channels 0 to 2, so the fourth byte is padding that keeps the
            // pixel stride at four.
            out[3] = 0;
        }
}

// Fills one channel's terms (added to `previous` when given) for every quadrant.
inline __attribute__((always_inline)) void channelTerms(const uint8_t* block, int channel, int value, unsigned int weight,
                                                     const QuadrantErrors* previous, QuadrantErrors* out)
{
    for (int t = 0; t < 8; ++t)
    {
        // The four values this channel can take under table t. They do not depend on the pixel, so
        // they are worked out once per table and reused for all 16 pixels.
        int candidate[4];
        for (int i = 0; i < 4; ++i)
            candidate[i] = etc::clamp255(value + compressParamsFast[t][i]);
        for (int q = 0; q < 4; ++q)
            for (int p = 0; p < 4; ++p)
            {
                const int pixel = block[4 * (4 * q + p) + channel];
                // Tables are 16 entries apart and pixels 4 apart, so table 2, pixel 3 starts at 2
                // * 16 + 3 * 4 = 44.
                const int at = 16 * t + 4 * p;
                for (int i = 0; i < 4; ++i)
                {
                    const int d = candidate[i] - pixel;
                    // The square is at most 65025, and 587 times that is about 38 million, so
                    // neither the signed product nor the weighted term overflows.
                    out[q][at + i] = weight * (unsigned int)(d * d);
                }
                // The new term is already stored in out when previous is read, so the two must be
                // different arrays; with one array the new term would be doubled and the earlier
                // sum lost.
                if (previous)
                    for (int i = 0; i < 4; ++i)
                        out[q][at + i] += previous[q][at + i];
            }
    }
}

// True when some table leaves a half-block whose lower bound is below the bound.
inline __attribute__((always_inline)) bool passes(const QuadrantErrors* errors, unsigned int bound)
{
    // Each pixel takes its cheapest modifier under table t. Channels still to be added can only
    // raise the errors, so these sums are a true lower bound, and a colour prefix that fails here
    // can be dropped with everything below it. Both quadrants of a half use the same t because a
    // half-block has one table.
    for (int t = 0; t < 8; ++t)
    {
        unsigned int sum[4];
        for (int q = 0; q < 4; ++q)
        {
            sum[q] = 0;
            for (int p = 0; p < 4; ++p)
            {
                const unsigned int* e = &errors[q][16 * t + 4 * p];
                unsigned int m = e[0];
                for (int i = 1; i < 4; ++i)
                    m = e[i] < m ? e[i] : m;
                sum[q] += m;
            }
        }
        // The comparison is strict, so a prefix that could at best equal the bound is pruned as
        // well.
        if (sum[0] + sum[1] < bound || sum[2] + sum[3] < bound || sum[0] + sum[2] < bound || sum[1] + sum[3] < bound)
            return true;
    }
    return false;
}

// Adds the blue term to the precomputed red and green errors and finds, for each of the four
// halves, the lowest error over the eight tables. An output below the bound is the exact minimum;
// one at or above it may be larger than the real minimum, because tables that cannot beat the
// bound are skipped.
template <bool Perceptual>
inline __attribute__((always_inline)) void allSubblocks(const uint8_t* block, const uint8_t* colour, const unsigned int* errorTL,
                  const unsigned int* errorTR, const unsigned int* errorBL, const unsigned int* errorBR,
                  unsigned int& top, unsigned int& bottom, unsigned int& left, unsigned int& right, unsigned int bound)
{
    top = bottom = left = right = Weights<Perceptual>::noCandidate;
    // Red and green are already contained in the four error arrays, so the other two entries of
    // colour are not read.
    const int blue = colour[2];
    const unsigned int* errors[4] = {errorTL, errorTR, errorBL, errorBR};
    for (int t = 0; t < 8; ++t)
    {
        int clamped[4];
        // The extra 255 keeps the table index from going negative: blue 0 with a modifier of -8
        // reads entry 247.
        for (int i = 0; i < 4; ++i)
            clamped[i] = clamp_table_plus_255[blue + compressParamsFast[t][i] + 255];
        // Sums the best modifier error of the four pixels of quadrant q for the current table. The
        // modifier is chosen per pixel on the sum of all three channels, not on blue alone.
        auto quadrant = [&](int q) {
            unsigned int sum = 0;
            for (int p = 0; p < 4; ++p)
            {
                const int pixel = block[4 * (4 * q + p) + 2];
                const unsigned int* e = errors[q] + 16 * t + 4 * p;
                unsigned int m = 0;
                for (int i = 0; i < 4; ++i)
                {
                    const int s = square_table[clamped[i] - pixel];
                    const unsigned int v = e[i] + (Perceptual ? 114u * (unsigned int)s : (unsigned int)s);
                    // The first modifier seeds the minimum, so no sentinel value is needed.
                    m = (i == 0 || v < m) ? v : m;
                }
                sum += m;
            }
            return sum;
        };
        // Every half holds exactly one of these two corners: top and left contain the top-left,
        // bottom and right the bottom-right. If both already reach the bound, no half can get
        // below it with this table, and the other two quadrants need not be computed.
        const unsigned int tl = quadrant(0), br = quadrant(3);
        if (tl < bound || br < bound)
        {
            const unsigned int tr = quadrant(1), bl = quadrant(2);
            // The halves are minimised separately, so each may end up with a different table. With
            // tl = 400, tr = 300 and top = 900, top becomes 700.
            top = tl + tr < top ? tl + tr : top;
            bottom = bl + br < bottom ? bl + br : bottom;
            left = tl + bl < left ? tl + bl : left;
            right = tr + br < right ? tr + br : right;
        }
    }
}

// Tables and indices for two chosen base colours; returns the two words.
template <bool Perceptual>
void assemble(const uint8_t* image, int width, int x, int y, const int* c1, const int* c2, int flip,
              bool differential, unsigned int& word1, unsigned int& word2)
{
    // The searches keep only errors and base colours, so the table numbers and pixel indices are
    // recomputed here, once, for the winning pair.
    uint8_t b1[3], b2[3];
    for (int c = 0; c < 3; ++c)
    {
        // Widens the stored components to 8 bits. In individual mode the 4-bit value is repeated
        // in both nibbles: 10 becomes 160 | 10 = 170. These must be the same expansions the
        // searches used, or the words would not match the error found.
        b1[c] = differential ? etc::expand5(c1[c]) : (uint8_t)((c1[c] << 4) | c1[c]);
        b2[c] = differential ? etc::expand5(c2[c]) : (uint8_t)((c2[c] << 4) | c2[c]);
    }
    unsigned int t1 = 0, t2 = 0, msb1 = 0, lsb1 = 0, msb2 = 0, lsb2 = 0;
    if (flip)
    {
        if (Perceptual)
        {
            // With flip set the halves are 4x2 and stacked, so the second one starts two rows
            // down; otherwise they are 2x4 and the second starts two columns to the right.
            tryalltables_3bittable4x2percep1000(image, width, x, y, b1, t1, msb1, lsb1);
            tryalltables_3bittable4x2percep1000(image, width, x, y + 2, b2, t2, msb2, lsb2);
        }
        else
        {
            tryalltables_3bittable4x2(image, width, x, y, b1, t1, msb1, lsb1);
            tryalltables_3bittable4x2(image, width, x, y + 2, b2, t2, msb2, lsb2);
        }
    }
    else if (Perceptual)
    {
        tryalltables_3bittable2x4percep1000(image, width, x, y, b1, t1, msb1, lsb1);
        tryalltables_3bittable2x4percep1000(image, width, x + 2, y, b2, t2, msb2, lsb2);
    }
    else
    {
        tryalltables_3bittable2x4(image, width, x, y, b1, t1, msb1, lsb1);
        tryalltables_3bittable2x4(image, width, x + 2, y, b2, t2, msb2, lsb2);
    }
    // The differential word can hold c2 only as a step of -4 to 3 from c1 in each channel. The
    // pair loop of the differential search keeps to that range.
    word1 = differential ? etc::differentialWord(c1, c2, t1, t2, flip) : etc::individualWord(c1, c2, t1, t2, flip);
    word2 = etc::indexWord(msb1, lsb1, msb2, lsb2, flip);
}

// Searches the 4096 base colours with 4 bits per channel. The two halves of a block choose their
// colours independently in this mode, so the best colour is tracked for each of the four halves
// and the two splits are compared at the end.
template <bool Perceptual>
inline __attribute__((always_inline)) unsigned int individualSearchBody(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                              unsigned int& word2, unsigned int bound)
{
    using W = Weights<Perceptual>;
    uint8_t block[64];
    copyBlock(image, width, x, y, block);

    int colour1[3], colour2[3], flip;
    unsigned int best[4]; // top, bottom, left, right
    int colour[4][3];
    // The averaging encoder supplies a complete first solution: an error and colour for each half.
    // Its words are overwritten by assemble, but its errors give the pruning a tight start.
    const unsigned int start =
        Perceptual ? compressBlockOnlyIndividualAveragePerceptual1000(image, width, x, y, word1, word2, colour1,
                                                                      colour2, flip, best[0], best[1], best[2],
                                                                      best[3], colour[0], colour[1], colour[2],
                                                                      colour[3])
                   : compressBlockOnlyIndividualAverage(image, width, x, y, word1, word2, colour1, colour2, flip,
                                                        best[0], best[1], best[2], best[3], colour[0], colour[1],
                                                        colour[2], colour[3]);
    // The caller's bound is the error of an encoding it already has, so work that cannot beat the
    // smaller of the two is skipped.
    unsigned int limit = bound < start ? bound : start;

    QuadrantErrors red[4], redGreen[4];
    for (int r = 0; r < 16; ++r)
    {
        // The red terms are computed once per r and reused for every g. A red value that fails the
        // test removes 16 * 16 = 256 colours at once.
        channelTerms(block, 0, (r << 4) | r, W::red, nullptr, red);
        if (!passes(red, limit))
            continue;
        for (int g = 0; g < 16; ++g)
        {
            channelTerms(block, 1, (g << 4) | g, W::green, red, redGreen);
            if (!passes(redGreen, limit))
                continue;
            bool changed = false;
            for (int b = 0; b < 16; ++b)
            {
                // Only blue varies here; the zeros stand in for red and green, which redGreen
                // already accounts for.
                const uint8_t base[3] = {0, 0, (uint8_t)((b << 4) | b)};
                unsigned int result[4];
                allSubblocks<Perceptual>(block, base, redGreen[0], redGreen[1], redGreen[2], redGreen[3], result[0],
                                         result[1], result[2], result[3], limit);
                // Index h follows the order of best, so colour[h] is the base colour that gave
                // best[h].
                for (int h = 0; h < 4; ++h)
                    if (result[h] < best[h])
                    {
                        best[h] = result[h];
                        colour[h][0] = r;
                        colour[h][1] = g;
                        colour[h][2] = b;
                        changed = true;
                    }
            }
            if (changed)
            {
                // The limit is the error of a whole block, not of a half. A half that reaches it
                // on its own cannot be part of a better block, since the other half adds zero or
                // more. With halves of 300 and 500 the limit drops to 800.
                if (best[0] + best[1] < limit)
                    limit = best[0] + best[1];
                if (best[2] + best[3] < limit)
                    limit = best[2] + best[3];
            }
        }
    }
    // On a tie the side-by-side split is taken.
    const int f = best[0] + best[1] < best[2] + best[3] ? 1 : 0;
    const int* first = f ? colour[0] : colour[2];
    const int* second = f ? colour[1] : colour[3];
    assemble<Perceptual>(image, width, x, y, first, second, f, false, word1, word2);
    // This is the best error found even when it does not beat the caller's bound, so callers have
    // to compare it with their own candidates.
    return f ? best[0] + best[1] : best[2] + best[3];
}

// Works in two passes. The first stores the error of each half for all 32768 base colours with 5
// bits per channel; the second looks for the best pair whose colours are close enough to be coded
// as a difference. A half cannot be settled alone as in individual mode, because the two colours
// constrain each other.
template <bool Perceptual>
inline __attribute__((always_inline)) unsigned int differentialSearchBody(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                unsigned int& word2, unsigned int bound, etc::DifferentialTables& tables)
{
    using W = Weights<Perceptual>;
    uint8_t block[64];
    copyBlock(image, width, x, y, block);

    int c1[3], c2[3], flip = 0;
    unsigned int start;
    // The perceptual starting encoder hands back only the two words, so the colours and the flip
    // bit are unpacked from word1. They are needed because assemble rebuilds the words from them
    // if no better pair turns up.
    if (Perceptual)
    {
        start = compressBlockOnlyDiffFlipAveragePerceptual1000(image, width, x, y, word1, word2);
        // Lowest bit of each 5-bit base component; its 3-bit difference sits directly below. Red
        // uses bits 31 to 27 and 26 to 24.
        static const int shift[3] = {27, 19, 11};
        for (int c = 0; c < 3; ++c)
        {
            c1[c] = (int)((word1 >> shift[c]) & 31);
            // The difference is a signed 3-bit number, so a stored 7 means -1: base 12 gives a
            // second component of 11.
            c2[c] = c1[c] + etc::signExtend3((word1 >> (shift[c] - 3)) & 7);
        }
        flip = (int)(word1 & 1);
    }
    else
        start = compressBlockOnlyDiffFlipAverage(image, width, x, y, word1, word2, c1, c2, flip);
    if (!tables.storage)
        return start; // no work tables: the starting encoding stands

    // result is the error of the colours held in c1 and c2, while limit is the pruning threshold.
    // They differ at the start when the caller's bound is lower than the starting error.
    unsigned int result = start;
    unsigned int limit = bound < start ? bound : start;
    unsigned int* top = tables.top;
    unsigned int* bottom = tables.bottom;
    unsigned int* left = tables.left;
    unsigned int* right = tables.right;

    QuadrantErrors red[4], redGreen[4];
    for (int r = 0; r < 32; ++r)
    {
        channelTerms(block, 0, etc::expand5(r), W::red, nullptr, red);
        if (!passes(red, limit))
        {
            // Pruned entries still have to be written. The tables are not cleared between blocks,
            // so the pair search would otherwise read leftovers from an earlier block or
            // uninitialised memory. For r = 3 this fills entries 3072 to 4095.
            for (int i = r * 1024; i < r * 1024 + 1024; ++i)
                top[i] = bottom[i] = left[i] = right[i] = W::noCandidate;
            continue;
        }
        for (int g = 0; g < 32; ++g)
        {
            // Entries are ordered by red, green, blue: r = 3, g = 2 starts at 3072 + 64 = 3136,
            // and the 32 blues follow.
            const int row = r * 1024 + g * 32;
            channelTerms(block, 1, etc::expand5(g), W::green, red, redGreen);
            if (!passes(redGreen, limit))
            {
                for (int i = row; i < row + 32; ++i)
                    top[i] = bottom[i] = left[i] = right[i] = W::noCandidate;
                continue;
            }
            for (int b = 0; b < 32; ++b)
            {
                const uint8_t base[3] = {0, 0, etc::expand5(b)};
                allSubblocks<Perceptual>(block, base, redGreen[0], redGreen[1], redGreen[2], redGreen[3],
                                         top[row + b], bottom[row + b], left[row + b], right[row + b], limit);
            }
        }
    }

    // Perceptual: one threshold admits a first colour and accepts a pair.
    unsigned int& accept = Perceptual ? limit : result;
    for (int r1 = 0; r1 < 32; ++r1)
        for (int g1 = 0; g1 < 32; ++g1)
            for (int b1 = 0; b1 < 32; ++b1)
            {
                const int first = r1 * 1024 + g1 * 32 + b1;
                // A first colour serves as the top or the left half. If both errors reach the
                // limit, no second colour can bring the sum below it, and up to 512 partners are
                // skipped.
                if (!(top[first] < limit || left[first] < limit))
                    continue;
                // The second component may lie 4 below to 3 above the first, cut off at 0 and 31.
                // For r1 = 2 the range is 0 to 5, for r1 = 30 it is 26 to 31.
                for (int r2 = r1 - 4 < 0 ? 0 : r1 - 4; r2 <= r1 + 3 && r2 < 32; ++r2)
                    for (int g2 = g1 - 4 < 0 ? 0 : g1 - 4; g2 <= g1 + 3 && g2 < 32; ++g2)
                        for (int b2 = b1 - 4 < 0 ? 0 : b1 - 4; b2 <= b1 + 3 && b2 < 32; ++b2)
                        {
                            const int second = r2 * 1024 + g2 * 32 + b2;
                            const unsigned int vertical = top[first] + bottom[second];
                            if (vertical < accept)
                            {
                                // In the perceptual case accept is limit itself, so a pair must
                                // also beat the caller's bound and each hit tightens the test for
                                // later first colours. In the other case accept is result, and
                                // limit follows after the partner loops.
                                accept = result = vertical;
                                c1[0] = r1, c1[1] = g1, c1[2] = b1;
                                c2[0] = r2, c2[1] = g2, c2[2] = b2;
                                flip = 1;
                            }
                            const unsigned int horizontal = left[first] + right[second];
                            if (horizontal < accept)
                            {
                                accept = result = horizontal;
                                c1[0] = r1, c1[1] = g1, c1[2] = b1;
                                c2[0] = r2, c2[1] = g2, c2[2] = b2;
                                flip = 0;
                            }
                        }
                if (!Perceptual && result < limit)
                    limit = result;
            }
    // Runs even if no pair was accepted; c1, c2 and flip then still describe the starting
    // encoding.
    assemble<Perceptual>(image, width, x, y, c1, c2, flip, true, word1, word2);
    return result;
}
// The bodies are forced inline so that each wrapper compiles its own copy for its own instruction
// set. This one uses the build's default target.
template <bool Perceptual>
unsigned int individualSearchPortable(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                      unsigned int& word2, unsigned int bound)
{
    return individualSearchBody<Perceptual>(image, width, x, y, word1, word2, bound);
}

template <bool Perceptual>
unsigned int differentialSearchPortable(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                        unsigned int& word2, unsigned int bound, etc::DifferentialTables& tables)
{
    return differentialSearchBody<Perceptual>(image, width, x, y, word1, word2, bound, tables);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same integer searches compiled for wider vectors.
template <bool Perceptual>
__attribute__((target("avx2"))) unsigned int individualSearchAVX2(const uint8_t* image, int width, int x, int y,
                                                                  unsigned int& word1, unsigned int& word2,
                                                                  unsigned int bound)
{
    return individualSearchBody<Perceptual>(image, width, x, y, word1, word2, bound);
}

template <bool Perceptual>
__attribute__((target("avx2"))) unsigned int differentialSearchAVX2(const uint8_t* image, int width, int x, int y,
                                                                    unsigned int& word1, unsigned int& word2,
                                                                    unsigned int bound,
                                                                    etc::DifferentialTables& tables)
{
    return differentialSearchBody<Perceptual>(image, width, x, y, word1, word2, bound, tables);
}

// The processor is queried on the first call and the answer kept, since the dispatchers ask once
// per search.
bool haveAVX2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

template <bool Perceptual>
unsigned int individualSearch(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                              unsigned int& word2, unsigned int bound)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The AVX2 copy may run only after this check, as its instructions would fault on a processor
    // without them. The arithmetic is integer, so both copies give the same result.
    if (haveAVX2())
        return individualSearchAVX2<Perceptual>(image, width, x, y, word1, word2, bound);
#endif
    return individualSearchPortable<Perceptual>(image, width, x, y, word1, word2, bound);
}

template <bool Perceptual>
unsigned int differentialSearch(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                unsigned int& word2, unsigned int bound, etc::DifferentialTables& tables)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (haveAVX2())
        return differentialSearchAVX2<Perceptual>(image, width, x, y, word1, word2, bound, tables);
#endif
    return differentialSearchPortable<Perceptual>(image, width, x, y, word1, word2, bound, tables);
}
} // namespace

// Makes one allocation and splits it into four arrays of kEntries each, which must cover the 32768
// colours the differential search writes. The contents start uninitialised.
bool etc::DifferentialTables::allocate()
{
    storage.reset(new (std::nothrow) unsigned int[4 * kEntries]);
    // On failure storage is null and the four pointers are left as they were, so users must test
    // storage, as the differential search does, and not the pointers.
    if (!storage)
        return false;
    top = storage.get();
    bottom = top + kEntries;
    left = bottom + kEntries;
    right = left + kEntries;
    return true;
}

// Plain squared error; the perceptual variant below returns errors on the scale weighted by 1000,
// so values from the two cannot be compared.
unsigned int etc::differentialExhaustive(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                         unsigned int& word2, unsigned int bound, DifferentialTables& tables)
{
    return differentialSearch<false>(image, width, x, y, word1, word2, bound, tables);
}

unsigned int etc::differentialExhaustivePerceptual(const uint8_t* image, int width, int x, int y,
                                                   unsigned int& word1, unsigned int& word2, unsigned int bound,
                                                   DifferentialTables& tables)
{
    return differentialSearch<true>(image, width, x, y, word1, word2, bound, tables);
}

// Runs the fast encoder, then the individual and the differential search, each bounded by the best
// error so far, and keeps the words with the lowest error.
unsigned int etc::etc1Exhaustive(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                 unsigned int& word1, unsigned int& word2, DifferentialTables& tables)
{
    unsigned int fast1, fast2, ind1, ind2, dif1, dif2;
    const unsigned int fast = (unsigned int)compressBlockDiffFlipFast(image, decoded, width, x, y, fast1, fast2);
    const unsigned int bound = fast < 3121200u ? fast : 3121200u;
    const unsigned int individual = individualSearch<false>(image, width, x, y, ind1, ind2, bound);
    const unsigned int differential =
        differentialSearch<false>(image, width, x, y, dif1, dif2, individual < bound ? individual : bound, tables);
    word1 = dif1;
    word2 = dif2;
    unsigned int best = differential;
    // A tie stays with the differential words.
    if (individual < differential)
    {
        word1 = ind1;
        word2 = ind2;
        best = individual;
    }
    // The searches may return more than the bound they were given, so the fast result has to
    // compete again. With fast = 900, individual = 1000 and differential = 950, the fast words
    // win.
    if (best > fast)
    {
        word1 = fast1;
        word2 = fast2;
        best = fast;
    }
    return best;
}

unsigned int etc::etc1ExhaustivePerceptual(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                           unsigned int& word1, unsigned int& word2, DifferentialTables& tables)
{
    unsigned int fast1, fast2, ind1, ind2, dif1, dif2;
    compressBlockDiffFlipFastPerceptual(image, decoded, width, x, y, fast1, fast2);
    // The fast words are decoded so that their weighted error can be measured on the actual
    // pixels. decoded is not updated afterwards, even if another encoding wins.
    decompressBlockDiffFlip(fast1, fast2, decoded, width, x, y);
    // Scaled by 1000 and truncated to match the integer errors of the searches.
    const unsigned int fast = (unsigned int)(1000.0 * calcBlockPerceptualErrorRGB(image, decoded, width, x, y));
    const unsigned int bound = fast < 1040400000u ? fast : 1040400000u;
    // Here the differential search goes first and its result tightens the bound of the individual
    // one.
    const unsigned int differential = differentialSearch<true>(image, width, x, y, dif1, dif2, bound, tables);
    const unsigned int individual = individualSearch<true>(image, width, x, y, ind1, ind2,
                                                           differential < bound ? differential : bound);
    word1 = fast1;
    word2 = fast2;
    unsigned int best = fast;
    // Replacement needs a strictly lower error, so ties favour the fast words, then the
    // differential ones.
    if (fast > differential)
    {
        word1 = dif1;
        word2 = dif2;
        best = differential;
    }
    if (best > individual)
    {
        word1 = ind1;
        word2 = ind2;
        best = individual;
    }
    return best;
}

// Expects block in the layout copyBlock produces and, for each quadrant, 128 red plus green errors
// ordered by table, pixel and modifier.
void tryalltables_3bittable_all_subblocks_using_precalc(const uint8_t* block, const uint8_t* colour,
                                                        const unsigned int* errorTL, const unsigned int* errorTR,
                                                        const unsigned int* errorBL, const unsigned int* errorBR,
                                                        unsigned int& top, unsigned int& bottom, unsigned int& left,
                                                        unsigned int& right, unsigned int bound)
{
    allSubblocks<false>(block, colour, errorTL, errorTR, errorBL, errorBR, top, bottom, left, right, bound);
}

// The precomputed errors must already carry the weights 299 and 587, because only the blue weight
// is applied here.
void tryalltables_3bittable_all_subblocks_using_precalc_perceptual1000(
    const uint8_t* block, const uint8_t* colour, const unsigned int* errorTL, const unsigned int* errorTR,
    const unsigned int* errorBL, const unsigned int* errorBR, unsigned int& top, unsigned int& bottom,
    unsigned int& left, unsigned int& right, unsigned int bound)
{
    allSubblocks<true>(block, colour, errorTL, errorTR, errorBL, errorBR, top, bottom, left, right, bound);
}

// word1 and word2 are written even if the returned error is not below bound.
unsigned int compressBlockIndividualExhaustive(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                               unsigned int& word2, unsigned int bound)
{
    return individualSearch<false>(image, width, x, y, word1, word2, bound);
}

unsigned int compressBlockIndividualExhaustivePerceptual(const uint8_t* image, int width, int x, int y,
                                                         unsigned int& word1, unsigned int& word2, unsigned int bound)
{
    return individualSearch<true>(image, width, x, y, word1, word2, bound);
}

unsigned int compressBlockDifferentialExhaustive(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                                 unsigned int& word2, unsigned int bound)
{
    etc::DifferentialTables tables;
    // The result can be ignored: without storage the search returns its starting encoding. The
    // tables last for this one call, so encoding many blocks is cheaper through the etc::
    // functions with shared tables.
    tables.allocate();
    return differentialSearch<false>(image, width, x, y, word1, word2, bound, tables);
}

unsigned int compressBlockDifferentialExhaustivePerceptual(const uint8_t* image, int width, int x, int y,
                                                           unsigned int& word1, unsigned int& word2,
                                                           unsigned int bound)
{
    etc::DifferentialTables tables;
    tables.allocate();
    return differentialSearch<true>(image, width, x, y, word1, word2, bound, tables);
}

unsigned int compressBlockETC1Exhaustive(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                         unsigned int& word1, unsigned int& word2)
{
    etc::DifferentialTables tables;
    // If this fails, only the differential part falls back to its starting encoding; the
    // individual search still runs in full.
    tables.allocate();
    return etc::etc1Exhaustive(image, decoded, width, x, y, word1, word2, tables);
}

unsigned int compressBlockETC1ExhaustivePerceptual(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                                   unsigned int& word1, unsigned int& word2)
{
    etc::DifferentialTables tables;
    tables.allocate();
    return etc::etc1ExhaustivePerceptual(image, decoded, width, x, y, word1, word2, tables);
}
} // namespace zeltexture
