// Block addressing: Morton (bit-interleaved) or row order.
#ifndef RORO_MORTON_H
#define RORO_MORTON_H

#include <cstdint>

#include "ZELTExport.h"

extern "C" {
// 1 when n is a power of two, else 0.
ZELT_EXPORT int ValIsPOW2(int n);
// Index of block (XPos, YPos) in a grid XSize wide and YSize high: row order
// when linear is non-zero; otherwise Morton order (Y in the even bits), which
// needs power-of-two sizes.
ZELT_EXPORT uint32_t TwiddleUV(uint32_t YSize, uint32_t XSize, uint32_t YPos, uint32_t XPos, int linear);
}

#endif
