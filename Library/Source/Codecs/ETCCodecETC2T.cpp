// ETC2 T-mode encoders and the precalculated error tables of their search.
#include <cstring>

#include "ETCCodecETC2Internal.h"

namespace zeltexture
{
using namespace etc2;

namespace
{
// Best paint colour per pixel and distance, tried in both pair orders when
// swap is set. Metric: Dist(pixel, paint colour) -> unsigned.
template <bool Perceptual>
unsigned int errorT(unsigned char* img, int width, int startx, int starty, unsigned char (*pair)[3],
                    unsigned char& distance, unsigned int& indices, bool swap)
{
    // The pair order matters in T mode: the first colour paints itself only, while the second
    // paints itself and its two shifted versions. With swap set, both roles are tried for each
    // colour.
    unsigned int best = kMaxPerceptualBlockError;
    int bestPass = 0;
    for (int pass = 0; pass < (swap ? 2 : 1); ++pass)
    {
        unsigned char c8[2][3];
        expand444(pair, c8);
        // Paint colours 0 and 2 do not depend on the distance.
        const unsigned char* pixels[16];
        // Errors against paint colours 0 and 2 are computed once here and reused for all eight
        // distances.
        unsigned int fixed0[16], fixed2[16];
        const int base0[3] = {c8[0][0], c8[0][1], c8[0][2]};
        const int base1[3] = {c8[1][0], c8[1][1], c8[1][2]};
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
            {
                const unsigned char* p = pixelAt(img, width, startx + x, starty + y);
                // Raster order matters: the index word is shifted left by two per pixel, which
                // leaves pixel (0,0) in bits 31-30 as rasterToIndexPlanes expects.
                pixels[4 * y + x] = p;
                fixed0[4 * y + x] = Perceptual ? perceptualDistance(p, base0) : plainDistance(p, base0);
                fixed2[4 * y + x] = Perceptual ? perceptualDistance(p, base1) : plainDistance(p, base1);
            }
        for (int d = 0; d < 8; ++d)
        {
            int paint[4][3];
            paintT(c8, d, paint);
            unsigned int word = 0;
            unsigned int sum = 0;
            for (int i = 0; i < 16; ++i)
            {
                const unsigned char* p = pixels[i];
                word <<= 2;
                // Candidates in index order; a later one wins only when strictly nearer.
                unsigned int chosen = 0;
                unsigned int minDist = std::min(fixed0[i], kMaxPerceptualBlockError);
                unsigned int e = Perceptual ? perceptualDistance(p, paint[1]) : plainDistance(p, paint[1]);
                if (e < minDist)
                {
                    minDist = e;
                    chosen = 1;
                }
                if (fixed2[i] < minDist)
                {
                    minDist = fixed2[i];
                    chosen = 2;
                }
                e = Perceptual ? perceptualDistance(p, paint[3]) : plainDistance(p, paint[3]);
                if (e < minDist)
                {
                    minDist = e;
                    chosen = 3;
                }
                word |= chosen;
                sum += minDist;
            }
            // The strict comparison lets the smaller distance win a tie, and the first pair order
            // win over the swapped one.
            if (sum < best)
            {
                distance = static_cast<unsigned char>(d);
                indices = word;
                best = sum;
                bestPass = pass;
            }
        }
        // Reverses the caller's own pair for the second pass, so the array is changed in place.
        if (swap && pass == 0)
            swapPair(pair);
    }
    // The pair is still reversed after the second pass. If the first order was the better one it
    // is restored, so that pair, distance and indices always belong together on return.
    if (swap && bestPass == 0)
        swapPair(pair);
    return best;
}

// One channel's share of the squared error. The largest weighted term is 587 * 65025 = 38169675,
// so the sum over three channels and sixteen pixels still fits in 32 bits.
template <bool Perceptual>
unsigned int channelTerm(int c, int diff)
{
    unsigned int sq = static_cast<unsigned>(diff * diff);
    if (!Perceptual)
        return sq;
    return (c == 0 ? kWeightR : (c == 1 ? kWeightG : kWeightB)) * sq;
}

// Colour-0 table entries: nearest of the three distance-dependent paint colours
// over the first `channels` channels.
template <bool Perceptual>
void buildCol0(const unsigned char* block, int packed, int channels, unsigned int* row)
{
    // Each 4-bit channel is widened by * 17, so 0xF84 becomes 255, 136, 68.
    int value[3] = {((packed >> 8) & 15) * 17, ((packed >> 4) & 15) * 17, (packed & 15) * 17};
    for (int d = 0; d < 8; ++d)
    {
        int t = kDistanceTable[d];
        int low[3], high[3];
        for (int k = 0; k < 3; ++k)
        {
            // Clamped the same way as in paintT; a difference would make the table errors disagree
            // with errorT.
            low[k] = std::max(value[k] - t, 0);
            high[k] = std::min(value[k] + t, 255);
        }
        for (int p = 0; p < 16; ++p)
        {
            const unsigned char* px = block + 4 * p;
            unsigned int eLow = 0, eMid = 0, eHigh = 0;
            // Leaving out channels can only lower each candidate's error, and so their minimum.
            // That makes the R and RG tables lower bounds for every full colour sharing those
            // channels.
            for (int k = 0; k < channels; ++k)
            {
                eLow += channelTerm<Perceptual>(k, px[k] - low[k]);
                eMid += channelTerm<Perceptual>(k, px[k] - value[k]);
                eHigh += channelTerm<Perceptual>(k, px[k] - high[k]);
            }
            // One colour fills 128 entries, 16 pixels for each of 8 distances. Pixels follow the
            // order of the block buffer, and the col1 tables must use the same order for lookupT
            // to pair them up.
            row[16 * d + p] = std::min(std::min(eLow, kMaxPerceptualBlockError), std::min(eMid, eHigh));
        }
    }
}

// Fills the 16 entries for the colour that paints itself only. No distance is involved, so one row
// serves all eight.
template <bool Perceptual>
void buildCol1(const unsigned char* block, int packed, int channels, unsigned int* row)
{
    int value[3] = {((packed >> 8) & 15) * 17, ((packed >> 4) & 15) * 17, (packed & 15) * 17};
    for (int p = 0; p < 16; ++p)
    {
        const unsigned char* px = block + 4 * p;
        unsigned int e = 0;
        for (int k = 0; k < channels; ++k)
            e += channelTerm<Perceptual>(k, px[k] - value[k]);
        row[p] = e;
    }
}

// Lowest block error of a colour pair over the eight distances: a points to 128 entries of the
// three-paint colour, b to 16 entries of the single one, and each pixel takes the smaller value.
unsigned int lookupT(const unsigned int* a, const unsigned int* b, unsigned int bound)
{
    unsigned int result = kMaxPerceptualBlockError;
    for (int d = 0; d < 8; ++d)
    {
        const unsigned int* A = a + 16 * d;
        unsigned int s = std::min(A[0], b[0]);
        // Summing stops once the partial sum reaches bound. A result below bound is therefore
        // exact, while one at or above it only says that the pair is no improvement.
        if (s < bound)
        {
            s += std::min(A[1], b[1]);
            for (int p = 2; p < 16 && s < bound; p += 2)
            {
                s += std::min(A[p], b[p]);
                s += std::min(A[p + 1], b[p + 1]);
            }
        }
        result = std::min(result, s);
    }
    return result;
}

// The two full T tables at once, entry for entry what the RGB builders write.
void fillFullTablesT(const unsigned char* block, bool perceptual, unsigned int* col0, unsigned int* col1)
{
    // The error is a sum over channels, so each of the 4096 colours is built by adding three
    // precomputed terms instead of squaring again. The scratch struct holds 13056 values and lives
    // on the stack.
    ChannelTerms terms;
    terms.fill(block, perceptual);
    for (int r = 0; r < 16; ++r)
        for (int g = 0; g < 16; ++g)
            for (int b = 0; b < 16; ++b)
            {
                // The packed colour is the table index: 16 entries per colour in col1 and 128 in
                // col0. The caller must provide 65536 and 524288 entries.
                const int n = (r << 8) | (g << 4) | b;
                unsigned int mid[16];
                for (int p = 0; p < 16; ++p)
                {
                    // The unshifted error is both the whole col1 entry and the middle candidate of
                    // every col0 row.
                    mid[p] = terms.mid[0][r][p] + terms.mid[1][g][p] + terms.mid[2][b][p];
                    col1[n * 16 + p] = mid[p];
                }
                for (int d = 0; d < 8; ++d)
                {
                    unsigned int* row = col0 + n * 128 + d * 16;
                    for (int p = 0; p < 16; ++p)
                    {
                        const unsigned int lo = terms.low[0][r][d][p] + terms.low[1][g][d][p] + terms.low[2][b][d][p];
                        const unsigned int hi =
                            terms.high[0][r][d][p] + terms.high[1][g][d][p] + terms.high[2][b][d][p];
                        row[p] = std::min(std::min(lo, kMaxPerceptualBlockError), std::min(mid[p], hi));
                    }
                }
            }
}

template <bool Perceptual>
unsigned int exhaustiveT(unsigned char* img, int width, int startx, int starty, unsigned int& word1,
                         unsigned int& word2, unsigned int boundArg, const ETC2SearchTables* given)
{
    // The fast encoder supplies a starting pair and its error. This gives the search an early
    // limit and leaves a usable result if nothing better turns up.
    int seed[2];
    unsigned int r;
    if (Perceptual)
        r = compressBlockTHUMB59TFastestOnlyColorPerceptual1000(img, width, startx, starty, seed);
    else
        r = static_cast<unsigned int>(compressBlockTHUMB59TFastestOnlyColor(img, width, startx, starty, seed));
    // Search order: colour 0 paints three colours (block colour 1), colour 1 paints one.
    int bestPair[2] = {seed[1], seed[0]};

    // Declared at function level because tables may point into it until the search ends.
    std::unique_ptr<ETC2SearchTables> own;
    const ETC2SearchTables* tables = given;
    // Missing or invalid caller tables are replaced by a private set. If that allocation fails
    // too, tables becomes null, the search is skipped and the starting pair is encoded.
    if (!tables || !tables->valid())
    {
        own.reset(new (std::nothrow) ETC2SearchTables);
        tables = own && own->valid() ? own.get() : nullptr;
    }
    if (tables)
    {
        unsigned char block[64];
        // The table builders and ChannelTerms read this buffer at 4 * p, so all tables share its
        // column-major pixel order.
        copyBlockColumnMajor(img, width, startx, starty, block);
        // The tables are scratch memory rewritten for each block, even though the object is passed
        // as const. Two threads must not use the same one at the same time.
        unsigned int* c0RGB = tables->tCol0RGB();
        unsigned int* c1RGB = tables->tCol1RGB();
        unsigned int* c0RG = tables->tCol0RG();
        unsigned int* c1RG = tables->tCol1RG();
        unsigned int* c0R = tables->tCol0R();
        unsigned int* c1R = tables->tCol1R();
        fillFullTablesT(block, Perceptual, c0RGB, c1RGB);
        // A step of 16 keeps the blue digit at zero and visits the 256 red-green combinations once
        // each.
        for (int n = 0; n < 4096; n += 16)
            Perceptual ? precalcError59T_col0_RGpercep1000(block, n, c0RG) : precalcError59T_col0_RG(block, n, c0RG);
        for (int n = 0; n < 4096; n += 16)
            Perceptual ? precalcError59T_col1_RGpercep1000(block, n, c1RG) : precalcError59T_col1_RG(block, n, c1RG);
        // A step of 256 visits the 16 red values, with green and blue at zero.
        for (int n = 0; n < 4096; n += 256)
            Perceptual ? precalcError59T_col0_Rpercep1000(block, n, c0R) : precalcError59T_col0_R(block, n, c0R);
        for (int n = 0; n < 4096; n += 256)
            Perceptual ? precalcError59T_col1_Rpercep1000(block, n, c1R) : precalcError59T_col1_R(block, n, c1R);

        // A pair has to beat both the starting pair and the caller's limit.
        unsigned int u = std::min(r, boundArg);
        for (int R0 = 0; R0 < 16; ++R0)
            for (int R1 = 0; R1 < 16; ++R1)
            {
                int pr[2] = {R0 << 8, R1 << 8};
                // The red-only error never exceeds the error of a full pair with these reds, so
                // reaching u rules out all 65536 green and blue combinations below.
                if (calculateError59TusingPrecalcR(pr, c0R, c1R, u) >= u)
                    continue;
                for (int G0 = 0; G0 < 16; ++G0)
                    for (int G1 = 0; G1 < 16; ++G1)
                    {
                        int prg[2] = {pr[0] | (G0 << 4), pr[1] | (G1 << 4)};
                        // The same argument with two channels; a rejection here skips 256 blue
                        // pairs.
                        if (calculateError59TusingPrecalcRG(prg, c0RG, c1RG, u) >= u)
                            continue;
                        for (int B0 = 0; B0 < 16; ++B0)
                            for (int B1 = 0; B1 < 16; ++B1)
                            {
                                int prgb[2] = {prg[0] | B0, prg[1] | B1};
                                unsigned int e = calculateError59TusingPrecalcRGB(prgb, c0RGB, c1RGB, u);
                                // Being below u, e is an exact sum and not one cut short by
                                // lookupT. Lowering u at once tightens all three levels of pruning
                                // for the rest of the search.
                                if (e < u)
                                {
                                    bestPair[0] = prgb[0];
                                    bestPair[1] = prgb[1];
                                    u = e;
                                    r = e;
                                }
                            }
                    }
            }
    }

    // Turns the search order back into packing order, where the single-paint colour comes first.
    unsigned char pair[2][3];
    unpack444(bestPair[1], pair[0]);
    unpack444(bestPair[0], pair[1]);
    unsigned char distance = 0;
    unsigned int indices = 0;
    // The search kept only the colours, so the best distance and the pixel indices are worked out
    // again here. Swapping stays off because the roles of the two colours are settled.
    errorT<Perceptual>(img, width, startx, starty, pair, distance, indices, false);
    packT(pair, distance, indices, word1, word2);
    // If no pair got below the caller's limit, this is the error of the starting pair and may be
    // above that limit. The words are written either way.
    return r;
}
} // namespace

// May reverse colorsRGB444 in place. Distance and indices are valid only with the order left in
// the array.
double calculateError59T(unsigned char* srcimg, int width, int startx, int starty, unsigned char (*colorsRGB444)[3],
                         unsigned char& distance, unsigned int& pixel_indices)
{
    return errorT<false>(srcimg, width, startx, starty, colorsRGB444, distance, pixel_indices, true);
}

// Keeps the pair as given, for callers whose colour roles are already fixed.
double calculateError59TnoSwap(unsigned char* srcimg, int width, int startx, int starty,
                               unsigned char (*colorsRGB444)[3], unsigned char& distance, unsigned int& pixel_indices)
{
    return errorT<false>(srcimg, width, startx, starty, colorsRGB444, distance, pixel_indices, false);
}

// Weighted counterpart of calculateError59T. The weights add up to 1000, so its values are not
// comparable with plain errors.
unsigned int calculateError59Tperceptual1000(unsigned char* srcimg, int width, int startx, int starty,
                                             unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                             unsigned int& pixel_indices)
{
    return errorT<true>(srcimg, width, startx, starty, colorsRGB444, distance, pixel_indices, true);
}

unsigned int calculateError59TnoSwapPerceptual1000(unsigned char* srcimg, int width, int startx, int starty,
                                                   unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                                   unsigned int& pixel_indices)
{
    return errorT<true>(srcimg, width, startx, starty, colorsRGB444, distance, pixel_indices, false);
}

double compressBlockTHUMB59TFastest(unsigned char* img, int width, int startx, int starty,
                                    unsigned int& compressed1, unsigned int& compressed2)
{
    unsigned char colors[2][3], pair[2][3];
    // The pair comes from clustering, is rounded to 4 bits per channel and is then judged as
    // rounded, so the returned error is that of the colours actually packed.
    computeColorLBGHalfIntensityFast(img, width, startx, starty, colors);
    quantize444(colors, pair);
    unsigned char distance = 0;
    unsigned int indices = 0;
    double error = calculateError59T(img, width, startx, starty, pair, distance, indices);
    // Packing has to follow the error call, which may have swapped the pair.
    packT(pair, distance, indices, compressed1, compressed2);
    return error;
}

double compressBlockTHUMB59TFastestPerceptual1000(unsigned char* img, int width, int startx, int starty,
                                                  unsigned int& compressed1, unsigned int& compressed2)
{
    // Clustering is the same as in the plain version; the metric only affects the choice of order,
    // distance and indices.
    unsigned char colors[2][3], pair[2][3];
    computeColorLBGHalfIntensityFast(img, width, startx, starty, colors);
    quantize444(colors, pair);
    unsigned char distance = 0;
    unsigned int indices = 0;
    unsigned int error = calculateError59Tperceptual1000(img, width, startx, starty, pair, distance, indices);
    packT(pair, distance, indices, compressed1, compressed2);
    return static_cast<double>(error);
}

double compressBlockTHUMB59TFast(unsigned char* img, int width, int startx, int starty, unsigned int& compressed1,
                                 unsigned int& compressed2)
{
    using Clustering = void (*)(unsigned char*, int, int, int, unsigned char (*)[3]);
    // Each clustering proposes its own pair, and the one with the lowest plain error after
    // rounding is kept.
    const Clustering clusterings[3] = {computeColorLBGNotIntensityFast, computeColorLBGHalfIntensityFast,
                                       computeColorLBGfast};
    unsigned char bestPair[2][3] = {};
    unsigned char bestDistance = 0;
    unsigned int bestIndices = 0;
    double bestError = 0.0;
    for (int i = 0; i < 3; ++i)
    {
        unsigned char colors[2][3], pair[2][3];
        clusterings[i](img, width, startx, starty, colors);
        quantize444(colors, pair);
        unsigned char distance = 0;
        unsigned int indices = 0;
        double error = calculateError59T(img, width, startx, starty, pair, distance, indices);
        // The first result is taken unconditionally because bestError starts at 0.0, which no
        // error could beat. Later ones must be strictly better, so ties keep the earlier
        // clustering.
        if (i == 0 || bestError > error)
        {
            bestError = error;
            std::memcpy(bestPair, pair, sizeof pair);
            bestDistance = distance;
            bestIndices = indices;
        }
    }
    packT(bestPair, bestDistance, bestIndices, compressed1, compressed2);
    return bestError;
}

// Returns the pair without packing it, as the starting point for exhaustiveT.
double compressBlockTHUMB59TFastestOnlyColor(unsigned char* img, int width, int startx, int starty, int* colors)
{
    unsigned char clustered[2][3], pair[2][3];
    computeColorLBGHalfIntensityFast(img, width, startx, starty, clustered);
    quantize444(clustered, pair);
    unsigned char distance = 0;
    unsigned int indices = 0;
    double error = calculateError59T(img, width, startx, starty, pair, distance, indices);
    // Read after the error call so that the order is the chosen one: colors[0] paints itself only
    // and colors[1] paints three colours. exhaustiveT relies on this when it reverses them.
    colors[0] = packed444(pair[0]);
    colors[1] = packed444(pair[1]);
    return error;
}

// Perceptual counterpart, with the same output order and an error on the scale of the perceptual
// tables.
unsigned int compressBlockTHUMB59TFastestOnlyColorPerceptual1000(unsigned char* img, int width, int startx,
                                                                 int starty, int* colors)
{
    unsigned char clustered[2][3], pair[2][3];
    computeColorLBGHalfIntensityFast(img, width, startx, starty, clustered);
    quantize444(clustered, pair);
    unsigned char distance = 0;
    unsigned int indices = 0;
    unsigned int error = calculateError59Tperceptual1000(img, width, startx, starty, pair, distance, indices);
    colors[0] = packed444(pair[0]);
    colors[1] = packed444(pair[1]);
    return error;
}

// tables may be null, in which case a temporary set is allocated for this one block. Passing a set
// avoids that cost when many blocks are encoded.
unsigned int compressBlockTHUMB59TExhaustive(unsigned char* img, int width, int startx, int starty,
                                             unsigned int& compressed1, unsigned int& compressed2,
                                             unsigned int best_error_so_far, const ETC2SearchTables* tables)
{
    return exhaustiveT<false>(img, width, startx, starty, compressed1, compressed2, best_error_so_far, tables);
}

// best_error_so_far must be a perceptual error, as it is compared directly with weighted sums.
unsigned int compressBlockTHUMB59TExhaustivePerceptual(unsigned char* img, int width, int startx, int starty,
                                                       unsigned int& compressed1, unsigned int& compressed2,
                                                       unsigned int best_error_so_far, const ETC2SearchTables* tables)
{
    return exhaustiveT<true>(img, width, startx, starty, compressed1, compressed2, best_error_so_far, tables);
}

// ---- tables ------------------------------------------------------------------------

void precalcError59T_col0_R(unsigned char* block, int packed, unsigned int* table)
{
    // Fills one slot of 128 entries per red value; green and blue are masked off and not counted.
    buildCol0<false>(block, packed & 0xF00, 1, table + ((packed >> 8) & 15) * 128);
}

void precalcError59T_col0_RG(unsigned char* block, int packed, unsigned int* table)
{
    // The slot is the red and green digits together: 0x3A0 goes to slot 58, entry 7424.
    buildCol0<false>(block, packed & 0xFF0, 2, table + ((packed >> 4) & 255) * 128);
}

void precalcError59T_col0_RGB(unsigned char* block, int packed, unsigned int* table)
{
    // All twelve bits select the slot, so the full table has 4096 slots. exhaustiveT gets the same
    // contents faster from fillFullTablesT.
    buildCol0<false>(block, packed & 0xFFF, 3, table + (packed & 0xFFF) * 128);
}

void precalcError59T_col1_R(unsigned char* block, int packed, unsigned int* table)
{
    buildCol1<false>(block, packed & 0xF00, 1, table + ((packed >> 8) & 15) * 16);
}

void precalcError59T_col1_RG(unsigned char* block, int packed, unsigned int* table)
{
    // Slots here are 16 entries wide, so 0x3A0 starts at entry 58 * 16 = 928.
    buildCol1<false>(block, packed & 0xFF0, 2, table + ((packed >> 4) & 255) * 16);
}

void precalcError59T_col1_RGB(unsigned char* block, int packed, unsigned int* table)
{
    buildCol1<false>(block, packed & 0xFFF, 3, table + (packed & 0xFFF) * 16);
}

void precalcError59T_col0_Rpercep1000(unsigned char* block, int packed, unsigned int* table)
{
    // The weights go into the entries themselves, so the lookup functions need no perceptual
    // logic.
    buildCol0<true>(block, packed & 0xF00, 1, table + ((packed >> 8) & 15) * 128);
}

void precalcError59T_col0_RGpercep1000(unsigned char* block, int packed, unsigned int* table)
{
    buildCol0<true>(block, packed & 0xFF0, 2, table + ((packed >> 4) & 255) * 128);
}

void precalcError59T_col0_RGBpercep1000(unsigned char* block, int packed, unsigned int* table)
{
    buildCol0<true>(block, packed & 0xFFF, 3, table + (packed & 0xFFF) * 128);
}

void precalcError59T_col1_Rpercep1000(unsigned char* block, int packed, unsigned int* table)
{
    buildCol1<true>(block, packed & 0xF00, 1, table + ((packed >> 8) & 15) * 16);
}

void precalcError59T_col1_RGpercep1000(unsigned char* block, int packed, unsigned int* table)
{
    buildCol1<true>(block, packed & 0xFF0, 2, table + ((packed >> 4) & 255) * 16);
}

void precalcError59T_col1_RGBpercep1000(unsigned char* block, int packed, unsigned int* table)
{
    buildCol1<true>(block, packed & 0xFFF, 3, table + (packed & 0xFFF) * 16);
}

unsigned int calculateError59TusingPrecalcR(int* colors, unsigned int* col0, unsigned int* col1, unsigned int bound)
{
    // The roles are fixed: colors[0] indexes the three-paint table and colors[1] the single-paint
    // one. Swapping them asks about a different encoding.
    return lookupT(col0 + (colors[0] / 256) * 128, col1 + (colors[1] / 256) * 16, bound);
}

unsigned int calculateError59TusingPrecalcRG(int* colors, unsigned int* col0, unsigned int* col1,
                                             unsigned int bound)
{
    // Clearing the low four bits equals (colors[1] / 16) * 16, the start of a 16-entry slot: 0x3A0
    // is already 928.
    return lookupT(col0 + (colors[0] / 16) * 128, col1 + (colors[1] & ~15), bound);
}

unsigned int calculateError59TusingPrecalcRGB(int* colors, unsigned int* col0, unsigned int* col1,
                                              unsigned int bound)
{
    // The packed colours index the tables directly, so both must lie in 0..4095.
    return lookupT(col0 + colors[0] * 128, col1 + colors[1] * 16, bound);
}

unsigned int calculateError59TusingPrecalcRperceptual1000(int* colors, unsigned int* col0, unsigned int* col1,
                                                          unsigned int bound)
{
    // The plain lookup serves here unchanged, provided that both tables and bound are weighted.
    return calculateError59TusingPrecalcR(colors, col0, col1, bound);
}

unsigned int calculateError59TusingPrecalcRGperceptual1000(int* colors, unsigned int* col0, unsigned int* col1,
                                                           unsigned int bound)
{
    return calculateError59TusingPrecalcRG(colors, col0, col1, bound);
}

unsigned int calculateError59TusingPrecalcRGBperceptual1000(int* colors, unsigned int* col0, unsigned int* col1,
                                                            unsigned int bound)
{
    return calculateError59TusingPrecalcRGB(colors, col0, col1, bound);
}
} // namespace zeltexture
