// ZELTC-II surface decoding for the ZELTC entry point.
#ifndef ZELTCDECOMPRESSII_H
#define ZELTCDECOMPRESSII_H

#include <cstdint>

// Decodes a ZELTC-II surface of w x h pixels (blocks in row order, the
// surface padded to whole blocks) into w x h RGBA 8.8.8.8 pixels. Returns
// w x h x 4, also for a null src or dst (nothing decoded); 0 when a buffer
// cannot be allocated or the size cannot be decoded.
uint32_t ZELTCDecompressVersion2(const void* src, void* dst, uint32_t w, uint32_t h, bool twoBpp);

#endif
