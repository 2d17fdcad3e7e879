// PNG pictures to and from bitmap records and the compressor's IMAGE.
#ifndef RORO_PNGRW_H
#define RORO_PNGRW_H

#include "ZELTExport.h"
#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "image.h"

// Writes RGBA at compression 9. 0 when the whole file was written; else
// non-zero, and a file this call created is removed.
ZELT_EXPORT int png_write(BITMAP* bitmap, const char* path);
ZELT_EXPORT int png_write_ImageStruct(const IMAGE* image, const char* path);
// Gives the bitmap the picture's size and 8-bit colours; alpha is stored
// only when the bitmap has alpha. *alphaUsed (when given) becomes 1 when an
// alpha sample is below 255, else 0. Returns 1, or 0 with a message when the
// file cannot be read or decoded (the bitmap is then unchanged).
ZELT_EXPORT int png_read(BITMAP* bitmap, const char* path, int* alphaUsed);

#endif
