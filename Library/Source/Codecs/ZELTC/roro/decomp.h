// ZELTC-I and ZELTC-II decoder into a bitmap, one pixel at a time.
#ifndef RORO_DECOMP_H
#define RORO_DECOMP_H

#include <cstdint>

#include "ZELTExport.h"
#include "Codecs/ZELTC/libsimutil/bitmap.h"

// Entries of the local palette: the colours A and B of the four blocks, then
// (one- and two-channel data) blends of Pa and Pb and three fixed values.
#define RORO_LOCAL_PALETTE_SIZE 19

extern "C" {
// Names of the local palette entries.
ZELT_EXPORT extern const char* const LocalPaletteIndexNames[RORO_LOCAL_PALETTE_SIZE];

// Decodes width x height pixels from `data` into `bitmap`, which must have
// that size. minGrid: at least 2 x 2 blocks. numChannels 4 (RGBA) or 1 or 2
// (variants with extra modulation bits); numBPP 2 or 4. wrap: the block
// neighbourhood wraps around the edges (else it is clamped). linear: blocks
// in row order (else Morton order). Returns 1 when it decoded, else 0.
ZELT_EXPORT int Decompress(const uint8_t* data, int minGrid, int IsZELTCII, int numChannels, int numBPP, int width,
                           int height, int wrap, int linear, BITMAP* bitmap, int unused);

// Builds the 8-bit local palette of a hard block: entries 0-7 are Pa, Pb, Sa,
// Sb, Qa, Qb, Ra, Rb (colours at 5-bit precision, alpha at 4 bits, in block
// order P, Q, R, S); entries 8-18 serve the one- and two-channel data.
ZELT_EXPORT void FillLocalPalette(int numChannels, const int coloursA[4][4], const int coloursB[4][4],
                                  uint8_t palette[RORO_LOCAL_PALETTE_SIZE][4]);
// Colour of pixel (x, y) of a hard 4 bpp area from the local palette and the
// stored modulation values of the 16 x 16 window (row, column).
ZELT_EXPORT void resultFromLocalPalette(int x, int y, int numChannels, const int values[16][16],
                                        const uint8_t palette[RORO_LOCAL_PALETTE_SIZE][4], uint8_t result[4]);
}

#endif
