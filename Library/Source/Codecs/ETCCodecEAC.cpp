// EAC blocks: the 8-bit alpha block of ETC2 RGBA and the 11-bit blocks of
// EAC R11 and RG11, with their decoders and encoders.
#include <new>

#include "ETCCodec.h"
#include "ETCCodecInternal.h"

namespace zeltexture
{
namespace
{
// Turns 4x4 blocks of single-channel samples into eight-byte EAC blocks and back: byte 0 holds a
// base, byte 1 a multiplier and a table code, bytes 2 to 7 a 3-bit index per pixel. Decoding adds
// the modifier picked by the index to the base; encoding searches bases and byte 1 values, then
// picks the indices for the winner. The 8-bit searches and decoder need a table filled by
// setupAlphaTable, the 16-bit encoder one from setupValtableAlpha built for the same signedness as
// the block.
constexpr int kValueTableEntries = 256 * 16 * 16 * 8;

// Modifier of index 0..7 for a table code.
int modifier(int tableCode, int index)
{
    // The table stores just the negative half; the positive half mirrors it, less one. Code 0
    // gives -3, -6, -9, -15 for indices 0 to 3 and 2, 5, 8, 14 for 4 to 7.
    const int* a = alphaBase[tableCode & 15];
    return index < 4 ? a[3 - index] : -a[3 - (index - 4)] - 1;
}

int pixelIndexBit(int x, int y)
{
    // Top bit of a pixel's index within the 48-bit index field, counted down column by column:
    // pixel (0,0) starts at bit 47, (0,1) at 44 and (3,3) at 2.
    return 47 - 3 * (4 * x + y);
}

int readIndex(const uint8_t* block, int x, int y)
{
    uint64_t bits = 0;
    for (int i = 2; i < 8; ++i)
        bits = (bits << 8) | block[i];
    return (int)((bits >> (pixelIndexBit(x, y) - 2)) & 7);
}

// Writes byte 0 and 1 and the indices that reproduce each value best.
template <class Value> void writeIndices(uint8_t* block, const Value& value, const int* samples)
{
    // The bits are ORed in below, so old contents must go first. Bytes 0 and 1 are left to the
    // caller.
    for (int i = 2; i < 8; ++i)
        block[i] = 0;
    int bitPosition = 16; // bit counted from the first bit of byte 0
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
        {
            const int sample = samples[4 * y + x];
            int bestIndex = 0;
            double best = 0.0;
            for (int k = 0; k < 8; ++k)
            {
                const double d = (double)value(k) - (double)sample;
                if (k == 0 || d * d < best)
                {
                    best = d * d;
                    bestIndex = k;
                }
            }
            for (int b = 2; b >= 0; --b, ++bitPosition)
            {
                const uint8_t index = (uint8_t)bestIndex;
                block[bitPosition / 8] |= getbit(index, b, 7 - bitPosition % 8);
            }
        }
}

inline int clampedAlpha(int v)
{
    // The offset admits values from -255 to 512; a base of 0 to 255 plus a modifier of -225 to 210
    // stays within that.
    return clamp_table[v + 255];
}

// Pixel error of the 8-bit searches (both start from the side the base is on).
template <bool Slow> int alphaPixelError(int h, const int* row, int a)
{
    auto e = [&](int k) {
        const int d = clampedAlpha(h + row[k]) - a;
        return d * d;
    };
    if (a > h)
    {
        // Entries 4 to 7 ascend, so the walk starts at the largest and stops once a further step
        // would raise the error. The other side walks outward from entry 0 in the same way.
        const int e7 = e(7), e6 = e(6);
        if (e7 < e6)
            return e7;
        const int e5 = e(5);
        if (e6 < e5)
            return e6;
        const int e4 = e(4);
        return e5 < e4 ? e5 : e4;
    }
    const int e0 = e(0), e1 = e(1);
    if (e1 >= e0)
        return e0;
    const int e2 = e(2);
    if (e2 >= e1)
        return e1;
    const int e3 = e(3);
    if (!Slow)
        return e2 < e3 ? e2 : e3;
    if (e3 >= e2)
        return e2;
    const int e4 = e(4);
    return e3 < e4 ? e3 : e4;
}

template <bool Slow>
void alphaSearch(const uint8_t* alpha, int x, int y, int width, uint8_t* block, const int (*table)[8])
{
    int samples[16];
    int sum = 0;
    for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 4; ++px)
        {
            samples[4 * py + px] = alpha[(int64_t)(y + py) * width + x + px];
            sum += samples[4 * py + px];
        }
    const int average = (int)(sum * 0.0625 + 0.5);
    int firstRow = 0, endRow = 256;
    if (!Slow)
    {
        int spread = 0;
        for (int i = 0; i < 16; ++i)
        {
            const int d = average > samples[i] ? average - samples[i] : samples[i] - average;
            spread = d > spread ? d : spread;
        }
        // A row number is 16 times the multiplier plus the table code, so a wide spread calls for
        // high rows. A spread of 40 gives n = 63 and rows 44 to 73; one of 164 gives n = 261 and
        // the fixed rows 240 to 254.
        const int n = spread * 255 / 160;
        if (n < 260)
        {
            firstRow = n - 19 > 0 ? n - 19 : 0;
            endRow = n + 11 < 255 ? n + 11 : 255;
        }
        else
        {
            firstRow = 240;
            endRow = 255;
        }
    }
    // Step and reach of the three passes, fast search first. Each pass scans around the best base
    // of the one before on a finer grid: the fast search covers 64 either side in steps of 16,
    // then 8 by 4, then 2 by 1.
    static const int kSteps[2][3][2] = {{{16, 64}, {4, 8}, {1, 2}}, {{32, 128}, {4, 16}, {1, 4}}};
    int bestError = 1000000000;
    int bestBase = average, bestRow = firstRow;
    for (int row = firstRow; row < endRow && bestError != 0; ++row)
    {
        int centre = average;
        int rowBest = 1000000000;
        for (int pass = 0; pass < 3; ++pass)
        {
            const int step = kSteps[Slow][pass][0], reach = kSteps[Slow][pass][1];
            const int top = clamp(centre + reach);
            int nextCentre = centre;
            for (int h = clamp(centre - reach); h <= top; h += step)
            {
                int error = 0;
                bool complete = true;
                for (int px = 0; px < 4 && complete; ++px)
                    for (int py = 0; py < 4; ++py)
                    {
                        error += alphaPixelError<Slow>(h, table[row], samples[4 * py + px]);
                        // Stops summing once the candidate cannot win: against the best of this
                        // row in the slow search, against the best so far of the whole search in
                        // the fast one.
                        if (error > (Slow ? rowBest : bestError))
                        {
                            complete = false;
                            break;
                        }
                    }
                // The fast search lets a partial sum steer the next pass. Such a sum already
                // exceeds bestError, so it cannot become the result below.
                if (error < rowBest && (complete || !Slow))
                {
                    rowBest = error;
                    nextCentre = h;
                }
                if (error < bestError)
                {
                    bestError = error;
                    bestBase = h;
                    bestRow = row;
                }
            }
            centre = nextCentre;
        }
    }
    block[0] = (uint8_t)bestBase;
    block[1] = (uint8_t)bestRow;
    const int* row = table[bestRow];
    writeIndices(block, [&](int k) { return clampedAlpha(bestBase + row[k]); }, samples);
}
// Error of one configuration's eight candidate values, or more than the
// bound once the running sum reaches it. Squares of 16-bit differences and
// their sums are exact in 64-bit integers, as in double precision.
inline double blockError(const uint16_t* plane, int x, int y, int width, const int* candidates, double bound)
{
    constexpr int64_t kCap = (int64_t)1 << 40;
    int64_t sum = 0;
    for (int py = 0; py < 4; ++py)
    {
        const uint16_t* row = plane + (int64_t)(y + py) * width + x;
        for (int px = 0; px < 4; ++px)
        {
            const int64_t sample = row[px];
            int64_t d = sample - candidates[0];
            int64_t best = d * d < kCap ? d * d : kCap;
            for (int k = 1; k < 8; ++k)
            {
                d = sample - candidates[k];
                best = d * d < best ? d * d : best;
            }
            sum += best;
            // Reaching the bound counts as losing, so on a tie the earlier configuration stays.
            if (bound <= (double)sum)
                return bound + 1073741824.0;
        }
    }
    return (double)sum;
}
} // namespace

const int alphaBase[16][4] = {{-15, -9, -6, -3},  {-13, -10, -7, -3}, {-13, -8, -5, -2}, {-13, -6, -4, -2},
                              {-12, -8, -6, -3},  {-11, -9, -7, -3},  {-11, -8, -7, -4}, {-11, -8, -5, -3},
                              {-10, -8, -6, -2},  {-10, -8, -5, -2},  {-10, -8, -4, -2}, {-10, -7, -5, -2},
                              {-10, -7, -4, -3},  {-10, -3, -2, -1},  {-9, -8, -6, -4},  {-9, -7, -5, -3}};

// Fills 256 rows so that byte 1 of a block is the row number itself: multiplier in the high four
// bits, table code in the low four. Rows 0 to 15 have multiplier 0 and hold zeros.
void setupAlphaTable(bool, int (*table)[8])
{
    for (int m = 0; m < 16; ++m)
        for (int t = 0; t < 16; ++t)
            for (int i = 0; i < 8; ++i)
                table[16 * m + t][i] = m * modifier(t, i);
}

void decompressBlockAlpha(const uint8_t* block, uint8_t* alpha, int width, int, int x, int y, const int (*table)[8])
{
    // The sum can leave the byte range, so it is clamped before the cast: base 250 with multiplier
    // 1, table 0 and index 7 gives 264, stored as 255.
    const int base = block[0];
    const int* row = table[block[1]];
    for (int px = 0; px < 4; ++px)
        for (int py = 0; py < 4; ++py)
            alpha[(int64_t)(y + py) * width + x + px] = (uint8_t)clamp(base + row[readIndex(block, px, py)]);
}

void compressBlockAlphaFast(const uint8_t* alpha, int x, int y, int width, int, uint8_t* block, const int (*table)[8])
{
    alphaSearch<false>(alpha, x, y, width, block, table);
}

void compressBlockAlphaSlow(const uint8_t* alpha, int x, int y, int width, int, uint8_t* block, const int (*table)[8])
{
    alphaSearch<true>(alpha, x, y, width, block, table);
}

int get16bits11bits(int base, int tableCode, int multiplier, int index, bool isSigned)
{
    if (isSigned)
        return get16bits11signed(base, tableCode, multiplier, index);
    const int m = modifier(tableCode, index);
    // A multiplier of 0 does not cancel the modifier; it applies it at one eighth of the strength
    // of multiplier 1.
    const int d = multiplier ? m * multiplier * 8 : m;
    int v = base * 8 + 4 + d;
    v = v < 0 ? 0 : v > 2047 ? 2047 : v;
    // Widens 11 bits to 16 by repeating the top bits at the bottom, so 0 stays 0 and 2047 becomes
    // 65535.
    return (v << 5) | (v >> 6);
}

int get16bits11signed(int base, int tableCode, int multiplier, int index)
{
    const int m = modifier(tableCode, index);
    const int d = multiplier ? m * multiplier * 8 : m;
    // The base arrives offset by 128. Base 0, meaning -128, is treated like -127, hence -1016
    // rather than -1024.
    int v = base == 0 ? -1016 : (base - 128) * 8;
    v += d;
    if (v >= 1024)
        return 0xFFFF;
    if (v < -1023)
        return 1;
    // The widened magnitude is placed either side of 0x8000, so results run from 1 to 65535: 1023
    // becomes 32736 + 31 = 32767.
    const int magnitude = v < 0 ? -v : v;
    const int f = magnitude * 32 + (magnitude >> 5);
    return v >= 0 ? 0x8000 + f : 0x8000 - f;
}

void decompressBlockAlpha16bit(const uint8_t* block, uint16_t* plane, int width, int, int x, int y, bool isSigned)
{
    const int base = isSigned ? (int)(int8_t)block[0] + 128 : block[0];
    const int tableCode = block[1] & 15, multiplier = block[1] >> 4;
    for (int px = 0; px < 4; ++px)
        for (int py = 0; py < 4; ++py)
            plane[(int64_t)(y + py) * width + x + px] =
                (uint16_t)get16bits11bits(base, tableCode, multiplier, readIndex(block, px, py), isSigned);
}

// Precomputes the value of every base, table code, multiplier and index. Returns null when memory
// runs out; otherwise the caller owns the table and releases it with clearUpValtableAlpha.
int* setupValtableAlpha(bool isSigned)
{
    int* table = new (std::nothrow) int[kValueTableEntries];
    if (!table)
        return nullptr;
    for (int base = 0; base < 256; ++base)
        for (int t = 0; t < 16; ++t)
            for (int m = 0; m < 16; ++m)
                for (int i = 0; i < 8; ++i)
                    table[getPremulIndex(base, t, m, i)] = get16bits11bits(base, t, m, i, isSigned);
    return table;
}

void clearUpValtableAlpha(int* table)
{
    delete[] table;
}

// The index varies fastest, so the eight values of one configuration lie side by side and
// blockError can take a pointer to the first. The last entry is 255 * 2048 + 15 * 128 + 15 * 8 + 7
// = 524287.
int getPremulIndex(int base, int tableCode, int multiplier, int index)
{
    return base * 2048 + tableCode * 128 + multiplier * 8 + index;
}

double calcError(const uint16_t* plane, int x, int y, int width, int, int base, int tableCode, int multiplier,
                 double bound, const int* valueTable)
{
    return blockError(plane, x, y, width, valueTable + getPremulIndex(base, tableCode, multiplier, 0), bound);
}

// Tries all 65536 combinations of base, table code and multiplier. The table must have been built
// with the same isSigned, since the search reads the table while the indices are recomputed from
// isSigned.
void compressBlockAlpha16(const uint16_t* plane, int x, int y, int width, int, uint8_t* block, bool isSigned,
                          const int* valueTable)
{
    // Above the largest possible error, 16 * 65535 squared or about 6.9e10, so the first
    // configuration is accepted.
    double best = 1099511627776.0;
    int bestBase = 0, bestTable = 0, bestMultiplier = 0;
    for (int base = 0; base < 256; ++base)
        for (int t = 0; t < 16; ++t)
            for (int m = 0; m < 16; ++m)
            {
                const double e = blockError(plane, x, y, width, valueTable + getPremulIndex(base, t, m, 0), best);
                if (e < best)
                {
                    best = e;
                    bestBase = base;
                    bestTable = t;
                    bestMultiplier = m;
                }
            }
    block[0] = isSigned ? (uint8_t)(int8_t)(bestBase - 128) : (uint8_t)bestBase;
    block[1] = (uint8_t)(bestMultiplier * 16 + bestTable);
    int samples[16];
    for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 4; ++px)
            samples[4 * py + px] = plane[(int64_t)(y + py) * width + x + px];
    writeIndices(
        block, [&](int k) { return get16bits11bits(bestBase, bestTable, bestMultiplier, k, isSigned); }, samples);
}

uint8_t getbit(uint8_t input, int from, int to)
{
    const uint8_t bit = (uint8_t)((input >> from) & 1);
    return (uint8_t)(bit << to);
}

int clamp(int value)
{
    return value < 0 ? 0 : value > 255 ? 255 : value;
}
} // namespace zeltexture
