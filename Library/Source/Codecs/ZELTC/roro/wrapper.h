// Stand-alone helpers of the search compressor's texture entry: compressed
// blocks written as raw little-endian words or as text, and picture sizes
// fitted to what the compressor accepts.
#ifndef RORO_WRAPPER_H
#define RORO_WRAPPER_H

#include <cstdint>
#include <cstdio>

#include "ZELTExport.h"

extern "C" {
// Writes the blocks of a texture of pixelCount pixels at numBPP (1, 2 or 4)
// bits per pixel, each block's two 32-bit words in memory order.
ZELT_EXPORT void WriteCompressedData(const uint64_t* blocks, FILE* stream, int numBPP, int pixelCount);
// The same as byte literals "0x%.2x," four words to a line, after an empty
// line.
ZELT_EXPORT void WriteCompressedDataAsText(const uint64_t* blocks, FILE* stream, int numBPP, int pixelCount);
// One word as four byte literals; a negative lineLength starts a new block
// of text, otherwise a line ends after lineLength words.
ZELT_EXPORT void WriteU32LEAsChar(FILE* stream, uint32_t value, int lineLength);
// Lowers the sides to whole blocks and at most 4096, sets *twiddleDisabled
// for sides that are not powers of two, and ends the process with status 1
// when a side becomes 0.
ZELT_EXPORT void MakeDimsCompatable(const char* name, int numBPP, int* width, int* height, int* twiddleDisabled,
                                    int verbose);
}

#endif
