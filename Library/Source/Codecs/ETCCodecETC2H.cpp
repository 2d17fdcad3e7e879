// ETC2 H-mode encoders and the precalculated error tables of their search.
#include <cstring>

#include "ETCCodecETC2Internal.h"

namespace zeltexture
{
using namespace etc2;

namespace
{
// For each of the eight distances, every pixel takes the nearest of the four paint colours, and
// the distance with the smallest block sum sets distance and indices. The return value is that
// sum, on the scale the template flag selects.
template <bool Perceptual>
unsigned int errorH(unsigned char* img, int width, int startx, int starty, unsigned char (*pair)[3],
                    unsigned char& distance, unsigned int& indices)
{
    unsigned char c8[2][3];
    expand444(pair, c8);
    unsigned int best = kMaxPerceptualBlockError;
    for (int d = 0; d < 8; ++d)
    {
        int paint[4][3];
        paintH(c8, d, paint);
        unsigned int word = 0;
        unsigned int sum = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
            {
                const unsigned char* p = pixelAt(img, width, startx + x, starty + y);
                // Indices are appended two bits at a time, row by row, so the first pixel ends in
                // bits 31 and 30. If the first two pixels choose 1 and 2, word is 1 and then 1 * 4
                // + 2 = 6.
                word <<= 2;
                unsigned int chosen = 0;
                unsigned int minDist = kMaxPerceptualBlockError;
                for (unsigned int c = 0; c < 4; ++c)
                {
                    unsigned int e = Perceptual ? perceptualDistance(p, paint[c]) : plainDistance(p, paint[c]);
                    if (e < minDist)
                    {
                        minDist = e;
                        chosen = c;
                    }
                }
                word |= chosen;
                sum += minDist;
            }
        if (sum < best)
        {
            distance = static_cast<unsigned char>(d);
            indices = word;
            best = sum;
        }
    }
    return best;
}

template <bool Perceptual>
unsigned int weighted(int channel, int diff)
{
    unsigned int sq = static_cast<unsigned>(diff * diff);
    if (!Perceptual)
        return sq;
    return (channel == 0 ? kWeightR : (channel == 1 ? kWeightG : kWeightB)) * sq;
}

// One table row: entry d*16 + p is the smaller error of pixel p against the
// colour plus and minus the distance, over the first `channels` channels.
template <bool Perceptual>
void buildRowH(const unsigned char* const* pixels, const int* value, int channels, unsigned int* row)
{
    for (int d = 0; d < 8; ++d)
    {
        int t = kDistanceTable[d];
        int hi[3], lo[3];
        for (int k = 0; k < 3; ++k)
        {
            // Paint values are clamped to the 8-bit range: value 250 with t = 11 gives 255 and
            // 239.
            hi[k] = std::min(value[k] + t, 255);
            lo[k] = std::max(value[k] - t, 0);
        }
        for (int p = 0; p < 16; ++p)
        {
            // The channels are summed before the minimum is taken, because one paint colour adds
            // or subtracts the distance in all channels at once. Leaving channels out can only
            // make an entry smaller, which is what makes the RG and R tables lower bounds for the
            // full one.
            unsigned int eHi = 0, eLo = 0;
            for (int k = 0; k < channels; ++k)
            {
                eHi += weighted<Perceptual>(k, pixels[p][k] - hi[k]);
                eLo += weighted<Perceptual>(k, pixels[p][k] - lo[k]);
            }
            row[16 * d + p] = std::min(eHi, eLo);
        }
    }
}

template <bool Perceptual>
void buildFromBlock(unsigned char* block, unsigned char* color, int packed, unsigned int* table)
{
    const unsigned char* pixels[16];
    for (int p = 0; p < 16; ++p)
        pixels[p] = block + 4 * p;
    // Multiplying by 17 widens four bits to eight: 8 becomes 136 and 15 becomes 255. The row
    // starts at packed * 128, as it holds 8 distances of 16 pixels.
    int value[3] = {color[0] * 17, color[1] * 17, color[2] * 17};
    buildRowH<Perceptual>(pixels, value, 3, table + (packed & 0xFFF) * 128);
}

template <bool Perceptual>
void buildFromImage(unsigned char* img, int width, int startx, int starty, unsigned char (*pair)[3], int channels,
                    unsigned int* row)
{
    // Pixels are taken row by row here, while exhaustiveH builds the full table from a
    // column-major block. The orders may differ because a lookup combines two rows of the same
    // table. Only pair[0] is used, and row already points at its place in the table.
    const unsigned char* pixels[16];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            pixels[4 * y + x] = pixelAt(img, width, startx + x, starty + y);
    int value[3] = {pair[0][0] * 17, pair[0][1] * 17, pair[0][2] * 17};
    buildRowH<Perceptual>(pixels, value, channels, row);
}

// checkEvery: true checks after each of the first 15 pixels, false after
// pixels 1, 2, 4, 6, ..., 14 (counting from 1).
unsigned int lookupH(const unsigned int* a, const unsigned int* b, unsigned int bound, bool checkEvery)
{
    // For each distance, the block error is the sum over the pixels of the smaller entry in the
    // two colours' rows. A partial sum that reaches bound ends that distance early, so a result
    // below bound is exact, while one at or above it only says that the pair does not beat bound.
    // With bound 100, one distance stopped at 120 and another finished at 90 give 90.
    unsigned int result = kMaxPerceptualBlockError;
    for (int d = 0; d < 8; ++d)
    {
        const unsigned int* A = a + 16 * d;
        const unsigned int* B = b + 16 * d;
        unsigned int sum = 0;
        for (int p = 0; p < 16; ++p)
        {
            sum += std::min(A[p], B[p]);
            if (p == 15)
                break;
            // The check pattern only changes how soon a distance is abandoned; results below bound
            // are the same either way.
            bool check = checkEvery || p == 0 || (p & 1) == 1;
            if (check && sum >= bound)
                break;
        }
        result = std::min(result, sum);
    }
    return result;
}

// The full H table at once, entry for entry what the full builders write.
void fillFullTableH(const unsigned char* block, bool perceptual, unsigned int* table)
{
    // terms holds the pixel errors by channel, 4-bit value, distance and sign, so each of the 4096
    // * 128 entries needs only additions and one minimum. The row position must stay the one
    // buildFromBlock uses, since the same lookup reads both.
    ChannelTerms terms;
    terms.fill(block, perceptual);
    for (int r = 0; r < 16; ++r)
        for (int g = 0; g < 16; ++g)
            for (int b = 0; b < 16; ++b)
                for (int d = 0; d < 8; ++d)
                {
                    unsigned int* row = table + ((r << 8) | (g << 4) | b) * 128 + d * 16;
                    for (int p = 0; p < 16; ++p)
                    {
                        const unsigned int lo = terms.low[0][r][d][p] + terms.low[1][g][d][p] + terms.low[2][b][d][p];
                        const unsigned int hi =
                            terms.high[0][r][d][p] + terms.high[1][g][d][p] + terms.high[2][b][d][p];
                        row[p] = std::min(hi, lo);
                    }
                }
}

// Searches RGB444 colour pairs for the lowest H error, starting from the quick encoder's block.
// Pairs are built up channel by channel, and a red or red-green error that reaches the bound rules
// out everything built on it. The words returned are a 58-bit payload that still has to go through
// stuff58bits.
template <bool Perceptual>
unsigned int exhaustiveH(unsigned char* img, int width, int startx, int starty, unsigned int& word1,
                         unsigned int& word2, unsigned int boundArg, const ETC2SearchTables* given)
{
    unsigned int seed1 = 0, seed2 = 0;
    unsigned int E;
    if (Perceptual)
        E = compressBlockTHUMB58HFastestPerceptual1000(img, width, startx, starty, seed1, seed2);
    else
        E = static_cast<unsigned int>(compressBlockTHUMB58HFastest(img, width, startx, starty, seed1, seed2));

    std::unique_ptr<ETC2SearchTables> own;
    const ETC2SearchTables* tables = given;
    if (!tables || !tables->valid())
    {
        own.reset(new (std::nothrow) ETC2SearchTables);
        tables = own && own->valid() ? own.get() : nullptr;
    }
    // Without usable tables the quick block is the result, even if its error is above boundArg.
    if (!tables)
    {
        word1 = seed1;
        word2 = seed2;
        return E;
    }

    // Reads the seed's two 12-bit colours back from the payload, the first from bits 14 to 25 and
    // the second from bits 2 to 13. bestPair is thus valid even when no pair beats the bound.
    int bestPair[2] = {static_cast<int>((seed1 >> 14) & 0xFFF), static_cast<int>((seed1 >> 2) & 0xFFF)};
    unsigned char block[64];
    copyBlockColumnMajor(img, width, startx, starty, block);
    // The const tables object hands out writable memory that is refilled for each block, so one
    // object cannot serve two calls at the same time.
    unsigned int* full = tables->hRGB();
    unsigned int* rg = tables->hRG();
    unsigned int* red = tables->hR();
    fillFullTableH(block, Perceptual, full);
    // The RG table ignores blue and the R table ignores green as well, so steps of 16 and 256
    // visit each of their 256 and 16 rows once.
    for (int n = 0; n < 4096; n += 16)
    {
        unsigned char pair[2][3] = {};
        unpack444(n, pair[0]);
        Perceptual ? precalcErrorRG_58Hperceptual1000(img, width, startx, starty, pair, n, rg)
                   : precalcErrorRG_58H(img, width, startx, starty, pair, n, rg);
    }
    for (int n = 0; n < 4096; n += 256)
    {
        unsigned char pair[2][3] = {};
        unpack444(n, pair[0]);
        Perceptual ? precalcErrorR_58Hperceptual1000(img, width, startx, starty, pair, n, red)
                   : precalcErrorR_58H(img, width, startx, starty, pair, n, red);
    }

    // r is the error of bestPair, and u is the value a pair must beat. With E 900 and boundArg
    // 700, a pair with error 750 is passed over and the seed is returned with 900, while one with
    // 650 sets both to 650.
    unsigned int r = E;
    unsigned int u = std::min(E, boundArg);
    // Swapping the two colours gives the same lookup result, so RB starts at RA and the checks
    // below skip reversed pairs.
    for (int RA = 0; RA < 16; ++RA)
        for (int RB = RA; RB < 16; ++RB)
        {
            int pr[2] = {RA << 8, RB << 8};
            // Leaving out channels never raises an error, so a red error of u or more proves that
            // no choice of green and blue brings the pair below u.
            if (calculateErrorFromPrecalcR58H(pr, red, u) >= u)
                continue;
            for (int GA = 0; GA < 16; ++GA)
                for (int GB = 0; GB < 16; ++GB)
                {
                    int prg[2] = {pr[0] | (GA << 4), pr[1] | (GB << 4)};
                    // Equal red-green parts stay in, as blue can still order the pair. The full
                    // colours further down must differ.
                    if (prg[1] < prg[0])
                        continue;
                    if (calculateErrorFromPrecalcRG58H(prg, rg, u) >= u)
                        continue;
                    for (int BA = 0; BA < 16; ++BA)
                        for (int BB = 0; BB < 16; ++BB)
                        {
                            int prgb[2] = {prg[0] | BA, prg[1] | BB};
                            if (prgb[1] <= prgb[0])
                                continue;
                            unsigned int e = calculateErrorFromPrecalc58H(prgb, full, u);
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

    // The tables yield an error but no distance or indices, so errorH runs once more on the chosen
    // pair to obtain them.
    unsigned char pair[2][3];
    unpack444(bestPair[0], pair[0]);
    unpack444(bestPair[1], pair[1]);
    unsigned char distance = 0;
    unsigned int indices = 0;
    errorH<Perceptual>(img, width, startx, starty, pair, distance, indices);
    packH(pair, distance, indices, word1, word2);
    return r;
}
} // namespace

double calculateErrorAndCompress58H(unsigned char* srcimg, int width, int startx, int starty,
                                    unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                    unsigned int& pixel_indices)
{
    return errorH<false>(srcimg, width, startx, starty, colorsRGB444, distance, pixel_indices);
}

unsigned int calculateErrorAndCompress58Hperceptual1000(unsigned char* srcimg, int width, int startx, int starty,
                                                        unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                                        unsigned int& pixel_indices)
{
    return errorH<true>(srcimg, width, startx, starty, colorsRGB444, distance, pixel_indices);
}

double compressBlockTHUMB58HFastest(unsigned char* img, int width, int startx, int starty, unsigned int& compressed1,
                                    unsigned int& compressed2)
{
    unsigned char colors[2][3], pair[2][3];
    computeColorLBGHalfIntensityFast(img, width, startx, starty, colors);
    quantize444(colors, pair);
    // Sorting has to come before the error calculation, because the indices refer to paint colours
    // built from the pair in its final order.
    sortPair444(pair);
    unsigned char distance = 0;
    unsigned int indices = 0;
    double error = calculateErrorAndCompress58H(img, width, startx, starty, pair, distance, indices);
    packH(pair, distance, indices, compressed1, compressed2);
    return error;
}

// Clusters exactly as the plain version does, so both arrive at the same pair. The weights affect
// only the distance, the indices and the error returned.
unsigned int compressBlockTHUMB58HFastestPerceptual1000(unsigned char* img, int width, int startx, int starty,
                                                        unsigned int& compressed1, unsigned int& compressed2)
{
    unsigned char colors[2][3], pair[2][3];
    computeColorLBGHalfIntensityFast(img, width, startx, starty, colors);
    quantize444(colors, pair);
    sortPair444(pair);
    unsigned char distance = 0;
    unsigned int indices = 0;
    unsigned int error = calculateErrorAndCompress58Hperceptual1000(img, width, startx, starty, pair, distance, indices);
    packH(pair, distance, indices, compressed1, compressed2);
    return error;
}

double compressBlockTHUMB58HFast(unsigned char* img, int width, int startx, int starty, unsigned int& compressed1,
                                 unsigned int& compressed2)
{
    using Clustering = void (*)(unsigned char*, int, int, int, unsigned char (*)[3]);
    // One clustering ignores brightness and the other uses plain RGB distance. Both may go through
    // several seedings after convergence, unlike the half-intensity one of the fastest encoder.
    const Clustering clusterings[2] = {computeColorLBGNotIntensity, computeColorLBG};
    unsigned char bestPair[2][3] = {};
    unsigned char bestDistance = 0;
    unsigned int bestIndices = 0;
    double bestError = 0.0;
    for (int i = 0; i < 2; ++i)
    {
        unsigned char colors[2][3], pair[2][3];
        clusterings[i](img, width, startx, starty, colors);
        quantize444(colors, pair);
        sortPair444(pair);
        unsigned char distance = 0;
        unsigned int indices = 0;
        double error = calculateErrorAndCompress58H(img, width, startx, starty, pair, distance, indices);
        // bestError starts at 0.0, which no error could beat, so the first attempt is taken
        // without a comparison. On a tie the first one stays.
        if (i == 0 || bestError > error)
        {
            bestError = error;
            std::memcpy(bestPair, pair, sizeof pair);
            bestDistance = distance;
            bestIndices = indices;
        }
    }
    packH(bestPair, bestDistance, bestIndices, compressed1, compressed2);
    return bestError;
}

// A return value at or above best_error_so_far means that no pair beat the bound; the words then
// hold the quick encoder's colours.
unsigned int compressBlockTHUMB58HExhaustive(unsigned char* img, int width, int startx, int starty,
                                             unsigned int& compressed1, unsigned int& compressed2,
                                             unsigned int best_error_so_far, const ETC2SearchTables* tables)
{
    return exhaustiveH<false>(img, width, startx, starty, compressed1, compressed2, best_error_so_far, tables);
}

unsigned int compressBlockTHUMB58HExhaustivePerceptual(unsigned char* img, int width, int startx, int starty,
                                                       unsigned int& compressed1, unsigned int& compressed2,
                                                       unsigned int best_error_so_far, const ETC2SearchTables* tables)
{
    return exhaustiveH<true>(img, width, startx, starty, compressed1, compressed2, best_error_so_far, tables);
}

// ---- tables ------------------------------------------------------------------------

void precalcError58H(unsigned char* block, unsigned char* color, int packed, unsigned int* table)
{
    buildFromBlock<false>(block, color, packed, table);
}

void precalcError58Hperceptual1000(unsigned char* block, unsigned char* color, int packed, unsigned int* table)
{
    buildFromBlock<true>(block, color, packed, table);
}

// The red and green nibbles of packed select the row: 0x120 gives row 18, which starts at entry
// 2304.
void precalcErrorRG_58H(unsigned char* srcimg, int width, int startx, int starty, unsigned char (*colors)[3],
                        int packed, unsigned int* table)
{
    buildFromImage<false>(srcimg, width, startx, starty, colors, 2, table + ((packed >> 4) & 255) * 128);
}

void precalcErrorRG_58Hperceptual1000(unsigned char* srcimg, int width, int startx, int starty,
                                      unsigned char (*colors)[3], int packed, unsigned int* table)
{
    buildFromImage<true>(srcimg, width, startx, starty, colors, 2, table + ((packed >> 4) & 255) * 128);
}

// Only the red nibble selects the row: 0x300 gives row 3, which starts at entry 384.
void precalcErrorR_58H(unsigned char* srcimg, int width, int startx, int starty, unsigned char (*colors)[3],
                       int packed, unsigned int* table)
{
    buildFromImage<false>(srcimg, width, startx, starty, colors, 1, table + ((packed >> 8) & 15) * 128);
}

void precalcErrorR_58Hperceptual1000(unsigned char* srcimg, int width, int startx, int starty,
                                     unsigned char (*colors)[3], int packed, unsigned int* table)
{
    buildFromImage<true>(srcimg, width, startx, starty, colors, 1, table + ((packed >> 8) & 15) * 128);
}

unsigned int calculateErrorFromPrecalc58H(int* colors, unsigned int* table, unsigned int bound)
{
    return lookupH(table + (colors[0] & 0xFFF) * 128, table + (colors[1] & 0xFFF) * 128, bound, false);
}

// The scale was fixed when the table was built, so a perceptual lookup is the same as a plain one.
// The RG and R lookups below rely on this too.
unsigned int calculateErrorFromPrecalc58Hperceptual1000(int* colors, unsigned int* table, unsigned int bound)
{
    return calculateErrorFromPrecalc58H(colors, table, bound);
}

unsigned int calculateErrorFromPrecalcRG58H(int* colors, unsigned int* table, unsigned int bound)
{
    return lookupH(table + ((colors[0] >> 4) & 255) * 128, table + ((colors[1] >> 4) & 255) * 128, bound, true);
}

unsigned int calculateErrorFromPrecalcRG58Hperceptual1000(int* colors, unsigned int* table, unsigned int bound)
{
    return calculateErrorFromPrecalcRG58H(colors, table, bound);
}

unsigned int calculateErrorFromPrecalcR58H(int* colors, unsigned int* table, unsigned int bound)
{
    return lookupH(table + ((colors[0] >> 8) & 15) * 128, table + ((colors[1] >> 8) & 15) * 128, bound, true);
}

unsigned int calculateErrorFromPrecalcR58Hperceptual1000(int* colors, unsigned int* table, unsigned int bound)
{
    return calculateErrorFromPrecalcR58H(colors, table, bound);
}
} // namespace zeltexture
