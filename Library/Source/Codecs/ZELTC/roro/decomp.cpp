/*
 * Decodes blocks of 8 bytes, a modulation word and a colour word each, into RGBA8 pixels.
 * Decompress walks the image row by row, finds the four neighbouring blocks P, Q, R and S for the
 * pixel, and unpacks them into one DecodedSet that is reused until a block coordinate changes. P's
 * hard flag then picks the path: either both colours are interpolated between the four blocks and
 * blended by the pixel's weight, or the pixel blends a single block's colours or takes a local
 * palette entry. FillLocalPalette must run before resultFromLocalPalette, with the same channel
 * count.
 */
#include "decomp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "morton.h"

// The order is that of the palette rows: four pairs, then blends of Pa and Pb named after the
// weights in Modulations, then the ForcedValues. A change here must follow FillLocalPalette.
const char* const LocalPaletteIndexNames[RORO_LOCAL_PALETTE_SIZE] = {
    "Pa", "Pb", "Sa", "Sb", "Qa", "Qb", "Ra", "Rb", "T0", "T3", "T5", "T8", "T2", "T4", "T6", "X00", "X80", "XFF", "IM"};

namespace
{
const int RepVals0[8] = {0, 3, 5, 8, 1, 2, 6, 7};
// Weights for mode 1 at 4 bpp. Index 2, and in the extended formats 6 and 7, repeat an earlier
// weight, because GetModulationValue also gives them a punch-through code.
const int RepVals1[8] = {0, 4, 4, 8, 2, 6, 6, 8};
const int Modulations[7] = {0, 3, 5, 8, 2, 4, 6};
const uint8_t ForcedValues[3] = {0, 128, 255};
// Indexed by punch-through code; entry 0 is a filler, as code 0 means no override.
const uint8_t forcedOutputs[4] = {0, 0, 128, 255};
// Two rows of eight: the row is a pixel's selector bit, the column the shared three-bit code d.
// The results are indices 0 to 3 into RepVals0.
const int PairTable[16] = {0, 0, 1, 1, 3, 2, 3, 2, 3, 2, 3, 2, 0, 0, 1, 1};

enum
{
    Pa = 0, Pb = 1, Sa = 2, Sb = 3, Qa = 4, Qb = 5, Ra = 6, Rb = 7
};

// Palette entry per window position h = fy * 4 + fx and stored index.
const uint8_t LocalPaletteMap[16][4] = {
    {Pa, Pa, Pa, Pa}, {Pa, Pb, Qa, Qb}, {Pa, Pb, Qa, Qb}, {Pa, Pb, Qa, Qb}, //
    {Pa, Pb, Ra, Rb}, {Pa, Pb, Qa, Rb}, {Pa, Pb, Qa, Qb}, {Sa, Pb, Qa, Qb}, //
    {Pa, Pb, Ra, Rb}, {Pa, Pb, Ra, Rb}, {Pa, Sb, Ra, Qb}, {Sa, Sb, Qa, Qb}, //
    {Pa, Pb, Ra, Rb}, {Pa, Sb, Ra, Rb}, {Sa, Sb, Ra, Rb}, {Sa, Sb, Ra, Qb}};

// Laid out like LocalPaletteMap, but for three-bit indices. Row 0 mirrors RepVals1: index 1 gives
// entry 13, the blend at weight 4, and index 2 gives entry 15, the forced 0. Decompress settles
// window position 0 before any lookup.
const uint8_t ExtendedLocalPaletteMap[16][8] = {
    {8, 13, 15, 11, 12, 14, 16, 17}, {8, 9, 10, 11, 0, 1, 4, 5}, {8, 9, 10, 11, 0, 1, 4, 5},
    {8, 9, 10, 11, 0, 1, 4, 5},      {8, 9, 10, 11, 0, 1, 6, 7}, {0, 1, 4, 5, 6, 7, 2, 3},
    {0, 1, 4, 5, 6, 7, 2, 3},        {0, 1, 4, 5, 6, 7, 2, 3},   {8, 9, 10, 11, 0, 1, 6, 7},
    {0, 1, 4, 5, 6, 7, 2, 3},        {0, 1, 4, 5, 6, 7, 2, 3},   {0, 1, 4, 5, 6, 7, 2, 3},
    {8, 9, 10, 11, 0, 1, 6, 7},      {0, 1, 4, 5, 6, 7, 2, 3},   {0, 1, 4, 5, 6, 7, 2, 3},
    {0, 1, 4, 5, 6, 7, 2, 3}};

inline int widen4(uint32_t v)
{
    // Repeating the top bit keeps the ends of the range: 15 becomes 31, 8 becomes 17.
    return static_cast<int>((v << 1) | (v >> 3));
}

inline int widen3(uint32_t v)
{
    return static_cast<int>((v << 2) | (v >> 1));
}

inline uint32_t readLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline int floorMod(int a, int m)
{
    // The % operator rounds toward zero, so -1 % 4 is -1 and needs the extra m to become 3.
    const int r = a % m;
    return r < 0 ? r + m : r;
}

// The four blocks around the current pixels, unpacked.
struct DecodedSet
{
    int colourA[4][4]; // P, Q, R, S; channels at 5-bit (alpha 4-bit) precision
    int colourB[4][4];
    int hard[4];
    int modes[16][16]; // [row][column] of the window over the four blocks
    int values[16][16];
    // Current only while hard[0] is set; otherwise it may hold rows from an earlier set.
    uint8_t palette[RORO_LOCAL_PALETTE_SIZE][4];
};

// With isII, bit 31 means opaque for both colours, which frees bit 15 for the hard flag; without
// it, bits 15 and 31 speak for A and B separately and hard is always 0. Opaque colours spend the
// alpha bits on finer colour channels.
void unpackColours4(uint32_t c, int isII, int colourA[4], int colourB[4], int* hard)
{
    bool opaqueA, opaqueB;
    if (isII)
    {
        *hard = static_cast<int>((c >> 15) & 1u);
        opaqueA = opaqueB = ((c >> 31) & 1u) != 0;
    }
    else
    {
        *hard = 0;
        opaqueA = ((c >> 15) & 1u) != 0;
        opaqueB = ((c >> 31) & 1u) != 0;
    }
    if (opaqueA)
    {
        colourA[0] = static_cast<int>((c >> 10) & 31u);
        colourA[1] = static_cast<int>((c >> 5) & 31u);
        // Colour A has one blue bit less than B, because bit 0 of the word is the modulation mode.
        colourA[2] = widen4((c >> 1) & 15u);
        colourA[3] = 15;
    }
    else
    {
        colourA[0] = widen4((c >> 8) & 15u);
        colourA[1] = widen4((c >> 4) & 15u);
        colourA[2] = widen3((c >> 1) & 7u);
        // Three alpha bits shift to even values, so the highest here is 14; alpha 15 needs the
        // opaque flag.
        colourA[3] = static_cast<int>(((c >> 12) & 7u) << 1);
    }
    if (opaqueB)
    {
        colourB[0] = static_cast<int>((c >> 26) & 31u);
        colourB[1] = static_cast<int>((c >> 21) & 31u);
        colourB[2] = static_cast<int>((c >> 16) & 31u);
        colourB[3] = 15;
    }
    else
    {
        colourB[0] = widen4((c >> 24) & 15u);
        colourB[1] = widen4((c >> 20) & 15u);
        colourB[2] = widen4((c >> 16) & 15u);
        const int a = static_cast<int>(((c >> 28) & 7u) << 1);
        // With isII the low bit is set, so B's alpha runs from 1 to 15 instead of 0 to 14.
        colourB[3] = isII ? (a | 1) : a;
    }
}

// Colours sit in bits 18 to 31 only: bit 0 is the mode, bit 15 the hard flag, and bits 1 to 14
// with 16 and 17 are extra modulation, read by UnpackExtendedModulations.
void unpackColoursExtended(uint32_t c, int numChannels, int colourA[4], int colourB[4], int* hard)
{
    *hard = static_cast<int>((c >> 15) & 1u);
    if (numChannels == 1)
    {
        colourA[0] = static_cast<int>((c >> 22) & 31u);
        colourB[0] = static_cast<int>((c >> 27) & 31u);
        colourA[1] = colourB[1] = static_cast<int>(((c >> 18) & 15u) << 1);
        colourA[2] = colourB[2] = 0;
        colourA[3] = colourB[3] = 15;
    }
    else
    {
        colourA[0] = widen3((c >> 18) & 7u);
        colourA[1] = widen3((c >> 21) & 7u);
        colourB[0] = widen4((c >> 24) & 15u);
        colourB[1] = widen4((c >> 28) & 15u);
        colourA[2] = colourB[2] = 0;
        colourA[3] = colourB[3] = 0;
    }
}

// Modulation of one block of the four-channel formats into the window at
// column c0, row r0.
void unpackModulations4(uint32_t m, uint32_t c, int c0, int r0, int numBPP, DecodedSet& set)
{
    if (numBPP == 4)
    {
        const int mode = static_cast<int>(c & 1u);
        for (int j = 0; j < 4; ++j)
        {
            int* modes = &set.modes[r0 + j][c0];
            int* values = &set.values[r0 + j][c0];
            const uint32_t row = m >> (8 * j);
            modes[0] = modes[1] = modes[2] = modes[3] = mode;
            values[0] = static_cast<int>(row & 3u);
            values[1] = static_cast<int>((row >> 2) & 3u);
            values[2] = static_cast<int>((row >> 4) & 3u);
            values[3] = static_cast<int>((row >> 6) & 3u);
        }
        return;
    }
    // 2 bpp: 8 columns by 4 rows.
    if ((c & 1u) == 0)
    {
        for (int j = 0; j < 4; ++j)
        {
            int* modes = &set.modes[r0 + j][c0];
            int* values = &set.values[r0 + j][c0];
            const uint32_t row = m >> (8 * j);
            for (int i = 0; i < 8; ++i)
            {
                modes[i] = 0;
                // A single bit chooses between pure A, index 0, and pure B, index 3 with weight 8.
                values[i] = ((row >> i) & 1u) ? 3 : 0;
            }
        }
        return;
    }
    // Only every second pixel is stored, in a chequerboard, and the rest are averaged later. Mode
    // 1 averages four neighbours; when bit 0 is set, bit 20 picks vertical (3) or horizontal (2)
    // averaging.
    int mode = 1;
    if (m & 1u)
        mode = (m & (1u << 20)) ? 3 : 2;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i)
        {
            set.modes[r0 + j][c0 + i] = mode;
            set.values[r0 + j][c0 + i] = 0;
        }
    for (int j = 0; j < 4; ++j)
        for (int s = 0; s < 4; ++s)
        {
            const int i = 2 * s + (j & 1);
            set.values[r0 + j][c0 + i] = static_cast<int>((m >> (8 * j + 2 * s)) & 3u);
        }
    // Bits 0 and 20 are also the low index bits of the pixels at row 0, column 0 and row 2, column
    // 4. As flags they leave just the high bit, which is widened to index 0 or 3. Bit 20 is a flag
    // only while bit 0 is set, hence the test. This must follow the loop, which stores the raw
    // indices.
    set.values[r0][c0] = (m & 2u) ? 3 : 0;
    if (m & 1u)
        set.values[r0 + 2][c0 + 4] = (m & (1u << 21)) ? 3 : 0;
}

// Modulation of one block of the one- and two-channel variants.
void UnpackExtendedModulations(uint32_t m, uint32_t c, int c0, int r0, int numBPP, DecodedSet& set)
{
    const uint32_t x16 = ((c >> 1) & 0x3fffu) | (((c >> 16) & 3u) << 14);
    if (numBPP == 4)
    {
        const int mode = static_cast<int>(c & 1u);
        for (int k = 0; k < 16; ++k)
        {
            set.modes[r0 + k / 4][c0 + k % 4] = mode;
            set.values[r0 + k / 4][c0 + k % 4] =
                static_cast<int>((((x16 >> k) & 1u) << 2) | ((m >> (2 * k)) & 3u));
        }
        return;
    }
    if (c & 1u)
    {
        int bit = 0;
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 8; ++i)
            {
                if (((i + j) & 1) == 0)
                {
                    set.modes[r0 + j][c0 + i] = 0;
                    set.values[r0 + j][c0 + i] = static_cast<int>((m >> (8 * j + 2 * (i / 2))) & 3u);
                }
                else
                {
                    // The 16 pixels between the stored ones take one bit each for the direction of
                    // averaging, so bit counts them in row order and ends at 16.
                    set.modes[r0 + j][c0 + i] = ((x16 >> bit) & 1u) ? 3 : 2;
                    set.values[r0 + j][c0 + i] = 0;
                    ++bit;
                }
            }
        return;
    }
    // Eight groups of 2x2 pixels with 6 bits each need 48 bits, more than m holds; group 5 starts
    // at bit 30 and straddles both words.
    const uint64_t bits = static_cast<uint64_t>(m) | (static_cast<uint64_t>(x16) << 32);
    for (int g = 0; g < 8; ++g)
    {
        const int code = static_cast<int>((bits >> (6 * g)) & 63u);
        const int t = code & 7, d = code >> 3;
        const int col = c0 + 2 * (g % 4), row = r0 + 2 * (g / 4);
        int v[4]; // top-left, top-right, bottom-left, bottom-right
        // No selector bit set means one index for all four pixels, which lets d reach all eight
        // weights.
        if (t == 0)
            v[0] = v[1] = v[2] = v[3] = d;
        else
        {
            v[0] = PairTable[d];
            // Each selector bit sends its pixel to one of two indices: t = 5, d = 3 gives 1, 2, 1,
            // 2.
            for (int b = 0; b < 3; ++b)
                v[1 + b] = PairTable[8 * ((t >> b) & 1) + d];
        }
        for (int q = 0; q < 4; ++q)
        {
            set.modes[row + q / 2][col + q % 2] = 0;
            set.values[row + q / 2][col + q % 2] = v[q];
        }
    }
}

// Weight 0..8 of colour B at window position (e, f), the pixel's mode and its
// punch-through code.
void GetModulationValue(int e, int f, int numChannels, int numBPP, bool force, const DecodedSet& set, int* weight,
                        int* modeOut, int* code)
{
    const int mode = set.modes[f][e];
    const int index = set.values[f][e];
    *modeOut = mode;
    *code = 0;
    if (mode == 0 || force)
    {
        *weight = RepVals0[index];
        return;
    }
    if (numBPP == 2)
    {
        if (((e + f) & 1) == 0)
        {
            *weight = RepVals0[index];
            return;
        }
        // An odd position has stored pixels on all four sides. They lie inside the window, because
        // Decompress keeps e within 4..11 and f within 2..5 at 2 bpp. With U = 8 and D = 3, mode 3
        // gives (8 + 3 + 1) / 2 = 6.
        const int U = RepVals0[set.values[f - 1][e]], D = RepVals0[set.values[f + 1][e]];
        const int L = RepVals0[set.values[f][e - 1]], Rt = RepVals0[set.values[f][e + 1]];
        if (mode == 1 && numChannels == 4)
            *weight = (U + D + L + Rt + 2) / 4;
        else if (mode == 2)
            *weight = (L + Rt + 1) / 2;
        else
            *weight = (U + D + 1) / 2;
        return;
    }
    *weight = RepVals1[index];
    if (numChannels == 4)
        *code = index == 2 ? 1 : 0;
    else
        *code = index == 2 ? 1 : (index == 6 ? 2 : (index == 7 ? 3 : 0));
}

// Bilinear blend of the four blocks' colours at fractions (fx, fy); RGBA8.
void InterpolateColours(const int colours[4][4], int numChannels, int numBPP, int fx, int fy, int out[4])
{
    // The two steps scale by 16 at 4 bpp and by 32 at 2 bpp, and the shifts bring both to the same
    // range: 31 becomes 496 >> 1 or 992 >> 2, 248 either way. Adding the top bits then gives 255.
    const int sh = numBPP == 4 ? 2 : 3, fs = numBPP == 4 ? 1 : 2, as = numBPP == 4 ? 0 : 1;
    // Channels not interpolated keep these values; 240 ends as alpha 255.
    int v[4] = {0, 0, 0, 240};
    const int channels = numChannels < 4 ? numChannels : 4;
    for (int ch = 0; ch < channels; ++ch)
    {
        const int dT = colours[1][ch] - colours[0][ch];
        const int dB = colours[3][ch] - colours[2][ch];
        const int T = fx * dT + (colours[0][ch] << sh);
        const int Bt = fx * dB + (colours[2][ch] << sh);
        const int value = (Bt - T) * fy + 4 * T;
        v[ch] = value >> (ch == 3 ? as : fs);
    }
    out[0] = v[0] + (v[0] >> 5);
    out[1] = v[1] + (v[1] >> 5);
    out[2] = v[2] + (v[2] >> 5);
    out[3] = v[3] + (v[3] >> 4);
}

void widenColour(const int colour[4], int out[4])
{
    for (int ch = 0; ch < 3; ++ch)
        out[ch] = (colour[ch] << 3) | (colour[ch] >> 2);
    out[3] = (colour[3] << 4) | colour[3];
}

inline void blend(const int a[4], const int b[4], int w, int out[4])
{
    // With w in 0..8 the sum equals a * (8 - w) + b * w and can't be negative for channels of
    // 0..255; 0 and 255 at w = 3 give 95.
    for (int ch = 0; ch < 4; ++ch)
        out[ch] = ((b[ch] - a[ch]) * w + 8 * a[ch]) >> 3;
}

[[noreturn]] void unsupportedOneBpp(int numChannels)
{
    std::fputs(numChannels == 4 ? "EXITING! 1BPP UnpackMods not yet implemented!\n"
                                : "EXITING! 1BPP UnpackExtendedMods not yet implemented!\n",
               stderr);
    std::abort();
}
} // namespace

void FillLocalPalette(int numChannels, const int coloursA[4][4], const int coloursB[4][4],
                      uint8_t palette[RORO_LOCAL_PALETTE_SIZE][4])
{
    // Block order of the colours is P, Q, R, S; the palette's is P, S, Q, R.
    static const int kBlockOfPair[4] = {0, 3, 1, 2};
    for (int pair = 0; pair < 4; ++pair)
    {
        int a[4], b[4];
        widenColour(coloursA[kBlockOfPair[pair]], a);
        widenColour(coloursB[kBlockOfPair[pair]], b);
        for (int ch = 0; ch < 4; ++ch)
        {
            palette[2 * pair][ch] = static_cast<uint8_t>(a[ch]);
            palette[2 * pair + 1][ch] = static_cast<uint8_t>(b[ch]);
        }
    }
    // Clears the rows the chosen format doesn't fill; LocalPaletteMap refers only to the first
    // eight.
    for (int r = 8; r < RORO_LOCAL_PALETTE_SIZE; ++r)
        for (int ch = 0; ch < 4; ++ch)
            palette[r][ch] = 0;
    if (numChannels == 4)
        return;
    for (int r = 8; r < 15; ++r)
        for (int ch = 0; ch < 4; ++ch)
        {
            const int pa = palette[Pa][ch], pb = palette[Pb][ch];
            palette[r][ch] = static_cast<uint8_t>(((pb - pa) * Modulations[r - 8] + 8 * pa) >> 3);
        }
    for (int r = 15; r < 18; ++r)
        for (int ch = 0; ch < 4; ++ch)
            palette[r][ch] = ForcedValues[r - 15];
}

void resultFromLocalPalette(int x, int y, int numChannels, const int values[16][16],
                            const uint8_t palette[RORO_LOCAL_PALETTE_SIZE][4], uint8_t result[4])
{
    // Position in the 4x4 window centred on the corner where four blocks meet; x = 0 gives fx = 2.
    // This fits 4x4 blocks only, and Decompress calls it only at 4 bpp.
    const int fx = floorMod(x - 2, 4), fy = floorMod(y - 2, 4);
    const int h = fy * 4 + fx;
    const int index = values[fy + 2][fx + 2];
    if (numChannels == 4)
    {
        std::memcpy(result, palette[LocalPaletteMap[h][index & 3]], 4);
        return;
    }
    const uint8_t* entry = palette[ExtendedLocalPaletteMap[h][index & 7]];
    result[0] = entry[0];
    result[1] = numChannels == 2 ? entry[1] : 0;
    result[2] = 0;
    result[3] = numChannels == 2 ? 0 : 255;
}

int Decompress(const uint8_t* data, int minGrid, int IsZELTCII, int numChannels, int numBPP, int width, int height,
               int wrap, int linear, BITMAP* bitmap, int /*unused*/)
{
    int bitmapWidth = 0, bitmapHeight = 0;
    if (!bitmap_get_size(bitmap, &bitmapWidth, &bitmapHeight) || bitmapWidth != width || bitmapHeight != height)
        return 0;
    if ((numChannels != 1 && numChannels != 2 && numChannels != 4) || (numBPP != 1 && numBPP != 2 && numBPP != 4))
        return 0;
    if (width < 1 || height < 1)
        return 0;

    // A block is always 8 bytes, so fewer bits per pixel cover more pixels: 16 at 4 bpp, 32 at 2
    // bpp.
    const int bw = numBPP == 4 ? 4 : 8;
    const int bh = numBPP == 1 ? 8 : 4;
    int blocksX = (width + bw - 1) / bw;
    int blocksY = (height + bh - 1) / bh;
    if (minGrid)
    {
        blocksX = blocksX < 2 ? 2 : blocksX;
        blocksY = blocksY < 2 ? 2 : blocksY;
    }
    // Morton order exists only for power-of-two grids.
    if (!linear && (!ValIsPOW2(blocksX) || !ValIsPOW2(blocksY)))
        return 0;

    const bool extended = numChannels != 4;
    const int bwShift = bw == 8 ? 3 : 2;
    const int bhShift = bh == 8 ? 3 : 2;
    DecodedSet set;
    std::memset(&set, 0, sizeof(set));
    // No block coordinate is -1, so the first pixel always unpacks.
    int current[4] = {-1, -1, -1, -1}; // bx, nx, by, ny of the unpacked set

    for (int y = 0; y < height; ++y)
    {
        int sy;
        if (wrap)
        {
            sy = y - bh / 2;
            if (sy < 0)
                sy = floorMod(sy, height);
        }
        else
            sy = y - bh / 2 < 0 ? 0 : (y - bh / 2 > height - 1 ? height - 1 : y - bh / 2);
        const int by = sy >> bhShift;
        const int ny = wrap ? (by + 1 == blocksY ? 0 : by + 1) : (by + 1 < blocksY - 1 ? by + 1 : blocksY - 1);
        const int fy = (y - bh / 2) & (bh - 1);
        const int f = fy + bh / 2;

        for (int x = 0; x < width; ++x)
        {
            int sx;
            if (wrap)
            {
                // Shifting by half a block makes P the block to the left. In a 64-pixel row at 4
                // bpp, x = 0 gives sx = 62, so P is block 15 and Q wraps to block 0; fx = 2 and e
                // = 4, the first column of Q, which is pixel 0 itself.
                sx = x - bw / 2;
                if (sx < 0)
                    sx = floorMod(sx, width);
            }
            else
                sx = x - bw / 2 < 0 ? 0 : (x - bw / 2 > width - 1 ? width - 1 : x - bw / 2);
            const int bx = sx >> bwShift;
            const int nx = wrap ? (bx + 1 == blocksX ? 0 : bx + 1) : (bx + 1 < blocksX - 1 ? bx + 1 : blocksX - 1);
            const int fx = (x - bw / 2) & (bw - 1);
            const int e = fx + bw / 2;

            // The block addresses change exactly when the block coordinates do.
            if (bx != current[0] || nx != current[1] || by != current[2] || ny != current[3])
            {
                if (numBPP == 1)
                    unsupportedOneBpp(numChannels);
                // Bit 0 of b selects the right-hand column and bit 1 the lower row, which gives
                // the order P, Q, R, S.
                const int columns[4] = {bx, nx, bx, nx};
                const int rows[4] = {by, by, ny, ny};
                for (int b = 0; b < 4; ++b)
                {
                    const uint32_t address =
                        TwiddleUV(static_cast<uint32_t>(blocksY), static_cast<uint32_t>(blocksX),
                                  static_cast<uint32_t>(rows[b]), static_cast<uint32_t>(columns[b]), linear);
                    // data must hold 8 bytes for each block of the grid, including those minGrid
                    // adds.
                    const uint8_t* block = data + 8 * static_cast<size_t>(address);
                    const uint32_t m = readLE32(block), c = readLE32(block + 4);
                    const int c0 = (b & 1) ? bw : 0, r0 = (b & 2) ? bh : 0;
                    if (extended)
                    {
                        unpackColoursExtended(c, numChannels, set.colourA[b], set.colourB[b], &set.hard[b]);
                        UnpackExtendedModulations(m, c, c0, r0, numBPP, set);
                    }
                    else
                    {
                        unpackColours4(c, IsZELTCII, set.colourA[b], set.colourB[b], &set.hard[b]);
                        unpackModulations4(m, c, c0, r0, numBPP, set);
                    }
                }
                if (set.hard[0])
                    FillLocalPalette(numChannels, set.colourA, set.colourB, set.palette);
                current[0] = bx;
                current[1] = nx;
                current[2] = by;
                current[3] = ny;
            }

            int out[4];
            int w = 0, mode = 0, code = 0;
            if (!set.hard[0])
            {
                int ca[4], cb[4];
                InterpolateColours(set.colourA, numChannels, numBPP, fx, fy, ca);
                InterpolateColours(set.colourB, numChannels, numBPP, fx, fy, cb);
                GetModulationValue(e, f, numChannels, numBPP, false, set, &w, &mode, &code);
                blend(ca, cb, w, out);
                if (code != 0)
                {
                    if (extended)
                    {
                        out[0] = out[1] = forcedOutputs[code];
                        out[2] = 0;
                        out[3] = 255;
                    }
                    else
                    {
                        // The four-channel formats only drop the alpha; with IsZELTCII the colour
                        // turns black as well.
                        out[3] = 0;
                        if (IsZELTCII)
                            out[0] = out[1] = out[2] = 0;
                    }
                }
            }
            else
            {
                // n is the block whose colours are used without interpolation, and -1 sends the
                // pixel to the palette. With wrapping it is the pixel's own block: the left half
                // of a block lies on the window's right side, hence 1 for Q, and the top half
                // likewise adds 2 for R.
                int n = -1;
                bool force = false;
                if (numBPP == 2)
                    n = ((x % 8) < 4 ? 1 : 0) + ((y % 4) < 2 ? 2 : 0);
                else if (fx == 0 && fy == 0)
                {
                    // This pixel belongs to P, and force makes it use RepVals0 with no
                    // punch-through even in mode 1.
                    n = 0;
                    force = true;
                }
                else if (set.modes[f][e] == 0)
                    n = ((x % 4) < 2 ? 1 : 0) + ((y % 4) < 2 ? 2 : 0);
                if (n >= 0)
                {
                    int ca[4], cb[4];
                    widenColour(set.colourA[n], ca);
                    widenColour(set.colourB[n], cb);
                    GetModulationValue(e, f, numChannels, numBPP, force, set, &w, &mode, &code);
                    blend(ca, cb, w, out);
                }
                else
                {
                    uint8_t result[4];
                    resultFromLocalPalette(x, y, numChannels, set.values, set.palette, result);
                    for (int ch = 0; ch < 4; ++ch)
                        out[ch] = result[ch];
                }
            }
            bitmap_set_pixel_rgba(bitmap, x, y, static_cast<uint8_t>(out[0]), static_cast<uint8_t>(out[1]),
                                  static_cast<uint8_t>(out[2]), static_cast<uint8_t>(out[3]));
        }
    }
    return 1;
}
