// Colour and image helpers of the search compressor.
#ifndef RORO_TOOLS_H
#define RORO_TOOLS_H

#include "ZELTExport.h"

// Sum of the squared differences of all four channels (0 .. 4 * 255^2).
ZELT_EXPORT int SQColDist(const unsigned char a[4], const unsigned char b[4]);

#endif
