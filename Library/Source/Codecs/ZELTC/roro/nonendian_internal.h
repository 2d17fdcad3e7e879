// Library-internal form of ReadU32 that tells whether the word was there.
#ifndef RORO_NONENDIAN_INTERNAL_H
#define RORO_NONENDIAN_INTERNAL_H

#include <cstdint>
#include <cstdio>

// Reads one little-endian word; on a short read prints ReadU32's warning
// and returns false.
bool ReadU32Checked(FILE* stream, uint32_t* value);

#endif
