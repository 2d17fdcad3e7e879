// Best representable colour pair and modulation index for a block of one
// colour, by table look-up.
#ifndef RORO_SINGTABMATCH_H
#define RORO_SINGTABMATCH_H

#include <cstdint>

#include "ZELTExport.h"

extern "C" {
// colour: R, G, B, A. mode1: the block uses modulation mode 1 (opaque weights
// 0, 4/8, 8/8). second: take the candidates restricted to neighbouring levels.
// Writes the 8-bit values of colours A and B, and per channel whether A and B
// have the same precision (sameRange). Returns the index every pixel uses:
// 0 for A, 3 for B, 1 for weight 3/8 (4/8 in mode 1), 2 for weight 5/8.
ZELT_EXPORT uint8_t GetSingleColourBestMatchReps(const uint8_t colour[4], int mode1, int IsZELTCII, int second,
                                                 uint8_t outA[4], uint8_t outB[4], int sameRange[4]);
}

#endif
