// ETC1 block format: constant tables, decoder, error metrics and the fast
// (average-colour) block encoders.
#include <type_traits>

#include "ETCCodec.h"
#include "ETCCodecInternal.h"

namespace zeltexture
{
namespace
{
// Decodes ETC1 blocks, held as two 32-bit words, and encodes them from the average colours of
// their halves. An encoder averages both halves of a split, quantises the averages to base
// colours, tries the eight modifier tables on each half and packs the result; it does so for the
// left/right and the top/bottom split and keeps the smaller error. The error measure is a template
// parameter, so plain and weighted searches share one kernel, and many public functions are thin
// wrappers that pick shape, measure and quantiser. The two fast encoders rank two quantisers by
// decoding both results into the caller's buffer.
template <int Scale> constexpr std::array<int, 511> makeSquares()
{
    std::array<int, 511> t{};
    for (int i = 0; i < 511; ++i)
        t[i] = Scale * (i - 255) * (i - 255);
    return t;
}

// The index is the value plus 255, so entries cover -255 to 512. With an offset of 255, the
// clamped result less an 8-bit sample is a direct index into a 511-entry square table.
constexpr std::array<int, 768> makeClamp(int offset)
{
    std::array<int, 768> t{};
    for (int i = 0; i < 768; ++i)
    {
        const int v = i - 255;
        t[i] = (v < 0 ? 0 : v > 255 ? 255 : v) + offset;
    }
    return t;
}

inline int sq(int v)
{
    return v * v;
}

// Sub-block shapes: 2 columns x 4 rows, or 4 columns x 2 rows.
struct Shape
{
    int columns, rows;
};
constexpr Shape k2x4{2, 4};
constexpr Shape k4x2{4, 2};

void averageColour(const uint8_t* image, int width, int x, int y, Shape s, float* average)
{
    int sum[3] = {0, 0, 0};
    for (int i = 0; i < s.columns; ++i)
        for (int j = 0; j < s.rows; ++j)
        {
            const uint8_t* p = etc::pixelAt(image, width, x + i, y + j);
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
        }
    for (int c = 0; c < 3; ++c)
        average[c] = (float)(sum[c] * 0.125);
}

// Per-pixel error measures of the one-table searches.
struct PlainMeasure
{
    using Error = int;
    // Equals 16 * 3 * 255 squared, the limit for a whole block. Eight pixels reach at most
    // 1560600, so allTables accepts its first table and thereby sets its outputs.
    static constexpr Error start = 3121200;
    static Error pixel(int dr, int dg, int db, Shape) { return sq(dr) + sq(dg) + sq(db); }
    static Error cap(Error e) { return e; }
};
struct Percep1000Measure
{
    using Error = int;
    // The weights sum to 1000, so a whole block reaches at most 16 * 1000 * 255 squared, which
    // still fits an int.
    static constexpr Error start = 1040400000;
    static Error pixel(int dr, int dg, int db, Shape) { return 299 * sq(dr) + 587 * sq(dg) + 114 * sq(db); }
    static Error cap(Error e) { return e < start ? e : start; }
};
struct PercepMeasure
{
    using Error = float;
    static constexpr Error start = 3121200.0f;
    static Error pixel(int dr, int dg, int db, Shape s)
    {
        // The two shapes round differently: here in double with a final cast, below in float. The
        // last bits can decide between nearly equal candidates, so merging the formulas could
        // change the encoded blocks.
        if (s.columns == 2)
            return (float)(((double)sq(dr) * 0.299 + (double)(sq(dg) * 0.587f)) + (double)(sq(db) * 0.114f));
        return sq(dr) * 0.299f + sq(dg) * 0.587f + sq(db) * 0.114f;
    }
    static Error cap(Error e) { return e < start ? e : start; }
};

// The 8 pixels of one sub-block in search order (column by column), with
// the block bit each one owns.
struct SubBlockPixels
{
    int r[8], g[8], b[8];
    // Position in each of the two 16-bit code planes, relative to the sub-block's own corner.
    int bit[8];
};

SubBlockPixels gather(const uint8_t* image, int width, int x, int y, Shape s)
{
    SubBlockPixels px;
    int k = 0;
    for (int i = 0; i < s.columns; ++i)
        for (int j = 0; j < s.rows; ++j, ++k)
        {
            const uint8_t* p = etc::pixelAt(image, width, x + i, y + j);
            px.r[k] = p[0];
            px.g[k] = p[1];
            px.b[k] = p[2];
            // Gives 0 to 7 for the 2x4 shape and 0, 1, 4, 5, 8, 9, 12, 13 for 4x2. Both halves of
            // a split yield the same positions, so etc::indexWord receives flip along with the
            // masks when they are joined.
            px.bit[k] = 4 * i + j;
        }
    return px;
}

// Picks for each pixel the nearest of four colours, each being the base plus one modifier for all
// three channels, and returns the summed error with the choices as two bit masks. Forced inlining
// makes the body part of each wrapper, so the AVX2 wrapper's instruction set applies to it.
template <class M>
inline __attribute__((always_inline)) typename M::Error
tableKernelBody(const SubBlockPixels& px, const uint8_t* base, int row, Shape s, unsigned int* msb, unsigned int* lsb)
{
    int candidate[4][3];
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 3; ++c)
            candidate[p][c] = etc::clamp255(base[c] + compressParams[row][p]);
    // Errors of every candidate for every pixel, then the choice per pixel.
    typename M::Error error[4][8];
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 8; ++k)
            error[p][k] = M::pixel(px.r[k] - candidate[p][0], px.g[k] - candidate[p][1], px.b[k] - candidate[p][2], s);
    typename M::Error sum = 0;
    unsigned int high = 0, low = 0;
    for (int k = 0; k < 8; ++k)
    {
        typename M::Error best = M::cap(error[0][k]);
        int bestPosition = 0;
        // On a tie, for instance when clamping makes two candidates equal, the lower position
        // stays.
        for (int p = 1; p < 4; ++p)
            if (error[p][k] < best)
            {
                best = error[p][k];
                bestPosition = p;
            }
        // Positions run from the most negative modifier to the most positive, while a block stores
        // them as 3, 2, 0, 1. The two bits of the code go to separate planes at the pixel's
        // position.
        const unsigned int code = (unsigned int)scramble[bestPosition];
        high |= (code >> 1) << px.bit[k];
        low |= (code & 1) << px.bit[k];
        sum += best;
    }
    *msb = high;
    *lsb = low;
    return sum;
}

template <class M>
typename M::Error tableKernelPortable(const SubBlockPixels& px, const uint8_t* base, int row, Shape s,
                                      unsigned int* msb, unsigned int* lsb)
{
    return tableKernelBody<M>(px, base, row, s, msb, lsb);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same integer arithmetic with wider vectors where the processor has them.
template <class M>
__attribute__((target("avx2"))) typename M::Error tableKernelAVX2(const SubBlockPixels& px, const uint8_t* base,
                                                                  int row, Shape s, unsigned int* msb,
                                                                  unsigned int* lsb)
{
    // Call this only after haveAVX2 returned true; a processor without AVX2 would stop on an
    // illegal instruction.
    return tableKernelBody<M>(px, base, row, s, msb, lsb);
}

bool haveAVX2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

template <class M>
typename M::Error tableKernel(const SubBlockPixels& px, const uint8_t* base, int row, Shape s, unsigned int* msb,
                              unsigned int* lsb)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // Integer sums are exact and come out the same at any vector width. The float measure stays on
    // the portable path, so its rounding does not depend on this check.
    if (std::is_integral<typename M::Error>::value && haveAVX2())
        return tableKernelAVX2<M>(px, base, row, s, msb, lsb);
#endif
    return tableKernelPortable<M>(px, base, row, s, msb, lsb);
}

template <class M>
typename M::Error withTable(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row, Shape s,
                            unsigned int* msb, unsigned int* lsb)
{
    return tableKernel<M>(gather(image, width, x, y, s), base, row, s, msb, lsb);
}

template <class M>
int allTables(const uint8_t* image, int width, int x, int y, const uint8_t* base, Shape s, unsigned int& bestTable,
              unsigned int& bestMsb, unsigned int& bestLsb)
{
    const SubBlockPixels px = gather(image, width, x, y, s);
    typename M::Error best = M::start;
    for (int t = 0; t < 8; ++t)
    {
        unsigned int msb, lsb;
        // compressParams lists each table twice, so table t is found at row 2 * t.
        const typename M::Error e = tableKernel<M>(px, base, 2 * t, s, &msb, &lsb);
        // Ties keep the lower table number.
        if (e < best)
        {
            best = e;
            bestTable = (unsigned int)t;
            bestMsb = msb;
            bestLsb = lsb;
        }
    }
    // Drops the fraction of a float error, so 12.9 is reported as 12; the choice among the tables
    // above used the full value.
    return (int)best;
}

using TableSearch = int (*)(const uint8_t*, int, int, int, const uint8_t*, unsigned int&, unsigned int&,
                            unsigned int&);

struct SubBlockResult
{
    unsigned int table = 0, msb = 0, lsb = 0;
    int error = 0;
};

// Table searches already made for one block: the average and the combined
// encoder often arrive at the same base colours.
struct SearchCache
{
    // A search is identified by function, position and base colour, and the function also tells
    // shapes and measures apart. Image and width are not part of the key, so a cache must stay
    // with one image.
    struct Entry
    {
        TableSearch search;
        int x, y;
        uint8_t base[3];
        SubBlockResult result;
    };
    // A fast encoder makes at most eight searches per block, two quantisers by two splits by two
    // halves, so 16 entries suffice. A full cache would merely stop storing.
    Entry entries[16];
    int count = 0;
};

SubBlockResult searchTables(TableSearch search, const uint8_t* image, int width, int x, int y, const uint8_t* base,
                            SearchCache* cache = nullptr)
{
    if (cache)
        for (int i = 0; i < cache->count; ++i)
        {
            const SearchCache::Entry& e = cache->entries[i];
            if (e.search == search && e.x == x && e.y == y && e.base[0] == base[0] && e.base[1] == base[1] &&
                e.base[2] == base[2])
                return e.result;
        }
    SubBlockResult r;
    r.error = search(image, width, x, y, base, r.table, r.msb, r.lsb);
    if (cache && cache->count < 16)
        cache->entries[cache->count++] = {search, x, y, {base[0], base[1], base[2]}, r};
    return r;
}

inline int code5(float a)
{
    // Rounds an average to the nearest of 32 levels: 100 gives 12.16 + 0.5, cut to 12, which
    // decodes to 99.
    return (int)(a * 31.0 / 255.0 + 0.5);
}

inline int code4Average(float a)
{
    // Averages are multiples of one eighth, so a / 17 is either exactly on a half step or at least
    // 1/136 away from one. The tiny addition therefore matters just for half steps, which it keeps
    // from slipping below the rounding limit.
    return (int)(a / 17.0 + 0.5 + (double)0.0001f);
}

bool differentialRange(const int* c1, const int* c2)
{
    for (int c = 0; c < 3; ++c)
    {
        // The second colour is stored as a signed 3-bit difference from the first, so each channel
        // must stay within -4 to 3: codes 10 and 13 pass, 10 and 14 do not.
        const int d = c2[c] - c1[c];
        if (d < -4 || d > 3)
            return false;
    }
    return true;
}

enum class Quantiser
{
    Average,
    Combined,
    CombinedPerceptual,
    AverageIndividualOnly
};

// One pass of the average or combined encoder for one split.
int encodePass(const uint8_t* image, int width, int x, int y, int flip, Quantiser quantiser, bool perceptual,
               unsigned int& word1, unsigned int& word2, SearchCache* cache)
{
    // Averages both halves, quantises to 5 bits per channel and uses the differential mode if the
    // two colours are close enough; otherwise it goes back to the averages and uses 4 bits. The
    // mode follows from the codes alone, as the errors of the two modes are not compared. The
    // result is the sum of both halves' errors, in the measure chosen by perceptual.
    float a1[3], a2[3];
    int x2 = x, y2 = y;
    if (flip)
    {
        computeAverageColor4x2noQuantFloat(image, width, x, y, a1);
        computeAverageColor4x2noQuantFloat(image, width, x, y + 2, a2);
        y2 = y + 2;
    }
    else
    {
        computeAverageColor2x4noQuantFloat(image, width, x, y, a1);
        computeAverageColor2x4noQuantFloat(image, width, x + 2, y, a2);
        x2 = x + 2;
    }
    TableSearch search;
    // Shape and split must agree here, or the masks would carry the wrong bit positions.
    if (perceptual)
        search = flip ? tryalltables_3bittable4x2percep : tryalltables_3bittable2x4percep;
    else
        search = flip ? tryalltables_3bittable4x2 : tryalltables_3bittable2x4;

    int q1[3], q2[3];
    uint8_t b1[3], b2[3];
    if (quantiser == Quantiser::Average)
    {
        for (int c = 0; c < 3; ++c)
        {
            q1[c] = code5(a1[c]);
            q2[c] = code5(a2[c]);
            b1[c] = etc::expand5(q1[c]);
            b2[c] = etc::expand5(q2[c]);
        }
    }
    else if (quantiser == Quantiser::Combined)
    {
        quantize555ColorCombined(a1, q1, b1);
        quantize555ColorCombined(a2, q2, b2);
    }
    else
    {
        quantize555ColorCombinedPerceptual(a1, q1, b1);
        quantize555ColorCombinedPerceptual(a2, q2, b2);
    }

    SubBlockResult s1, s2;
    if (differentialRange(q1, q2))
    {
        s1 = searchTables(search, image, width, x, y, b1, cache);
        s2 = searchTables(search, image, width, x2, y2, b2, cache);
        word1 = etc::differentialWord(q1, q2, s1.table, s2.table, flip);
    }
    else
    {
        // Quantises again from the unrounded averages; deriving 4-bit codes from the 5-bit ones
        // would round twice.
        int r1[3], r2[3];
        if (quantiser == Quantiser::Average)
            for (int c = 0; c < 3; ++c)
            {
                r1[c] = code4Average(a1[c]);
                r2[c] = code4Average(a2[c]);
            }
        else if (quantiser == Quantiser::Combined)
        {
            quantize444ColorCombined(a1, r1);
            quantize444ColorCombined(a2, r2);
        }
        else
        {
            quantize444ColorCombinedPerceptual(a1, r1);
            quantize444ColorCombinedPerceptual(a2, r2);
        }
        for (int c = 0; c < 3; ++c)
        {
            // A 4-bit code expands to 17 times itself, the same as repeating its four bits, so 15
            // becomes 255. b1 and b2 are reused and no longer match q1 and q2.
            b1[c] = (uint8_t)(17 * r1[c]);
            b2[c] = (uint8_t)(17 * r2[c]);
        }
        s1 = searchTables(search, image, width, x, y, b1, cache);
        s2 = searchTables(search, image, width, x2, y2, b2, cache);
        word1 = etc::individualWord(r1, r2, s1.table, s2.table, flip);
    }
    word2 = etc::indexWord(s1.msb, s1.lsb, s2.msb, s2.lsb, flip);
    return s1.error + s2.error;
}

void encodeBothSplits(const uint8_t* image, int width, int x, int y, Quantiser quantiser, bool perceptual,
                      unsigned int& word1, unsigned int& word2, SearchCache* cache = nullptr)
{
    unsigned int w1a, w2a, w1b, w2b;
    const int e0 = encodePass(image, width, x, y, 0, quantiser, perceptual, w1a, w2a, cache);
    const int e1 = encodePass(image, width, x, y, 1, quantiser, perceptual, w1b, w2b, cache);
    // A tie keeps the left/right split.
    if (e1 < e0)
    {
        word1 = w1b;
        word2 = w2b;
    }
    else
    {
        word1 = w1a;
        word2 = w2a;
    }
}

template <bool Perceptual>
void quantize555(const float* average, int* codes, uint8_t* expanded)
{
    int low[3], high[3];
    float d[3], h[3];
    for (int c = 0; c < 3; ++c)
    {
        // The divisor is 255 / 31, so the cut finds the code step below the average, and high is
        // the next one, held at 31. An average of 100 gives low 12 and high 13, which expand to 99
        // and 107.
        low[c] = (int)(average[c] / 8.225806f);
        high[c] = (low[c] >= -1 && low[c] <= 30) ? low[c] + 1 : (low[c] < -1 ? 0 : 31);
        const int low8 = (low[c] << 3) | (low[c] >> 2);
        const int high8 = (high[c] << 3) | (high[c] >> 2);
        // d and h are the signed errors of the low and the high level; for the average of 100 they
        // are -1 and 7.
        d[c] = (float)low8 - average[c];
        h[c] = (float)(high8 - low8) + d[c];
    }
    // The channels are chosen together because a modifier later shifts all three by the same
    // amount: an error they share can be made up for, a difference between them cannot.
    int choice = etc::chooseCombination<Perceptual>(d, h);
    for (int c = 0; c < 3; ++c)
    {
        codes[c] = (etc::kCombinations[choice][c]) ? high[c] : low[c];
        expanded[c] = etc::expand5(codes[c]);
    }
}

template <bool Perceptual> void quantize444(const float* average, int* codes)
{
    int low[3], high[3];
    float d[3], h[3];
    for (int c = 0; c < 3; ++c)
    {
        // As in quantize555, with steps of 17: an average of 100 gives low 5 and high 6, which
        // expand to 85 and 102, so d is -15 and h is 2.
        low[c] = (int)(average[c] / 17.0f);
        high[c] = (low[c] >= -1 && low[c] <= 14) ? low[c] + 1 : (low[c] < -1 ? 0 : 15);
        const int low8 = 17 * low[c];
        const int high8 = 17 * high[c];
        d[c] = (float)low8 - average[c];
        h[c] = (float)(high8 - low8) + d[c];
    }
    int choice = etc::chooseCombination<Perceptual>(d, h);
    // In the unweighted case outcomes 0 and 7 are decided again by the squared distance of the low
    // colour from the average. A distance of 8 in each channel gives exactly 192 and so 0; 9 in
    // each gives 243 and so 7.
    if (!Perceptual && (choice == 0 || choice == 7))
        choice = (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 192.0f) ? 7 : 0;
    for (int c = 0; c < 3; ++c)
        codes[c] = (etc::kCombinations[choice][c]) ? high[c] : low[c];
}

// Encodes in differential mode whatever the colours are, and returns the error of the better
// split. Where encodePass would change to individual mode, both halves are moved to a common base
// colour instead.
template <bool Perceptual>
unsigned int onlyDiffFlipAverage(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                 unsigned int& word2, int* colour1, int* colour2, int& flip)
{
    TableSearch search2x4 = Perceptual ? tryalltables_3bittable2x4percep1000 : tryalltables_3bittable2x4;
    TableSearch search4x2 = Perceptual ? tryalltables_3bittable4x2percep1000 : tryalltables_3bittable4x2;
    unsigned int bestError = 0;
    for (int f = 0; f < 2; ++f)
    {
        float a1[3], a2[3];
        int x2 = x, y2 = y;
        if (f)
        {
            computeAverageColor4x2noQuantFloat(image, width, x, y, a1);
            computeAverageColor4x2noQuantFloat(image, width, x, y + 2, a2);
            y2 += 2;
        }
        else
        {
            computeAverageColor2x4noQuantFloat(image, width, x, y, a1);
            computeAverageColor2x4noQuantFloat(image, width, x + 2, y, a2);
            x2 += 2;
        }
        int q1[3], q2[3];
        for (int c = 0; c < 3; ++c)
        {
            q1[c] = code5(a1[c]);
            q2[c] = code5(a2[c]);
        }
        // One channel out of range is enough to replace all three. A common colour gives
        // differences of 0, which fit.
        if (!differentialRange(q1, q2))
            for (int c = 0; c < 3; ++c)
            {
                // The weighted variant averages the two codes and rounds down, so 10 and 21 give
                // 15; the plain one averages the unrounded colours and quantises once.
                if (Perceptual)
                    q1[c] = (q1[c] + q2[c]) >> 1;
                else
                    q1[c] = (int)(((double)(a1[c] + a2[c]) * 0.5) * 31.0 / 255.0 + 0.5);
                q2[c] = q1[c];
            }
        uint8_t b1[3], b2[3];
        for (int c = 0; c < 3; ++c)
        {
            b1[c] = etc::expand5(q1[c]);
            b2[c] = etc::expand5(q2[c]);
        }
        TableSearch search = f ? search4x2 : search2x4;
        const SubBlockResult s1 = searchTables(search, image, width, x, y, b1);
        const SubBlockResult s2 = searchTables(search, image, width, x2, y2, b2);
        const unsigned int error = (unsigned int)s1.error + (unsigned int)s2.error;
        // The first split is taken unconditionally, as bestError holds no real error yet; a tie
        // then keeps it.
        if (f == 0 || error < bestError)
        {
            bestError = error;
            word1 = etc::differentialWord(q1, q2, s1.table, s2.table, f);
            word2 = etc::indexWord(s1.msb, s1.lsb, s2.msb, s2.lsb, f);
            // This test stands for both pointers, so pass two arrays or two nulls.
            if (colour1)
                for (int c = 0; c < 3; ++c)
                {
                    colour1[c] = q1[c];
                    colour2[c] = q2[c];
                }
            flip = f;
        }
    }
    return bestError;
}

// Encodes in individual mode with 4-bit colours. Besides the words of the better split it reports
// error and colour of each of the four halves, so a caller has the losing split's figures too.
// Unlike in onlyDiffFlipAverage, the colour pointers are written without a null check.
template <bool Perceptual>
unsigned int onlyIndividualAverage(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                   unsigned int& word2, int* colour1, int* colour2, int& flip,
                                   unsigned int& errorTop, unsigned int& errorBottom, unsigned int& errorLeft,
                                   unsigned int& errorRight, int* colourTop, int* colourBottom, int* colourLeft,
                                   int* colourRight)
{
    TableSearch search2x4 = Perceptual ? tryalltables_3bittable2x4percep1000 : tryalltables_3bittable2x4;
    TableSearch search4x2 = Perceptual ? tryalltables_3bittable4x2percep1000 : tryalltables_3bittable4x2;
    float aL[3], aR[3], aT[3], aB[3];
    computeAverageColor2x4noQuantFloat(image, width, x, y, aL);
    computeAverageColor2x4noQuantFloat(image, width, x + 2, y, aR);
    computeAverageColor4x2noQuantFloat(image, width, x, y, aT);
    computeAverageColor4x2noQuantFloat(image, width, x, y + 2, aB);
    uint8_t bL[3], bR[3], bT[3], bB[3];
    for (int c = 0; c < 3; ++c)
    {
        // Rounds to the nearest of 16 levels: 100 gives 5.88 + 0.5, cut to 6, which expands to
        // 102.
        colourLeft[c] = (int)(aL[c] * 15.0 / 255.0 + 0.5);
        colourRight[c] = (int)(aR[c] * 15.0 / 255.0 + 0.5);
        colourTop[c] = (int)(aT[c] * 15.0 / 255.0 + 0.5);
        colourBottom[c] = (int)(aB[c] * 15.0 / 255.0 + 0.5);
        bL[c] = (uint8_t)(17 * colourLeft[c]);
        bR[c] = (uint8_t)(17 * colourRight[c]);
        bT[c] = (uint8_t)(17 * colourTop[c]);
        bB[c] = (uint8_t)(17 * colourBottom[c]);
    }
    const SubBlockResult left = searchTables(search2x4, image, width, x, y, bL);
    const SubBlockResult right = searchTables(search2x4, image, width, x + 2, y, bR);
    const SubBlockResult top = searchTables(search4x2, image, width, x, y, bT);
    const SubBlockResult bottom = searchTables(search4x2, image, width, x, y + 2, bB);
    errorLeft = (unsigned int)left.error;
    errorRight = (unsigned int)right.error;
    errorTop = (unsigned int)top.error;
    errorBottom = (unsigned int)bottom.error;
    // In either measure two halves together stay within 1040400000, so the sums cannot overflow. A
    // tie goes to left/right.
    if (errorTop + errorBottom < errorLeft + errorRight)
    {
        flip = 1;
        for (int c = 0; c < 3; ++c)
        {
            colour1[c] = colourTop[c];
            colour2[c] = colourBottom[c];
        }
        word1 = etc::individualWord(colourTop, colourBottom, top.table, bottom.table, 1);
        word2 = etc::indexWord(top.msb, top.lsb, bottom.msb, bottom.lsb, 1);
        return errorTop + errorBottom;
    }
    flip = 0;
    for (int c = 0; c < 3; ++c)
    {
        colour1[c] = colourLeft[c];
        colour2[c] = colourRight[c];
    }
    word1 = etc::individualWord(colourLeft, colourRight, left.table, right.table, 0);
    word2 = etc::indexWord(left.msb, left.lsb, right.msb, right.lsb, 0);
    return errorLeft + errorRight;
}
} // namespace

// ---- tables ----------------------------------------------------------------

const int compressParamsFast[8][4] = {{-8, -2, 2, 8},       {-17, -5, 5, 17},    {-29, -9, 9, 29},
                                      {-42, -13, 13, 42},   {-60, -18, 18, 60},  {-80, -24, 24, 80},
                                      {-106, -33, 33, 106}, {-183, -47, 47, 183}};
// Rows 2 * t and 2 * t + 1 both hold table t; the decoder reads the eight-row form above. Within a
// row the modifiers ascend, an order that scramble and unscramble rely on.
const int compressParams[16][4] = {
    {-8, -2, 2, 8},       {-8, -2, 2, 8},       {-17, -5, 5, 17},     {-17, -5, 5, 17},
    {-29, -9, 9, 29},     {-29, -9, 9, 29},     {-42, -13, 13, 42},   {-42, -13, 13, 42},
    {-60, -18, 18, 60},   {-60, -18, 18, 60},   {-80, -24, 24, 80},   {-80, -24, 24, 80},
    {-106, -33, 33, 106}, {-106, -33, 33, 106}, {-183, -47, 47, 183}, {-183, -47, 47, 183}};
// From stored code to position in a modifier row: code 0 is the small positive modifier, 1 the
// large positive, 2 the small negative and 3 the large negative.
const int unscramble[4] = {2, 3, 1, 0};
// The inverse, from position to stored code. The two must change together, or encoder and decoder
// disagree.
const int scramble[4] = {3, 2, 0, 1};
// Squares of differences from -255 to 255, looked up at the difference plus 255. The next three
// carry the weights of Percep1000Measure.
const std::array<int, 511> square_table = makeSquares<1>();
const std::array<int, 511> square_table_percep_red = makeSquares<299>();
const std::array<int, 511> square_table_percep_green = makeSquares<587>();
const std::array<int, 511> square_table_percep_blue = makeSquares<114>();
// Looked up at the value plus 255; the 8-bit alpha search in ETCCodecEAC.cpp reads this table too.
const std::array<int, 768> clamp_table = makeClamp(0);
const std::array<int, 768> clamp_table_plus_255 = makeClamp(255);

// ---- decoder and metrics -----------------------------------------------------

void decompressBlockDiffFlip(unsigned int word1, unsigned int word2, uint8_t* image, int width, int x, int y)
{
    // The low byte of word1 holds the table of the first half in bits 7 to 5, that of the second
    // half in bits 4 to 2, then the differential bit and the flip bit.
    const bool differential = (word1 >> 1) & 1;
    const bool flip = word1 & 1;
    const int table[2] = {(int)((word1 >> 5) & 7), (int)((word1 >> 2) & 7)};
    int base[2][3];
    // Lowest bit of the 5-bit red, green and blue codes, each followed by 3 difference bits. In
    // individual mode the same eight bits split into two 4-bit codes.
    static const int shift[3] = {27, 19, 11};
    for (int c = 0; c < 3; ++c)
    {
        if (differential)
        {
            const int k1 = (int)((word1 >> shift[c]) & 31);
            // The encoders here use this mode after differentialRange has passed or with equal
            // codes, so for their blocks the sum stays within 0 to 31.
            const int k2 = (k1 + etc::signExtend3((word1 >> (shift[c] - 3)) & 7)) & 255;
            base[0][c] = ((k1 << 3) | (k1 >> 2)) & 255;
            base[1][c] = ((k2 << 3) | (k2 >> 2)) & 255;
        }
        else
        {
            base[0][c] = 17 * (int)((word1 >> (shift[c] + 1)) & 15);
            base[1][c] = 17 * (int)((word1 >> (shift[c] - 3)) & 15);
        }
    }
    for (int px = 0; px < 4; ++px)
        for (int py = 0; py < 4; ++py)
        {
            const int sub = (flip ? py >= 2 : px >= 2) ? 1 : 0;
            const int bit = 4 * px + py;
            // The upper half of word2 keeps the high bits of the sixteen codes and the lower half
            // their low bits, column by column.
            const int code = (int)((((word2 >> (16 + bit)) & 1) << 1) | ((word2 >> bit) & 1));
            // The modifier goes to all three channels: with table 0 and code 3, a base of 5
            // becomes -3, which clamps to 0.
            const int m = compressParamsFast[table[sub]][unscramble[code]];
            uint8_t* p = image + 3 * ((int64_t)(y + py) * width + x + px);
            for (int c = 0; c < 3; ++c)
                p[c] = (uint8_t)etc::clamp255(base[sub][c] + m);
        }
}

// Both images are read at the same coordinates with one width, so decoded must be laid out like
// source. The result runs from 0 for equal blocks to 3121200.
double calcBlockErrorRGB(const uint8_t* source, const uint8_t* decoded, int width, int x, int y)
{
    double error = 0.0;
    for (int px = 0; px < 4; ++px)
        for (int py = 0; py < 4; ++py)
        {
            const uint8_t* a = etc::pixelAt(source, width, x + px, y + py);
            const uint8_t* b = etc::pixelAt(decoded, width, x + px, y + py);
            for (int c = 0; c < 3; ++c)
            {
                const double d = (double)a[c] - (double)b[c];
                error += d * d;
            }
        }
    return error;
}

// The weights sum to 1, so the result reaches at most 16 * 255 squared = 1040400, a third of the
// unweighted limit. Do not compare values of the two metrics with each other.
double calcBlockPerceptualErrorRGB(const uint8_t* source, const uint8_t* decoded, int width, int x, int y)
{
    static const double weight[3] = {0.299, 0.587, 0.114};
    double error = 0.0;
    for (int px = 0; px < 4; ++px)
        for (int py = 0; py < 4; ++py)
        {
            const uint8_t* a = etc::pixelAt(source, width, x + px, y + py);
            const uint8_t* b = etc::pixelAt(decoded, width, x + px, y + py);
            for (int c = 0; c < 3; ++c)
            {
                const double d = (double)a[c] - (double)b[c];
                error += (d * d) * weight[c];
            }
        }
    return error;
}

// Reverses the four bytes whatever the host order: 0x11223344 becomes 0x44332211. Applying it
// twice restores the word.
unsigned int big_endian(unsigned int word)
{
    return ((word & 0xFFu) << 24) | ((word & 0xFF00u) << 8) | ((word >> 8) & 0xFF00u) | (word >> 24);
}

// ---- fast encoders -----------------------------------------------------------

void computeAverageColor2x4noQuantFloat(const uint8_t* image, int width, int x, int y, float* average)
{
    averageColour(image, width, x, y, k2x4, average);
}

void computeAverageColor4x2noQuantFloat(const uint8_t* image, int width, int x, int y, float* average)
{
    averageColour(image, width, x, y, k4x2, average);
}

// The row counts in the 16-row compressParams, so it must lie in 0 to 15, with table t at row 2 *
// t. msb and lsb must point to storage, as both are written.
int compressBlockWithTable2x4(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row,
                              unsigned int* msb, unsigned int* lsb)
{
    return withTable<PlainMeasure>(image, width, x, y, base, row, k2x4, msb, lsb);
}

// Weights scaled by 1000 keep the error an integer, which also lets this measure take the AVX2
// path.
int compressBlockWithTable2x4percep1000(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row,
                                        unsigned int* msb, unsigned int* lsb)
{
    return withTable<Percep1000Measure>(image, width, x, y, base, row, k2x4, msb, lsb);
}

// Returns the float error with its fraction, unlike tryalltables_3bittable2x4percep, which returns
// an int to match TableSearch.
float compressBlockWithTable2x4percep(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row,
                                      unsigned int* msb, unsigned int* lsb)
{
    return withTable<PercepMeasure>(image, width, x, y, base, row, k2x4, msb, lsb);
}

int compressBlockWithTable4x2(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row,
                              unsigned int* msb, unsigned int* lsb)
{
    return withTable<PlainMeasure>(image, width, x, y, base, row, k4x2, msb, lsb);
}

int compressBlockWithTable4x2percep1000(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row,
                                        unsigned int* msb, unsigned int* lsb)
{
    return withTable<Percep1000Measure>(image, width, x, y, base, row, k4x2, msb, lsb);
}

float compressBlockWithTable4x2percep(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row,
                                      unsigned int* msb, unsigned int* lsb)
{
    return withTable<PercepMeasure>(image, width, x, y, base, row, k4x2, msb, lsb);
}

// This and the five functions after it share the TableSearch signature, so an encoder can hold one
// as a pointer and SearchCache can use that pointer as part of its key.
int tryalltables_3bittable2x4(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                              unsigned int& bestTable, unsigned int& bestMsb, unsigned int& bestLsb)
{
    return allTables<PlainMeasure>(image, width, x, y, base, k2x4, bestTable, bestMsb, bestLsb);
}

int tryalltables_3bittable2x4percep1000(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                        unsigned int& bestTable, unsigned int& bestMsb, unsigned int& bestLsb)
{
    return allTables<Percep1000Measure>(image, width, x, y, base, k2x4, bestTable, bestMsb, bestLsb);
}

// Each half loses its fraction before encodePass adds the two, so splits whose errors differ by
// less than 2 may be ranked as equal or reversed.
int tryalltables_3bittable2x4percep(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                    unsigned int& bestTable, unsigned int& bestMsb, unsigned int& bestLsb)
{
    return allTables<PercepMeasure>(image, width, x, y, base, k2x4, bestTable, bestMsb, bestLsb);
}

int tryalltables_3bittable4x2(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                              unsigned int& bestTable, unsigned int& bestMsb, unsigned int& bestLsb)
{
    return allTables<PlainMeasure>(image, width, x, y, base, k4x2, bestTable, bestMsb, bestLsb);
}

int tryalltables_3bittable4x2percep1000(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                        unsigned int& bestTable, unsigned int& bestMsb, unsigned int& bestLsb)
{
    return allTables<Percep1000Measure>(image, width, x, y, base, k4x2, bestTable, bestMsb, bestLsb);
}

int tryalltables_3bittable4x2percep(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                    unsigned int& bestTable, unsigned int& bestMsb, unsigned int& bestLsb)
{
    return allTables<PercepMeasure>(image, width, x, y, base, k4x2, bestTable, bestMsb, bestLsb);
}

// Also returns the 8-bit form of the codes in expanded, ready to serve as a base colour for a
// table search.
void quantize555ColorCombined(const float* average, int* codes, uint8_t* expanded)
{
    quantize555<false>(average, codes, expanded);
}

void quantize555ColorCombinedPerceptual(const float* average, int* codes, uint8_t* expanded)
{
    quantize555<true>(average, codes, expanded);
}

// Returns the codes alone; encodePass expands them itself by multiplying by 17.
void quantize444ColorCombined(const float* average, int* codes)
{
    quantize444<false>(average, codes);
}

void quantize444ColorCombinedPerceptual(const float* average, int* codes)
{
    quantize444<true>(average, codes);
}

void compressBlockDiffFlipAverage(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                  unsigned int& word2)
{
    encodeBothSplits(image, width, x, y, Quantiser::Average, false, word1, word2);
}

// The weights affect the choice of tables, pixel codes and split; the base colours tried for each
// split are those of compressBlockDiffFlipAverage.
void compressBlockDiffFlipAveragePerceptual(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                            unsigned int& word2)
{
    encodeBothSplits(image, width, x, y, Quantiser::Average, true, word1, word2);
}

void compressBlockDiffFlipCombined(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                   unsigned int& word2)
{
    encodeBothSplits(image, width, x, y, Quantiser::Combined, false, word1, word2);
}

// Applies the weights twice, in choosing the base colours and in searching the tables.
void compressBlockDiffFlipCombinedPerceptual(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                             unsigned int& word2)
{
    encodeBothSplits(image, width, x, y, Quantiser::CombinedPerceptual, true, word1, word2);
}

// colour1 and colour2 receive the 5-bit codes of the winning split, not 8-bit colours.
unsigned int compressBlockOnlyDiffFlipAverage(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                              unsigned int& word2, int* colour1, int* colour2, int& flip)
{
    return onlyDiffFlipAverage<false>(image, width, x, y, word1, word2, colour1, colour2, flip);
}

unsigned int compressBlockOnlyDiffFlipAveragePerceptual1000(const uint8_t* image, int width, int x, int y,
                                                            unsigned int& word1, unsigned int& word2)
{
    // Needed by the template and then dropped; the decoder reads the flip from bit 0 of word1.
    int flip;
    return onlyDiffFlipAverage<true>(image, width, x, y, word1, word2, nullptr, nullptr, flip);
}

// The colours are 4-bit codes from 0 to 15. Errors and colours of the four halves are filled in
// whichever split wins.
unsigned int compressBlockOnlyIndividualAverage(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                                unsigned int& word2, int* colour1, int* colour2, int& flip,
                                                unsigned int& errorTop, unsigned int& errorBottom,
                                                unsigned int& errorLeft, unsigned int& errorRight, int* colourTop,
                                                int* colourBottom, int* colourLeft, int* colourRight)
{
    return onlyIndividualAverage<false>(image, width, x, y, word1, word2, colour1, colour2, flip, errorTop,
                                        errorBottom, errorLeft, errorRight, colourTop, colourBottom, colourLeft,
                                        colourRight);
}

// The errors are scaled by 1000, so they cannot be compared directly with those of the plain
// version.
unsigned int compressBlockOnlyIndividualAveragePerceptual1000(
    const uint8_t* image, int width, int x, int y, unsigned int& word1, unsigned int& word2, int* colour1,
    int* colour2, int& flip, unsigned int& errorTop, unsigned int& errorBottom, unsigned int& errorLeft,
    unsigned int& errorRight, int* colourTop, int* colourBottom, int* colourLeft, int* colourRight)
{
    return onlyIndividualAverage<true>(image, width, x, y, word1, word2, colour1, colour2, flip, errorTop,
                                       errorBottom, errorLeft, errorRight, colourTop, colourBottom, colourLeft,
                                       colourRight);
}

// Returns the plain squared error of the words it keeps. decoded is working space: afterwards it
// holds the combined attempt even when the average one was kept, so decode the words again if the
// pixels are needed.
double compressBlockDiffFlipFast(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                 unsigned int& word1, unsigned int& word2)
{
    unsigned int a1, a2, c1, c2;
    // Shared by both attempts: where their quantisers arrive at the same base bytes for a half,
    // the second attempt skips that search. It lives for one call, which keeps it tied to one
    // image.
    SearchCache cache;
    encodeBothSplits(image, width, x, y, Quantiser::Average, false, a1, a2, &cache);
    decompressBlockDiffFlip(a1, a2, decoded, width, x, y);
    const double e1 = calcBlockErrorRGB(image, decoded, width, x, y);
    encodeBothSplits(image, width, x, y, Quantiser::Combined, false, c1, c2, &cache);
    // Overwrites the first decoded block, so e1 has to be measured before this point.
    decompressBlockDiffFlip(c1, c2, decoded, width, x, y);
    const double e2 = calcBlockErrorRGB(image, decoded, width, x, y);
    if (e2 < e1)
    {
        word1 = c1;
        word2 = c2;
        return e2;
    }
    word1 = a1;
    word2 = a2;
    return e1;
}

// Ranks the attempts by the double metric on decoded pixels instead of the integer errors of the
// search, whose fractions are cut. As in compressBlockDiffFlipFast, a tie keeps the average
// attempt and decoded ends up holding the combined one.
void compressBlockDiffFlipFastPerceptual(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                         unsigned int& word1, unsigned int& word2)
{
    unsigned int a1, a2, c1, c2;
    SearchCache cache;
    encodeBothSplits(image, width, x, y, Quantiser::Average, true, a1, a2, &cache);
    decompressBlockDiffFlip(a1, a2, decoded, width, x, y);
    const double e1 = calcBlockPerceptualErrorRGB(image, decoded, width, x, y);
    encodeBothSplits(image, width, x, y, Quantiser::CombinedPerceptual, true, c1, c2, &cache);
    decompressBlockDiffFlip(c1, c2, decoded, width, x, y);
    const double e2 = calcBlockPerceptualErrorRGB(image, decoded, width, x, y);
    if (e2 < e1)
    {
        word1 = c1;
        word2 = c2;
    }
    else
    {
        word1 = a1;
        word2 = a2;
    }
}
} // namespace zeltexture
