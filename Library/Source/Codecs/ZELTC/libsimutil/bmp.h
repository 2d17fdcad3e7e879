// Packed 24-bit BMP routines over buffers of 3 bytes a pixel (blue, green,
// red, bottom row first). Unusable input stops the program.
#ifndef SU_BMP_H
#define SU_BMP_H

#include <cstddef>

#include "ZELTExport.h"

// Reads the pixels into buffer (bufferSize bytes), rows as stored. Returns
// the result of closing the file.
ZELT_EXPORT int BMP_Read(const char* path, unsigned char* buffer, int* width, int* height, size_t bufferSize);
// Writes the window (x0, y0, w, h) of a fullWidth x fullHeight buffer.
// Returns the result of closing the file, or EOF when a write failed.
ZELT_EXPORT int BMP_Write(const char* path, const unsigned char* buffer, int fullWidth, int fullHeight, int x0, int y0,
                          int w, int h);

#endif
