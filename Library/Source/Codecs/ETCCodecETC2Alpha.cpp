// ETC2 punch-through (RGB A1) encoders: differential, T and H blocks with
// transparent pixels, and their error measures.
#include <cstdio>
#include <cstring>

#include "ETCCodecETC2Internal.h"

namespace zeltexture
{
using namespace etc2;

namespace
{
// Starting bound for the per-half totals. A half has 8 pixels and can reach at most 1560600, so
// table 0 always beats this value and every half ends up with real indices.
constexpr unsigned int kMaxBlockError = 3121200u;   // 16 * 3 * 255^2
// Twice the largest error a single pixel can have (195075), so the first candidate tried for a
// pixel is always accepted.
constexpr unsigned int kMaxPixelPair = 390150u;     // 2 * 3 * 255^2

// The alpha plane holds one byte per pixel in rows of exactly width bytes, with the same pixel
// coordinates as the RGB image.
inline unsigned char alphaAt(const unsigned char* alpha, int width, int x, int y)
{
    return alpha[static_cast<long>(y) * width + x];
}

// Widens 5 bits to 8 by repeating the top three bits at the bottom, so 31 becomes 255 and 16
// becomes 132. decompressBlockDifferentialWithAlpha expands the same way, so errors are measured
// against the colours it will paint.
inline int expand5(int v) { return (v << 3) | (v >> 2); }

struct DiffCandidate
{
    unsigned int word1;
    unsigned int word2;
    unsigned int error;
};

// Encodes the block for one split direction: averages each half, quantizes the two averages to a
// base plus a small difference, then tries all eight modifier tables. transparentBlock must be
// true if a pixel has alpha below 128, because only then is index 1 kept free to mean transparent.
DiffCandidate encodeDifferentialPass(bool transparentBlock, unsigned char* img, unsigned char* alpha, int width,
                                     int startx, int starty, int flip)
{
    // Flip 1 splits the block into top and bottom halves, flip 0 into left and right.
    auto inFirst = [flip](int x, int y) { return flip ? y < 2 : x < 2; };
    float average[2][3];
    for (int s = 0; s < 2; ++s)
    {
        float sum[3] = {0.0f, 0.0f, 0.0f};
        float weight = 0.0f;
        for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 4; ++y)
            {
                if (inFirst(x, y) != (s == 0))
                    continue;
                const unsigned char* p = pixelAt(img, width, startx + x, starty + y);
                // Transparent pixels barely count towards the average, yet their weight is not
                // zero: a half made up only of transparent pixels would otherwise divide by zero.
                float w = alphaAt(alpha, width, startx + x, starty + y) < 128 ? 0.0001f : 1.0f;
                for (int k = 0; k < 3; ++k)
                    sum[k] += w * p[k];
                weight += w;
            }
        for (int k = 0; k < 3; ++k)
            average[s][k] = sum[k] / weight;
    }
    int e1[3], e2[3];
    unsigned char expanded[3];
    // Only the 5-bit results are used. The expanded colours are computed again below, because
    // clamping the difference can change the second base.
    quantize555ColorCombined(average[0], e1, expanded);
    quantize555ColorCombined(average[1], e2, expanded);
    int diff[3];
    int base[2][3];
    for (int k = 0; k < 3; ++k)
    {
        // The difference has three signed bits, -4 to 3. With bases 10 and 20 it becomes 3, so the
        // second base drops to 13 and expands to 107. The clamped base lies between the two
        // quantized ones, so it stays within 0 to 31; a sum outside that range would make the
        // decoder read the block as T, H or planar.
        diff[k] = std::min(3, std::max(-4, e2[k] - e1[k]));
        e2[k] = e1[k] + diff[k];
        base[0][k] = expand5(e1[k]);
        base[1][k] = expand5(e2[k]);
    }

    unsigned int best[2] = {kMaxBlockError, kMaxBlockError};
    int table[2] = {0, 0};
    int bestCode[16] = {};
    // Each table is tried on both halves in one sweep, but each half keeps its own best table,
    // since their errors are independent.
    for (int k = 0; k < 8; ++k)
    {
        unsigned int sum[2] = {0, 0};
        int code[16];
        for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 4; ++y)
            {
                int s = inFirst(x, y) ? 0 : 1;
                const int* B = base[s];
                const unsigned char* P = pixelAt(img, width, startx + x, starty + y);
                unsigned int minErr = kMaxPixelPair;
                int choice = 0;
                for (int j = 0; j < 4; ++j)
                {
                    unsigned int e;
                    // Index 1 is reserved for transparent pixels here, so an opaque pixel may not
                    // choose it.
                    if (transparentBlock && j == 1)
                        continue;
                    // In a block with transparency index 2 means the bare base colour, which
                    // matches the decoder setting that modifier to zero.
                    if (transparentBlock && j == 2)
                        e = static_cast<unsigned>(square(B[0] - P[0]) + square(B[1] - P[1]) + square(B[2] - P[2]));
                    else
                    {
                        int m = kModifierTable[k][j];
                        e = static_cast<unsigned>(square(clamp255(B[0] + m) - P[0]) +
                                                  square(clamp255(B[1] + m) - P[1]) +
                                                  square(clamp255(B[2] + m) - P[2]));
                    }
                    if (e < minErr)
                    {
                        minErr = e;
                        choice = j;
                    }
                }
                // A transparent pixel takes index 1 at no cost, whatever its RGB values are, so it
                // has no say in which table wins.
                if (alphaAt(alpha, width, startx + x, starty + y) < 128)
                {
                    choice = 1;
                    minErr = 0;
                }
                // Indices are stored column by column: pixel (x, y) goes to position 4 * x + y.
                code[4 * x + y] = kScramble[choice];
                sum[s] += minErr;
            }
        // Only the entries belonging to the improved half are copied; the other half may still
        // hold indices from an earlier table.
        for (int s = 0; s < 2; ++s)
            if (sum[s] < best[s])
            {
                best[s] = sum[s];
                table[s] = k;
                for (int x = 0; x < 4; ++x)
                    for (int y = 0; y < 4; ++y)
                        if ((inFirst(x, y) ? 0 : 1) == s)
                            bestCode[4 * x + y] = code[4 * x + y];
            }
    }

    DiffCandidate out;
    // Each channel takes a byte: the 5-bit base above its 3-bit difference, masked so that -1 is
    // stored as 7. Bit 1 is the opaque flag, clear when the block has transparent pixels, and bit
    // 0 is the flip.
    out.word1 = (static_cast<unsigned>(e1[0]) << 27) | ((static_cast<unsigned>(diff[0]) & 7u) << 24) |
                (static_cast<unsigned>(e1[1]) << 19) | ((static_cast<unsigned>(diff[1]) & 7u) << 16) |
                (static_cast<unsigned>(e1[2]) << 11) | ((static_cast<unsigned>(diff[2]) & 7u) << 8) |
                (static_cast<unsigned>(table[0]) << 5) | (static_cast<unsigned>(table[1]) << 2) |
                ((transparentBlock ? 0u : 1u) << 1) | static_cast<unsigned>(flip);
    out.word2 = 0;
    // The two bits of an index live in separate halves of the word: code 2 at position 5 sets only
    // bit 21.
    for (int p = 0; p < 16; ++p)
    {
        out.word2 |= (static_cast<unsigned>(bestCode[p]) & 1u) << p;
        out.word2 |= ((static_cast<unsigned>(bestCode[p]) >> 1) & 1u) << (16 + p);
    }
    out.error = best[0] + best[1];
    return out;
}
} // namespace

// Encodes the block with both split directions and returns the squared RGB error of the better
// one, leaving transparent pixels out of the sum.
int compressBlockDifferentialWithAlpha(bool isTransparent, unsigned char* img, unsigned char* alphaimg, int width,
                                       int startx, int starty, unsigned int& compressed1, unsigned int& compressed2)
{
    DiffCandidate unflipped = encodeDifferentialPass(isTransparent, img, alphaimg, width, startx, starty, 0);
    DiffCandidate flipped = encodeDifferentialPass(isTransparent, img, alphaimg, width, startx, starty, 1);
    // On a tie the unflipped version is kept.
    const DiffCandidate& chosen = flipped.error < unflipped.error ? flipped : unflipped;
    compressed1 = chosen.word1;
    compressed2 = chosen.word2;
    return static_cast<int>(chosen.error);
}

// Finds the best distance and indices for a T block with both colour orders. The order matters
// because one colour is painted as it is while the other also gets the lighter and darker
// variants. colorsRGB444 is changed in place and returns in the winning order, so the caller must
// pack that array and not an earlier copy.
double calculateError59TAlpha(unsigned char* srcimg, unsigned char* alpha, int width, int startx, int starty,
                              unsigned char (*colorsRGB444)[3], unsigned char& distance, unsigned int& pixel_indices)
{
    double best = kMaxPerceptualBlockError;
    int bestPass = 0;
    for (int pass = 0; pass < 2; ++pass)
    {
        unsigned char c8[2][3];
        expand444(colorsRGB444, c8);
        for (int d = 0; d < 8; ++d)
        {
            int paint[4][3];
            paintT(c8, d, paint);
            unsigned int word = 0;
            double sum = 0.0;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                {
                    // Pixels are shifted in row by row, so the first one ends up in bits 31 and
                    // 30, the raster layout that indexConversion reads.
                    word <<= 2;
                    // Only alpha 0 counts as transparent here, unlike the threshold of 128 in the
                    // differential encoder. Such a pixel takes index 2 and adds no error.
                    if (alphaAt(alpha, width, startx + x, starty + y) == 0)
                    {
                        word |= 2;
                        continue;
                    }
                    const unsigned char* p = pixelAt(srcimg, width, startx + x, starty + y);
                    unsigned int chosen = 0;
                    unsigned int minDist = kMaxPerceptualBlockError;
                    // Index 2 is left out because the decoder turns it into a transparent pixel.
                    for (unsigned int c : {0u, 1u, 3u})
                    {
                        unsigned int e = plainDistance(p, paint[c]);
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
                pixel_indices = word;
                best = sum;
                bestPass = pass;
            }
        }
        // The second pass runs with the colours exchanged.
        if (pass == 0)
            swapPair(colorsRGB444);
    }
    // After both passes the array holds the exchanged order, so it is swapped back if the first
    // order won.
    if (bestPass == 0)
        swapPair(colorsRGB444);
    return best;
}

// Finds the best distance and indices for an H block. The colour pair is left as it is, and the
// index standing for transparency changes with the distance.
double calculateErrorAndCompress58HAlpha(unsigned char* srcimg, unsigned char* alphaimg, int width, int startx,
                                         int starty, unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                         unsigned int& pixel_indices)
{
    unsigned char c8[2][3];
    expand444(colorsRGB444, c8);
    // An H block stores only two distance bits; the lowest one is read back from whether the first
    // colour is at least as large as the second.
    const bool order = packed444(colorsRGB444[0]) >= packed444(colorsRGB444[1]);
    double best = kMaxPerceptualBlockError;
    for (int d = 0; d < 8; ++d)
    {
        // If the low bit of d fits the present order, the decoder's transparent code 2 applies
        // directly. Otherwise the pair has to be stored exchanged to express d, which trades
        // paints 0 and 1 for 2 and 3, so index 0 is the one that turns into 2. With order true, d
        // = 5 gives 2 and d = 4 gives 0.
        const unsigned int transparentIndex = ((d & 1) != 0) == order ? 2u : 0u;
        int paint[4][3];
        paintH(c8, d, paint);
        unsigned int word = 0;
        double sum = 0.0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
            {
                word <<= 2;
                unsigned char a = alphaAt(alphaimg, width, startx + x, starty + y);
                // In-between alpha is only reported, once per distance tried; the pixel is then
                // encoded as opaque.
                if (a != 0 && a != 255)
                    std::printf("INVALID ALPHA DATA!!\n");
                if (a == 0)
                {
                    word |= transparentIndex;
                    continue;
                }
                const unsigned char* p = pixelAt(srcimg, width, startx + x, starty + y);
                unsigned int chosen = 0;
                unsigned int minDist = kMaxPerceptualBlockError;
                for (unsigned int c = 0; c < 4; ++c)
                {
                    if (c == transparentIndex)
                        continue;
                    unsigned int e = plainDistance(p, paint[c]);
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
            pixel_indices = word;
            best = sum;
        }
    }
    return best;
}

// Picks two colours from the block, quantizes them to 4 bits per channel and packs the best T
// block. Alpha plays no part in choosing the colours, only in the index search.
double compressBlockTHUMB59TAlpha(unsigned char* img, unsigned char* alpha, int width, int startx, int starty,
                                  unsigned int& compressed1, unsigned int& compressed2)
{
    unsigned char colors[2][3], pair[2][3];
    computeColorLBGHalfIntensityFast(img, width, startx, starty, colors);
    quantize444(colors, pair);
    unsigned char distance = 0;
    unsigned int indices = 0;
    double error = calculateError59TAlpha(img, alpha, width, startx, starty, pair, distance, indices);
    // Packing has to follow the search, which may have exchanged the colours in pair.
    packT(pair, distance, indices, compressed1, compressed2);
    return error;
}

double compressBlockTHUMB58HAlpha(unsigned char* img, unsigned char* alpha, int width, int startx, int starty,
                                  unsigned int& compressed1, unsigned int& compressed2)
{
    unsigned char colors[2][3], pair[2][3];
    computeColorLBGHalfIntensityFast(img, width, startx, starty, colors);
    quantize444(colors, pair);
    // Sorting must come before the search, because the transparent index found there depends on
    // the order of the pair that is then packed.
    sortPair444(pair);
    unsigned char distance = 0;
    unsigned int indices = 0;
    double error = calculateErrorAndCompress58HAlpha(img, alpha, width, startx, starty, pair, distance, indices);
    packH(pair, distance, indices, compressed1, compressed2);
    return error;
}

// Sums the unweighted squared RGB error between source and decoded image over pixels with alpha
// above 128. A block without such pixels gives 0.
double calcBlockErrorRGBA(unsigned char* img, unsigned char* imgdec, unsigned char* alpha, int width, int startx,
                          int starty)
{
    double error = 0.0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            if (alphaAt(alpha, width, startx + x, starty + y) <= 128)
                continue;
            const unsigned char* s = pixelAt(img, width, startx + x, starty + y);
            const unsigned char* d = pixelAt(imgdec, width, startx + x, starty + y);
            error += square(s[0] - d[0]) + square(s[1] - d[1]) + square(s[2] - d[2]);
        }
    return error;
}

// Tells whether the block has a pixel with alpha below 128, the same limit the differential
// encoder uses. Note that width comes last here, after the block position.
bool hasAlpha(unsigned char* alphaimg, int ix, int iy, int width)
{
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            if (alphaAt(alphaimg, width, ix + x, iy + y) < 128)
                return true;
    return false;
}
} // namespace zeltexture
