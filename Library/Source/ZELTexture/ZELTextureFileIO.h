// Small checked stream helpers shared by the file writers.
#ifndef ZELTEXTUREFILEIO_H
#define ZELTEXTUREFILEIO_H

#include <cstdint>
#include <cstdio>

namespace zeltexture
{
inline bool ZELTWriteExact(FILE* file, const void* data, size_t bytes)
{
    return bytes == 0 || fwrite(data, 1, bytes, file) == bytes;
}

inline bool ZELTWriteZeros(FILE* file, size_t bytes)
{
    static const uint8_t zeros[16] = {};
    while (bytes > 0)
    {
        size_t n = bytes < sizeof(zeros) ? bytes : sizeof(zeros);
        if (fwrite(zeros, 1, n, file) != n)
            return false;
        bytes -= n;
    }
    return true;
}

// Bytes needed to bring size up to a multiple of 4.
inline uint64_t ZELTPad4(uint64_t size)
{
    return (4 - (size & 3)) & 3;
}
} // namespace zeltexture

#endif
