// 32-bit words and floats in little-endian order on any host.
#ifndef RORO_NONENDIAN_H
#define RORO_NONENDIAN_H

#include <cstdint>
#include <cstdio>

#include "ZELTExport.h"

// A short write prints a warning and carries on.
ZELT_EXPORT void WriteU32(FILE* stream, uint32_t value);
ZELT_EXPORT void WriteFloat(FILE* stream, float value);
// A short read prints a warning; the value is then not meaningful.
ZELT_EXPORT uint32_t ReadU32(FILE* stream);

#endif
