// Byte-order conversion between the host and little- or big-endian data.
#ifndef SU_ENDIAN_H
#define SU_ENDIAN_H

#include <cstdint>

#include "ZELTExport.h"

// 0 until endian_init has run, then 1.
ZELT_EXPORT extern int endian_set;
// 1 at load; endian_init clears it (the host is taken as little-endian).
ZELT_EXPORT extern int big_endian;

ZELT_EXPORT void endian_init();

// Host order <-> big-endian. u24 converts the low three bytes; byte 3 of the
// result is clear.
ZELT_EXPORT uint16_t endian_convert_u16_be(uint16_t value);
ZELT_EXPORT uint32_t endian_convert_u24_be(uint32_t value);
ZELT_EXPORT uint32_t endian_convert_u32_be(uint32_t value);
ZELT_EXPORT uint64_t endian_convert_u64_be(uint64_t value);

// Host order <-> little-endian.
ZELT_EXPORT uint16_t endian_convert_u16_le(uint16_t value);
ZELT_EXPORT uint32_t endian_convert_u24_le(uint32_t value);
ZELT_EXPORT uint32_t endian_convert_u32_le(uint32_t value);
ZELT_EXPORT uint64_t endian_convert_u64_le(uint64_t value);

#endif
